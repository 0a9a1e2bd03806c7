"""A kill at every AWS request of delete_ngws_release_eips_multiple_account
(see gwtest.killed and gwtest.multiple_account): the run over two accounts
and regions, resumed with the local backup folder and from S3 alone, and its
revert."""

import unittest

from gwtest.killed import KilledRunTestCase
from gwtest.multiple_account import MultipleAccountResume


class MultipleAccountKilled(KilledRunTestCase, MultipleAccountResume):
    def test_a_kill_at_every_request_then_a_full_run(self):
        self.check_every_kill()

    def test_a_kill_at_every_request_then_a_full_run_from_s3(self):
        self.check_every_kill(drop_local=True)

    def test_a_kill_at_every_request_of_the_revert_then_the_revert_again(self):
        self.check_every_revert_kill()


if __name__ == "__main__":
    unittest.main()
