"""AWS refuses each request of replace_ngw_retain_eip_no_tmp_ngw in turn (see gwtest.refused)."""

import unittest

import test_resume_spoke
from gwtest.refused import RefusedRunTestCase, RefusingProxy


class RetainEipRefused(RefusedRunTestCase, test_resume_spoke.RetainEipResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None
    test_a_backup_folder_of_another_vpc_is_refused_before_any_change = None

    def test_each_request_refused_then_a_full_run(self):
        self.check_every_refusal()

    def test_a_refused_deletion_of_a_later_nat_gateway_keeps_the_groups_before_it(self):
        """The deletion that begins the second NAT gateway's group refused:
        the run fails, and the rollback undoes nothing of the first NAT
        gateway's finished group. The VPC is where a run stopped after the
        first NAT gateway leaves it (but for the primary's resize, which
        comes after the loop)."""
        def without_sizes(state):
            gateways = [(name, subnet, ip, snat) for name, subnet, ip, _, snat in state["gateways"]]
            return {**state, "gateways": gateways}

        self.fresh()
        self.assertRan(self.gw("--cmdcnt", "1"), "run stopped after the first NAT gateway")
        first_done = without_sizes(self.state())

        proxy = RefusingProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        self.fresh()
        self.assertRan(self.run_refused_at(proxy), "uninterrupted run")
        finished = self.state()
        deletions = [number for number, action in enumerate(proxy.actions, 1)
                     if action == "DeleteNatGateway"]
        self.assertEqual(len(deletions), len(self.traffic_bps))

        self.fresh()
        original = self.state()
        result = self.run_refused_at(proxy, deletions[1])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(without_sizes(self.state()), first_done)
        self.assertRan(self.gw(), "full run after the refusal")
        self.assertEqual(self.state(), finished)
        self.assertRan(self.gw("--revert"), "revert")
        self.assertEqual(self.state(), original)


if __name__ == "__main__":
    unittest.main()
