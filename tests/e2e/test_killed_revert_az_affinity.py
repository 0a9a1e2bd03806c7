"""A kill at every odd-numbered AWS request of the revert of
replace_ngw_with_az_affinity (see gwtest.killed), after
prepare_ngw_az_affinity: the spoke gateways' removal, the NAT gateways'
re-creation on their Elastic IPs, the routes' return and the snapshots'
removal, finished by the next revert in the state prepare_ngw_az_affinity
left. test_killed_revert_az_affinity_even kills at the others."""

import unittest

import test_resume_az_affinity
from gwtest.killed import KilledRunTestCase


class ReplaceNgwWithAzAffinityRevertKilled(KilledRunTestCase,
                                           test_resume_az_affinity.ReplaceNgwWithAzAffinityResume):
    part = 1  # of the requests' numbers, divided by 2
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None

    def test_a_revert_killed_at_every_request_then_a_revert(self):
        self.check_every_revert_kill(part=self.part, parts=2)


if __name__ == "__main__":
    unittest.main()
