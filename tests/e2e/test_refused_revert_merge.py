"""AWS refuses each request of the revert in turn, after a full run (see
gwtest.refused), of keep_one_ngw_per_az, delete_ngws_release_eips and
replace_ngw_with_new_eip_and_test."""

import unittest

import test_resume_merge
import test_resume_spoke
from gwtest.refused import RevertRefusedTestCase


class KeepOneRevertRefused(RevertRefusedTestCase, test_resume_merge.KeepOneNgwPerAzResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None


class DeleteNgwsRevertRefused(RevertRefusedTestCase,
                              test_resume_merge.DeleteNgwsReleaseEipsResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None
    test_an_s3_outage_loses_no_backup = None


class NewEipAndTestRevertRefused(RevertRefusedTestCase, test_resume_spoke.NewEipAndTestResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None


if __name__ == "__main__":
    unittest.main()
