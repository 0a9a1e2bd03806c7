"""The zone-affinity road, run by the built program against moto and the
controller fake: prepare_ngw_az_affinity, then replace_ngw_with_az_affinity.

A VPC of three zones. Zones a and b each have a NAT gateway in a public subnet
and a private subnet routed to it; zone c has a public subnet and a private
subnet routed to zone a's NAT gateway, but no NAT gateway. The first stage
plans a NAT gateway for zone c on a configured Elastic IP and records the
list; the second stage puts a gateway of one HS spoke in each zone's public
subnet, on the NAT gateway's address or, for zone c, on the configured one.
The revert, run from the copy in S3 on an empty local folder, brings the NAT
gateways back and leaves the first stage's record for a new run. boto3 seeds
and checks.
"""

import shutil

import gwtest
from gwtest.workflow import BUCKET, PASSWORD, ROLE, WorkflowTestCase

PASSWORD_ENV = "GW_E2E_WF22_CONTROLLER_PASSWORD"

FIRST_GROUP = ["SnapshotRTOnlyMemento*", "NgwTrafficMemento", "NgwDeleteV2Memento",
               "HsSpokeCreateMemento", "SnapshotRTMemento", "SnatEnableMemento"]
LATER_GROUP = ["NgwDeleteV2Memento*", "HsSpokeCreateMemento"]


class ReplaceNgwWithAzAffinity(WorkflowTestCase):
    def setUp(self):
        super().setUp()
        self.public, self.ips, self.ngws, self.private_tables = {}, {}, {}, {}
        self.spare_ip = None

    def seed(self):
        igw = self.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        self.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.vpc)
        public_table = self.route_table({"0.0.0.0/0": igw})
        for index, zone in enumerate("abc"):
            az = "us-east-1" + zone
            public = self.subnet(f"10.0.{index + 1}.0/24", az)
            self.ec2.associate_route_table(RouteTableId=public_table, SubnetId=public)
            self.public[zone] = public
            if zone != "c":
                self.ngws[zone], address = self.nat_gateway(public)
                self.ips[zone] = address["PublicIp"]
        for index, zone in enumerate("abc"):
            private = self.subnet(f"10.0.{index + 11}.0/24", "us-east-1" + zone)
            # Zone c has no NAT gateway of its own: it goes out through zone a's.
            self.private_tables[zone] = self.route_table(
                {"0.0.0.0/0": self.ngws["a" if zone == "c" else zone]}, [private])
        self.spare_ip = self.ec2.allocate_address(Domain="vpc")["PublicIp"]

    def run_workflow(self, command_id, *options):
        config = {
            "id": command_id,
            "hs_mode": 2,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1", "spoke_gw_name": "spk1",
                    "spoke_gw_size": None, "spoke_gw_tag": None, "tag_rtbl": None,
                    "eips": [self.spare_ip]},
            "controller": self.controller_section(PASSWORD_ENV),
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET,
                       "ngw_backup_dir": "ngw"},
            "test": {"input_test_config": None, "output_test_config": None,
                     "enable_test": False},
        }
        return self.run_config(config, *options, password_env=PASSWORD_ENV)

    def prepare(self):
        result = self.run_workflow("prepare_ngw_az_affinity")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return self.stored_json("history.json")

    # --- what EC2, S3 and the controller hold ------------------------------------------

    def default_route(self, zone):
        return self.default_routes([self.private_tables[zone]])[0]

    def gateways(self):
        """Gateway name -> (subnet CIDR, public IP, SNAT on)."""
        return {gw["gw_name"]: (gw["subnet_cidr"], gw["public_ip"], gw["snat"])
                for gw in self.ctl.state()["gateways"]}

    # --- tests ------------------------------------------------------------------------

    def test_each_zone_gets_a_spoke_gateway_and_the_revert_keeps_the_first_stage_record(self):
        self.seed()
        history = self.prepare()
        recorded = history["commands"][0]["ngws"]
        self.assertEqual([e["ngw_id"] for e in recorded],
                         [self.ngws["a"], self.ngws["b"], "nat-virtual-1"])
        self.assertEqual(recorded[2]["subnet_id"], self.public["c"])
        self.assertEqual(recorded[2]["eip"], self.spare_ip)

        result = self.run_workflow("replace_ngw_with_az_affinity")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.available(), {})
        gateways = self.gateways()
        self.assertEqual(gateways["spk1"], ("10.0.1.0/24", self.ips["a"], True))
        self.assertEqual(sorted((cidr, ip) for cidr, ip, _ in gateways.values()),
                         [("10.0.1.0/24", self.ips["a"]), ("10.0.2.0/24", self.ips["b"]),
                          ("10.0.3.0/24", self.spare_ip)])
        self.assertEqual(self.stored_stack(), FIRST_GROUP + LATER_GROUP * 2)
        # SNAT on the primary took every zone's default route: none is left
        # on a deleted NAT gateway.
        self.assertEqual(self.default_targets([self.private_tables[z] for z in "abc"]),
                         [self.spoke_interface("spk1")] * 3)
        self.assertIn("- no Ngw in " + self.public["c"] + " us-east-1c", self.run_log())
        self.assertEqual(self.stored_json("history.json"), history)
        self.assertNotIn(PASSWORD, self.run_log())

        # The revert runs where the folder is gone: it takes it from S3.
        shutil.rmtree(self.base)
        result = self.run_workflow("replace_ngw_with_az_affinity", "--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        now = self.available()
        self.assertEqual(set(now), {self.public["a"], self.public["b"]})
        for zone in "ab":
            self.assertEqual(now[self.public[zone]][1], self.ips[zone])
            self.assertEqual(self.default_route(zone), [now[self.public[zone]][0]])
        self.assertEqual(self.default_route("c"), [now[self.public["a"]][0]])
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.stored_stack(), [])
        self.assertEqual(self.stored_json("history.json"), history)
        self.assertIn("  no need to create Ngw in " + self.public["c"] + " us-east-1c",
                      self.run_log())

        # A new run takes the recorded list again, with the new NAT gateways.
        result = self.run_workflow("replace_ngw_with_az_affinity")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.available(), {})
        self.assertEqual(len(self.gateways()), 3)
        self.assertEqual(self.stored_stack(), FIRST_GROUP + LATER_GROUP * 2)

    def test_without_a_first_stage_record_one_nat_gateway_is_refused_before_any_change(self):
        subnet = self.subnet("10.0.1.0/24", "us-east-1a")
        address = self.ec2.allocate_address(Domain="vpc")
        self.ec2.create_nat_gateway(SubnetId=subnet, AllocationId=address["AllocationId"])
        self.spare_ip = address["PublicIp"]

        result = self.run_workflow("replace_ngw_with_az_affinity")

        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("**Error** replace_ngw_with_az_affinity requires two Ngw, only 1 is "
                      "found\n", result.stdout)
        self.assertEqual(len(self.available()), 1)
        self.assertEqual(self.gateways(), {})
        self.assertEqual(len(self.stored_json("history.json")["commands"][0]["ngws"]), 1)

    def test_cleanup_is_not_implemented(self):
        result = self.run_workflow("replace_ngw_with_az_affinity", "--cleanup")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Not implemented", self.run_log())
        self.assertEqual(self.ctl.journal(), [])


if __name__ == "__main__":
    import unittest

    unittest.main()
