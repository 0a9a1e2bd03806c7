"""The controller refuses each request that would change it in turn, in the
run and in its revert (see gwtest.refused_controller), in the workflows that
replace NAT gateways by
spoke gateways: replace_ngw_retain_eip_no_tmp_ngw,
replace_ngw_with_new_eip_and_test, replace_ngw_with_new_eip and
replace_ngw_with_az_affinity."""

import unittest

import test_resume_az_affinity
import test_resume_spoke
from gwtest.refused_controller import ControllerRefusedTestCase


class RefusalTables(ControllerRefusedTestCase):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None

    def test_each_controller_change_refused_then_a_full_run(self):
        self.check_every_controller_refusal()

    def test_each_controller_change_of_the_revert_refused_then_the_revert_again(self):
        self.check_every_controller_refusal_of_the_revert()


class RetainEipRefused(RefusalTables, test_resume_spoke.RetainEipResume):
    test_a_backup_folder_of_another_vpc_is_refused_before_any_change = None


class NewEipAndTestRefused(RefusalTables, test_resume_spoke.NewEipAndTestResume):
    pass


class NewEipRefused(RefusalTables, test_resume_spoke.NewEipAndTestResume):
    command_id = "replace_ngw_with_new_eip"


class AzAffinityRefused(RefusalTables, test_resume_az_affinity.ReplaceNgwWithAzAffinityResume):
    pass


del RefusalTables

if __name__ == "__main__":
    unittest.main()
