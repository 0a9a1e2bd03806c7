"""The workflow delete_ngws_release_eips, run by the built program against moto.

One VPC with three NAT gateways, each in its own subnet on its own Elastic IP,
and route tables that send traffic to them. The run moves the routes of the
first and the third NAT gateway onto the second and deletes those two; the
revert, run from the copy in S3 on an empty local folder, re-creates them on
their addresses and points their routes back. boto3 seeds and checks.

Off the happy path (refused or throttled route moves, a kept NAT gateway
gone and back, two NAT gateways in one subnet, NAT64 and prefix-list routes)
no NAT gateway goes while a route still needs it, and a re-run finishes.
"""

import os
import shutil

import gwtest
from gwtest.workflow import BUCKET, VpcTestCase

COMMAND = "delete_ngws_release_eips"
NO_NGW_LEFT = "**Error** cleanup has been done, rollback is not allowed!"
NAT64 = "64:ff9b::/96"
ONE_NGW_ONLY = "**Error** delete_ngws_release_eips requires two Ngw, only 1 is found"


class DeleteNgwsReleaseEips(VpcTestCase):
    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.base, "ngw", gwtest.ACCOUNT_ID, self.vpc)
        self.subnets, self.eips, self.ngws, self.tables = [], [], [], []

    def seed(self, count):
        """`count` NAT gateways; table i routes 0.0.0.0/0 to NAT gateway i, and
        a last table routes one block to the first and one to the last."""
        for index in range(count):
            subnet = self.subnet(f"10.0.{index + 1}.0/24")
            ngw, address = self.nat_gateway(subnet)
            self.subnets.append(subnet)
            self.eips.append(address)
            self.ngws.append(ngw)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}))
        if count:
            self.tables.append(self.route_table({"10.50.0.0/16": self.ngws[0],
                                                 "10.60.0.0/16": self.ngws[-1]}))

    def run_workflow(self, *options, env=None):
        return self.run_config(self.vpc_configuration(COMMAND), *options, env=env)

    def targets(self):
        return self.nat_routes(self.tables)

    # --- off the happy path: what no run may do is cut a subnet off --------------------

    def seed_in(self, subnet_indexes):
        """One NAT gateway per entry, in the subnet of that index (subnets may
        be shared), each with a table whose default route goes to it."""
        subnets = {}
        for index in subnet_indexes:
            if index not in subnets:
                subnets[index] = self.subnet(f"10.0.{index + 1}.0/24")
            ngw, address = self.nat_gateway(subnets[index])
            self.subnets.append(subnets[index])
            self.ngws.append(ngw)
            self.eips.append(address)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}))
        return self.ngws

    def state(self, ngw):
        return self.ec2.describe_nat_gateways(NatGatewayIds=[ngw])["NatGateways"][0]["State"]

    def stack(self):
        return self.stored_stack() if "memento.json" in self.stored_keys() else []

    def finished_steps(self):
        """The classes of the stored steps that are finished, oldest first."""
        if "memento.json" not in self.stored_keys():
            return []
        return [e["class"] for e in self.stored_json("memento.json")["stack"]
                if e.get("complete", True)]

    def routes(self, table):
        """destination -> NAT gateway of every non-local route of the table,
        whatever the kind of its destination."""
        described = self.ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]
        return {(r.get("DestinationCidrBlock") or r.get("DestinationIpv6CidrBlock")
                 or r.get("DestinationPrefixListId")): r.get("NatGatewayId") or r.get("GatewayId")
                for r in described["Routes"] if r.get("GatewayId") != "local"}

    # --- tests ------------------------------------------------------------------------

    def test_execute_then_revert_from_the_copy_in_s3(self):
        self.seed(3)
        first, kept, third = self.ngws
        before = self.targets()

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.targets(), [
            {"0.0.0.0/0": kept}, {"0.0.0.0/0": kept}, {"0.0.0.0/0": kept},
            {"10.50.0.0/16": kept, "10.60.0.0/16": kept}])
        self.assertEqual(self.available(), {self.subnets[1]: (kept, self.eips[1]["PublicIp"])})
        # The addresses of the deleted NAT gateways stay allocated.
        allocated = {a["AllocationId"] for a in self.ec2.describe_addresses()["Addresses"]}
        self.assertEqual(allocated, {e["AllocationId"] for e in self.eips})
        # The folder is in S3: the record, the stack, and the backups taken first.
        self.assertEqual([e["class"] for e in self.stored_json("memento.json")["stack"]],
                         ["NgwTrafficMemento", "NgwDeleteMemento"] * 2)
        recorded = self.stored_json("history.json")["commands"][0]["ngws"]
        self.assertEqual([e["ngw_id"] for e in recorded], self.ngws)
        keys = self.stored_keys()
        for table in self.tables:
            self.assertIn(f"rt/{table}.txt", keys)
        self.assertIn(f"nat/{first}.txt", keys)
        self.assertIn(f"nat/{third}.txt", keys)

        # The revert runs where the folder is gone: it takes it from S3.
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        now = self.available()
        self.assertEqual(set(now), set(self.subnets))
        for index in (0, 2):
            ngw, public_ip = now[self.subnets[index]]
            self.assertNotEqual(ngw, self.ngws[index])
            self.assertEqual(public_ip, self.eips[index]["PublicIp"])
        renamed = {first: now[self.subnets[0]][0], third: now[self.subnets[2]][0]}
        self.assertEqual(self.targets(),
                         [{d: renamed.get(n, n) for d, n in routes.items()} for routes in before])
        self.assertEqual(self.stored_json("memento.json")["stack"], [])
        self.assertNotIn("ERROR", self.run_log())

    def test_a_refused_route_move_keeps_the_nat_gateway_and_its_route(self):
        plans = {"refused": [("ReplaceRoute", "500"), ("CreateRoute", "500")],
                 "throttled": [("ReplaceRoute", "throttle")]}
        for name, faults in plans.items():
            with self.subTest(name):
                self.setUp()
                first, kept = self.seed_in([0, 1])
                proxy = gwtest.FaultProxy(self.moto.url)
                self.addCleanup(proxy.stop)
                for action, fault in faults:
                    proxy.plan(action, fault, 1000)
                env = self.moto.env(AWS_ENDPOINT_URL=proxy.url, AWS_MAX_ATTEMPTS="2")
                result = self.run_workflow(env=env)
                self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(self.state(first), "available")
                self.assertEqual(self.routes(self.tables[0]), {"0.0.0.0/0": first})
                self.assertNotIn("NgwDeleteMemento", self.stack())
                # The move may stand recorded with its way back, as not
                # finished: the re-run takes it again.
                self.assertNotIn("NgwTrafficMemento", self.finished_steps())
                if name == "throttled":
                    # Throttling is never taken for a missing route.
                    self.assertNotIn("CreateRoute", [c["action"] for c in proxy.calls()])

                # Once EC2 answers again, the re-run finishes the job.
                result = self.run_workflow()
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(self.routes(self.tables[0]), {"0.0.0.0/0": kept})
                self.assertEqual(self.state(first), "deleted")

    def test_a_move_that_found_no_target_is_redone_before_the_deletion(self):
        first, kept = self.seed_in([0, 1])
        # A run that stops before the first step: the list is recorded.
        result = self.run_workflow("--cmdcnt", "0")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        # The kept NAT gateway is deleted outside the tool: the move finds no
        # target, and nothing goes.
        self.ec2.delete_nat_gateway(NatGatewayId=kept)
        result = self.run_workflow()
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("**Error** move traffic from " + first, self.run_log())
        self.assertEqual(self.state(first), "available")
        self.assertEqual(self.routes(self.tables[0]), {"0.0.0.0/0": first})
        # The move stands recorded as not finished, with its way back.
        self.assertEqual(self.finished_steps(), [])

        # The operator puts a NAT gateway back in the kept subnet, on its
        # address; the next run moves the routes, then deletes.
        again = self.ec2.create_nat_gateway(
            SubnetId=self.subnets[1],
            AllocationId=self.eips[1]["AllocationId"])["NatGateway"]["NatGatewayId"]
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.routes(self.tables[0]), {"0.0.0.0/0": again})
        self.assertEqual(self.state(first), "deleted")
        self.assertEqual(self.stack(), ["NgwTrafficMemento", "NgwDeleteMemento"])

    def test_two_nat_gateways_in_one_subnet_move_to_the_kept_one(self):
        a, b, c = self.seed_in([0, 0, 1])
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        recorded = [e["ngw_id"] for e in self.stored_json("history.json")["commands"][0]["ngws"]]
        self.assertEqual(recorded, [a, b, c])
        # A's routes went to B, in A's own subnet, before A was deleted.
        self.assertEqual([self.routes(t) for t in self.tables], [{"0.0.0.0/0": b}] * 3)
        self.assertEqual([self.state(n) for n in (a, b, c)], ["deleted", "available", "deleted"])

    def test_ipv6_and_prefix_list_routes_move_and_come_back(self):
        self.ec2.associate_vpc_cidr_block(VpcId=self.vpc, AmazonProvidedIpv6CidrBlock=True)
        first, kept = self.seed_in([0, 1])
        prefix_list = self.ec2.create_managed_prefix_list(
            PrefixListName="partners", MaxEntries=5, AddressFamily="IPv4",
            Entries=[{"Cidr": "192.0.2.0/24"}])["PrefixList"]["PrefixListId"]
        self.ec2.create_route(RouteTableId=self.tables[0], DestinationIpv6CidrBlock=NAT64,
                              NatGatewayId=first)
        self.ec2.create_route(RouteTableId=self.tables[0], DestinationPrefixListId=prefix_list,
                              NatGatewayId=first)
        every = ("0.0.0.0/0", NAT64, prefix_list)

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.routes(self.tables[0]), dict.fromkeys(every, kept))
        self.assertEqual(self.state(first), "deleted")

        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        (renewed,) = [n for n, _ in self.available().values() if n != kept]
        self.assertEqual(self.routes(self.tables[0]), dict.fromkeys(every, renewed))
        self.assertEqual(self.routes(self.tables[1]), {"0.0.0.0/0": kept})
        self.assertNotIn("ERROR", self.run_log())

    def test_a_private_nat_gateway_is_left_out_with_an_alert(self):
        first, kept = self.seed_in([0, 1])
        private = self.ec2.create_nat_gateway(SubnetId=self.subnets[0],
                                              ConnectivityType="private")["NatGateway"]
        private_id = private["NatGatewayId"]
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        recorded = [e["ngw_id"] for e in self.stored_json("history.json")["commands"][0]["ngws"]]
        self.assertEqual(recorded, [first, kept])
        self.assertEqual(self.state(private_id), "available")
        self.assertEqual(self.state(first), "deleted")
        self.assertIn("**Alert** private NAT gateways left out (no Elastic IP, no internet "
                      f"egress): ['{private_id}']", self.run_log())

    def test_fewer_than_two_nat_gateways_end_the_run_with_a_printed_line(self):
        for count, line in ((0, NO_NGW_LEFT), (1, ONE_NGW_ONLY)):
            with self.subTest(count=count):
                self.setUp()  # a fresh account and folder for each case
                self.seed(count)
                result = self.run_workflow()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout.splitlines(), [line])
                self.assertEqual(len(self.available()), count)

    def test_cleanup_is_not_offered_and_clear_s3_runs_before_it(self):
        self.seed(2)
        self.s3.put_object(Bucket=BUCKET, Key=self.prefix + "memento.json", Body=b'{"stack": []}')
        result = self.run_workflow("--clear_s3", "--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.stored_keys(), [])
        self.assertIn("Not implemented", self.run_log())
        self.assertEqual(len(self.available()), 2)

    def test_a_dry_run_changes_nothing_in_ec2_or_s3(self):
        self.seed(3)
        before = self.targets()
        result = self.run_workflow("--dry_run")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.targets(), before)
        self.assertEqual(len(self.available()), 3)
        self.assertEqual(self.stored_keys(), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "memento.json")))


if __name__ == "__main__":
    import unittest

    unittest.main()
