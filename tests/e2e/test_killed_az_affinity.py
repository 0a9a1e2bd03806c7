"""Kills of replace_ngw_with_az_affinity after prepare_ngw_az_affinity (see
gwtest.killed and gwtest.killed_controller): at every AWS request of the run,
and at every change on the controller in the run and in its revert."""

import unittest

import test_resume_az_affinity
from gwtest.killed_controller import EveryKillTestCase


class ReplaceNgwWithAzAffinityKilled(EveryKillTestCase,
                                     test_resume_az_affinity.ReplaceNgwWithAzAffinityResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None


if __name__ == "__main__":
    unittest.main()
