"""A run of gatewarden's main job on this machine, with no AWS account and
no controller: AWS is moto's server on a loopback port, the controller is the
project's HTTPS controller fake, both started here and stopped at the end.

A VPC with two NAT gateways, each in its own subnet on its own Elastic IP and
carrying the default route of a route table, is moved to HS spoke gateways
that keep those Elastic IPs (workflow replace_ngw_retain_eip_no_tmp_ngw), and
then reverted. The state before, between and after is read back with boto3.
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))

import gwtest  # noqa: E402
from controller_fixture import ControllerFake, make_certificates  # noqa: E402

BUCKET = "gatewarden-demo-backups"
PASSWORD_ENV = "GATEWARDEN_DEMO_CONTROLLER_PASSWORD"
PASSWORD = "Corvane-Test-1"  # the controller fake's default admin password


def seed_vpc(ec2):
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    tables = []
    for index, zone in enumerate(["us-east-1a", "us-east-1b"]):
        subnet = ec2.create_subnet(VpcId=vpc, CidrBlock=f"10.0.{index + 1}.0/24",
                                   AvailabilityZone=zone)["Subnet"]["SubnetId"]
        address = ec2.allocate_address(Domain="vpc")
        ngw = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=address["AllocationId"])
        table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
        ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0",
                         NatGatewayId=ngw["NatGateway"]["NatGatewayId"])
        tables.append(table)
    return vpc, tables


def show(title, ec2, ctl, vpc, tables):
    print(f"\n=== {title}")
    available = ec2.describe_nat_gateways(
        Filters=[{"Name": "vpc-id", "Values": [vpc]},
                 {"Name": "state", "Values": ["available"]}])["NatGateways"]
    for ngw in available:
        print(f"  NAT gateway {ngw['NatGatewayId']} in {ngw['SubnetId']} on "
              f"{ngw['NatGatewayAddresses'][0]['PublicIp']}")
    standing = {ngw["NatGatewayId"] for ngw in available}
    # The controller gives each spoke gateway a network interface in its subnet.
    spokes = {i["NetworkInterfaceId"]: i.get("Description", "")
              for i in ec2.describe_network_interfaces(
                  Filters=[{"Name": "vpc-id", "Values": [vpc]}])["NetworkInterfaces"]}
    for table in tables:
        routes = ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]["Routes"]
        targets = [r.get("NatGatewayId") or r.get("NetworkInterfaceId") or r.get("GatewayId")
                   or "-" for r in routes if r.get("DestinationCidrBlock") == "0.0.0.0/0"]
        shown = []
        for target in targets:
            if target.startswith("nat-") and target not in standing:
                target += " (deleted)"
            elif target in spokes:
                target += f" ({spokes[target]})"
            shown.append(target)
        print(f"  {table}: 0.0.0.0/0 -> {', '.join(shown) or 'no route'}")
    for gateway in ctl.state().get("gateways", []):
        print(f"  spoke gateway {gateway.get('gw_name')} on {gateway.get('public_ip')}")


def write_config(folder, vpc, controller_address):
    path = os.path.join(folder, "run.yaml")
    with open(path, "w") as out:
        out.write(f"""\
id: replace_ngw_retain_eip_no_tmp_ngw
hs_mode: 2
log_output_path: {folder}
workflow_account:
vpc:
  vpc_id: {vpc}
  aws_account_id: "{gwtest.ACCOUNT_ID}"
  role_name: gatewarden-demo
  region: us-east-1
  spoke_gw_name: demo-spoke
  spoke_gw_size:
  spoke_gw_tag: team,network
  tag_rtbl:
controller:
  controller_ip: "{controller_address}"
  controller_user: admin
  controller_password_env: {PASSWORD_ENV}
  aws_account_name: demo-account
  ctrl_role_app: corvane-role-app
  ctrl_role_ec2: corvane-role-ec2
  gateway_role_app:
  gateway_role_ec2:
backup:
  backup_folder: {folder}/backups
  s3_bucket: {BUCKET}
  ngw_backup_dir: ngw
test:
  input_test_config:
  output_test_config:
  enable_test: false
""")
    return path


def run(config, env, *options):
    argv = [gwtest.bin_path("gatewarden"), "--yaml_file", config, *options]
    print(f"\n$ gatewarden --yaml_file run.yaml {' '.join(options)}", flush=True)
    status = subprocess.run(argv, env=env).returncode
    print(f"(exit status {status})")
    return status


def main():
    # The working folder (run configuration, backups, logs) may be given;
    # otherwise a new one is made and kept for a look at the logs.
    folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="gatewarden-demo-")
    print(f"Working folder: {folder}")
    moto = gwtest.moto()
    ctl = ControllerFake(make_certificates(os.path.join(folder, "certs")), workdir=folder).start()
    try:
        moto.create_role("gatewarden-demo")
        ec2, s3 = moto.client("ec2"), moto.client("s3")
        s3.create_bucket(Bucket=BUCKET)
        vpc, tables = seed_vpc(ec2)
        config = write_config(folder, vpc, ctl.address)
        env = ctl.env(moto.env(**{PASSWORD_ENV: PASSWORD}))
        # The controller's part in egress (SNAT takes the default routes) is
        # played in moto.
        ctl.connect_aws(moto.url, moto.access_key, moto.secret_key)

        show("Before", ec2, ctl, vpc, tables)
        statuses = [run(config, env)]
        show("After the migration", ec2, ctl, vpc, tables)
        statuses.append(run(config, env, "--revert"))
        show("After the revert", ec2, ctl, vpc, tables)
        print(f"\nRun log: {folder}/log/gatewarden.log")
        return 0 if statuses == [0, 0] else 1
    finally:
        ctl.stop()
        gwtest.stop_all()


if __name__ == "__main__":
    sys.exit(main())
