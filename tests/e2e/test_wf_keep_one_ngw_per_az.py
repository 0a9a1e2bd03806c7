"""The workflow keep_one_ngw_per_az, run by the built program against moto and
the controller fake.

A VPC with two NAT gateways in us-east-1a and one in us-east-1b, each in its
own subnet on its own Elastic IP with a route table sending traffic to it, and
one more table sending a block to the second NAT gateway of us-east-1a. The run
logs into the controller, registers the account, points the routes of the
zone's second NAT gateway at its first and records one sized NAT gateway per
zone; the revert, run from the copy in S3 on an empty local folder, points
them back; the clean-up deletes every NAT gateway. boto3 seeds and checks.
"""

import datetime
import os
import shutil

import gwtest
from gwtest.workflow import BUCKET, PASSWORD, ROLE, WorkflowTestCase

PASSWORD_ENV = "GW_E2E_WF15_CONTROLLER_PASSWORD"
ZONE_A, ZONE_B = "us-east-1a", "us-east-1b"


class KeepOneNgwPerAz(WorkflowTestCase):
    def setUp(self):
        super().setUp()
        self.subnets, self.ips, self.allocations, self.ngws, self.tables = [], [], [], [], []

    def seed(self, zones):
        """One NAT gateway per zone listed; table i routes 0.0.0.0/0 to NAT
        gateway i."""
        for index, zone in enumerate(zones):
            subnet = self.subnet(f"10.0.{index + 1}.0/24", zone)
            ngw, address = self.nat_gateway(subnet)
            self.subnets.append(subnet)
            self.ips.append(address["PublicIp"])
            self.allocations.append(address["AllocationId"])
            self.ngws.append(ngw)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}))

    def run_workflow(self, *options, password=PASSWORD, **env):
        config = {
            "id": "keep_one_ngw_per_az",
            "hs_mode": 2,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1",
                    "tag_rtbl": {"key": "Corvane-Created-Resource", "value": "Do-Not-Delete"}},
            "controller": {"controller_ip": self.ctl.address, "controller_user": "admin",
                           "controller_password_env": PASSWORD_ENV, "aws_account_name": None,
                           "ctrl_role_app": "ctrl-app", "ctrl_role_ec2": "ctrl-ec2",
                           "gateway_role_app": "gw-app", "gateway_role_ec2": "gw-ec2"},
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": {},
        }
        return self.run_config(config, *options, password_env=PASSWORD_ENV, password=password,
                               **env)

    # --- what EC2, S3 and the controller hold --------------------------------------

    def targets(self):
        return self.nat_routes(self.tables)

    def states(self):
        found = self.ec2.describe_nat_gateways(NatGatewayIds=self.ngws)["NatGateways"]
        by_id = {n["NatGatewayId"]: n["State"] for n in found}
        return [by_id[ngw] for ngw in self.ngws]

    def discovered(self, name):
        commands = self.stored_json(name)["commands"]
        return commands[0]["ngws"] if commands else []

    # --- tests ------------------------------------------------------------------------

    def test_merge_then_revert_from_the_copy_in_s3_then_clean_up(self):
        self.seed([ZONE_A, ZONE_A, ZONE_B])
        a1, a2, b1 = self.ngws
        self.tables.append(self.route_table({"10.50.0.0/16": a2, "10.60.0.0/16": b1}))
        before = self.targets()

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.targets(), [{"0.0.0.0/0": a1}, {"0.0.0.0/0": a1},
                                          {"0.0.0.0/0": b1},
                                          {"10.50.0.0/16": a1, "10.60.0.0/16": b1}])
        self.assertEqual(self.states(), ["available"] * 3)

        # The controller knows the account now, registered with its roles.
        (account,) = self.ctl.state()["accounts"]
        self.assertEqual(account["account_name"], "aws-" + gwtest.ACCOUNT_ID)
        self.assertEqual(account["aws_role_arn"],
                         f"arn:aws:iam::{gwtest.ACCOUNT_ID}:role/ctrl-app")

        # The bucket holds the merge folder and the merged, sized list.
        self.assertEqual([e["ngw_id"] for e in self.discovered("pre_merge/history.json")],
                         self.ngws)
        self.assertEqual([(e["class"], e["begin"], e["attributes"].get("tag"))
                          for e in self.stored_json("pre_merge/memento.json")["stack"]],
                         [("SnapshotRTOnlyMemento", True, ZONE_A),
                          ("NgwTrafficMemento", False, ZONE_A)])
        merged = self.discovered("history.json")
        self.assertEqual(sorted((e["ngw_id"], e["eip"], e["az"]) for e in merged),
                         sorted([(a1, self.ips[0], ZONE_A), (b1, self.ips[2], ZONE_B)]))
        self.assertTrue(all(e["size"] == "t3.medium" for e in merged), merged)
        keys = self.stored_keys()
        for table in self.tables:
            self.assertIn(f"pre_merge/rt/{table}.txt", keys)
        for table in (self.tables[0], self.tables[1], self.tables[3]):
            self.assertIn(f"pre_merge/rt/{ZONE_A}/{table}.txt", keys)
        self.assertIn("gatewarden.log", keys)
        tags = self.ec2.describe_route_tables(RouteTableIds=[self.tables[2]])["RouteTables"][0]
        self.assertIn({"Key": "Corvane-Created-Resource", "Value": "Do-Not-Delete"},
                      tags.get("Tags", []))

        # The revert runs where the folder is gone: it takes it from S3.
        self.ctl.clear_journal()
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.targets(), before)
        self.assertEqual(self.stored_json("pre_merge/memento.json")["stack"], [])
        self.assertEqual(self.discovered("history.json"), [])
        self.assertEqual(len(self.discovered("pre_merge/history.json")), 3)
        self.assertFalse([k for k in self.stored_keys() if k.startswith(f"pre_merge/rt/{ZONE_A}/")])
        self.assertEqual(self.ctl.journal(), [])
        self.assertNotIn("ERROR", self.run_log())

        # A clean-up while the tables still send traffic to the NAT gateways
        # deletes none of them and names every route that needs them.
        result = self.run_workflow("--cleanup")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertEqual(self.states(), ["available"] * 3)
        self.assertEqual(self.targets(), before)
        log = result.stdout + result.stderr + self.run_log()
        for table, routes in zip(self.tables, before):
            for destination, ngw in routes.items():
                self.assertIn(f"route {destination} in {table} still goes to {ngw}", log)

        # Once the routes are taken over, it deletes every NAT gateway; their
        # addresses stay.
        self.take_over_nat_routes()
        result = self.run_workflow("--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.states(), ["deleted"] * 3)
        allocated = {a["AllocationId"] for a in self.ec2.describe_addresses()["Addresses"]}
        self.assertEqual(allocated, set(self.allocations))

    def test_a_revert_stopped_by_throttling_keeps_its_records_for_the_next(self):
        self.seed([ZONE_A, ZONE_A, ZONE_B])
        a1 = self.ngws[0]
        before = self.targets()
        self.assertEqual(self.run_workflow().returncode, 0)

        # The move back is throttled past the retries: a2's route stays on a1,
        # and the revert stops there with the move and the zone's snapshot
        # (the routes' only backup) still recorded.
        proxy = gwtest.FaultProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        proxy.plan("ReplaceRoute", "throttle", 1000)
        result = self.run_workflow("--revert", AWS_ENDPOINT_URL=proxy.url, AWS_MAX_ATTEMPTS="1")
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.targets()[1], {"0.0.0.0/0": a1})
        kept = f"pre_merge/rt/{ZONE_A}/{self.tables[1]}.txt"
        self.assertIn(kept, self.stored_keys())
        self.assertIn("**Error** route not moved", self.run_log())

        # The next revert goes on from the step that stopped it.
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.targets(), before)
        self.assertEqual(self.states(), ["available"] * 3)
        self.assertNotIn(kept, self.stored_keys())

    def test_each_backup_pass_lists_the_tables_once_and_stores_them_as_ec2_describes_them(self):
        self.seed([ZONE_A, ZONE_A, ZONE_B])
        a1, a2, b1 = self.ngws
        self.tables.append(self.route_table({"10.50.0.0/16": a2, "10.60.0.0/16": b1}))
        described = {t: self.ec2.describe_route_tables(RouteTableIds=[t])["RouteTables"][0]
                     for t in self.tables}
        proxy = gwtest.FaultProxy(self.moto.url)
        self.addCleanup(proxy.stop)

        result = self.run_workflow(AWS_ENDPOINT_URL=proxy.url)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The first phase's listing and zone A's: no table is asked for by id.
        actions = [c["action"] for c in proxy.calls()]
        self.assertEqual(actions.count("DescribeRouteTables"), 2, actions)
        self.assertEqual(actions.count("ReplaceRoute"), 2, actions)

        # The first phase's backups hold each table as EC2 described it by
        # its id before the run; zone A's were taken after the tagging.
        tag = {"Key": "Corvane-Created-Resource", "Value": "Do-Not-Delete"}
        for table in self.tables:
            self.assertEqual(self.stored_json(f"pre_merge/rt/{table}.txt"), described[table])
        for table in (self.tables[0], self.tables[1], self.tables[3]):
            snapshot = self.stored_json(f"pre_merge/rt/{ZONE_A}/{table}.txt")
            self.assertIn(tag, snapshot["Tags"])
            self.assertEqual({k: v for k, v in snapshot.items() if k != "Tags"},
                             {k: v for k, v in described[table].items() if k != "Tags"})
        self.assertEqual(self.targets()[3], {"10.50.0.0/16": a1, "10.60.0.0/16": b1})
        self.assertNotIn("ERROR", self.run_log())

    def test_a_refused_login_ends_the_run_before_the_bucket_is_read(self):
        self.seed([ZONE_A, ZONE_B])
        before = self.targets()
        result = self.run_workflow(password="wrong")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("  Check your Controller password", self.run_log())
        self.assertEqual([e["action"] for e in self.ctl.journal()], ["get_api_token", "login"])
        self.assertEqual(self.stored_keys(), [])
        self.assertEqual(self.targets(), before)

    def test_nat_gateways_of_one_zone_only_end_the_run_after_they_are_recorded(self):
        self.seed([ZONE_A, ZONE_A, ZONE_A])
        before = self.targets()
        result = self.run_workflow()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("**Error** requires at least two Ngw in different AZ, only 1 is found",
                      self.run_log())
        self.assertEqual(self.targets(), before)
        # What the run wrote reached the bucket as it was written.
        self.assertEqual(len(self.discovered("pre_merge/history.json")), 3)
        self.assertNotIn("pre_merge/memento.json", self.stored_keys())
        self.assertNotIn("history.json", self.stored_keys())

    def test_a_merged_zone_is_sized_for_the_traffic_of_all_its_nat_gateways(self):
        self.seed([ZONE_A, ZONE_A, ZONE_B])
        a1, a2, b1 = self.ngws
        cw = self.moto.client("cloudwatch")
        when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=3)
        # One day's bytes of R bits per second: R * 10800 of each metric is 2R.
        for ngw, bps in ((a1, 72), (a2, 900), (b1, 100)):
            cw.put_metric_data(Namespace="AWS/NATGateway", MetricData=[{
                "MetricName": metric, "Dimensions": [{"Name": "NatGatewayId", "Value": ngw}],
                "Timestamp": when, "Value": bps * 10800 / 2, "Unit": "Bytes"}
                for metric in ("BytesInFromSource", "BytesInFromDestination")])
        table = os.path.join(self.tmp, "sizes.yaml")
        with open(table, "w") as f:
            f.write("id: gw_sizing_table\ngw_sizing_table:\n"
                    "  - {instance: small, throughput: 500}\n"
                    "  - {instance: large, throughput: 5000}\n")

        result = self.run_workflow("--gw_sizing_table", table)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Zone A carries a1's 72 and a2's 900: 972, then the failover (+100)
        # and 20% rules; its own 72 alone would have fitted "small".
        self.assertIn(f"  {a1} maximum bps 972.0 with the traffic of ['{a2}']", self.run_log())
        self.assertIn("  small\t500", self.run_log())
        merged = {e["ngw_id"]: e for e in self.discovered("history.json")}
        self.assertEqual(set(merged), {a1, b1})
        self.assertEqual(merged[a1]["size"], "large")
        self.assertGreaterEqual(float(merged[a1]["bps"]), 972.0)


if __name__ == "__main__":
    import unittest

    unittest.main()
