"""The workflow delete_ngws_release_eips, run by the built program against moto.

One VPC with three NAT gateways, each in its own subnet on its own Elastic IP,
and route tables that send traffic to them. The run moves the routes of the
first and the third NAT gateway onto the second and deletes those two; the
revert, run from the copy in S3 on an empty local folder, re-creates them on
their addresses and points their routes back. boto3 seeds and checks.
"""

import os
import shutil

import gwtest
from gwtest.workflow import BUCKET, ROLE, VpcTestCase

COMMAND = "delete_ngws_release_eips"
NO_NGW_LEFT = "**Error** cleanup has been done, rollback is not allowed!"
ONE_NGW_ONLY = "**Error** delete_ngws_release_eips requires two Ngw, only 1 is found"


class DeleteNgwsReleaseEips(VpcTestCase):
    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.base, "ngw", gwtest.ACCOUNT_ID, self.vpc)
        self.subnets, self.eips, self.ngws, self.tables = [], [], [], []

    def seed(self, count):
        """`count` NAT gateways; table i routes 0.0.0.0/0 to NAT gateway i, and
        a last table routes one block to the first and one to the last."""
        for index in range(count):
            subnet = self.subnet(f"10.0.{index + 1}.0/24")
            ngw, address = self.nat_gateway(subnet)
            self.subnets.append(subnet)
            self.eips.append(address)
            self.ngws.append(ngw)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}))
        if count:
            self.tables.append(self.route_table({"10.50.0.0/16": self.ngws[0],
                                                 "10.60.0.0/16": self.ngws[-1]}))

    def run_workflow(self, *options):
        config = {
            "id": COMMAND,
            "hs_mode": 2,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1"},
            "controller": {"aws_account_name": None},
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": {},
        }
        return self.run_config(config, *options)

    def targets(self):
        return self.nat_routes(self.tables)

    # --- tests ------------------------------------------------------------------------

    def test_execute_then_revert_from_the_copy_in_s3(self):
        self.seed(3)
        first, kept, third = self.ngws
        before = self.targets()

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.targets(), [
            {"0.0.0.0/0": kept}, {"0.0.0.0/0": kept}, {"0.0.0.0/0": kept},
            {"10.50.0.0/16": kept, "10.60.0.0/16": kept}])
        self.assertEqual(self.available(), {self.subnets[1]: (kept, self.eips[1]["PublicIp"])})
        # The addresses of the deleted NAT gateways stay allocated.
        allocated = {a["AllocationId"] for a in self.ec2.describe_addresses()["Addresses"]}
        self.assertEqual(allocated, {e["AllocationId"] for e in self.eips})
        # The folder is in S3: the record, the stack, and the backups taken first.
        self.assertEqual([e["class"] for e in self.stored_json("memento.json")["stack"]],
                         ["NgwTrafficMemento", "NgwDeleteMemento"] * 2)
        recorded = self.stored_json("history.json")["commands"][0]["ngws"]
        self.assertEqual([e["ngw_id"] for e in recorded], self.ngws)
        keys = self.stored_keys()
        for table in self.tables:
            self.assertIn(f"rt/{table}.txt", keys)
        self.assertIn(f"nat/{first}.txt", keys)
        self.assertIn(f"nat/{third}.txt", keys)

        # The revert runs where the folder is gone: it takes it from S3.
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        now = self.available()
        self.assertEqual(set(now), set(self.subnets))
        for index in (0, 2):
            ngw, public_ip = now[self.subnets[index]]
            self.assertNotEqual(ngw, self.ngws[index])
            self.assertEqual(public_ip, self.eips[index]["PublicIp"])
        renamed = {first: now[self.subnets[0]][0], third: now[self.subnets[2]][0]}
        self.assertEqual(self.targets(),
                         [{d: renamed.get(n, n) for d, n in routes.items()} for routes in before])
        self.assertEqual(self.stored_json("memento.json")["stack"], [])
        self.assertNotIn("ERROR", self.run_log())

    def test_fewer_than_two_nat_gateways_end_the_run_with_a_printed_line(self):
        for count, line in ((0, NO_NGW_LEFT), (1, ONE_NGW_ONLY)):
            with self.subTest(count=count):
                self.setUp()  # a fresh account and folder for each case
                self.seed(count)
                result = self.run_workflow()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout.splitlines(), [line])
                self.assertEqual(len(self.available()), count)

    def test_cleanup_is_not_offered_and_clear_s3_runs_before_it(self):
        self.seed(2)
        self.s3.put_object(Bucket=BUCKET, Key=self.prefix + "memento.json", Body=b'{"stack": []}')
        result = self.run_workflow("--clear_s3", "--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.stored_keys(), [])
        self.assertIn("Not implemented", self.run_log())
        self.assertEqual(len(self.available()), 2)

    def test_a_dry_run_changes_nothing_in_ec2_or_s3(self):
        self.seed(3)
        before = self.targets()
        result = self.run_workflow("--dry_run")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.targets(), before)
        self.assertEqual(len(self.available()), 3)
        self.assertEqual(self.stored_keys(), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "memento.json")))


if __name__ == "__main__":
    import unittest

    unittest.main()
