"""AWS refuses each request of the revert of prepare_ngw_az_affinity in turn,
after a full run (see gwtest.refused)."""

import unittest

import test_resume_az_affinity
from gwtest.refused import RevertRefusedTestCase


class PrepareRevertRefused(RevertRefusedTestCase,
                           test_resume_az_affinity.PrepareNgwAzAffinityResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None


if __name__ == "__main__":
    unittest.main()
