"""delete_ngws_release_eips_multiple_account in the frames of the kill and
refusal tables (gwtest.killed, gwtest.refused): two accounts, each with a VPC
of two NAT gateways in its own region, run by one configuration.

The run configuration is the one of test_wf_multiple_account without its VPC
that no longer exists (that one always ends a run with status 40). States are
compared in a form free of the ids a run makes: per region, the available NAT
gateways by subnet and Elastic IP, the route tables by their subnets and
routes, and the allocated addresses."""

import json
import os
import shutil

import gwtest

import test_wf_multiple_account
from gwtest.resume import route_tables


class MultipleAccountResume(test_wf_multiple_account.MultipleAccount):
    """What the kill and refusal frames take of a workflow's resume table:
    fresh, gw, run_files, state, assertRan, drop_local_folder."""

    # The walk's own tests run in test_wf_multiple_account.
    test_every_listed_vpc_keeps_one_nat_gateway_and_the_revert_brings_the_others_back = None
    test_vpcs_option_narrows_the_walk = None
    test_clear_s3_covers_every_listed_vpc_and_cleanup_is_not_offered = None

    def fresh(self):
        """A new moto account, bucket, roles, VPCs and folder (made once per
        test, then put back: gwtest.fresh_start)."""
        gwtest.fresh_start(self, self.setUp)

    def config(self):
        return self.workflow_config([
            self.account("gw-east", "us-east-1", [self.vpcs["us-east-1"]["vpc"]]),
            self.account("gw-west", "us-west-2", [self.vpcs["us-west-2"]["vpc"]]),
        ])

    def gw(self, *options):
        return self.run_config(self.config(), *options)

    def run_files(self, **env):
        """The run configuration written to its file, and the environment of
        a run with `env` added: (the file's path, the environment)."""
        path = os.path.join(self.tmp, self.config()["id"] + ".yaml")
        with open(path, "w") as f:
            json.dump(self.config(), f)
        return path, self.moto.env(**env)

    def assertRan(self, result, what):
        """Status 0: done, and no ERROR line logged (that would make it 40)."""
        self.assertEqual(result.returncode, 0, f"{what}:\n{result.stdout}{result.stderr}")

    def drop_local_folder(self):
        shutil.rmtree(os.path.join(self.tmp, "ngw"), ignore_errors=True)

    def check_finished(self, finished):
        for region in self.ec2:
            self.assertEqual(len(finished[region]["available"]), 1, region)

    def state(self):
        return {region: self.region_state(region) for region in self.ec2}

    def region_state(self, region):
        ec2 = self.ec2[region]
        seeded = self.vpcs[region]
        vpc = [{"Name": "vpc-id", "Values": [seeded["vpc"]]}]

        def ip(address):
            if address in seeded["ips"]:
                return f"eip{seeded['ips'].index(address)}"
            return "other" if address else None

        subnets = {s["SubnetId"]: s["CidrBlock"]
                   for s in ec2.describe_subnets(Filters=vpc)["Subnets"]}
        ngws = ec2.describe_nat_gateways(Filters=vpc)["NatGateways"]

        def ngw_key(ngw):
            addresses = ngw.get("NatGatewayAddresses") or [{}]
            return (subnets.get(ngw["SubnetId"]), ip(addresses[0].get("PublicIp")))

        tables = route_tables(ec2, vpc, subnets, ngws, ngw_key)
        allocated = sorted(ip(a["PublicIp"]) for a in ec2.describe_addresses()["Addresses"])
        return {"available": sorted(ngw_key(n) for n in ngws if n["State"] == "available"),
                "tables": tables, "allocated": allocated}
