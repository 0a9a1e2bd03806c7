"""The workflow replace_ngw_with_new_eip_and_test, run by the built program
against moto and the controller fake, with the egress test on.

A VPC's NAT gateways, each in its own subnet on its own Elastic IP with a route
table sending traffic to it. The run puts a gateway of one HS spoke beside each
NAT gateway on a new address, enables SNAT and has a probe program test the new
gateways; the NAT gateways and their routes stay. The revert, run from the copy
in S3 on an empty local folder, removes the spoke gateways; the clean-up
deletes the NAT gateways for good. boto3 seeds and checks.
"""

import os
import shutil
import textwrap

import gwtest
from gwtest.workflow import BUCKET, PASSWORD, ROLE, WorkflowTestCase

PASSWORD_ENV = "GW_E2E_WF13_CONTROLLER_PASSWORD"

# The egress probe: records the gateways it was asked to test, and fails while
# the file named under "fail_flag" exists.
PROBE = textwrap.dedent("""\
    import json, os, sys
    with open(sys.argv[-1]) as f:
        config = json.load(f)
    with open(config["journal"], "a") as f:
        f.write(json.dumps([config["phase"], [g["gw_name"] for g in config["gateways"]]]) + "\\n")
    sys.exit(1 if os.path.exists(config["fail_flag"]) else 0)
""")

SPOKES = ["HsSpokeCreateMemento*", "HsSpokeCreateMemento"]
SNAT = ["SnatEnableMemento*"]


class ReplaceNgwWithNewEipAndTest(WorkflowTestCase):
    def setUp(self):
        super().setUp()
        self.install_probe(PROBE)
        self.fail_flag = os.path.join(self.tmp, "probe.fails")

    def run_workflow(self, *options):
        test_input = self.probe_input(fail_flag=self.fail_flag)
        config = {
            "id": "replace_ngw_with_new_eip_and_test",
            "hs_mode": 2,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1", "spoke_gw_name": "spk1",
                    "spoke_gw_size": None, "spoke_gw_tag": "team,net",
                    "tag_rtbl": {"key": "Migrated", "value": "yes"}},
            "controller": self.controller_section(PASSWORD_ENV),
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": {"input_test_config": test_input,
                     "output_test_config": os.path.join(self.tmp, "generated", "config.json"),
                     "enable_test": True},
        }
        return self.run_config(config, *options, password_env=PASSWORD_ENV)

    # --- what EC2, S3, the controller and the probe hold ----------------------------

    def gateways(self):
        """Gateway name -> (subnet CIDR, public IP, SNAT on, tag)."""
        return {gw["gw_name"]: (gw["subnet_cidr"], gw["public_ip"], gw["snat"], gw["tag"])
                for gw in self.ctl.state()["gateways"]}

    # --- tests ------------------------------------------------------------------------

    def test_spoke_gateways_on_new_addresses_beside_the_nat_gateways_then_revert_and_cleanup(self):
        # moto allows five Elastic IPs: two NAT gateways and two spoke gateways.
        self.seed_nat_gateways(2)
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        gateways = self.gateways()
        self.assertEqual(sorted(gateways), ["spk1", "spk1-hagw"])
        self.assertEqual(sorted(cidr for cidr, _, _, _ in gateways.values()), self.cidrs)
        self.assertFalse({ip for _, ip, _, _ in gateways.values()} & set(self.ips))
        self.assertEqual([snat for _, _, snat, _ in gateways.values()].count(True), 1)
        self.assertTrue(gateways["spk1"][2])
        self.assertEqual(gateways["spk1"][3], "team:net")
        # The NAT gateways stay; SNAT on the primary took their default
        # routes; the tables are tagged.
        self.assertEqual(self.available_ids(), sorted(self.ngws))
        self.assertEqual(self.default_targets(self.tables), [self.spoke_interface("spk1")] * 2)
        tagged = self.ec2.describe_route_tables(RouteTableIds=self.tables)["RouteTables"]
        for table in tagged:
            self.assertIn({"Key": "Migrated", "Value": "yes"}, table.get("Tags", []))
        self.assertEqual(self.stored_stack(), SPOKES + SNAT)
        self.assertEqual(self.probe_journal(),
                         [["migration", ["spk1", "spk1-hagw"]]])
        self.assertNotIn(PASSWORD, self.run_log())

        # The revert runs where the folder is gone: it takes it from S3.
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.stored_stack(), [])
        self.assertEqual(self.available_ids(), sorted(self.ngws))
        self.assertEqual(self.default_routes(self.tables), [[ngw] for ngw in self.ngws])
        self.assertNotIn("ERROR", self.run_log())

        # The NAT gateways carry the egress again: the clean-up keeps them.
        result = self.run_workflow("--cleanup")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertEqual(self.available_ids(), sorted(self.ngws))

        # After the migration it deletes them; their addresses stay.
        self.assertEqual(self.run_workflow().returncode, 0)
        result = self.run_workflow("--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.available_ids(), [])
        allocated = {a["PublicIp"] for a in self.ec2.describe_addresses()["Addresses"]}
        self.assertEqual(allocated, set(self.ips))

    def test_a_failed_test_disables_snat_and_the_next_run_tests_again(self):
        self.seed_nat_gateways(2)
        open(self.fail_flag, "w").close()
        result = self.run_workflow()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        gateways = self.gateways()
        self.assertEqual(sorted(gateways), ["spk1", "spk1-hagw"])
        self.assertFalse(any(snat for _, _, snat, _ in gateways.values()))
        self.assertEqual(self.stored_stack(), SPOKES)
        self.assertEqual(len(self.probe_journal()), 1)

        os.remove(self.fail_flag)
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(self.gateways()), ["spk1", "spk1-hagw"])
        self.assertTrue(self.gateways()["spk1"][2])
        self.assertEqual(self.stored_stack(), SPOKES + SNAT)
        self.assertEqual(self.probe_journal(), [["migration", ["spk1", "spk1-hagw"]]])

    def test_one_nat_gateway_ends_the_run_with_a_printed_line(self):
        self.seed_nat_gateways(1)
        result = self.run_workflow()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("**Error** replace_ngw_with_new_eip_and_test requires two Ngw, only 1 is "
                      "found\n", result.stdout)
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.available_ids(), self.ngws)


if __name__ == "__main__":
    import unittest

    unittest.main()
