"""AWS refuses each request of keep_one_ngw_per_az in turn (see gwtest.refused)."""

import unittest

import test_resume_merge
from gwtest.refused import RefusedRunTestCase


class KeepOneNgwPerAzRefused(RefusedRunTestCase, test_resume_merge.KeepOneNgwPerAzResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None

    def test_each_request_refused_then_a_full_run(self):
        self.check_every_refusal()


if __name__ == "__main__":
    unittest.main()
