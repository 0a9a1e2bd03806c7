"""Zone cloning of NAT-gateway route tables against moto (signatures checked).

The state is seeded and read back with boto3. The rtbl_clone driver runs one
clone pass, or the undo of every memento, on a memento stack in a folder of
the test's own.
"""

import json
import os
import shutil
import tempfile
import unittest

import gwtest

ZONES = ("us-east-1a", "us-east-1b", "us-east-1c")


class ZoneCloneTest(gwtest.MotoTestCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="rtbl_clone_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.ec2 = self.moto.client("ec2")
        self.seed()

    def seed(self):
        """Two NAT-gateway route tables, each serving subnets in three zones,
        and a public table."""
        ec2 = self.ec2
        self.vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.vpc)
        public = self.subnet("10.0.0.0/24", ZONES[0])
        ngws = []
        for _ in range(2):
            eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
            ngws.append(ec2.create_nat_gateway(SubnetId=public, AllocationId=eip)
                        ["NatGateway"]["NatGatewayId"])
        self.public_rtb = self.table("public", [("0.0.0.0/0", {"GatewayId": igw})])
        ec2.associate_route_table(RouteTableId=self.public_rtb, SubnetId=public)

        self.app = self.table("app", [("0.0.0.0/0", {"NatGatewayId": ngws[0]})])
        self.db = self.table("db", [("0.0.0.0/0", {"NatGatewayId": ngws[1]}),
                                    ("192.168.0.0/16", {"NatGatewayId": ngws[1]})])
        # The app table's first subnet lies in zone a, the db table's in zone c.
        layout = {self.app: [ZONES[0], ZONES[1], ZONES[2], ZONES[1]],
                  self.db: [ZONES[2], ZONES[0], ZONES[1], ZONES[2]]}
        self.original = {}  # subnet id -> original route table id
        self.zone = {}
        block = 10
        for rtb, zones in layout.items():
            for zone in zones:
                block += 1
                subnet = self.subnet(f"10.0.{block}.0/24", zone)
                self.ec2.associate_route_table(RouteTableId=rtb, SubnetId=subnet)
                self.original[subnet] = rtb
                self.zone[subnet] = zone
        self.first_zone = {self.app: ZONES[0], self.db: ZONES[2]}
        self.tables_before = set(self.table_ids())

    def subnet(self, cidr, zone):
        return self.ec2.create_subnet(VpcId=self.vpc, CidrBlock=cidr,
                                      AvailabilityZone=zone)["Subnet"]["SubnetId"]

    def table(self, name, routes):
        rtb = self.ec2.create_route_table(VpcId=self.vpc)["RouteTable"]["RouteTableId"]
        self.ec2.create_tags(Resources=[rtb], Tags=[{"Key": "Name", "Value": name}])
        for destination, target in routes:
            self.ec2.create_route(RouteTableId=rtb, DestinationCidrBlock=destination, **target)
        return rtb

    def tables(self):
        return self.ec2.describe_route_tables(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["RouteTables"]

    def table_ids(self):
        return [t["RouteTableId"] for t in self.tables()]

    def serving(self):
        """subnet id -> the route table explicitly associated with it."""
        out = {}
        for table in self.tables():
            for association in table.get("Associations", []):
                if association.get("SubnetId"):
                    out[association["SubnetId"]] = table["RouteTableId"]
        return out

    @staticmethod
    def routes(table):
        return sorted((r.get("DestinationCidrBlock"), r.get("NatGatewayId") or r.get("GatewayId"))
                      for r in table["Routes"] if r.get("GatewayId") != "local")

    @staticmethod
    def name(table):
        return next((t["Value"] for t in table.get("Tags", []) if t["Key"] == "Name"), None)

    def driver(self, command, endpoint=None, **request):
        env = self.moto.env(AWS_MAX_ATTEMPTS="1")
        if endpoint:
            env["AWS_ENDPOINT_URL"] = endpoint
        request.setdefault("folder", self.folder)
        request.setdefault("vpc_id", self.vpc)
        request.setdefault("region", "us-east-1")
        answer = gwtest.run_json("rtbl_clone", command, env=env, request=request)
        self.assertEqual(answer["status"], 0, answer["log"])
        return answer

    def errors(self, answer):
        return [message for level, message in answer["log"] if level == "ERROR"]

    def assert_split(self):
        """Every zone's subnets are served by a table of that zone with the
        same routes as their original table; the first zone keeps it."""
        by_id = {t["RouteTableId"]: t for t in self.tables()}
        serving = self.serving()
        for subnet, original in self.original.items():
            table = by_id[serving[subnet]]
            self.assertEqual(self.routes(table), self.routes(by_id[original]), subnet)
            if self.zone[subnet] == self.first_zone[original]:
                self.assertEqual(table["RouteTableId"], original, subnet)
            else:
                self.assertNotEqual(table["RouteTableId"], original, subnet)
                letter = self.zone[subnet][-1].upper()
                self.assertEqual(self.name(table),
                                 f"corvane-{self.name(by_id[original])}-{letter}")
        zones_of = {}
        for subnet, rtb in serving.items():
            if subnet in self.zone:
                zones_of.setdefault(rtb, set()).add(self.zone[subnet])
        self.assertTrue(all(len(zones) == 1 for zones in zones_of.values()), zones_of)
        self.assertEqual(len(by_id), len(self.tables_before) + 4)

    def assert_restored(self):
        serving = self.serving()
        for subnet, original in self.original.items():
            self.assertEqual(serving[subnet], original, subnet)
        self.assertEqual(set(self.table_ids()), self.tables_before)

    def memento_file(self):
        return os.path.join(self.folder, "memento.json")

    def test_clone_then_restore(self):
        answer = self.driver("clone")
        self.assertEqual(self.errors(answer), [])
        self.assertTrue(answer["memento"]["completed"])
        self.assertEqual(len(answer["memento"]["rtbChanges"]), 4)
        self.assert_split()
        messages = [m for _, m in answer["log"]]
        self.assertIn(f"- Reuse {self.app} (app) in us-east-1a", messages)
        self.assertIn(f"- Reuse {self.db} (db) in us-east-1c", messages)

        undo = self.driver("restore")
        self.assertEqual(self.errors(undo), [])
        self.assert_restored()
        with open(self.memento_file()) as stored:
            self.assertEqual(json.load(stored)["stack"], [])

    def test_resumed_pass_finishes_the_job(self):
        proxy = gwtest.FaultProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        proxy.plan("CreateRouteTable", "500", 1)
        first = self.driver("clone", endpoint=proxy.url)
        self.assertEqual(len(first["memento"]["rtbChanges"]), 3)
        # The failed creation, then the copy's one route, sent without a table.
        errors = self.errors(first)
        self.assertEqual(len(errors), 2, first["log"])
        self.assertIn("when calling the CreateRouteTable operation", errors[0])

        # The pass that caught a failure is to be resumed.
        self.assertFalse(first["memento"]["completed"])

        second = self.driver("clone")
        self.assertTrue(second["memento"]["completed"])
        self.assertEqual(second["memento"]["rtbChanges"][:3], first["memento"]["rtbChanges"])
        self.assertEqual(len(second["memento"]["rtbChanges"]), 4)
        self.assert_split()
        with open(self.memento_file()) as stored:
            self.assertEqual(len(json.load(stored)["stack"]), 1)

        self.driver("restore")
        self.assert_restored()

    def test_completed_memento_makes_no_call(self):
        self.driver("clone")
        with open(self.memento_file()) as stored:
            before = json.load(stored)
        proxy = gwtest.FaultProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        again = self.driver("clone", endpoint=proxy.url)
        self.assertEqual(proxy.calls(), [])
        self.assertEqual(again["log"], [])
        with open(self.memento_file()) as stored:
            self.assertEqual(json.load(stored), before)
        self.assert_split()


if __name__ == "__main__":
    unittest.main()
