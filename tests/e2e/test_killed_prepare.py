"""A kill at every AWS request of prepare_ngw_az_affinity (see gwtest.killed):
the route clean-up, the zone split (each table copy and each subnet move onto
it) and the merge of a zone's NAT gateways, resumed with the local backup
folder and from S3 alone."""

import unittest

import test_resume_az_affinity
from gwtest.killed import KilledRunTestCase


class PrepareNgwAzAffinityKilled(KilledRunTestCase,
                                 test_resume_az_affinity.PrepareNgwAzAffinityResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None

    def test_a_kill_at_every_request_then_a_full_run(self):
        self.check_every_kill()

    def test_a_kill_at_every_request_then_a_full_run_from_s3(self):
        self.check_every_kill(drop_local=True)


if __name__ == "__main__":
    unittest.main()
