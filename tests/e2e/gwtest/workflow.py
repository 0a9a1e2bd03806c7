"""The frame of the end-to-end tests of the workflows: the shared moto server
and one controller fake per test class; before each test a fresh folder, an
S3 bucket for the backups, the role the program assumes and a VPC.

A test writes its run configuration with `run_config` (JSON is YAML) and reads
what the run left with boto3 and the helpers below.
"""

import json
import os
import shutil
import sys
import tempfile

import gwtest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes"))
from controller_fixture import ControllerFake, make_certificates  # noqa: E402

BUCKET = "gw-backups"
ROLE = "gw-vpc"
PASSWORD = "Corvane-Test-1"  # the controller fake's admin password


class WorkflowTestCase(gwtest.MotoTestCase):
    """Attributes: `ctl` (the controller fake), `tmp` (the test's folder),
    `ec2` and `s3` (boto3 clients), `vpc` (its id), `prefix` (the VPC's key
    prefix in the bucket) and `base` (the backup folder of the runs)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs_dir = tempfile.mkdtemp(prefix="gw-e2e-certs-")
        cls.ctl = ControllerFake(make_certificates(cls.certs_dir), workdir=cls.certs_dir).start()

    @classmethod
    def tearDownClass(cls):
        cls.ctl.stop()
        shutil.rmtree(cls.certs_dir, True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.ctl.reset()
        self.tmp = tempfile.mkdtemp(prefix="gw-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ec2 = self.moto.client("ec2")
        self.s3 = self.moto.client("s3")
        self.s3.create_bucket(Bucket=BUCKET)
        self.moto.create_role(ROLE)
        self.vpc = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.prefix = f"ngw/{gwtest.ACCOUNT_ID}/{self.vpc}/"
        self.base = os.path.join(self.tmp, "backups")

    def run_config(self, config, *options, password_env):
        """Runs the program on `config` with the controller password in the
        variable `password_env`."""
        path = os.path.join(self.tmp, config["id"] + ".yaml")
        with open(path, "w") as f:
            json.dump(config, f)
        env = self.ctl.env(self.moto.env(**{password_env: PASSWORD}))
        return gwtest.run(["gatewarden", "--yaml_file", path, *options], env=env)

    def available(self):
        """Subnet -> (NAT gateway, public IP) of the VPC's available NAT gateways."""
        found = self.ec2.describe_nat_gateways(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]},
                     {"Name": "state", "Values": ["available"]}])["NatGateways"]
        return {n["SubnetId"]: (n["NatGatewayId"], n["NatGatewayAddresses"][0]["PublicIp"])
                for n in found}

    def stored_json(self, name):
        """A JSON file of the VPC's backup folder as stored in S3."""
        body = self.s3.get_object(Bucket=BUCKET, Key=self.prefix + name)["Body"].read()
        return json.loads(body)

    def stored_stack(self):
        """The stored memento stack's classes, oldest first; "*" marks a beginning."""
        return [e["class"] + ("*" if e["begin"] else "")
                for e in self.stored_json("memento.json")["stack"]]

    def run_log(self):
        with open(os.path.join(self.tmp, "log", "gatewarden.log")) as f:
            return f.read()
