"""A kill at every AWS request of the revert of keep_one_ngw_per_az (see
gwtest.killed): the routes' return to each zone's further NAT gateways, the
zone snapshots' removal and the drop of the sized record, finished by the
next revert."""

import unittest

import test_resume_merge
from gwtest.killed import KilledRunTestCase


class KeepOneNgwPerAzRevertKilled(KilledRunTestCase, test_resume_merge.KeepOneNgwPerAzResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None

    def test_a_revert_killed_at_every_request_then_a_revert(self):
        self.check_every_revert_kill()


if __name__ == "__main__":
    unittest.main()
