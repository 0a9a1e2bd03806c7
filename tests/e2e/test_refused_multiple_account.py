"""AWS refuses each request of delete_ngws_release_eips_multiple_account in
turn, then each request of its revert (see gwtest.refused and
gwtest.multiple_account)."""

import unittest

from gwtest.multiple_account import MultipleAccountResume
from gwtest.refused import RefusedRunTestCase


class MultipleAccountRefused(RefusedRunTestCase, MultipleAccountResume):
    def test_each_request_refused_then_a_full_run(self):
        self.check_every_refusal()

    def test_each_request_of_the_revert_refused_then_the_revert_again(self):
        self.check_every_refusal_of_the_revert()


if __name__ == "__main__":
    unittest.main()
