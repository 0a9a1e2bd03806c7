"""The workflow delete_ngws_release_eips_multiple_account, run by the built
program against moto.

A multi-account configuration of two account entries: the first with a VPC in
us-east-1 and one that no longer exists, the second with a VPC in us-west-2;
each VPC has two NAT gateways, each in its own subnet on its own Elastic IP with
a route table sending traffic to it. The run keeps one NAT gateway per VPC and
moves the other's routes to it; the revert, run from the copies in S3 on an
empty local folder, re-creates the deleted ones on their addresses. boto3 seeds
and checks.
"""

import json
import os
import shutil

import gwtest
from gwtest.workflow import BUCKET, RunTestCase

COMMAND = "delete_ngws_release_eips_multiple_account"
MISSING_VPC = "vpc-0123456789abcdef0"
MODULE = "gatewarden.commands." + COMMAND


class MultipleAccount(RunTestCase):
    def setUp(self):
        super().setUp()
        for role in ("gw-east", "gw-west", "gw-s3"):
            self.moto.create_role(role)
        self.ec2 = {region: self.moto.client("ec2", region=region)
                    for region in ("us-east-1", "us-west-2")}
        # region -> {"vpc", "subnets", "ips", "ngws", "tables"}
        self.vpcs = {region: self.seed(region) for region in self.ec2}

    def seed(self, region):
        ec2 = self.ec2[region]
        vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        ec2.create_tags(Resources=[vpc], Tags=[{"Key": "Name", "Value": "prod-" + region}])
        seeded = {"vpc": vpc, "subnets": [], "ips": [], "ngws": [], "tables": []}
        for index in range(2):
            subnet = ec2.create_subnet(VpcId=vpc, CidrBlock=f"10.0.{index + 1}.0/24",
                                       AvailabilityZone=region + "a")["Subnet"]["SubnetId"]
            address = ec2.allocate_address(Domain="vpc")
            ngw = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=address["AllocationId"])
            table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
            ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0",
                             NatGatewayId=ngw["NatGateway"]["NatGatewayId"])
            seeded["subnets"].append(subnet)
            seeded["ips"].append(address["PublicIp"])
            seeded["ngws"].append(ngw["NatGateway"]["NatGatewayId"])
            seeded["tables"].append(table)
        return seeded

    def account(self, role, region, vpc_ids):
        return {"account_id": gwtest.ACCOUNT_ID, "role_name": role,
                "account_name": "acct-" + role, "boost": False, "max_boost_performance": None,
                "spoke_ha": False, "spoke_gw_size": "t3.small",
                "regions": [{"region": region,
                             "vpcs": [{"vpc_id": vpc, "spoke_gw_size": None,
                                       "spoke_gw_name": "spk-" + vpc} for vpc in vpc_ids]}]}

    def workflow_config(self, account_info=None):
        """The run configuration; by default its first account lists, besides
        its VPC, one that no longer exists."""
        if account_info is None:
            account_info = [
                self.account("gw-east", "us-east-1", [self.vpcs["us-east-1"]["vpc"], MISSING_VPC]),
                self.account("gw-west", "us-west-2", [self.vpcs["us-west-2"]["vpc"]]),
            ]
        return {
            "id": COMMAND,
            "account_info": account_info,
            "config": {"ngw_backup_dir": "ngw", "import_resources": False},
            "corvane": {"controller_ip": "ctl.invalid", "tf_controller_access": {"username": "admin"},
                        "ctrl_role_app": "ctrl-app", "ctrl_role_ec2": "ctrl-ec2",
                        "gateway_role_app": "gw-app", "gateway_role_ec2": "gw-ec2"},
            "terraform": {"terraform_output": self.tmp, "tf_cloud": False,
                          "module_name": "migration", "terraform_version": "1.5",
                          "corvane_provider": "3.1", "aws_provider": "5.0"},
            "aws": {"s3": {"name": BUCKET, "role_name": "gw-s3", "account": gwtest.ACCOUNT_ID,
                           "region": "us-east-1"}},
        }

    def run_workflow(self, *options):
        return self.run_config(self.workflow_config(), *options)

    # --- what EC2 and S3 hold ---------------------------------------------------

    def available(self, region):
        """Subnet -> (NAT gateway, public IP) of the VPC's available NAT gateways."""
        found = self.ec2[region].describe_nat_gateways(
            Filters=[{"Name": "vpc-id", "Values": [self.vpcs[region]["vpc"]]},
                     {"Name": "state", "Values": ["available"]}])["NatGateways"]
        return {n["SubnetId"]: (n["NatGatewayId"], n["NatGatewayAddresses"][0]["PublicIp"])
                for n in found}

    def default_routes(self, region):
        out = []
        for table in self.vpcs[region]["tables"]:
            described = self.ec2[region].describe_route_tables(
                RouteTableIds=[table])["RouteTables"][0]
            out.extend(r.get("NatGatewayId") for r in described["Routes"]
                       if r.get("DestinationCidrBlock") == "0.0.0.0/0")
        return out

    def stored_stack(self, region):
        key = f"ngw/{gwtest.ACCOUNT_ID}/{self.vpcs[region]['vpc']}/memento.json"
        body = self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        return [e["class"] for e in json.loads(body)["stack"]]

    def stored_keys(self):
        listed = self.s3.list_objects_v2(Bucket=BUCKET).get("Contents", [])
        return sorted(item["Key"] for item in listed)

    # --- tests ------------------------------------------------------------------------

    def test_every_listed_vpc_keeps_one_nat_gateway_and_the_revert_brings_the_others_back(self):
        result = self.run_workflow()
        # The VPC that is gone is logged as an error and passed over.
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        log = self.run_log()
        self.assertIn("InvalidVpcID.NotFound", log)
        for region in self.ec2:
            seeded = self.vpcs[region]
            kept = self.available(region)
            self.assertEqual(len(kept), 1, region)
            (kept_ngw, kept_ip), = kept.values()
            self.assertEqual(self.default_routes(region), [kept_ngw, kept_ngw])
            self.assertEqual(self.stored_stack(region), ["NgwTrafficMemento", "NgwDeleteMemento"])
            # The deleted NAT gateway's address stays allocated.
            allocated = {a["PublicIp"] for a in self.ec2[region].describe_addresses()["Addresses"]}
            self.assertEqual(allocated, set(seeded["ips"]))
            self.assertIn("    Vpc Name : prod-" + region, log)
        # Banners: each account before its region, each region before its VPC.
        east = log.index("    Role       :  gw-east")
        west = log.index("    Role       :  gw-west")
        self.assertLess(east, log.index("    Region     :  us-east-1"))
        self.assertLess(log.index("    Region     :  us-east-1"),
                        log.index("    Vpc ID   : " + self.vpcs["us-east-1"]["vpc"]))
        self.assertLess(log.index("    Vpc ID   : " + self.vpcs["us-east-1"]["vpc"]), west)
        self.assertLess(west, log.index("    Vpc ID   : " + self.vpcs["us-west-2"]["vpc"]))
        self.assertNotIn("    Vpc ID   : " + MISSING_VPC, log)
        self.assertFalse(any(MISSING_VPC in key for key in self.stored_keys()))

        # The revert runs where the folders are gone: it takes them from S3.
        shutil.rmtree(os.path.join(self.tmp, "ngw"))
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        for region in self.ec2:
            seeded = self.vpcs[region]
            now = self.available(region)
            self.assertEqual(set(now), set(seeded["subnets"]), region)
            self.assertEqual(sorted(ip for _, ip in now.values()), sorted(seeded["ips"]))
            self.assertEqual(self.default_routes(region),
                             [now[subnet][0] for subnet in seeded["subnets"]])
            self.assertEqual(self.stored_stack(region), [])

    def test_vpcs_option_narrows_the_walk(self):
        west = self.vpcs["us-west-2"]["vpc"]
        result = self.run_workflow("--vpcs", f"{gwtest.ACCOUNT_ID}:{west}")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(len(self.available("us-west-2")), 1)
        self.assertEqual(len(self.available("us-east-1")), 2)
        self.assertEqual([key.split("/")[2] for key in self.stored_keys()
                          if key.endswith("history.json")], [west])

    def test_clear_s3_covers_every_listed_vpc_and_cleanup_is_not_offered(self):
        keys = [f"ngw/{gwtest.ACCOUNT_ID}/{vpc}/memento.json"
                for vpc in (self.vpcs["us-east-1"]["vpc"], MISSING_VPC,
                            self.vpcs["us-west-2"]["vpc"])]
        keys.append("ngw/other/vpc-1/memento.json")
        for key in keys:
            self.s3.put_object(Bucket=BUCKET, Key=key, Body=b'{"stack": []}')
        result = self.run_workflow("--clear_s3", "--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.stored_keys(), ["ngw/other/vpc-1/memento.json"])
        self.assertIn(f"**Alert** {MODULE}.Manager.cleanup - Not implemented", self.run_log())
        for region in self.ec2:
            self.assertEqual(len(self.available(region)), 2)

        result = self.run_workflow("--s3_download_only")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"**Alert** {MODULE}.Manager.s3_download - Not implemented",
                      self.run_log())
        # Nothing was fetched: the VPCs' folders hold no more than the locks
        # of the clear.
        fetched = [name for _, _, names in os.walk(os.path.join(self.tmp, "ngw"))
                   for name in names if name != "gatewarden.lock"]
        self.assertEqual(fetched, [])


if __name__ == "__main__":
    import unittest

    unittest.main()
