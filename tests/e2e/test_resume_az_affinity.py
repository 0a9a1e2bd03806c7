"""Resume after a stop on the zone-affinity road: prepare_ngw_az_affinity,
and replace_ngw_with_az_affinity after it, stopped by every command count and
then run in full, end where one uninterrupted run ends, and the revert
restores the state before them (see gwtest.resume). Zone a's NAT gateway
carries less traffic than zone b's, so that the primary spoke gateway is
resized after its creation."""

import unittest

from gwtest.resume import NO_TEST, PASSWORD_ENV, SPOKE, ResumeTestCase


class AzAffinityResume(ResumeTestCase):
    command_id = None

    def seed(self):
        igw = self.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        self.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.vpc)
        public_table = self.route_table({"0.0.0.0/0": igw})
        ngws = {}
        for index, (zone, bps) in enumerate((("a", 100e6), ("b", 600e6), ("c", None))):
            az = "us-east-1" + zone
            if bps is None:
                public = self.subnet(f"10.0.{index + 1}.0/24", az)
            else:
                ngws[zone] = self.ngw_with_table(f"10.0.{index + 1}.0/24", az, bps=bps)
                public = self.ec2.describe_nat_gateways(
                    NatGatewayIds=[ngws[zone]])["NatGateways"][0]["SubnetId"]
            self.ec2.associate_route_table(RouteTableId=public_table, SubnetId=public)
        for index, zone in enumerate("abc"):
            private = self.subnet(f"10.0.{index + 11}.0/24", "us-east-1" + zone)
            # Zone c has no NAT gateway of its own: it goes out through zone a's.
            self.route_table({"0.0.0.0/0": ngws["a" if zone == "c" else zone]}, [private])
        self.spare = self.ec2.allocate_address(Domain="vpc")["PublicIp"]
        self.eips.append(self.spare)

    def config(self, command_id=None):
        return self.run_configuration(command_id or self.command_id,
                                      {**SPOKE, "eips": [self.spare]}, NO_TEST)


class PrepareNgwAzAffinityResume(AzAffinityResume):
    """Zone a has two NAT gateways (merged), zone b one, zones c and d none;
    one table serves the private subnets of every zone (split per zone) and
    routes a block to zone a's second NAT gateway (cleaned up)."""

    command_id = "prepare_ngw_az_affinity"
    ZONES = ["us-east-1a", "us-east-1b", "us-east-1c", "us-east-1d"]

    def seed(self):
        igw = self.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        self.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.vpc)
        a, b, c, d = self.ZONES
        a1 = self.ngw_with_table("10.0.0.0/24", a, bps=100e6)
        a2 = self.ngw_with_table("10.0.1.0/24", a, bps=200e6)
        self.ngw_with_table("10.0.2.0/24", b, bps=300e6)
        public = [n["SubnetId"] for n in self.available_ngws()]
        public += [self.subnet("10.0.3.0/24", c), self.subnet("10.0.4.0/24", d)]
        self.route_table({"0.0.0.0/0": igw}, public)
        self.spare = self.ec2.allocate_address(Domain="vpc")["PublicIp"]
        self.eips.append(self.spare)
        private = [self.subnet(f"10.0.1{i}.0/24", zone) for i, zone in enumerate(self.ZONES)]
        self.route_table({"0.0.0.0/0": a1, "10.50.0.0/16": a2}, private)
        self.route_table({"0.0.0.0/0": a2}, [self.subnet("10.0.20.0/24", a)])

    def test_every_count_then_a_full_run(self):
        self.check_every_stop(range(0, 4))

    def test_every_count_then_a_full_run_from_s3(self):
        self.check_every_stop(range(0, 4), drop_local=True)


class ReplaceNgwWithAzAffinityResume(AzAffinityResume):
    command_id = "replace_ngw_with_az_affinity"

    def before_runs(self):
        self.assertRan(self.run_config(self.config("prepare_ngw_az_affinity"),
                                       password_env=PASSWORD_ENV), "prepare_ngw_az_affinity")

    def check_finished(self, finished):
        first = self.stored_json("history.json")["commands"][0]["ngws"][0]
        self.assertNotEqual(first["size"], first["initial_size"], "the seeding must make a resize")
        sizes = {name: size for name, _, _, size, _ in finished["gateways"]}
        self.assertEqual(sizes["spk1"], first["size"])
        # Every zone's spoke gateway holds its own address, none twice.
        addresses = [ip for _, _, ip, _, _ in finished["gateways"]]
        self.assertEqual(len(addresses), 3)
        self.assertEqual(len(set(addresses)), 3)

    def test_every_command_count_then_a_full_run(self):
        self.check_every_stop(range(0, 4))

    def test_every_command_count_then_a_full_run_from_s3(self):
        self.check_every_stop(range(0, 4), drop_local=True)


if __name__ == "__main__":
    unittest.main()
