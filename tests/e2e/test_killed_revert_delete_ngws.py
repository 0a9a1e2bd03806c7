"""A kill at every AWS request of the revert of delete_ngws_release_eips (see
gwtest.killed): the NAT gateways' re-creation on their Elastic IPs and their
routes' return, finished by the next revert with the local backup folder and
from S3 alone."""

import unittest

import test_resume_merge
from gwtest.killed import KilledRunTestCase


class DeleteNgwsReleaseEipsRevertKilled(KilledRunTestCase,
                                        test_resume_merge.DeleteNgwsReleaseEipsResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None
    test_an_s3_outage_loses_no_backup = None

    def test_a_revert_killed_at_every_request_then_a_revert(self):
        self.check_every_revert_kill()

    def test_a_revert_killed_at_every_request_then_a_revert_from_s3(self):
        self.check_every_revert_kill(drop_local=True)


if __name__ == "__main__":
    unittest.main()
