"""The frame of the end-to-end tests of the workflows, on the shared moto
server:

- `RunTestCase`: before each test a fresh folder and an S3 bucket for the
  backups; `run_config` runs the program on a run configuration (JSON is
  YAML) and `run_log` reads the run's log.
- `VpcTestCase`: the same, with the role the program assumes and a VPC, and
  helpers that seed the VPC and read what a run left with boto3.
- `WorkflowTestCase`: the same, with one controller fake per test class.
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


class RunTestCase(gwtest.MotoTestCase):
    """Attributes: `tmp` (the test's folder) and `s3` (a boto3 client).
    `program` is the built program that runs the configurations."""

    program = "gatewarden"

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="gw-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.s3 = self.moto.client("s3")
        self.s3.create_bucket(Bucket=BUCKET)

    def run_config(self, config, *options, env=None):
        """Runs the program on `config`, written as "<id>.yaml" in the test's
        folder, in `env` (moto's environment by default)."""
        path = os.path.join(self.tmp, config["id"] + ".yaml")
        with open(path, "w") as f:
            json.dump(config, f)
        return gwtest.run([self.program, "--yaml_file", path, *options],
                          env=self.moto.env() if env is None else env)

    def run_log(self):
        with open(os.path.join(self.tmp, "log", "gatewarden.log")) as f:
            return f.read()


class VpcTestCase(RunTestCase):
    """Attributes besides those of RunTestCase: `ec2` (a boto3 client), `vpc`
    (its id), `prefix` (the VPC's key prefix in the bucket) and `base` (the
    backup folder of the runs)."""

    def setUp(self):
        super().setUp()
        self.ec2 = self.moto.client("ec2")
        self.moto.create_role(ROLE)
        self.vpc = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.prefix = f"ngw/{gwtest.ACCOUNT_ID}/{self.vpc}/"
        self.base = os.path.join(self.tmp, "backups")

    def vpc_configuration(self, command_id):
        """A run configuration of `command_id` on the test's VPC, role and
        bucket, for a workflow that calls no controller."""
        return {
            "id": command_id,
            "hs_mode": 2,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1"},
            "controller": {"aws_account_name": None},
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": {},
        }

    # --- seeding ----------------------------------------------------------------------

    def subnet(self, cidr, zone="us-east-1a"):
        return self.ec2.create_subnet(VpcId=self.vpc, CidrBlock=cidr,
                                      AvailabilityZone=zone)["Subnet"]["SubnetId"]

    def nat_gateway(self, subnet):
        """A NAT gateway in `subnet` on a new Elastic IP: (its id, the address as
        allocate_address answered)."""
        address = self.ec2.allocate_address(Domain="vpc")
        ngw = self.ec2.create_nat_gateway(SubnetId=subnet, AllocationId=address["AllocationId"])
        return ngw["NatGateway"]["NatGatewayId"], address

    def route_table(self, routes, subnets=()):
        """A new route table of the VPC with `routes` (destination -> NAT gateway
        or other gateway), associated with `subnets`."""
        table = self.ec2.create_route_table(VpcId=self.vpc)["RouteTable"]["RouteTableId"]
        for destination, target in routes.items():
            key = "NatGatewayId" if target.startswith("nat-") else "GatewayId"
            self.ec2.create_route(RouteTableId=table, DestinationCidrBlock=destination,
                                  **{key: target})
        for subnet in subnets:
            self.ec2.associate_route_table(RouteTableId=table, SubnetId=subnet)
        return table

    def seed_nat_gateways(self, count):
        """`count` NAT gateways, each in its own subnet 10.0.<i+1>.0/24 on its
        own Elastic IP with a route table sending 0.0.0.0/0 to it; kept in
        `subnets`, `cidrs`, `ips`, `ngws` and `tables`, in order."""
        self.subnets, self.cidrs, self.ips, self.ngws, self.tables = [], [], [], [], []
        for index in range(count):
            cidr = f"10.0.{index + 1}.0/24"
            subnet = self.subnet(cidr)
            ngw, address = self.nat_gateway(subnet)
            self.subnets.append(subnet)
            self.cidrs.append(cidr)
            self.ips.append(address["PublicIp"])
            self.ngws.append(ngw)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}))

    def take_over_nat_routes(self):
        """Points every route of the VPC that targets a NAT gateway at a network
        interface, as spoke gateways would: what a clean-up of the NAT gateways
        waits for."""
        subnet = self.ec2.describe_subnets(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["Subnets"][0]["SubnetId"]
        eni = self.ec2.create_network_interface(SubnetId=subnet)["NetworkInterface"]
        tables = self.ec2.describe_route_tables(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["RouteTables"]
        for table in tables:
            for route in table["Routes"]:
                if "NatGatewayId" not in route:
                    continue
                key = {k: v for k, v in route.items() if k.startswith("Destination")}
                self.ec2.replace_route(RouteTableId=table["RouteTableId"],
                                       NetworkInterfaceId=eni["NetworkInterfaceId"], **key)

    # --- what EC2 and S3 hold ---------------------------------------------------------

    def available_ngws(self):
        """The descriptions of the VPC's available NAT gateways."""
        return self.ec2.describe_nat_gateways(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]},
                     {"Name": "state", "Values": ["available"]}])["NatGateways"]

    def available(self):
        """Subnet -> (NAT gateway, public IP) of the VPC's available NAT gateways."""
        return {n["SubnetId"]: (n["NatGatewayId"], n["NatGatewayAddresses"][0]["PublicIp"])
                for n in self.available_ngws()}

    def available_ids(self):
        """The ids of the VPC's available NAT gateways, sorted."""
        return sorted(n["NatGatewayId"] for n in self.available_ngws())

    def nat_routes(self, tables):
        """For each of the route tables: destination -> NAT gateway."""
        out = []
        for table in tables:
            routes = self.ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]
            out.append({r["DestinationCidrBlock"]: r["NatGatewayId"]
                        for r in routes["Routes"] if "NatGatewayId" in r})
        return out

    def default_routes(self, tables):
        """For each of the route tables: the NAT gateways of its 0.0.0.0/0 routes."""
        out = []
        for table in tables:
            described = self.ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]
            out.append([r.get("NatGatewayId") for r in described["Routes"]
                        if r.get("DestinationCidrBlock") == "0.0.0.0/0"])
        return out

    def spoke_interface(self, gw_name):
        """The network interface the controller fake gave the spoke gateway."""
        found = self.ec2.describe_network_interfaces(Filters=[
            {"Name": "description", "Values": [f"Corvane spoke gateway {gw_name}"]}])
        (interface,) = found["NetworkInterfaces"]
        return interface["NetworkInterfaceId"]

    def default_targets(self, tables):
        """For each of the route tables: the target of its 0.0.0.0/0 route
        (NAT gateway or network interface), None when it has none."""
        out = []
        for table in tables:
            described = self.ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]
            out.append(next((r.get("NatGatewayId") or r.get("NetworkInterfaceId")
                             for r in described["Routes"]
                             if r.get("DestinationCidrBlock") == "0.0.0.0/0"), None))
        return out

    def stored_json(self, name):
        """A JSON file of the VPC's backup folder as stored in S3."""
        body = self.s3.get_object(Bucket=BUCKET, Key=self.prefix + name)["Body"].read()
        return json.loads(body)

    def stored_stack(self):
        """The stored memento stack's classes, oldest first; "*" marks a beginning."""
        return [e["class"] + ("*" if e["begin"] else "")
                for e in self.stored_json("memento.json")["stack"]]

    def stored_keys(self):
        """The keys of the VPC's backup folder in S3, below its prefix, sorted."""
        listed = self.s3.list_objects_v2(Bucket=BUCKET, Prefix=self.prefix).get("Contents", [])
        return sorted(item["Key"][len(self.prefix):] for item in listed)


class WorkflowTestCase(VpcTestCase):
    """Attributes besides those of VpcTestCase: `ctl` (the controller fake,
    reset before each test)."""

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
        # As a real controller's, the fake's gateways live in the account:
        # an Elastic IP a NAT gateway still holds is refused to them.
        self.ctl.connect_aws(self.moto.url, self.moto.access_key, self.moto.secret_key)

    def run_config(self, config, *options, password_env, password=PASSWORD, **env):
        """Runs the program on `config` against the controller fake, with
        `password` in the variable `password_env` (and the variables `env`,
        such as an AWS_ENDPOINT_URL of a fault proxy)."""
        env = self.ctl.env(self.moto.env(**{password_env: password}, **env))
        return super().run_config(config, *options, env=env)

    def controller_section(self, password_env):
        """The "controller" section of a run configuration on the controller
        fake, as user "admin" with the password in the variable
        `password_env`."""
        return {"controller_ip": self.ctl.address, "controller_user": "admin",
                "controller_password_env": password_env,
                "aws_account_name": "acct-e2e", "ctrl_role_app": "ctrl-app",
                "ctrl_role_ec2": "ctrl-ec2", "gateway_role_app": None,
                "gateway_role_ec2": None}

    # --- the egress probe -------------------------------------------------------------

    def install_probe(self, script):
        """Writes the probe program `script` into the test's folder; it keeps
        its journal in `journal`."""
        self.journal = os.path.join(self.tmp, "probe.journal")
        self.probe = os.path.join(self.tmp, "probe.py")
        with open(self.probe, "w") as f:
            f.write(script)

    def probe_input(self, **settings):
        """Writes the test input that runs the probe with `settings` and
        returns its path."""
        path = os.path.join(self.tmp, "test.config")
        with open(path, "w") as f:
            json.dump({"command": [sys.executable, self.probe], "journal": self.journal,
                       **settings}, f)
        return path

    def probe_journal(self):
        """What the probe was asked to test, in order; emptied."""
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            lines = [json.loads(line) for line in f]
        os.remove(self.journal)
        return lines
