"""The even-numbered AWS requests of the revert kills of
replace_ngw_with_az_affinity (see test_killed_revert_az_affinity)."""

import unittest

import test_killed_revert_az_affinity


class ReplaceNgwWithAzAffinityRevertKilledEven(
        test_killed_revert_az_affinity.ReplaceNgwWithAzAffinityRevertKilled):
    part = 0


if __name__ == "__main__":
    unittest.main()
