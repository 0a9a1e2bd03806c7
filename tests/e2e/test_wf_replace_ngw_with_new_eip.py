"""The workflow replace_ngw_with_new_eip, run by the built program against moto
and the controller fake.

One VPC with two NAT gateways and their route tables. The run logs into the
controller, registers the account, backs up and tags the route tables, stores
them in S3 and deploys an HS spoke (a primary and an HA gateway) with SNAT on,
leaving the NAT gateways as they are. The revert takes the spoke away; the
clean-up deletes the NAT gateways, after which the revert is refused.
"""

import json

import gwtest
from gwtest.workflow import BUCKET, PASSWORD, ROLE, WorkflowTestCase

PASSWORD_ENV = "GW_E2E_CONTROLLER_PASSWORD"
REFUSAL = "**Error** cleanup has been done, rollback is not allowed!"


class ReplaceNgwWithNewEip(WorkflowTestCase):
    def setUp(self):
        super().setUp()
        self.ngws, self.tables, self.cidrs = [], [], []
        for index in range(2):
            cidr = f"10.0.{index + 1}.0/24"
            ngw, _ = self.nat_gateway(self.subnet(cidr))
            self.ngws.append(ngw)
            self.cidrs.append(cidr)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}))

    def run_workflow(self, *options, password=PASSWORD):
        config = {
            "id": "replace_ngw_with_new_eip",
            "hs_mode": 1,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1", "spoke_gw_name": "spk1",
                    "spoke_gw_size": None, "tag_rtbl": {"key": "migration", "value": "spk1"}},
            "controller": self.controller_section(PASSWORD_ENV),
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": {},
        }
        return self.run_config(config, *options, password_env=PASSWORD_ENV, password=password)

    def gateways(self):
        """Gateway name -> (subnet CIDR, SNAT on)."""
        return {gw["gw_name"]: (gw["subnet_cidr"], gw["snat"])
                for gw in self.ctl.state()["gateways"]}

    def tags(self, table):
        found = self.ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]
        return {t["Key"]: t["Value"] for t in found.get("Tags", [])}

    def test_execute_revert_cleanup_and_the_refused_revert(self):
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        gateways = self.gateways()
        self.assertEqual(gateways["spk1"], (self.cidrs[0], True))
        self.assertEqual(set(gateways), {"spk1", "spk1-hagw"})
        self.assertEqual(gateways["spk1-hagw"][0], self.cidrs[1])
        self.assertEqual([a["account_name"] for a in self.ctl.state()["accounts"]], ["acct-e2e"])
        # New addresses: the NAT gateways keep theirs; SNAT on the primary
        # took their default routes.
        self.assertEqual(self.available_ids(), sorted(self.ngws))
        self.assertEqual(self.default_targets(self.tables), [self.spoke_interface("spk1")] * 2)
        for table in self.tables:
            self.assertEqual(self.tags(table), {"migration": "spk1"})
            body = self.s3.get_object(Bucket=BUCKET, Key=f"{self.prefix}rt/{table}.txt")["Body"]
            self.assertEqual(json.loads(body.read())["RouteTableId"], table)
        listed = self.s3.list_objects_v2(Bucket=BUCKET, Prefix=self.prefix).get("Contents", [])
        self.assertFalse(any(item["Key"].endswith(("history.json", "memento.json"))
                             for item in listed))
        self.assertNotIn(PASSWORD, self.run_log())

        # The revert gives the egress back to the NAT gateways.
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.available_ids(), sorted(self.ngws))
        self.assertEqual(self.default_targets(self.tables), self.ngws)

        # So a clean-up now would cut the subnets off: it deletes nothing.
        result = self.run_workflow("--cleanup")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertEqual(self.available_ids(), sorted(self.ngws))
        for table, ngw in zip(self.tables, self.ngws):
            self.assertIn(f"route 0.0.0.0/0 in {table} still goes to {ngw}", self.run_log())

        # After the migration it deletes them.
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = self.run_workflow("--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.available_ids(), [])
        for ngw in self.ngws:
            self.assertIn("- Delete NAT gateway " + ngw, self.run_log())

        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], REFUSAL)

    def test_a_wrong_password_ends_the_run_before_anything_changes(self):
        result = self.run_workflow(password="not-the-password")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Check your Controller password", self.run_log())
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.ctl.journal("list_accounts"), [])
        self.assertEqual(self.tags(self.tables[0]), {})


if __name__ == "__main__":
    import unittest

    unittest.main()
