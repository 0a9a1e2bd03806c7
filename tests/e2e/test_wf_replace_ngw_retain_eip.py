"""The workflow replace_ngw_retain_eip_no_tmp_ngw, run by the built program
against moto and the controller fake, with the egress test on.

A VPC's NAT gateways, each in its own subnet on its own Elastic IP with a route
table sending traffic to it. The run deletes them one after the other and
puts a gateway of one HS spoke on each freed address, testing egress before
the first change and after each new gateway with a probe program; the revert,
run from the copy in S3 on an empty local folder, brings the NAT gateways back
on their addresses. A failed test rolls back the gateway under test, and the
next run takes it up again. boto3 seeds and checks.
"""

import os
import shutil
import textwrap

import gwtest
from gwtest.workflow import BUCKET, PASSWORD, ROLE, WorkflowTestCase

PASSWORD_ENV = "GW_E2E_WF12_CONTROLLER_PASSWORD"

# The egress probe: records what it was asked to test, and fails when a new
# gateway under test holds one of the addresses listed under "fail_on".
PROBE = textwrap.dedent("""\
    import json, sys
    with open(sys.argv[-1]) as f:
        config = json.load(f)
    with open(config["journal"], "a") as f:
        f.write(json.dumps([config["phase"], [g["gw_public_ip"] for g in config["gateways"]]]) + "\\n")
    failing = set(config["fail_on"]) if config["phase"] == "migration" else set()
    sys.exit(1 if any(g["gw_public_ip"] in failing for g in config["gateways"]) else 0)
""")

FIRST_GROUP = ["SnapshotRTMemento*", "NgwTrafficMemento", "NgwDeleteMemento",
               "HsSpokeCreateMemento", "SnapshotRTMemento", "SnatEnableMemento"]
LATER_GROUP = ["NgwDeleteMemento*", "HsSpokeCreateMemento"]


class ReplaceNgwRetainEip(WorkflowTestCase):
    def setUp(self):
        super().setUp()
        self.install_probe(PROBE)

    def run_workflow(self, *options, fail_on=()):
        test_input = self.probe_input(fail_on=list(fail_on))
        config = {
            "id": "replace_ngw_retain_eip_no_tmp_ngw",
            "hs_mode": 2,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1", "spoke_gw_name": "spk1",
                    "spoke_gw_size": None, "spoke_gw_tag": "team,net", "tag_rtbl": None},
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

    def test_each_nat_gateway_gives_its_address_to_a_spoke_gateway_and_the_revert_undoes_it(self):
        self.seed_nat_gateways(3)
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        self.assertEqual(self.available(), {})
        allocated = {a["PublicIp"] for a in self.ec2.describe_addresses()["Addresses"]}
        self.assertEqual(allocated, set(self.ips))
        gateways = self.gateways()
        self.assertEqual(gateways["spk1"], (self.cidrs[0], self.ips[0], True, "team:net"))
        self.assertEqual(sorted((cidr, ip) for cidr, ip, _, _ in gateways.values()),
                         sorted(zip(self.cidrs, self.ips)))
        self.assertEqual(self.stored_stack(),
                         ["TestBaselineMemento"] + FIRST_GROUP + LATER_GROUP * 2)
        # The baseline through the NAT gateways, then each new gateway alone.
        self.assertEqual(self.probe_journal(), [["baseline", self.ips]] +
                         [["migration", [ip]] for ip in self.ips])
        self.assertNotIn(PASSWORD, self.run_log())

        # The revert runs where the folder is gone: it takes it from S3.
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        now = self.available()
        self.assertEqual(set(now), set(self.subnets))
        for subnet, ip in zip(self.subnets, self.ips):
            self.assertEqual(now[subnet][1], ip)
        self.assertEqual(self.default_routes(self.tables), [[now[s][0]] for s in self.subnets])
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.stored_stack(), [])
        self.assertEqual(self.probe_journal(), [], "undoing the baseline tests nothing")

    def test_a_failed_test_rolls_back_the_gateway_under_test_and_the_next_run_takes_it_up(self):
        self.seed_nat_gateways(2)
        result = self.run_workflow(fail_on=[self.ips[1]])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("  **Error** EC2 test failure", self.run_log())
        # The HA gateway is gone and the second NAT gateway is back on its
        # address; the first NAT gateway's replacement stays.
        self.assertEqual(set(self.gateways()), {"spk1"})
        now = self.available()
        self.assertEqual(list(now), [self.subnets[1]])
        self.assertEqual(now[self.subnets[1]][1], self.ips[1])
        self.assertEqual(self.stored_stack(), ["TestBaselineMemento"] + FIRST_GROUP)
        self.assertEqual(len(self.probe_journal()), 3)

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.available(), {})
        self.assertEqual(len(self.gateways()), 2)
        self.assertEqual(self.stored_stack(),
                         ["TestBaselineMemento"] + FIRST_GROUP + LATER_GROUP)
        self.assertEqual(self.probe_journal(), [["migration", [self.ips[1]]]])

    def test_one_nat_gateway_ends_the_run_with_a_printed_line_before_any_change(self):
        self.seed_nat_gateways(1)
        result = self.run_workflow()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("**Error** replace_ngw_retain_eip_no_tmp_ngw requires two Ngw, only 1 is "
                      "found\n", result.stdout)
        self.assertEqual(len(self.available()), 1)
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.probe_journal(), [])


if __name__ == "__main__":
    import unittest

    unittest.main()
