"""The workflow prepare_ngw_az_affinity, run by the built program against moto.

A VPC with two NAT gateways in us-east-1a and one in us-east-1b, each in a
public subnet of its own, and public subnets in us-east-1c and us-east-1d with
no NAT gateway. One private table serves a private subnet in each of the four
zones, sends the default route to a1 and one more block to a2; a second
private table serves another subnet of us-east-1a through a2. The preparation
removes the block, gives each zone its own private table, moves a2's traffic
onto a1, and plans us-east-1c on a2's address and us-east-1d on the configured
Elastic IP. The revert, run from the copy in S3 on an empty local folder,
brings the network back; the clean-up deletes every NAT gateway. boto3 seeds
and checks.
"""

import shutil

import gwtest
from gwtest.workflow import BUCKET, ROLE, VpcTestCase

ZONES = ["us-east-1a", "us-east-1b", "us-east-1c", "us-east-1d"]


class PrepareNgwAzAffinity(VpcTestCase):
    def setUp(self):
        super().setUp()
        self.seed()

    def nat_gateway_and_ip(self, subnet):
        ngw, address = self.nat_gateway(subnet)
        return ngw, address["PublicIp"]

    def seed(self):
        igw = self.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        self.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.vpc)
        a, b, c, d = ZONES
        self.pub = {"a1": self.subnet("10.0.0.0/24", a), "a2": self.subnet("10.0.1.0/24", a),
                    "b": self.subnet("10.0.2.0/24", b), "c": self.subnet("10.0.3.0/24", c),
                    "d": self.subnet("10.0.4.0/24", d)}
        self.route_table({"0.0.0.0/0": igw}, self.pub.values())
        (self.a1, self.ip_a1) = self.nat_gateway_and_ip(self.pub["a1"])
        (self.a2, self.ip_a2) = self.nat_gateway_and_ip(self.pub["a2"])
        (self.b1, self.ip_b1) = self.nat_gateway_and_ip(self.pub["b"])
        self.free_ip = self.ec2.allocate_address(Domain="vpc")["PublicIp"]
        self.priv = {zone: self.subnet(f"10.0.1{i}.0/24", zone) for i, zone in enumerate(ZONES)}
        self.priv_a2 = self.subnet("10.0.20.0/24", a)
        self.rtb_priv = self.route_table({"0.0.0.0/0": self.a1, "10.50.0.0/16": self.a2},
                                         self.priv.values())
        self.rtb_priv2 = self.route_table({"0.0.0.0/0": self.a2}, [self.priv_a2])

    def run_workflow(self, *options):
        config = {
            "id": "prepare_ngw_az_affinity",
            "hs_mode": 2,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1", "eips": [self.free_ip]},
            "controller": {"controller_ip": "127.0.0.1", "aws_account_name": None},
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": {},
        }
        return self.run_config(config, *options)

    # --- what EC2 and S3 hold ----------------------------------------------------------

    def network(self):
        """Every table of the VPC: its routes (destination -> target) and subnets."""
        out = {}
        tables = self.ec2.describe_route_tables(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["RouteTables"]
        for table in tables:
            routes = {r["DestinationCidrBlock"]: r.get("NatGatewayId") or r.get("GatewayId")
                      for r in table["Routes"] if "DestinationCidrBlock" in r}
            subnets = sorted(a["SubnetId"] for a in table["Associations"] if "SubnetId" in a)
            out[table["RouteTableId"]] = {"routes": routes, "subnets": subnets}
        return out

    def serving(self, subnet):
        tables = self.ec2.describe_route_tables(
            Filters=[{"Name": "association.subnet-id", "Values": [subnet]}])["RouteTables"]
        return [t["RouteTableId"] for t in tables]

    def plan(self):
        commands = self.stored_json("history.json")["commands"]
        return commands[0]["ngws"] if commands else None

    def states(self):
        found = self.ec2.describe_nat_gateways(NatGatewayIds=[self.a1, self.a2, self.b1])
        return sorted(n["State"] for n in found["NatGateways"])

    # --- tests ------------------------------------------------------------------------

    def test_prepare_then_revert_from_the_copy_in_s3_then_clean_up(self):
        original = self.network()

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        network = self.network()
        self.assertNotIn("10.50.0.0/16", network[self.rtb_priv]["routes"])
        self.assertEqual(network[self.rtb_priv2]["routes"]["0.0.0.0/0"], self.a1)
        # Every zone's private subnet has a table of its own now.
        tables = [self.serving(self.priv[zone]) for zone in ZONES]
        self.assertEqual(len({t[0] for t in tables}), 4, tables)
        for name in ["history.json", "1_pre_merge/history.json", "2_cleanup/memento.json",
                     "3_az_affinity/memento.json", "4_merge/history.json",
                     "4_merge/memento.json"]:
            self.assertIn(name, self.stored_keys())
        plan = self.plan()
        self.assertEqual([e["ngw_id"] for e in plan], [self.a1, self.b1, self.a2, "nat-virtual-2"])
        takeover, planned = plan[2], plan[3]
        self.assertEqual(takeover["target_spoke"]["ngw_id"], "nat-virtual-1")
        self.assertEqual(takeover["target_spoke"]["subnet_id"], self.pub["c"])
        self.assertEqual(takeover["target_spoke"]["eip"], self.ip_a2)
        self.assertEqual((planned["subnet_id"], planned["eip"], planned["az"], planned["bps"]),
                         (self.pub["d"], self.free_ip, ZONES[3], "0.0"))
        self.assertEqual(self.states(), ["available"] * 3)

        # The revert works from the copy in S3 alone.
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.network(), original)
        keys = self.stored_keys()
        self.assertIn("1_pre_merge/history.json", keys)
        for phase in ["2_cleanup/", "3_az_affinity/", "4_merge/"]:
            self.assertEqual([k for k in keys if k.startswith(phase)], [], phase)
        self.assertIsNone(self.plan())

        result = self.run_workflow("--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.states(), ["deleted"] * 3)

    def test_a_dry_run_changes_nothing(self):
        original = self.network()
        result = self.run_workflow("--dry_run")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.network(), original)
        self.assertEqual(self.stored_keys(), [])
        self.assertIn("- Add nat-virtual-1 (" + self.ip_a2 + ") in " + self.pub["c"],
                      result.stdout + result.stderr)


if __name__ == "__main__":
    import unittest

    unittest.main()
