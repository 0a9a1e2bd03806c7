"""AWS refuses each request of the revert of replace_ngw_retain_eip_no_tmp_ngw
in turn, after a full run (see gwtest.refused)."""

import unittest

import test_resume_spoke
from gwtest.refused import RevertRefusedTestCase


class RetainEipRevertRefused(RevertRefusedTestCase, test_resume_spoke.RetainEipResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None
    test_a_backup_folder_of_another_vpc_is_refused_before_any_change = None


if __name__ == "__main__":
    unittest.main()
