"""NAT gateway shapes operators run, against moto with signature checking and
the controller fake:

- Two NAT gateways in one subnet (A and B in one subnet of zone a, C in zone
  b), in the recorded orders [A, C, B] and [A, B, C]: the controller holds
  one gateway of a spoke in a subnet, so replace_ngw_retain_eip_no_tmp_ngw
  refuses before its first change, naming the two NAT gateways and the
  address that would be left on no gateway (before, one order ended with
  status 0 and B still standing, the other stopped at its first move);
  keep_one_ngw_per_az merges B into A (before, every run stopped at the
  move), and `--revert` restores the VPC.
- Routes no step moves or hands to the controller: a table with
  10.200.0.0/16 and 10.201.0.0/16 to two NAT gateways
  (replace_ngw_retain_eip_no_tmp_ngw), a NAT64 route 64:ff9b::/96
  (replace_ngw_with_az_affinity): the run refuses before its first change,
  naming each route; the run that discovers them neither records them nor
  tags the route tables it backed up.
"""

import json
import unittest

import test_resume_spoke
from gwtest.resume import NO_TEST, PASSWORD_ENV, SPOKE, ResumeTestCase
from gwtest.workflow import BUCKET
from test_resume_az_affinity import AzAffinityResume

RETAIN = "replace_ngw_retain_eip_no_tmp_ngw"


class TwoInOneSubnet(ResumeTestCase):
    """A and B in 10.0.1.0/24, C in 10.0.2.0/24, each with a private table;
    the traffic decides the recorded order (the least first)."""

    order = None  # the NAT gateways' traffic ranks, by name

    def seed(self):
        shared = self.subnet("10.0.1.0/24", "us-east-1a")
        other = self.subnet("10.0.2.0/24", "us-east-1b")
        self.named = {}
        for name, subnet, zone in (("A", shared, "a"), ("B", shared, "a"), ("C", other, "b")):
            ngw, address = self.nat_gateway(subnet)
            self.eips.append(address["PublicIp"])
            self.traffic(ngw, (self.order.index(name) + 1) * 100e6)
            self.named[name] = ngw
            private = self.subnet(f"10.0.{len(self.named) + 10}.0/24", "us-east-1" + zone)
            self.route_table({"0.0.0.0/0": ngw}, [private])

    def config(self):
        return self.run_configuration(RETAIN, SPOKE, NO_TEST)

    def record_in_order(self):
        """The discovery as a run records it, in the order `order`, where the
        next run takes it from (S3)."""
        described = {n["NatGatewayId"]: n for n in self.available_ngws()}
        subnets = {s["SubnetId"]: s for s in self.ec2.describe_subnets(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["Subnets"]}
        entries = []
        for position, name in enumerate(self.order):
            ngw = described[self.named[name]]
            subnet = subnets[ngw["SubnetId"]]
            entries.append({"ngw_id": ngw["NatGatewayId"], "subnet_id": ngw["SubnetId"],
                            "subnet_cidr": subnet["CidrBlock"],
                            "eip": ngw["NatGatewayAddresses"][0]["PublicIp"],
                            "size": "c5.large", "initial_size": "c5.large" if position == 0 else None,
                            "bps": 0.0, "az": subnet["AvailabilityZone"], "target_spoke": None})
        history = {"version": "v2", "vpc_id": self.vpc,
                   "commands": [{"id": 0, "name": "discover_ngw", "ngws": entries}]}
        self.s3.put_object(Bucket=BUCKET, Key=self.prefix + "history.json",
                           Body=json.dumps(history).encode())

    def check_the_replacement_is_refused(self):
        self.fresh()
        self.record_in_order()
        original = self.state()
        result = self.gw()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(self.state(), original, "the refused run changed something")
        self.assertIn(f"**Error** the spoke gateways of {self.named['A']} and {self.named['B']} "
                      f"would both go to 10.0.1.0/24", self.run_log())
        self.assertIn(f"the Elastic IP {self.eips[1]} would be left on no gateway", self.run_log())


class TwoInOneSubnetOrderACB(TwoInOneSubnet):
    order = ["A", "C", "B"]

    def test_the_replacement_is_refused_before_any_change(self):
        self.check_the_replacement_is_refused()


class TwoInOneSubnetOrderABC(TwoInOneSubnet):
    order = ["A", "B", "C"]

    def test_the_replacement_is_refused_before_any_change(self):
        self.check_the_replacement_is_refused()

    def test_keep_one_merges_the_second_of_the_subnet_into_the_first(self):
        self.fresh()
        original = self.state()
        config = self.run_configuration("keep_one_ngw_per_az")
        self.assertRan(self.run_config(config, password_env=PASSWORD_ENV), "keep_one_ngw_per_az")
        targets = {t[2] for _, routes in self.state()["tables"] for d, t in routes
                   if d == "0.0.0.0/0" and t != "gateway"}
        self.assertEqual(targets, {"eip0", "eip2"}, "zone a's tables on A, zone b's on C")
        self.assertRan(self.run_config(config, "--revert", password_env=PASSWORD_ENV), "revert")
        self.assertEqual(self.state(), original)


class RoutesNoStepMoves(test_resume_spoke.RetainEipResume):
    test_every_command_count_then_a_full_run = None
    test_every_command_count_then_a_full_run_from_s3 = None
    test_a_backup_folder_of_another_vpc_is_refused_before_any_change = None
    TAG = {"Key": "migration", "Value": "spk1"}

    def config(self):
        config = super().config()
        config["vpc"]["tag_rtbl"] = {"key": self.TAG["Key"], "value": self.TAG["Value"]}
        return config

    def test_routes_to_two_nat_gateways_are_refused_before_any_change(self):
        self.fresh()
        by_ip = {n["NatGatewayAddresses"][0]["PublicIp"]: n["NatGatewayId"]
                 for n in self.available_ngws()}
        first, third = by_ip[self.eips[0]], by_ip[self.eips[2]]
        self.route_table({"10.200.0.0/16": first, "10.201.0.0/16": third})
        original = self.state()
        result = self.gw()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(self.state(), original, "the refused run changed something")
        log = self.run_log()
        for destination, ngw in (("10.200.0.0/16", first), ("10.201.0.0/16", third)):
            self.assertIn(f" routes {destination} to {ngw}, which {RETAIN} deletes", log)
        self.assertNotIn("memento.json", self.stored_keys())
        self.assertNotIn("history.json", self.stored_keys())
        tables = self.ec2.describe_route_tables(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["RouteTables"]
        self.assertEqual([t["RouteTableId"] for t in tables if self.TAG in t.get("Tags", [])], [])


class Nat64NoStepMoves(AzAffinityResume):
    command_id = "replace_ngw_with_az_affinity"

    def before_runs(self):
        self.assertRan(self.run_config(self.config("prepare_ngw_az_affinity"),
                                       password_env=PASSWORD_ENV), "prepare_ngw_az_affinity")

    def test_a_nat64_route_is_refused_before_any_change(self):
        self.fresh()
        zone_b = self.available_ngws_in("us-east-1b")
        table = self.route_table({})
        self.ec2.create_route(RouteTableId=table, DestinationIpv6CidrBlock="64:ff9b::/96",
                              NatGatewayId=zone_b)
        original = self.state()
        result = self.gw()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(self.state(), original, "the refused run changed something")
        self.assertIn(f"{table} routes 64:ff9b::/96 to {zone_b}, which {self.command_id} deletes",
                      self.run_log())

    def available_ngws_in(self, zone):
        subnets = {s["SubnetId"] for s in self.ec2.describe_subnets(
            Filters=[{"Name": "availability-zone", "Values": [zone]},
                     {"Name": "vpc-id", "Values": [self.vpc]}])["Subnets"]}
        (ngw,) = [n["NatGatewayId"] for n in self.available_ngws() if n["SubnetId"] in subnets]
        return ngw


if __name__ == "__main__":
    unittest.main()
