"""The workflow replace_ngw_retain_eip_no_tmp_ngw, run by the built program
against moto and the controller fake, with the egress test on.

A VPC's NAT gateways, each in its own subnet on its own Elastic IP with a route
table sending traffic to it. The run deletes them one after the other and
puts a gateway of one HS spoke on each freed address, testing egress before
the first change and after each new gateway with a probe program; the revert,
run from the copy in S3 on an empty local folder, brings the NAT gateways back
on their addresses. A failed test rolls back the gateway under test, and the
next run takes it up again. boto3 seeds and checks.
"""

import json
import os
import shutil
import sys
import tempfile
import textwrap

import gwtest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from controller_fixture import ControllerFake, make_certificates  # noqa: E402

BUCKET = "gw-backups"
PASSWORD_ENV = "GW_E2E_WF12_CONTROLLER_PASSWORD"
PASSWORD = "Corvane-Test-1"

# The egress probe: records what it was asked to test, and fails when a new
# gateway under test holds one of the addresses listed under "fail_on".
PROBE = textwrap.dedent("""\
    import json, sys
    with open(sys.argv[-1]) as f:
        config = json.load(f)
    with open(config["journal"], "a") as f:
        f.write(json.dumps([config["phase"], [g["gw_public_ip"] for g in config["gateways"]]]) + "\\n")
    failing = set(config["fail_on"]) if config["phase"] == "migration" else set()
    sys.exit(1 if any(g["gw_public_ip"] in failing for g in config["gateways"]) else 0)
""")

FIRST_GROUP = ["SnapshotRTMemento*", "NgwTrafficMemento", "NgwDeleteMemento",
               "HsSpokeCreateMemento", "SnapshotRTMemento", "SnatEnableMemento"]
LATER_GROUP = ["NgwDeleteMemento*", "HsSpokeCreateMemento"]


class ReplaceNgwRetainEip(gwtest.MotoTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs_dir = tempfile.mkdtemp(prefix="gw-e2e-wf12-certs-")
        cls.ctl = ControllerFake(make_certificates(cls.certs_dir), workdir=cls.certs_dir).start()

    @classmethod
    def tearDownClass(cls):
        cls.ctl.stop()
        shutil.rmtree(cls.certs_dir, True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.ctl.reset()
        self.tmp = tempfile.mkdtemp(prefix="gw-e2e-wf12-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ec2 = self.moto.client("ec2")
        self.s3 = self.moto.client("s3")
        self.s3.create_bucket(Bucket=BUCKET)
        self.moto.create_role("gw-vpc")
        self.vpc = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.prefix = f"ngw/{gwtest.ACCOUNT_ID}/{self.vpc}/"
        self.base = os.path.join(self.tmp, "backups")
        self.journal = os.path.join(self.tmp, "probe.journal")
        self.probe = os.path.join(self.tmp, "probe.py")
        with open(self.probe, "w") as f:
            f.write(PROBE)
        self.subnets, self.cidrs, self.ips, self.ngws, self.tables = [], [], [], [], []

    def seed(self, count):
        for index in range(count):
            cidr = f"10.0.{index + 1}.0/24"
            subnet = self.ec2.create_subnet(VpcId=self.vpc, CidrBlock=cidr,
                                            AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
            address = self.ec2.allocate_address(Domain="vpc")
            ngw = self.ec2.create_nat_gateway(SubnetId=subnet,
                                              AllocationId=address["AllocationId"])
            self.subnets.append(subnet)
            self.cidrs.append(cidr)
            self.ips.append(address["PublicIp"])
            self.ngws.append(ngw["NatGateway"]["NatGatewayId"])
            table = self.ec2.create_route_table(VpcId=self.vpc)["RouteTable"]["RouteTableId"]
            self.ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0",
                                  NatGatewayId=self.ngws[-1])
            self.tables.append(table)

    def run_workflow(self, *options, fail_on=()):
        test_input = os.path.join(self.tmp, "test.config")
        with open(test_input, "w") as f:
            json.dump({"command": [sys.executable, self.probe], "journal": self.journal,
                       "fail_on": list(fail_on)}, f)
        config = {
            "id": "replace_ngw_retain_eip_no_tmp_ngw",
            "hs_mode": 2,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": "gw-vpc", "region": "us-east-1", "spoke_gw_name": "spk1",
                    "spoke_gw_size": None, "spoke_gw_tag": "team,net", "tag_rtbl": None},
            "controller": {"controller_ip": self.ctl.address, "controller_user": "admin",
                           "controller_password_env": PASSWORD_ENV,
                           "aws_account_name": "acct-e2e", "ctrl_role_app": "ctrl-app",
                           "ctrl_role_ec2": "ctrl-ec2", "gateway_role_app": None,
                           "gateway_role_ec2": None},
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": {"input_test_config": test_input,
                     "output_test_config": os.path.join(self.tmp, "generated", "config.json"),
                     "enable_test": True},
        }
        path = os.path.join(self.tmp, "run.yaml")
        with open(path, "w") as f:
            json.dump(config, f)  # JSON is YAML
        env = self.ctl.env(self.moto.env(**{PASSWORD_ENV: PASSWORD}))
        return gwtest.run(["gatewarden", "--yaml_file", path, *options], env=env)

    # --- what EC2, S3, the controller and the probe hold ----------------------------

    def available(self):
        """Subnet -> (NAT gateway, public IP) of the available NAT gateways."""
        found = self.ec2.describe_nat_gateways(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]},
                     {"Name": "state", "Values": ["available"]}])["NatGateways"]
        return {n["SubnetId"]: (n["NatGatewayId"], n["NatGatewayAddresses"][0]["PublicIp"])
                for n in found}

    def default_routes(self):
        out = []
        for table in self.tables:
            routes = self.ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]
            out.append([r.get("NatGatewayId") for r in routes["Routes"]
                        if r.get("DestinationCidrBlock") == "0.0.0.0/0"])
        return out

    def gateways(self):
        """Gateway name -> (subnet CIDR, public IP, SNAT on, tag)."""
        return {gw["gw_name"]: (gw["subnet_cidr"], gw["public_ip"], gw["snat"], gw["tag"])
                for gw in self.ctl.state()["gateways"]}

    def stored_stack(self):
        body = self.s3.get_object(Bucket=BUCKET, Key=self.prefix + "memento.json")["Body"].read()
        return [e["class"] + ("*" if e["begin"] else "") for e in json.loads(body)["stack"]]

    def probe_journal(self):
        """What the probe was asked to test, in order; emptied."""
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            lines = [json.loads(line) for line in f]
        os.remove(self.journal)
        return lines

    def run_log(self):
        with open(os.path.join(self.tmp, "log", "gatewarden.log")) as f:
            return f.read()

    # --- tests ------------------------------------------------------------------------

    def test_each_nat_gateway_gives_its_address_to_a_spoke_gateway_and_the_revert_undoes_it(self):
        self.seed(3)
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        self.assertEqual(self.available(), {})
        allocated = {a["PublicIp"] for a in self.ec2.describe_addresses()["Addresses"]}
        self.assertEqual(allocated, set(self.ips))
        gateways = self.gateways()
        self.assertEqual(gateways["spk1"], (self.cidrs[0], self.ips[0], True, "team:net"))
        self.assertEqual(sorted((cidr, ip) for cidr, ip, _, _ in gateways.values()),
                         sorted(zip(self.cidrs, self.ips)))
        self.assertEqual(self.stored_stack(),
                         ["TestBaselineMemento"] + FIRST_GROUP + LATER_GROUP * 2)
        # The baseline through the NAT gateways, then each new gateway alone.
        self.assertEqual(self.probe_journal(), [["baseline", self.ips]] +
                         [["migration", [ip]] for ip in self.ips])
        self.assertNotIn(PASSWORD, self.run_log())

        # The revert runs where the folder is gone: it takes it from S3.
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        now = self.available()
        self.assertEqual(set(now), set(self.subnets))
        for subnet, ip in zip(self.subnets, self.ips):
            self.assertEqual(now[subnet][1], ip)
        self.assertEqual(self.default_routes(), [[now[s][0]] for s in self.subnets])
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.stored_stack(), [])
        self.assertEqual(self.probe_journal(), [], "undoing the baseline tests nothing")

    def test_a_failed_test_rolls_back_the_gateway_under_test_and_the_next_run_takes_it_up(self):
        self.seed(2)
        result = self.run_workflow(fail_on=[self.ips[1]])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("  **Error** EC2 test failure", self.run_log())
        # The HA gateway is gone and the second NAT gateway is back on its
        # address; the first NAT gateway's replacement stays.
        self.assertEqual(set(self.gateways()), {"spk1"})
        now = self.available()
        self.assertEqual(list(now), [self.subnets[1]])
        self.assertEqual(now[self.subnets[1]][1], self.ips[1])
        self.assertEqual(self.stored_stack(), ["TestBaselineMemento"] + FIRST_GROUP)
        self.assertEqual(len(self.probe_journal()), 3)

        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.available(), {})
        self.assertEqual(len(self.gateways()), 2)
        self.assertEqual(self.stored_stack(),
                         ["TestBaselineMemento"] + FIRST_GROUP + LATER_GROUP)
        self.assertEqual(self.probe_journal(), [["migration", [self.ips[1]]]])

    def test_one_nat_gateway_ends_the_run_with_a_printed_line_before_any_change(self):
        self.seed(1)
        result = self.run_workflow()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("**Error** replace_ngw_retain_eip_no_tmp_ngw requires two Ngw, only 1 is "
                      "found\n", result.stdout)
        self.assertEqual(len(self.available()), 1)
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.probe_journal(), [])


if __name__ == "__main__":
    import unittest

    unittest.main()
