"""The option-driven road of the built program (no --yaml_file) against moto
and the controller fake: a VPC's NAT gateways swapped for temporary ones, the
spoke gateway replaced on the freed Elastic IPs, and the VPC reprogrammed
after the operator's answer on standard input."""

import json
import os
import select
import subprocess
import sys
import tempfile
import termios
import unittest

import gwtest

sys.path.insert(0, os.path.join(gwtest.source_dir(), "tests", "fakes"))

from controller_fixture import ControllerFakeTestCase  # noqa: E402

PASSWORD = "Corvane-Test-1"  # the fake's default user
PROFILE = "legacy-ops"


def fake_gateway(name, vpc, cidr, zone, public_ip, primary=None, transit=None, domain=None):
    """A classic spoke gateway as the controller fake keeps it."""
    return {"gw_name": name, "kind": "classic", "primary": primary is None,
            "primary_gw_name": primary, "account_name": "acct", "vpc_id": vpc,
            "vpc_region": "us-east-1", "gw_size": "t3.small", "subnet_cidr": cidr,
            "subnet_id": "subnet-fake", "zone": zone, "private_ip": cidr.rsplit(".", 1)[0] + ".9",
            "public_ip": public_ip, "high_perf": False, "tag": None, "snat": True,
            "fqdn_discovery": False, "transit_gw": transit, "domain": domain}


class LegacyRoadCase(ControllerFakeTestCase, gwtest.MotoTestCase):
    """A fresh moto account and controller fake for each test, the VPC seeded;
    the road's tests build on it."""

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(dir=self.tmp.name)
        self.backups = os.path.join(self.work, "backups")
        # The road reaches AWS through a named profile only.
        self.credentials = os.path.join(self.work, "credentials")
        with open(self.credentials, "w") as out:
            out.write("[%s]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
                      % (PROFILE, self.moto.access_key, self.moto.secret_key))
        self.ec2 = self.moto.client("ec2")
        self.ctl.connect_aws(self.moto.url, self.moto.access_key, self.moto.secret_key)
        self.seed_vpc()

    # --- the VPC -------------------------------------------------------------------

    def seed_vpc(self):
        ec2 = self.ec2
        self.vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.subnets = [
            ec2.create_subnet(VpcId=self.vpc, CidrBlock=cidr, AvailabilityZone=zone)
            ["Subnet"]["SubnetId"]
            for cidr, zone in (("10.0.1.0/24", "us-east-1a"), ("10.0.2.0/24", "us-east-1b"))]
        self.eips, self.ngws, self.tables = [], [], []
        for subnet in self.subnets:
            address = ec2.allocate_address(Domain="vpc")
            self.eips.append(address["PublicIp"])
            ngw = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=address["AllocationId"])
            self.ngws.append(ngw["NatGateway"]["NatGatewayId"])
            table = ec2.create_route_table(VpcId=self.vpc)["RouteTable"]["RouteTableId"]
            ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0",
                             NatGatewayId=self.ngws[-1])
            self.tables.append(table)
        vgw = ec2.create_vpn_gateway(Type="ipsec.1")["VpnGateway"]["VpnGatewayId"]
        ec2.attach_vpn_gateway(VpcId=self.vpc, VpnGatewayId=vgw)
        self.private = ec2.create_route_table(VpcId=self.vpc)["RouteTable"]["RouteTableId"]
        for block in ("10.0.0.0/8", "192.168.0.0/16", "10.8.0.0/16"):
            ec2.create_route(RouteTableId=self.private, DestinationCidrBlock=block, GatewayId=vgw)

    def routes(self, table):
        described = self.ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]
        return {r.get("DestinationCidrBlock"): r.get("NatGatewayId") or r.get("GatewayId")
                or r.get("NetworkInterfaceId") for r in described["Routes"]}

    def interface_of(self, gw_name):
        """The network interface the controller fake gave the spoke gateway."""
        found = self.ec2.describe_network_interfaces(Filters=[
            {"Name": "description", "Values": ["Corvane spoke gateway " + gw_name]}])
        return found["NetworkInterfaces"][0]["NetworkInterfaceId"]

    def nat_gateways(self, state):
        found = self.ec2.describe_nat_gateways(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]},
                     {"Name": "state", "Values": [state]}])["NatGateways"]
        return {n["NatGatewayId"]: n for n in found}

    # --- the controller ----------------------------------------------------------------

    def seed_old_spoke(self):
        self.ctl.set_state({
            "accounts": [{"account_name": "acct", "cloud_type": 1}],
            "gateways": [
                fake_gateway("spoke-old", self.vpc, "10.0.1.0/24", "us-east-1a", "192.0.2.10",
                             transit="transit-old", domain="blue"),
                fake_gateway("spoke-old-hagw", self.vpc, "10.0.2.0/24", "us-east-1b",
                             "192.0.2.11", primary="spoke-old"),
                fake_gateway("elsewhere", "vpc-other", "10.9.0.0/24", "us-east-1a", "192.0.2.12"),
            ]})

    # --- running the program ------------------------------------------------------------

    def run_road(self, *extra, answers="", ca=None, backupdir=None):
        args = ["gatewarden", "--controller-ip", self.ctl.address, "--controller-user", "admin",
                "--profile", PROFILE, "--region", "us-east-1", "--vpc", self.vpc,
                "--backupdir", self.backups if backupdir is None else backupdir, *extra]
        env = self.moto.env(AWS_SHARED_CREDENTIALS_FILE=self.credentials,
                            AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                            GATEWARDEN_CA_BUNDLE=ca or self.ctl.certs.ca_file)
        return gwtest.run(args, env=env, input=answers, timeout=120)

    def backup(self, *parts):
        with open(os.path.join(self.backups, self.vpc, *parts)) as source:
            return source.read()


class LegacyRoadTest(LegacyRoadCase):

    def test_replaces_the_spoke_gateway_and_reprograms_the_vpc_after_yes(self):
        self.seed_old_spoke()
        result = self.run_road(answers=PASSWORD + "\nyes\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "Enter Corvane Controller Password: ")
        self.assertNotIn(PASSWORD, result.stdout)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? Single IP SNAT$")
        self.assertIn("Saving EIPs ['%s', '%s']" % tuple(self.eips), result.stdout)

        # AWS: two temporary gateways took the routes over, the old ones are
        # deleted with their addresses kept, SNAT on the new spoke gateway
        # took the default routes, the private routes are gone.
        temporary = self.nat_gateways("available")
        names = {n["NatGatewayId"]: {t["Key"]: t["Value"] for t in n["Tags"]}["Name"]
                 for n in temporary.values()}
        self.assertEqual(sorted(names.values()), ["temp-gw1", "temp-gw2"])
        by_name = {name: ngw for ngw, name in names.items()}
        spoke = self.interface_of("spoke-old")
        self.assertEqual(self.routes(self.tables[0])["0.0.0.0/0"], spoke)
        self.assertEqual(self.routes(self.tables[1])["0.0.0.0/0"], spoke)
        self.assertIn("Updating route to 0.0.0.0/0 via %s in %s" % (by_name["temp-gw1"],
                                                                   self.tables[0]), result.stdout)
        self.assertIn("Updating route to 0.0.0.0/0 via %s in %s" % (by_name["temp-gw2"],
                                                                   self.tables[1]), result.stdout)
        self.assertEqual(temporary[by_name["temp-gw2"]]["SubnetId"], self.subnets[1])
        self.assertEqual(sorted(self.nat_gateways("deleted")), sorted(self.ngws))
        allocated = {a["PublicIp"] for a in self.ec2.describe_addresses()["Addresses"]}
        self.assertTrue(set(self.eips) <= allocated)
        private = self.routes(self.private)
        self.assertNotIn("10.0.0.0/8", private)
        self.assertNotIn("192.168.0.0/16", private)
        self.assertIn("10.8.0.0/16", private)

        # The controller: the old gateway replaced by one on the freed addresses.
        new = self.ctl.gateway("spoke-old")
        ha = self.ctl.gateway("spoke-old-hagw")
        self.assertEqual((new["public_ip"], ha["public_ip"]), tuple(self.eips))
        self.assertEqual((new["subnet_cidr"], ha["subnet_cidr"]), ("10.0.1.0/24", "10.0.2.0/24"))
        self.assertEqual((new["snat"], new["transit_gw"], new["domain"]),
                         (True, "transit-old", "blue"))
        self.assertIsNotNone(self.ctl.gateway("elsewhere"))
        journal = self.ctl.journal()
        self.assertEqual(journal[0]["action"], "login")
        self.assertEqual({e["path"] for e in journal}, {"/v1/api"})
        self.assertEqual({e["outcome"] for e in journal}, {200})
        refused = [line for line in lines if "'return': False" in line]
        self.assertEqual(refused, [])

        # Backups: compact JSON, written before the changes.
        old_spoke = json.loads(self.backup("gw", "spoke-old.txt"))
        self.assertEqual((old_spoke["public_ip"], old_spoke["transit_gw_name"]),
                         ("192.0.2.10", "transit-old"))
        ngw_text = self.backup("ngw", self.ngws[0] + ".txt")
        self.assertNotIn("\n", ngw_text)
        ngw = json.loads(ngw_text)
        self.assertEqual(ngw["NatGatewayAddresses"][0]["PublicIp"], self.eips[0])
        self.assertRegex(ngw["CreateTime"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00$")
        table = json.loads(self.backup("rt", self.private + ".txt"))
        self.assertIn("10.0.0.0/8", [r.get("DestinationCidrBlock") for r in table["Routes"]])
        self.assertEqual(sorted(os.listdir(os.path.join(self.backups, self.vpc, "rt"))),
                         sorted(t + ".txt" for t in self.tables + [self.private]))

    def test_greenfield_deploys_in_the_zones_of_the_freed_addresses_and_stops_on_no(self):
        self.ctl.set_state({"accounts": [{"account_name": "acct", "cloud_type": 1}]})
        result = self.run_road("--greenfield", "--boost", "--account-name", "acct",
                               "--spoke-gw-name", "spoke-new", "--spoke-gw-size", "t3.small",
                               "--public-subnet", "10.0.1.0/24", "--ha-public-subnet",
                               "10.0.2.0/24", "--controller-password", PASSWORD,
                               answers="no\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertTrue(result.stdout.endswith(" Exiting\n"), result.stdout)
        self.assertIn("Waiting for NAT gateways ['%s', '%s'] to be deleted" % tuple(self.ngws),
                      result.stdout)
        new = self.ctl.gateway("spoke-new")
        ha = self.ctl.gateway("spoke-new-hagw")
        self.assertEqual((new["zone"], new["high_perf"], new["public_ip"]),
                         ("us-east-1a", True, self.eips[0]))
        self.assertEqual((ha["zone"], ha["public_ip"]), ("us-east-1b", self.eips[1]))
        create = self.ctl.journal("create_spoke_gw")[0]
        self.assertIn(["public_subnet", "10.0.1.0/24~~us-east-1a"], create["form"])
        # Nothing after the question: the private routes stay, nothing is attached.
        self.assertIn("10.0.0.0/8", self.routes(self.private))
        self.assertEqual(self.ctl.journal()[-1]["action"], "enable_snat")

    def test_replace_ngw_only_moves_every_kind_of_route_in_place(self):
        self.ec2.associate_vpc_cidr_block(VpcId=self.vpc, AmazonProvidedIpv6CidrBlock=True)
        prefix_list = self.ec2.create_managed_prefix_list(
            PrefixListName="partners", MaxEntries=5, AddressFamily="IPv4",
            Entries=[{"Cidr": "192.0.2.0/24"}])["PrefixList"]["PrefixListId"]
        self.ec2.create_route(RouteTableId=self.tables[0], DestinationIpv6CidrBlock="64:ff9b::/96",
                              NatGatewayId=self.ngws[0])
        self.ec2.create_route(RouteTableId=self.tables[0], DestinationPrefixListId=prefix_list,
                              NatGatewayId=self.ngws[0])

        result = self.run_road("--controller-password", PASSWORD, "--replace-ngw-only")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        temporary = self.nat_gateways("available")
        self.assertEqual(len(temporary), 2)
        by_name = {{t["Key"]: t["Value"] for t in n["Tags"]}["Name"]: ngw
                   for ngw, n in temporary.items()}
        described = self.ec2.describe_route_tables(RouteTableIds=[self.tables[0]])
        moved = {(r.get("DestinationCidrBlock") or r.get("DestinationIpv6CidrBlock")
                  or r.get("DestinationPrefixListId")): r.get("NatGatewayId")
                 for r in described["RouteTables"][0]["Routes"] if r.get("GatewayId") != "local"}
        self.assertEqual(moved, dict.fromkeys(["0.0.0.0/0", "64:ff9b::/96", prefix_list],
                                              by_name["temp-gw1"]))
        self.assertEqual(sorted(self.nat_gateways("deleted")), sorted(self.ngws))
        self.assertIn("Updating route to 64:ff9b::/96 via " + by_name["temp-gw1"], result.stdout)
        self.assertIn("Saving EIPs ['%s', '%s']" % tuple(self.eips), result.stdout)

    def test_an_empty_backup_folder_is_refused_before_any_call(self):
        result = self.run_road("--controller-password", PASSWORD, "--replace-ngw-only",
                               backupdir="")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("--backupdir must name a folder", result.stdout)
        self.assertEqual(self.ctl.journal(), [])
        self.assertEqual(len(self.ec2.describe_nat_gateways()["NatGateways"]), 2)
        self.assertEqual(len(self.ec2.describe_addresses()["Addresses"]), 2)

    def test_refused_login_changes_nothing(self):
        result = self.run_road("--controller-password", "wrong", "--replace-ngw-only")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^\S+ \S+ Login failed\n$")
        self.assertEqual(len(self.nat_gateways("available")), 2)
        self.assertEqual(len(self.ec2.describe_addresses()["Addresses"]), 2)
        self.assertFalse(os.path.exists(self.backups))

    def test_password_typed_at_a_terminal_is_not_echoed(self):
        master, slave = os.openpty()
        args = ["--controller-ip", self.ctl.address, "--controller-user", "admin", "--profile",
                PROFILE, "--region", "us-east-1", "--vpc", self.vpc, "--replace-ngw-only"]
        env = self.moto.env(GATEWARDEN_CA_BUNDLE=self.ctl.certs.ca_file)
        try:
            with subprocess.Popen([gwtest.bin_path("gatewarden"), *args], stdin=slave,
                                  stdout=subprocess.PIPE, stderr=slave, env=env, text=True,
                                  start_new_session=True) as process:
                screen = self.read_until(master, b"Enter Corvane Controller Password: ")
                os.write(master, b"not-the-password\n")
                stdout, _ = process.communicate(timeout=60)
                screen += self.read_until(master, b"\n")
                self.assertEqual(process.returncode, 0)
            self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo stays off")
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(screen, b"Enter Corvane Controller Password: \r\n")
        self.assertTrue(stdout.endswith(" Login failed\n"), stdout)
        self.assertEqual(self.ctl.journal("login")[0]["form"],
                         [["action", "login"], ["username", "admin"],
                          ["password", "not-the-password"]])

    @staticmethod
    def read_until(fd, end, limit=10.0):
        """What the terminal shows until `end`, waiting at most `limit` seconds."""
        seen = b""
        while not seen.endswith(end):
            ready, _, _ = select.select([fd], [], [], limit)
            if not ready:
                raise AssertionError("the terminal showed only %r" % seen)
            seen += os.read(fd, 1024)
        return seen

    def test_controller_outside_the_trusted_ca_is_not_sent_the_password(self):
        result = self.run_road("--controller-password", PASSWORD, ca=self.other_ca)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("CertificateError: The certificate of %s was refused: untrusted issuer"
                      % self.ctl.address, result.stderr)
        self.assertNotIn(PASSWORD, result.stderr)
        self.assertEqual(self.ctl.journal(), [])
        self.assertEqual(len(self.nat_gateways("available")), 2)


if __name__ == "__main__":
    unittest.main()
