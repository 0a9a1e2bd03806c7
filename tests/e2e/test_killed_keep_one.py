"""A kill at every AWS request of keep_one_ngw_per_az (see gwtest.killed): the
zone snapshots and the route moves onto each zone's kept NAT gateway."""

import unittest

import test_resume_merge
from gwtest.killed import KilledRunTestCase


class KeepOneNgwPerAzKilled(KilledRunTestCase, test_resume_merge.KeepOneNgwPerAzResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None

    def test_a_kill_at_every_request_then_a_full_run(self):
        self.check_every_kill()


if __name__ == "__main__":
    unittest.main()
