"""A kill at every AWS request of the revert of replace_ngw_retain_eip_no_tmp_ngw
(see gwtest.killed): the primary's resize and the spoke gateways' removal, the
NAT gateways' re-creation on their Elastic IPs, the routes' return and the
snapshots' removal, finished by the next revert. Two NAT gateways make every
kind of step the revert undoes, in fewer requests than three."""

import unittest

import test_resume_spoke
from gwtest.killed import KilledRunTestCase


class RetainEipRevertKilled(KilledRunTestCase, test_resume_spoke.RetainEipResume):
    traffic_bps = [100e6, 500e6]
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None
    test_a_backup_folder_of_another_vpc_is_refused_before_any_change = None

    def check_finished(self, finished):
        self.primary_resized(finished)
        self.assertEqual(finished["available"], [])
        self.assertEqual(sorted(ip for _, _, ip, _, _ in finished["gateways"]), ["eip0", "eip1"])

    def test_a_revert_killed_at_every_request_then_a_revert(self):
        self.check_every_revert_kill()


if __name__ == "__main__":
    unittest.main()
