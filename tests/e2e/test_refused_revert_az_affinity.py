"""AWS refuses each request of the revert of replace_ngw_with_az_affinity in
turn, after a full run (see gwtest.refused)."""

import unittest

import test_resume_az_affinity
from gwtest.refused import RevertRefusedTestCase


class AzAffinityRevertRefused(RevertRefusedTestCase,
                              test_resume_az_affinity.ReplaceNgwWithAzAffinityResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None


if __name__ == "__main__":
    unittest.main()
