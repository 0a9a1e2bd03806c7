"""Kills of replace_ngw_with_new_eip, which records no steps: its revert turns
SNAT off and deletes the spoke's gateways whatever the run left. At every AWS
request and every controller change of the run, and at every controller
change of its revert (see gwtest.killed and gwtest.killed_controller), with
HS spoke gateways and with the classic spoke gateway and its HA gateway. A
revert run again after the controller deleted a gateway finds less to undo
and must still end with status 0."""

import unittest

import test_resume_spoke
from gwtest.killed_controller import EveryKillTestCase


class NewEipKilled(EveryKillTestCase, test_resume_spoke.NewEipAndTestResume):
    command_id = "replace_ngw_with_new_eip"
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None


class ClassicNewEipKilled(NewEipKilled):
    def config(self):
        return {**super().config(), "hs_mode": 0}


if __name__ == "__main__":
    unittest.main()
