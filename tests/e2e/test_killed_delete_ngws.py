"""A kill at every AWS request of delete_ngws_release_eips (see gwtest.killed):
the NAT gateways' deletion, its backups and its route moves, resumed with the
local backup folder and from S3 alone."""

import unittest

import test_resume_merge
from gwtest.killed import KilledRunTestCase


class DeleteNgwsReleaseEipsKilled(KilledRunTestCase,
                                  test_resume_merge.DeleteNgwsReleaseEipsResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None
    test_an_s3_outage_loses_no_backup = None

    def test_a_kill_at_every_request_then_a_full_run(self):
        self.check_every_kill()

    def test_a_kill_at_every_request_then_a_full_run_from_s3(self):
        self.check_every_kill(drop_local=True)


if __name__ == "__main__":
    unittest.main()
