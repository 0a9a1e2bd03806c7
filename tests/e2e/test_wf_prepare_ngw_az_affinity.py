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

import json
import os
import shutil

import gwtest
from gwtest.workflow import BUCKET, ROLE, VpcTestCase

ZONES = ["us-east-1a", "us-east-1b", "us-east-1c", "us-east-1d"]


def prepare_config(case, eips, controller_ip="127.0.0.1"):
    """The run configuration of the workflow for the VPC of `case`."""
    return {
        "id": "prepare_ngw_az_affinity",
        "hs_mode": 2,
        "log_output_path": case.tmp,
        "workflow_account": None,
        "vpc": {"vpc_id": case.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                "role_name": ROLE, "region": "us-east-1", "eips": eips},
        "controller": {"controller_ip": controller_ip, "aws_account_name": None},
        "backup": {"backup_folder": case.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
        "test": {},
    }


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
        return self.run_config(prepare_config(self, [self.free_ip]), *options)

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

        # The routes still need the NAT gateways: the clean-up deletes none.
        result = self.run_workflow("--cleanup")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertEqual(self.states(), ["available"] * 3)
        self.assertEqual(self.network(), original)
        self.assertIn("still goes to " + self.a1, self.run_log())

        self.take_over_nat_routes()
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


class ZoneCopies(VpcTestCase):
    """One private table serves a subnet in us-east-1a and two in us-east-1b:
    0.0.0.0/0 to the zone-a NAT gateway, ::/0 to an egress-only internet
    gateway, and an S3 gateway endpoint's prefix-list route. The preparation
    gives zone b a copy of the table that must carry all three."""

    def setUp(self):
        super().setUp()
        a, b = ZONES[0], ZONES[1]
        igw = self.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        self.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.vpc)
        public = [self.subnet("10.0.0.0/24", a), self.subnet("10.0.1.0/24", b)]
        self.route_table({"0.0.0.0/0": igw}, public)
        self.ngw_a, _ = self.nat_gateway(public[0])
        self.ngw_b, _ = self.nat_gateway(public[1])
        self.private = {self.subnet("10.0.10.0/24", a): a, self.subnet("10.0.11.0/24", b): b,
                        self.subnet("10.0.12.0/24", b): b}
        self.source = self.route_table({"0.0.0.0/0": self.ngw_a}, self.private)
        self.eigw = self.ec2.create_egress_only_internet_gateway(
            VpcId=self.vpc)["EgressOnlyInternetGateway"]["EgressOnlyInternetGatewayId"]
        self.ec2.create_route(RouteTableId=self.source, DestinationIpv6CidrBlock="::/0",
                              EgressOnlyInternetGatewayId=self.eigw)
        self.endpoint = self.ec2.create_vpc_endpoint(
            VpcId=self.vpc, ServiceName="com.amazonaws.us-east-1.s3", VpcEndpointType="Gateway",
            RouteTableIds=[self.source])["VpcEndpoint"]["VpcEndpointId"]
        self.original = self.network()
        self.source_routes = self.routes_of(self.source)
        self.assertEqual(len(self.source_routes), 3, self.source_routes)

    def run_workflow(self, *options, env=None):
        # The preparation calls no controller: none is given.
        result = self.run_config(prepare_config(self, [], controller_ip=None), *options, env=env)
        self.assert_no_route_to_a_deleted_nat_gateway()
        return result

    def faulty(self, action, count=20):
        """The environment of a run whose calls of `action` fail (no retry)."""
        proxy = gwtest.FaultProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        proxy.plan(action, "500", count)
        return self.moto.env(AWS_ENDPOINT_URL=proxy.url, AWS_MAX_ATTEMPTS="1")

    # --- what EC2 and S3 hold ----------------------------------------------------------

    def tables(self):
        return self.ec2.describe_route_tables(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["RouteTables"]

    @staticmethod
    def non_local(table):
        return sorted((r.get("DestinationCidrBlock") or r.get("DestinationIpv6CidrBlock")
                       or r.get("DestinationPrefixListId"),
                       r.get("NatGatewayId") or r.get("EgressOnlyInternetGatewayId")
                       or r.get("GatewayId"))
                      for r in table["Routes"] if r.get("GatewayId") != "local")

    def routes_of(self, rtb):
        return self.non_local(self.ec2.describe_route_tables(RouteTableIds=[rtb])["RouteTables"][0])

    def network(self):
        """Every table: its non-local routes and its subnets."""
        return {t["RouteTableId"]: (self.non_local(t), sorted(
            a["SubnetId"] for a in t["Associations"] if "SubnetId" in a)) for t in self.tables()}

    def serving(self):
        return {a["SubnetId"]: t["RouteTableId"] for t in self.tables()
                for a in t["Associations"] if "SubnetId" in a}

    def endpoint_tables(self):
        return sorted(self.ec2.describe_vpc_endpoints(
            VpcEndpointIds=[self.endpoint])["VpcEndpoints"][0]["RouteTableIds"])

    def assert_no_route_to_a_deleted_nat_gateway(self):
        gone = {n["NatGatewayId"] for n in self.ec2.describe_nat_gateways()["NatGateways"]
                if n["State"] in ("deleted", "deleting")}
        for table in self.tables():
            for route in table["Routes"]:
                self.assertNotIn(route.get("NatGatewayId"), gone, table["RouteTableId"])

    def assert_split(self):
        """Each zone's subnets share one table holding every route of the source;
        zone a keeps the source, zone b its copy, which joined the endpoint."""
        serving = self.serving()
        by_zone = {}
        for subnet, zone in self.private.items():
            by_zone.setdefault(zone, set()).add(serving[subnet])
            self.assertEqual(self.routes_of(serving[subnet]), self.source_routes, subnet)
        self.assertEqual(by_zone[ZONES[0]], {self.source})
        self.assertEqual(len(by_zone[ZONES[1]]), 1, by_zone)
        copy = next(iter(by_zone[ZONES[1]]))
        self.assertNotEqual(copy, self.source)
        self.assertEqual(self.endpoint_tables(), sorted([self.source, copy]))
        self.assertEqual(len(self.tables()), len(self.original) + 1)
        return copy

    def assert_reverted(self):
        self.assertEqual(self.network(), self.original)
        self.assertEqual(self.endpoint_tables(), [self.source])
        self.assertEqual([k for k in self.stored_keys() if k.startswith("3_az_affinity/")], [])

    def stored_split(self):
        return self.stored_json("3_az_affinity/memento.json")["stack"]

    # --- tests ------------------------------------------------------------------------

    def test_the_copy_carries_every_route_and_the_revert_removes_it(self):
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        copy = self.assert_split()
        [entry] = self.stored_split()
        self.assertTrue(entry["attributes"]["completed"])
        self.assertEqual(entry["attributes"]["rtbChanges"][0]["vpcEndpointIds"], [self.endpoint])

        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_reverted()
        self.assertNotIn(copy, self.network())

    def test_a_failed_copy_then_a_rerun_finishes_the_split(self):
        result = self.run_workflow(env=self.faulty("CreateRouteTable"))
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertIn("when calling the CreateRouteTable operation", self.run_log())
        self.assertEqual(self.network(), self.original)
        self.assertFalse(self.stored_split()[0]["attributes"]["completed"])

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_split()
        self.assertTrue(self.stored_split()[0]["attributes"]["completed"])

        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_reverted()

    def test_a_failed_subnet_move_then_a_rerun_finishes_on_the_same_copy(self):
        result = self.run_workflow(env=self.faulty("ReplaceRouteTableAssociation", 1))
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertIn(" not re-associated to ", self.run_log())
        zone_b = {self.serving()[s] for s, zone in self.private.items() if zone == ZONES[1]}
        self.assertEqual(len(zone_b), 2, "one subnet moved, one left")
        self.assertFalse(self.stored_split()[0]["attributes"]["completed"])

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        copy = self.assert_split()
        self.assertIn(copy, zone_b)
        [entry] = self.stored_split()
        self.assertEqual(len(entry["attributes"]["rtbChanges"]), 1)
        self.assertEqual(len(entry["attributes"]["rtbChanges"][0]["associations"]), 2)

        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_reverted()

    def test_a_revert_that_failed_keeps_its_records_and_a_second_one_finishes(self):
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        copy = self.assert_split()

        env = self.faulty("ReplaceRouteTableAssociation")
        result = self.run_workflow("--revert", env=env)
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertIn(copy, self.network())
        # The records stay, locally and in S3, for the next revert.
        [entry] = self.stored_split()
        self.assertFalse(entry["attributes"]["completed"])
        self.assertEqual(len(entry["attributes"]["rtbChanges"][0]["associations"]), 2)
        with open(os.path.join(self.base, "ngw", gwtest.ACCOUNT_ID, self.vpc,
                               "3_az_affinity", "memento.json")) as stored:
            self.assertEqual(json.load(stored)["stack"], [entry])

        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_reverted()


if __name__ == "__main__":
    import unittest

    unittest.main()
