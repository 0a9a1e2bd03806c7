"""Kills of the workflows that replace NAT gateways by spoke gateways on one
road (see gwtest.killed and gwtest.killed_controller):
replace_ngw_retain_eip_no_tmp_ngw (backups, route moves, the NAT gateways'
deletion and the Elastic IPs handed to the spoke gateways) and
replace_ngw_with_new_eip_and_test, each at every AWS request, and at every
change on the controller in the run and in its revert."""

import unittest

import test_resume_spoke
from gwtest.killed_controller import EveryKillTestCase


class RetainEipKilled(EveryKillTestCase, test_resume_spoke.RetainEipResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None
    test_a_backup_folder_of_another_vpc_is_refused_before_any_change = None


class NewEipAndTestKilled(EveryKillTestCase, test_resume_spoke.NewEipAndTestResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None


if __name__ == "__main__":
    unittest.main()
