"""AWS refuses each request of delete_ngws_release_eips in turn (see gwtest.refused)."""

import unittest

import test_resume_merge
from gwtest.refused import RefusedRunTestCase


class DeleteNgwsReleaseEipsRefused(RefusedRunTestCase,
                                   test_resume_merge.DeleteNgwsReleaseEipsResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None
    test_an_s3_outage_loses_no_backup = None

    def test_each_request_refused_then_a_full_run(self):
        self.check_every_refusal()


if __name__ == "__main__":
    unittest.main()
