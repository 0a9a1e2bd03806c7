"""AWS refuses each request of replace_ngw_with_az_affinity in turn (see gwtest.refused)."""

import unittest

import test_resume_az_affinity
from gwtest.refused import RefusedRunTestCase


class ReplaceNgwWithAzAffinityRefused(RefusedRunTestCase,
                                      test_resume_az_affinity.ReplaceNgwWithAzAffinityResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None

    def test_each_request_refused_then_a_full_run(self):
        self.check_every_refusal()


if __name__ == "__main__":
    unittest.main()
