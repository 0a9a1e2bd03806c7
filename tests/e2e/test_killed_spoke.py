"""A kill at every AWS request of replace_ngw_retain_eip_no_tmp_ngw (see
gwtest.killed): backups, route moves, the NAT gateways' deletion and the
Elastic IPs handed to the spoke gateways."""

import unittest

import test_resume_spoke
from gwtest.killed import KilledRunTestCase


class RetainEipKilled(KilledRunTestCase, test_resume_spoke.RetainEipResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None
    test_a_backup_folder_of_another_vpc_is_refused_before_any_change = None

    def test_a_kill_at_every_request_then_a_full_run(self):
        self.check_every_kill()


if __name__ == "__main__":
    unittest.main()
