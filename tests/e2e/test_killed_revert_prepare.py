"""A kill at every AWS request of the revert of prepare_ngw_az_affinity (see
gwtest.killed): the merge undone, the zone split's subnets moved back and its
copies deleted, the cleaned-up routes brought back from the snapshot,
finished by the next revert."""

import unittest

import test_resume_az_affinity
from gwtest.killed import KilledRunTestCase


class PrepareNgwAzAffinityRevertKilled(KilledRunTestCase,
                                       test_resume_az_affinity.PrepareNgwAzAffinityResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None

    def test_a_revert_killed_at_every_request_then_a_revert(self):
        self.check_every_revert_kill()


if __name__ == "__main__":
    unittest.main()
