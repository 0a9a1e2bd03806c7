"""Listings answered a page at a time, as AWS may answer any of them: the
built program against moto through a proxy that cuts every EC2 and S3
listing into pages of one record, the first page empty (tests/fakes/
paging_proxy.py). moto checks the signature of every first page.

- The deletion guard of a clean-up: the route tables that still send traffic
  to a NAT gateway come on the pages after an empty first one; no NAT
  gateway goes while they do, and every NAT gateway goes once they do not.
- A whole run of delete_ngws_release_eips and its revert, with its backup
  folder listed from S3 in pages too.
"""

import shutil
import unittest

from gwtest.paging import PagingProxied
from gwtest.workflow import VpcTestCase


class PagedReplies(PagingProxied, VpcTestCase):
    def setUp(self):
        super().setUp()
        self.paging.cut(page_size=1, empty_first=True)
        self.subnets, self.ngws, self.tables = [], [], []

    def seed(self):
        """Two NAT gateways, a table sending 0.0.0.0/0 to each, and a table
        sending one block to each."""
        for index in range(2):
            subnet = self.subnet(f"10.0.{index + 1}.0/24")
            ngw, _ = self.nat_gateway(subnet)
            self.subnets.append(subnet)
            self.ngws.append(ngw)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}))
        self.tables.append(self.route_table({"10.50.0.0/16": self.ngws[0],
                                             "10.60.0.0/16": self.ngws[1]}))

    def run_through_proxy(self, command, *options):
        return self.run_config(self.vpc_configuration(command), *options,
                               env=self.moto.env(AWS_ENDPOINT_URL=self.paging.url))

    def states(self):
        found = self.ec2.describe_nat_gateways(NatGatewayIds=self.ngws)["NatGateways"]
        return sorted(n["State"] for n in found)

    def assert_every_page_read(self, *actions):
        listings = self.paging.listings()
        for action in actions:
            self.assertTrue([l for l in listings if l["action"] == action],
                            f"no {action} listing came in pages: {listings}")
        self.assertEqual(self.paging.unread(), [])

    def test_the_deletion_guard_reads_every_page(self):
        self.seed()
        before = self.nat_routes(self.tables)

        # The routes still need the NAT gateways: none goes, each is named.
        result = self.run_through_proxy("prepare_ngw_az_affinity", "--cleanup")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertEqual(self.states(), ["available", "available"])
        self.assertEqual(self.nat_routes(self.tables), before)
        log = self.run_log()
        for table, routes in zip(self.tables, before):
            for destination, ngw in routes.items():
                self.assertIn(f"route {destination} in {table} still goes to {ngw}", log)
        self.assert_every_page_read("DescribeRouteTables", "DescribeNatGateways")

        # Once spoke gateways carry the traffic, every NAT gateway goes.
        self.paging.clear()
        self.take_over_nat_routes()
        result = self.run_through_proxy("prepare_ngw_az_affinity", "--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.states(), ["deleted", "deleted"])
        self.assert_every_page_read("DescribeNatGateways")

    def test_a_whole_run_and_its_revert_read_every_page(self):
        self.seed()
        before = self.nat_routes(self.tables)
        kept = self.ngws[1]

        result = self.run_through_proxy("delete_ngws_release_eips")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.nat_routes(self.tables),
                         [{"0.0.0.0/0": kept}, {"0.0.0.0/0": kept},
                          {"10.50.0.0/16": kept, "10.60.0.0/16": kept}])
        self.assertEqual(self.states(), ["available", "deleted"])
        self.assert_every_page_read("DescribeRouteTables", "DescribeNatGateways",
                                    "DescribeSubnets")

        # The revert takes the folder from S3, listed in pages.
        self.paging.clear()
        shutil.rmtree(self.base)
        result = self.run_through_proxy("delete_ngws_release_eips", "--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.available_ngws_by_subnet(), {self.subnets[0], self.subnets[1]})
        # Each route is back on the NAT gateway of its subnet (the first one
        # made anew on its address).
        remade = {n["SubnetId"]: n["NatGatewayId"] for n in self.available_ngws()}
        first = remade[self.subnets[0]]
        self.assertEqual(self.nat_routes(self.tables),
                         [{"0.0.0.0/0": first}, {"0.0.0.0/0": kept},
                          {"10.50.0.0/16": first, "10.60.0.0/16": kept}])
        self.assertNotEqual(before[0]["0.0.0.0/0"], first)
        self.assert_every_page_read("S3:ListObjectsV2", "DescribeNatGateways")

    def available_ngws_by_subnet(self):
        return {n["SubnetId"] for n in self.available_ngws()}


if __name__ == "__main__":
    unittest.main()
