"""Restores that say whether they restored, run by the built program against
moto and the controller fake, each as the sequence an operator meets: the
run, the revert that cannot finish, then the revert that does.

- A NAT gateway re-created on an Elastic IP that something else holds now
  goes to state "failed" (as in AWS): the revert keeps the deletion's record
  and names why (status 40), its routes stay on the NAT gateway that serves
  them; once the address is free, the next revert re-creates the NAT gateway
  and moves its routes back.
- A route table deleted outside the tool after its snapshot: the revert
  names it (status 40), restores and checks the other tables, and keeps the
  deleted table's backup; the next revert has nothing left to do.
- The route clean-up of prepare_ngw_az_affinity removes every route to the
  NAT gateways but 0.0.0.0/0, NAT64 and prefix-list routes too, and its
  revert puts each back.
"""

import unittest

from gwtest.resume import ResumeTestCase

ZONE_A, ZONE_B = "us-east-1a", "us-east-1b"


class RecreationOnAHeldAddress(ResumeTestCase):
    def seed(self):
        self.seed_routed_ngws(2)

    def config(self):
        return self.run_configuration("delete_ngws_release_eips")

    def test_a_recreation_that_fails_keeps_its_record_until_the_address_is_free(self):
        self.fresh()
        original = self.state()
        self.assertRan(self.gw(), "execute")
        (deleted,) = [n for n in self.ec2.describe_nat_gateways(NatGatewayIds=self.ngws)
                      ["NatGateways"] if n["State"] == "deleted"]
        address = deleted["NatGatewayAddresses"][0]
        migrated = self.state()

        # Meanwhile the address went to another interface.
        interface = self.ec2.create_network_interface(
            SubnetId=deleted["SubnetId"])["NetworkInterface"]["NetworkInterfaceId"]
        association = self.ec2.associate_address(AllocationId=address["AllocationId"],
                                                 NetworkInterfaceId=interface)["AssociationId"]
        result = self.gw("--revert")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        failed = self.ec2.describe_nat_gateways(
            Filters=[{"Name": "state", "Values": ["failed"]}])["NatGateways"]
        self.assertEqual([n["FailureCode"] for n in failed], ["Resource.AlreadyAssociated"])
        self.assertIn(f"**Error** NAT gateway {deleted['NatGatewayId']} is not restored: no "
                      f"available NAT gateway holds {address['PublicIp']} in "
                      f"{deleted['SubnetId']} ({failed[0]['NatGatewayId']} is failed: "
                      "Resource.AlreadyAssociated", self.run_log())
        # Nothing moved back onto a gateway that is not there; the record of
        # the deletion stays for the next revert.
        self.assertEqual(self.state(), migrated)
        self.assertIn("NgwDeleteMemento", self.stored_stack())

        # The address is free again: the next revert finishes the job.
        self.ec2.disassociate_address(AssociationId=association)
        self.assertRan(self.gw("--revert"), "revert once the address is free")
        self.assertEqual(self.state(), original)
        self.assertEqual(self.stored_stack(), [])


class RouteTableDeletedAfterItsSnapshot(ResumeTestCase):
    def seed(self):
        self.ngws, self.tables = [], []
        for index, zone in enumerate((ZONE_A, ZONE_A, ZONE_B)):
            ngw = self.ngw_with_table(f"10.0.{index + 1}.0/24", zone)
            private = self.subnet(f"10.0.{index + 11}.0/24", zone)
            self.ngws.append(ngw)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}, [private]))
        # A second table on the zone's further NAT gateway, deleted later.
        self.doomed = self.route_table({"0.0.0.0/0": self.ngws[1]})

    def config(self):
        return self.run_configuration("keep_one_ngw_per_az")

    def test_a_table_deleted_after_its_snapshot_is_named_and_the_others_are_restored(self):
        self.fresh()
        before = self.nat_routes(self.tables)
        self.assertRan(self.gw(), "execute")
        a1 = self.ngws[0]
        self.assertEqual(self.nat_routes(self.tables + [self.doomed])[1:],
                         [{"0.0.0.0/0": a1}, before[2], {"0.0.0.0/0": a1}])

        self.ec2.delete_route_table(RouteTableId=self.doomed)
        result = self.gw("--revert")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertIn(f"**Error** route table {self.doomed} no longer exists", self.run_log())
        self.assertEqual(self.nat_routes(self.tables), before)
        self.assertEqual(self.available_ids(), sorted(self.ngws))
        self.assertEqual(self.stored_json("pre_merge/memento.json")["stack"], [])
        # Its backup, the only record of it, is kept.
        kept = [k for k in self.stored_keys()
                if k.startswith(f"pre_merge/rt/{ZONE_A}.kept-") and k.endswith(f"/{self.doomed}.txt")]
        self.assertEqual(len(kept), 1, self.stored_keys())

        # Nothing is left to revert.
        self.assertRan(self.gw("--revert"), "the next revert")
        self.assertEqual(self.nat_routes(self.tables), before)


class CleanupOfEveryRouteKind(ResumeTestCase):
    def seed(self):
        igw = self.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        self.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.vpc)
        public = [self.subnet("10.0.1.0/24", ZONE_A), self.subnet("10.0.2.0/24", ZONE_B)]
        self.route_table({"0.0.0.0/0": igw}, public)
        self.ngws = [self.nat_gateway(subnet)[0] for subnet in public]
        prefix_list = self.ec2.create_managed_prefix_list(
            PrefixListName="partners", MaxEntries=2, AddressFamily="IPv4",
            Entries=[{"Cidr": "192.0.2.0/24"}])["PrefixList"]["PrefixListId"]
        self.tables = [self.route_table({"0.0.0.0/0": self.ngws[0]},
                                        [self.subnet("10.0.11.0/24", ZONE_A)]),
                       self.route_table({"0.0.0.0/0": self.ngws[1], "10.200.0.0/16": self.ngws[1]},
                                        [self.subnet("10.0.12.0/24", ZONE_B)])]
        for key, destination in (("DestinationIpv6CidrBlock", "64:ff9b::/96"),
                                 ("DestinationPrefixListId", prefix_list)):
            self.ec2.create_route(RouteTableId=self.tables[0], NatGatewayId=self.ngws[0],
                                  **{key: destination})

    def config(self):
        return self.run_configuration("prepare_ngw_az_affinity", {"eips": []})

    def routes(self):
        """Each table's routes to NAT gateways, every destination kind."""
        described = {t["RouteTableId"]: t for t in self.ec2.describe_route_tables(
            RouteTableIds=self.tables)["RouteTables"]}
        return [sorted((r.get("DestinationCidrBlock") or r.get("DestinationIpv6CidrBlock")
                        or r.get("DestinationPrefixListId"), r["NatGatewayId"])
                       for r in described[table]["Routes"] if "NatGatewayId" in r)
                for table in self.tables]

    def test_every_route_kind_but_the_default_goes_and_comes_back(self):
        self.fresh()
        before = self.routes()
        self.assertEqual([len(routes) for routes in before], [3, 2])
        self.assertRan(self.gw(), "prepare")
        self.assertEqual(self.routes(), [[("0.0.0.0/0", self.ngws[0])],
                                         [("0.0.0.0/0", self.ngws[1])]])
        self.assertRan(self.gw("--revert"), "revert")
        self.assertEqual(self.routes(), before)


if __name__ == "__main__":
    unittest.main()
