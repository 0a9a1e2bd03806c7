"""Captures real moto replies for the reply-parser sample test.

Seeds a small VPC (subnets in two zones, NAT gateways with addresses, route
tables with routes, associations and tags, an endpoint) into a moto server of
tests/e2e/gwtest, calls every read the tool makes with boto3 and stores each
raw reply body as <Operation>.xml next to this file. Beside each is
<Operation>.json: the Json the layer made of it (`aws_call parse`, its "reply"
as one line) when the samples were taken, by the parser that looked shapes up
by name; the unit test holds every later parser to it.

    GW_BIN_DIR=build/bin GW_SOURCE_DIR=. python3 tests/unit/data/aws_replies/capture.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "e2e"))

import gwtest  # noqa: E402


def creation_tags(client, operation, resource_type, tags):
    """The keyword argument that tags the resource `operation` creates: its
    request member whose items hold a ResourceType and Tags."""
    members = client.meta.service_model.operation_model(operation).input_shape.members
    for name, shape in members.items():
        if shape.type_name == "list" and set(shape.member.members) == {"ResourceType", "Tags"}:
            return {name: [{"ResourceType": resource_type, "Tags": tags}]}
    raise KeyError(operation)


def main():
    server = gwtest.moto()
    server.reset()
    ec2 = server.client("ec2")
    bodies = {}

    def keep(http_response, model, **_):
        bodies[model.name] = http_response.content

    ec2.meta.events.register("after-call.ec2", keep)
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    ec2.create_tags(Resources=[vpc], Tags=[{"Key": "Name", "Value": "a & b <c> \u00fc"}])
    subnets = [ec2.create_subnet(VpcId=vpc, CidrBlock=f"10.0.{i}.0/24",
                                 AvailabilityZone=zone)["Subnet"]["SubnetId"]
               for i, zone in enumerate(["us-east-1a", "us-east-1b", "us-east-1a"])]
    ngws = []
    for subnet in subnets[:2]:
        eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
        tagging = creation_tags(ec2, "CreateNatGateway", "natgateway", [{"Key": "k", "Value": "v"}])
        ngws.append(ec2.create_nat_gateway(SubnetId=subnet, AllocationId=eip,
                                           **tagging)["NatGateway"]["NatGatewayId"])
    ec2.allocate_address(Domain="vpc")
    for i, ngw in enumerate(ngws):
        table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
        ec2.create_tags(Resources=[table], Tags=[{"Key": "Name", "Value": f"rt-{i}"}])
        ec2.associate_route_table(RouteTableId=table, SubnetId=subnets[i])
        for j in range(3):
            ec2.create_route(RouteTableId=table, DestinationCidrBlock=f"172.16.{j}.0/24",
                             NatGatewayId=ngw)
        ec2.replace_route(RouteTableId=table, DestinationCidrBlock="172.16.0.0/24",
                          NatGatewayId=ngws[0])
    ec2.create_vpc_endpoint(VpcId=vpc, ServiceName="com.amazonaws.us-east-1.s3",
                            RouteTableIds=[table])
    ec2.describe_vpcs(VpcIds=[vpc])
    ec2.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc]}])
    ec2.describe_nat_gateways()
    ec2.describe_addresses()
    ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc]}])
    ec2.describe_vpc_endpoints()
    ec2.describe_account_attributes()
    sts = server.client("sts")
    sts.meta.events.register("after-call.sts", keep)
    sts.assume_role(RoleArn=server.create_role("gw-sample"), RoleSessionName="sample")
    for name, body in bodies.items():
        if name in ("CreateVpc", "CreateVpcEndpoint", "CreateSubnet"):
            continue  # the tool never makes these
        with open(os.path.join(HERE, name + ".xml"), "wb") as out:
            out.write(body)
    gwtest.stop_all()


if __name__ == "__main__":
    main()
