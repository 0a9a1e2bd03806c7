"""VPC shapes operators run, against moto (with its launcher's VGW propagation
and edge associations) and the controller fake:

- prepare_ngw_az_affinity on a VPC whose internet gateway has an ingress
  route table (an edge association): the real main table is split per zone,
  the ingress table stays as it is, and the revert brings all back;
- prepare_ngw_az_affinity on a table that learns routes from a virtual
  private gateway: its zone copy propagates the same gateway (later routes
  reach it too) instead of holding the learnt routes as static ones, and the
  revert removes the copy;
- the legacy road: a spoke gateway the controller refuses to make stops the
  road before its question, with the VPC's private routes untouched; after a
  "yes", the routes a VGW propagates go with the propagation, not by
  DeleteRoute, which EC2 refuses for them.
"""

import os
import shutil
import unittest

import gwtest
from gwtest.workflow import PASSWORD, RunTestCase, WorkflowTestCase

ZONE_A, ZONE_B = "us-east-1a", "us-east-1b"
PROPAGATED = "EnableVgwRoutePropagation"


def seed_vpn(case):
    """A virtual private gateway of the case's VPC (`vgw`) with a VPN
    connection (`vpn`) that has learnt 172.16.0.0/12."""
    ec2 = case.ec2
    case.vgw = ec2.create_vpn_gateway(Type="ipsec.1")["VpnGateway"]["VpnGatewayId"]
    ec2.attach_vpn_gateway(VpcId=case.vpc, VpnGatewayId=case.vgw)
    cgw = ec2.create_customer_gateway(BgpAsn=65000, PublicIp="198.51.100.7",
                                      Type="ipsec.1")["CustomerGateway"]
    case.vpn = ec2.create_vpn_connection(
        CustomerGatewayId=cgw["CustomerGatewayId"], VpnGatewayId=case.vgw, Type="ipsec.1",
        Options={"StaticRoutesOnly": True})["VpnConnection"]["VpnConnectionId"]
    ec2.create_vpn_connection_route(VpnConnectionId=case.vpn, DestinationCidrBlock="172.16.0.0/12")


class VpcShapes(WorkflowTestCase):
    def seed_zones(self):
        """Public subnets in zones a and b behind the internet gateway, a NAT
        gateway in each, and a private subnet in each zone."""
        self.igw = self.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        self.ec2.attach_internet_gateway(InternetGatewayId=self.igw, VpcId=self.vpc)
        self.pub_a, self.pub_b = self.subnet("10.0.1.0/24", ZONE_A), self.subnet("10.0.2.0/24",
                                                                                 ZONE_B)
        self.public = self.route_table({"0.0.0.0/0": self.igw}, [self.pub_a, self.pub_b])
        self.ngw_a, _ = self.nat_gateway(self.pub_a)
        self.ngw_b, _ = self.nat_gateway(self.pub_b)
        self.priv_a, self.priv_b = (self.subnet("10.0.11.0/24", ZONE_A),
                                    self.subnet("10.0.12.0/24", ZONE_B))
        self.main = self.ec2.describe_route_tables(Filters=[
            {"Name": "vpc-id", "Values": [self.vpc]},
            {"Name": "association.main", "Values": ["true"]}])["RouteTables"][0]["RouteTableId"]

    def prepare(self, *options):
        # No controller request: the run needs no password.
        config = self.vpc_configuration("prepare_ngw_az_affinity")
        # Every zone with private subnets has a NAT gateway; the workflow only
        # publishes the controller's address.
        config["vpc"]["eips"] = []
        config["controller"]["controller_ip"] = self.ctl.address
        return RunTestCase.run_config(self, config, *options)

    # --- what EC2 holds ------------------------------------------------------------------

    def network(self):
        """Every table of the VPC: its routes (destination -> target, origin),
        what it is associated with, and the VGWs that propagate into it."""
        out = {}
        for table in self.ec2.describe_route_tables(
                Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["RouteTables"]:
            out[table["RouteTableId"]] = {
                "routes": {r.get("DestinationCidrBlock"): (
                    r.get("NatGatewayId") or r.get("GatewayId") or r.get("NetworkInterfaceId"),
                    r["Origin"]) for r in table["Routes"]},
                "associations": sorted(a.get("SubnetId") or a.get("GatewayId") or "main"
                                       for a in table["Associations"]),
                "propagating": [v["GatewayId"] for v in table.get("PropagatingVgws", [])]}
        return out

    def serving(self, subnet):
        """The table the subnet is explicitly associated with, or None."""
        tables = self.ec2.describe_route_tables(
            Filters=[{"Name": "association.subnet-id", "Values": [subnet]}])["RouteTables"]
        return tables[0]["RouteTableId"] if tables else None

    # --- tests --------------------------------------------------------------------------

    def test_an_ingress_table_is_neither_main_nor_split(self):
        self.seed_zones()
        self.ec2.create_route(RouteTableId=self.main, DestinationCidrBlock="0.0.0.0/0",
                              NatGatewayId=self.ngw_a)
        # The ingress table, made after the main table, sends what enters
        # through the internet gateway for a private subnet to an appliance.
        appliance = self.ec2.create_network_interface(
            SubnetId=self.pub_a)["NetworkInterface"]["NetworkInterfaceId"]
        ingress = self.route_table({})
        self.ec2.create_route(RouteTableId=ingress, DestinationCidrBlock="10.0.11.0/24",
                              NetworkInterfaceId=appliance)
        self.ec2.associate_route_table(RouteTableId=ingress, GatewayId=self.igw)
        original = self.network()

        result = self.prepare()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The main table kept zone a; zone b's private subnet has a copy of it.
        self.assertIsNone(self.serving(self.priv_a))
        copy = self.serving(self.priv_b)
        self.assertNotIn(copy, (None, self.main, ingress))
        self.assertEqual(self.network()[ingress], original[ingress])

        shutil.rmtree(self.base)
        result = self.prepare("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.network(), original)

    def test_a_zone_copy_propagates_the_vgw_of_its_table(self):
        self.seed_zones()
        seed_vpn(self)
        private = self.route_table({"0.0.0.0/0": self.ngw_a, "10.60.0.0/16": self.vgw},
                                   [self.priv_a, self.priv_b])
        self.ec2.enable_vgw_route_propagation(RouteTableId=private, GatewayId=self.vgw)
        original = self.network()
        self.assertEqual(original[private]["routes"]["172.16.0.0/12"], (self.vgw, PROPAGATED))

        result = self.prepare()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.serving(self.priv_a), private)
        copy = self.serving(self.priv_b)
        self.assertNotIn(copy, (None, private))
        network = self.network()
        self.assertEqual(network[copy]["propagating"], [self.vgw])
        self.assertEqual(network[copy]["routes"]["172.16.0.0/12"], (self.vgw, PROPAGATED))
        self.assertEqual(network[copy]["routes"]["10.60.0.0/16"], (self.vgw, "CreateRoute"))
        # What the VPN learns later reaches the copy as it reaches the table.
        self.ec2.create_vpn_connection_route(VpnConnectionId=self.vpn,
                                             DestinationCidrBlock="192.168.50.0/24")
        for table in (private, copy):
            self.assertEqual(self.network()[table]["routes"]["192.168.50.0/24"],
                             (self.vgw, PROPAGATED))
        self.ec2.delete_vpn_connection_route(VpnConnectionId=self.vpn,
                                             DestinationCidrBlock="192.168.50.0/24")

        shutil.rmtree(self.base)
        result = self.prepare("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.network(), original)


class LegacyRoadShapes(WorkflowTestCase):
    """The option-driven road on a VPC whose private table has a static route
    to the VGW and one the VGW propagates."""

    def setUp(self):
        super().setUp()
        self.ctl.set_state({"accounts": [{"account_name": "acct", "cloud_type": 1}]})
        self.credentials = os.path.join(self.tmp, "credentials")
        with open(self.credentials, "w") as out:
            out.write("[legacy]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
                      % (self.moto.access_key, self.moto.secret_key))
        self.subnets = [self.subnet("10.0.1.0/24", ZONE_A), self.subnet("10.0.2.0/24", ZONE_B)]
        for subnet in self.subnets:
            ngw, _ = self.nat_gateway(subnet)
            self.route_table({"0.0.0.0/0": ngw})
        seed_vpn(self)
        self.private = self.route_table({"10.0.0.0/8": self.vgw})
        self.ec2.enable_vgw_route_propagation(RouteTableId=self.private, GatewayId=self.vgw)

    def road(self, account):
        args = ["gatewarden", "--controller-ip", self.ctl.address, "--controller-user", "admin",
                "--controller-password", PASSWORD, "--profile", "legacy", "--region",
                "us-east-1", "--vpc", self.vpc, "--backupdir", os.path.join(self.tmp, "legacy"),
                "--greenfield", "--account-name", account, "--spoke-gw-name", "spoke-new",
                "--spoke-gw-size", "t3.small", "--public-subnet", "10.0.1.0/24",
                "--ha-public-subnet", "10.0.2.0/24"]
        env = self.ctl.env(self.moto.env(AWS_SHARED_CREDENTIALS_FILE=self.credentials,
                                         AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None))
        return gwtest.run(args, env=env, input="yes\n")

    def private_routes(self):
        described = self.ec2.describe_route_tables(RouteTableIds=[self.private])["RouteTables"][0]
        return ({r["DestinationCidrBlock"]: r["Origin"] for r in described["Routes"]
                 if r.get("GatewayId") != "local"},
                [v["GatewayId"] for v in described.get("PropagatingVgws", [])])

    def test_a_refused_spoke_gateway_stops_the_road_before_its_question(self):
        before = self.private_routes()
        result = self.road("acct-typo")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("ERROR: the controller refused create_spoke_gw of spoke-new: Account "
                      "acct-typo does not exist.", result.stdout)
        self.assertNotIn("Do you want to attach", result.stdout)
        self.assertEqual(self.private_routes(), before)
        self.assertIsNone(self.ctl.gateway("spoke-new"))
        self.assertEqual(self.ctl.journal("enable_spoke_ha"), [])

    def test_propagated_private_routes_go_with_the_propagation(self):
        self.assertEqual(self.private_routes(),
                         ({"10.0.0.0/8": "CreateRoute", "172.16.0.0/12": PROPAGATED}, [self.vgw]))
        result = self.road("acct")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Deleting route to 10.0.0.0/8 in " + self.private, result.stdout)
        self.assertNotIn("Deleting route to 172.16.0.0/12", result.stdout)
        self.assertEqual(self.private_routes(), ({}, []))
        self.assertEqual(self.ctl.gateway("spoke-new")["snat"], True)


if __name__ == "__main__":
    unittest.main()
