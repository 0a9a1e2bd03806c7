"""AWS refuses each request of replace_ngw_with_new_eip_and_test in turn (see gwtest.refused)."""

import unittest

import test_resume_spoke
from gwtest.refused import RefusedRunTestCase


class NewEipAndTestRefused(RefusedRunTestCase, test_resume_spoke.NewEipAndTestResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None

    def test_each_request_refused_then_a_full_run(self):
        self.check_every_refusal()


if __name__ == "__main__":
    unittest.main()
