"""The option-driven road stopped part-way, then the same command line run
again: it ends as one uninterrupted run ends. The spoke gateway stands on the
VPC's original Elastic IPs, the temporary NAT gateways of the stopped run are
the road's own (no further ones, no further addresses), and no route is left
on a NAT gateway that is gone (gwtest.run checks that after every run).

Seeding as in test_legacy (two NAT gateways, the existing spoke "spoke-old");
every case starts from one snapshot of it (gwtest.fresh_start)."""

import unittest

import gwtest
from gwtest.refused import RefusingProxy
from test_legacy import PASSWORD, PROFILE, LegacyRoadCase


class LegacyRunAgainTest(LegacyRoadCase):

    def setUp(self):
        super().setUp()
        # The folder a fresh start puts back: the backups and the profile.
        self.tmp = self.work
        self.proxy = RefusingProxy(self.moto.url)
        self.addCleanup(self.proxy.stop)

    def fresh(self):
        gwtest.fresh_start(self, self.seed_old_spoke)

    def road(self, refuse_at=None):
        """The one command line of these tests, through the proxy that
        refuses its `refuse_at`-th AWS request (none when None)."""
        with self.proxy.lock:
            self.proxy.count, self.proxy.refuse_at = 0, refuse_at
        args = ["gatewarden", "--controller-ip", self.ctl.address, "--controller-user", "admin",
                "--profile", PROFILE, "--region", "us-east-1", "--vpc", self.vpc,
                "--backupdir", self.backups, "--controller-password", PASSWORD]
        env = self.moto.env(AWS_SHARED_CREDENTIALS_FILE=self.credentials, AWS_ACCESS_KEY_ID=None,
                            AWS_SECRET_ACCESS_KEY=None, GATEWARDEN_CA_BUNDLE=self.ctl.certs.ca_file,
                            AWS_ENDPOINT_URL=self.proxy.url)
        try:
            return gwtest.run(args, env=env, input="yes\n", timeout=120)
        finally:
            self.proxy.refuse_at = None

    def state(self):
        """The VPC and the controller in a form free of the ids a run makes:
        NAT gateways by Name tag (the seeded ones by id), addresses by what
        holds them (the seeded ones by address), routes by what they go to,
        and the VPC's spoke gateways."""
        ec2 = self.ec2
        in_vpc = [{"Name": "vpc-id", "Values": [self.vpc]}]
        ngws = ec2.describe_nat_gateways(Filters=in_vpc)["NatGateways"]
        name = {n["NatGatewayId"]: next((t["Value"] for t in n.get("Tags", [])
                                         if t["Key"] == "Name"), n["NatGatewayId"]) for n in ngws}
        holder = {a["NetworkInterfaceId"]: name[n["NatGatewayId"]]
                  for n in ngws for a in n["NatGatewayAddresses"] if a.get("NetworkInterfaceId")}
        for eni in ec2.describe_network_interfaces(Filters=in_vpc)["NetworkInterfaces"]:
            holder.setdefault(eni["NetworkInterfaceId"], eni.get("Description") or "interface")
        addresses = sorted(
            (a["PublicIp"] if a["PublicIp"] in self.eips else "new",
             holder.get(a.get("NetworkInterfaceId"), "free") if a.get("NetworkInterfaceId")
             else "free")
            for a in ec2.describe_addresses()["Addresses"])
        tables = {}
        for table in ec2.describe_route_tables(Filters=in_vpc)["RouteTables"]:
            tables[table["RouteTableId"]] = sorted(
                (r.get("DestinationCidrBlock") or r.get("DestinationIpv6CidrBlock"),
                 name.get(r.get("NatGatewayId"))
                 or holder.get(r.get("NetworkInterfaceId")) or r.get("GatewayId"))
                for r in table["Routes"])
        gateways = sorted(
            (g["gw_name"], g["public_ip"], g["subnet_cidr"], g["snat"], g["transit_gw"],
             g["domain"], g["primary_gw_name"])
            for g in self.ctl.state()["gateways"] if g["vpc_id"] == self.vpc)
        return {"nat gateways": sorted((name[n["NatGatewayId"]], n["State"], n["SubnetId"])
                                       for n in ngws),
                "addresses": addresses, "routes": tables, "spoke gateways": gateways}

    def finished(self):
        """The state and the AWS requests of one uninterrupted run."""
        self.fresh()
        result = self.road()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        state = self.state()
        # The spoke gateway on the VPC's own addresses, the routes on it.
        self.assertEqual(sorted(g[1] for g in state["spoke gateways"]), sorted(self.eips))
        self.assertEqual(len(state["addresses"]), 4)
        return state, list(self.proxy.actions)

    def assertFinishedAgain(self, stopped, what, finished):
        again = self.road()
        self.assertEqual(again.returncode, 0, f"{what}:\n{stopped.stdout}{stopped.stderr}\n"
                                              f"then:\n{again.stdout}{again.stderr}")
        self.assertEqual(self.state(), finished, f"{what}, then the same command:\n"
                                                 f"{again.stdout}")

    def test_each_aws_request_refused_then_the_same_command_again(self):
        finished, actions = self.finished()
        self.assertGreater(len(actions), 20)
        for refuse_at, action in enumerate(actions, start=1):
            with self.subTest(refused=refuse_at, action=action):
                self.fresh()
                stopped = self.road(refuse_at)
                self.assertFinishedAgain(stopped, f"request {refuse_at} ({action}) refused",
                                         finished)

    def test_each_controller_refusal_then_the_same_command_again(self):
        finished, _ = self.finished()
        for action in ("detach_spoke_from_transit_gw", "disable_spoke_ha", "delete_container",
                       "create_spoke_gw", "enable_spoke_ha", "enable_snat",
                       "attach_spoke_to_transit_gw"):
            with self.subTest(refused=action):
                self.fresh()
                self.ctl.fault(action, "refuse", reason="Refused for the test.")
                stopped = self.road()
                self.assertEqual(self.ctl.pending_faults(), [], "the refusal was not met")
                self.assertFinishedAgain(stopped, f"{action} refused", finished)


if __name__ == "__main__":
    unittest.main()
