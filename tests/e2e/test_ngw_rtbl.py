"""The NAT gateway and route table libraries against moto (signatures checked).

One VPC with three NAT gateways in three zones and four route tables. The
driver takes a route snapshot, moves the first gateway's traffic to the
second, deletes the first (backing it up first), and in a second process
restores every memento of the stack, newest first. boto3 seeds and checks.
"""

import json
import os
import re
import tempfile
import unittest

import gwtest


class NatGatewayRoundTrip(gwtest.MotoTestCase):
    def setUp(self):
        super().setUp()
        self.ec2 = self.moto.client("ec2")
        self.folder = tempfile.mkdtemp(prefix="ngwrt-")
        self.addCleanup(self._remove_folder)
        vpc = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.vpc = vpc
        self.subnets, self.eips, self.ngws = [], [], []
        for index, zone in enumerate(["us-east-1a", "us-east-1b", "us-east-1c"]):
            subnet = self.ec2.create_subnet(VpcId=vpc, CidrBlock=f"10.0.{index + 1}.0/24",
                                            AvailabilityZone=zone)["Subnet"]["SubnetId"]
            address = self.ec2.allocate_address(Domain="vpc")
            ngw = self.ec2.create_nat_gateway(
                SubnetId=subnet, AllocationId=address["AllocationId"])["NatGateway"]["NatGatewayId"]
            self.ec2.create_tags(Resources=[ngw], Tags=[{"Key": "Name", "Value": f"egress-{index}"}])
            self.subnets.append(subnet)
            self.eips.append(address)
            self.ngws.append(ngw)
        first, second, third = self.ngws
        # Route table -> destination -> NAT gateway.
        self.layout = [
            {"0.0.0.0/0": first, "10.50.0.0/16": first},
            {"0.0.0.0/0": first},
            {"0.0.0.0/0": second},
            {"0.0.0.0/0": third, "10.60.0.0/16": first},
        ]
        self.tables = []
        for routes in self.layout:
            table = self.ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
            for destination, ngw in routes.items():
                self.ec2.create_route(RouteTableId=table, DestinationCidrBlock=destination,
                                      NatGatewayId=ngw)
            self.tables.append(table)
        self.entries = [
            {"ngw_id": ngw, "subnet_id": subnet, "subnet_cidr": f"10.0.{i + 1}.0/24",
             "eip": eip["PublicIp"], "size": "", "initial_size": "", "bps": 0.0,
             "az": None, "target_spoke": None}
            for i, (ngw, subnet, eip) in enumerate(zip(self.ngws, self.subnets, self.eips))
        ]

    def _remove_folder(self):
        for root, dirs, files in os.walk(self.folder, topdown=False):
            for name in files:
                os.remove(os.path.join(root, name))
            for name in dirs:
                os.rmdir(os.path.join(root, name))
        os.rmdir(self.folder)

    def driver(self, action, **request):
        request.setdefault("region", "us-east-1")
        request.setdefault("backupdir", self.folder)
        result = gwtest.run(["ngwrt_scenario", action], env=self.moto.env(),
                            input=json.dumps(request), timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout), result.stderr.splitlines()

    def forward(self, **extra):
        return self.driver("forward", vpc_id=self.vpc, entries=self.entries, origin=0,
                           target=1, tag="s1", **extra)

    def targets(self):
        """Route table -> destination -> NAT gateway, as EC2 has them now."""
        out = []
        for table in self.tables:
            routes = self.ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]
            out.append({r["DestinationCidrBlock"]: r["NatGatewayId"]
                        for r in routes["Routes"] if "NatGatewayId" in r})
        return out

    def with_gateway(self, mapping, old, new):
        return [{d: (new if n == old else n) for d, n in routes.items()} for routes in mapping]

    def state(self, ngw):
        return self.ec2.describe_nat_gateways(NatGatewayIds=[ngw])["NatGateways"][0]["State"]

    def test_move_delete_and_undo_newest_first(self):
        first, second, _ = self.ngws
        answer, log = self.forward()
        self.assertEqual(answer, {"stack": ["SnapshotRTMemento", "NgwTrafficMemento",
                                            "NgwDeleteMemento"], "status": 0})
        self.assertEqual(self.targets(), self.with_gateway(self.layout, first, second))
        self.assertEqual(self.state(first), "deleted")

        # Every table was saved in the snapshot folder before any change.
        snapshot = os.path.join(self.folder, "rt", "s1")
        self.assertEqual(sorted(os.listdir(snapshot)), sorted(t + ".txt" for t in self.tables))
        with open(os.path.join(snapshot, self.tables[0] + ".txt"), encoding="ascii") as f:
            text = f.read()
        self.assertTrue(text.startswith("{\n  \"") and text.endswith("\n}"), text)
        saved = json.loads(text)
        self.assertEqual({r["DestinationCidrBlock"]: r.get("NatGatewayId")
                          for r in saved["Routes"] if "NatGatewayId" in r}, self.layout[0])

        # The NAT gateway was backed up before its deletion, on one ASCII line.
        with open(os.path.join(self.folder, "nat", first + ".txt"), encoding="ascii") as f:
            backup_text = f.read()
        self.assertNotIn("\n", backup_text)
        backup = json.loads(backup_text)
        self.assertEqual(backup["NatGatewayId"], first)
        self.assertEqual(backup["State"], "available")
        self.assertRegex(backup["CreateTime"],
                         r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00$")
        self.assertIn("- Backup NAT gateway information for " + first, "\n".join(log))

        answer, log = self.driver("revert")
        self.assertEqual(answer, {"stack": [], "status": 0}, "\n".join(log))

        available = self.ec2.describe_nat_gateways(
            Filters=[{"Name": "subnet-id", "Values": [self.subnets[0]]},
                     {"Name": "state", "Values": ["available"]}])["NatGateways"]
        self.assertEqual(len(available), 1)
        renewed = available[0]
        self.assertNotEqual(renewed["NatGatewayId"], first)
        self.assertEqual(renewed["NatGatewayAddresses"][0]["AllocationId"],
                         self.eips[0]["AllocationId"])
        self.assertEqual(renewed["NatGatewayAddresses"][0]["PublicIp"], self.eips[0]["PublicIp"])
        self.assertEqual(renewed["Tags"], [{"Key": "Name", "Value": "egress-0"}])
        self.assertEqual(self.targets(),
                         self.with_gateway(self.layout, first, renewed["NatGatewayId"]))
        self.assertFalse(os.path.exists(snapshot))
        self.assertTrue(os.path.exists(os.path.join(self.folder, "nat", first + ".txt")))
        # Newest first: the re-creation, then the move back, then the snapshot.
        order = [line for line in log if line.startswith("WARNING ") and line[8:].strip()
                 and not line[8:].startswith("-")]
        self.assertEqual(order, ["WARNING NgwCmd", "WARNING NgwTrafficCmd",
                                 "WARNING SnapshotRTCmd"])

    def test_dry_run_changes_nothing(self):
        before = self.targets()
        answer, log = self.forward(dry_run=True)
        self.assertEqual(answer["status"], 0)
        self.assertEqual(self.targets(), before)
        self.assertEqual(self.state(self.ngws[0]), "available")
        self.assertEqual(os.listdir(self.folder), [])
        self.assertTrue(any(re.match(r"INFO - Delete NAT gateway nat-\w+ with ", line)
                            for line in log), log)


if __name__ == "__main__":
    unittest.main()
