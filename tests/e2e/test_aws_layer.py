"""The AWS access layer against moto (signatures checked), compared with boto3.

Every operation the tool uses is made through the layer (the aws_call driver)
and through boto3 against the same moto state; the reply mappings must be the
same (boto3's datetimes in the layer's text form, request ids and headers left
out). Calls that create something are made on twin resources, and the ids,
addresses and tokens that the service makes up are compared by position.
"""

import concurrent.futures
import datetime
import json
import re
import unittest

import gwtest

ID = re.compile(r"^(?:[a-z0-9]+-)+[0-9a-f]{8,}$|^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}"
                r"-[0-9a-f]{12}$|^\d+\.\d+\.\d+\.\d+$")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def to_layer_form(value):
    """boto3's reply in the layer's form: datetimes as text, no request metadata."""
    if isinstance(value, datetime.datetime):
        return str(value.astimezone(datetime.timezone.utc))
    if isinstance(value, dict):
        return {k: to_layer_form(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_layer_form(v) for v in value]
    return value


def strip_metadata(reply):
    reply = dict(reply)
    meta = reply.pop("ResponseMetadata", {})
    reply["HTTPStatusCode"] = meta.get("HTTPStatusCode")
    return reply


def placeholders(value, seen=None):
    """Made-up ids, addresses, tokens and times replaced by their order of
    appearance, so that replies about twin resources compare equal."""
    seen = {} if seen is None else seen
    if isinstance(value, dict):
        return {k: placeholders(v, seen) for k, v in value.items()}
    if isinstance(value, list):
        return [placeholders(v, seen) for v in value]
    if isinstance(value, str) and (ID.match(value) or TIMESTAMP.match(value)):
        kind = "time" if TIMESTAMP.match(value) else "id"
        return seen.setdefault(value, f"<{kind}{len(seen)}>")
    return value


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


class LayerTest(gwtest.MotoTestCase):
    def layer(self, service, operation, params):
        answer = gwtest.run_json("aws_call", "call", env=self.moto.env(), request={
            "service": service, "operation": operation, "params": params, "fake_clock": True})
        if "error" in answer:
            return {"Error": {"Code": answer["error"]["code"],
                              "Message": answer["error"]["message"]}}
        return strip_metadata(answer["reply"])

    def boto(self, service, operation, params):
        import botocore.exceptions

        client = self.moto.client(service)
        try:
            return strip_metadata(to_layer_form(getattr(client, snake(operation))(**params)))
        except botocore.exceptions.ClientError as error:
            return {"Error": {"Code": error.response["Error"]["Code"],
                              "Message": error.response["Error"]["Message"]}}

    def seed(self):
        """A VPC with subnets, Elastic IPs, NAT gateways, route tables, a
        virtual private gateway, a gateway endpoint and CloudWatch data."""
        ec2 = self.moto.client("ec2")
        s = {}
        s["vpc"] = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        s["subnets"] = [ec2.create_subnet(VpcId=s["vpc"], CidrBlock=f"10.0.{i}.0/24",
                                          AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
                        for i in range(4)]
        s["eips"] = [ec2.allocate_address(Domain="vpc") for _ in range(4)]
        s["ngws"] = [ec2.create_nat_gateway(SubnetId=s["subnets"][0],
                                            AllocationId=s["eips"][i]["AllocationId"])
                     ["NatGateway"]["NatGatewayId"] for i in range(2)]
        ec2.create_tags(Resources=[s["ngws"][0]], Tags=[{"Key": "Name", "Value": "ngw-a"}])
        s["rtbs"] = [ec2.create_route_table(VpcId=s["vpc"])["RouteTable"]["RouteTableId"]
                     for _ in range(8)]
        for rtb in s["rtbs"][:4]:
            ec2.create_route(RouteTableId=rtb, DestinationCidrBlock="0.0.0.0/0",
                             NatGatewayId=s["ngws"][0])
        s["assocs"] = [ec2.associate_route_table(RouteTableId=s["rtbs"][i],
                                                 SubnetId=s["subnets"][i])["AssociationId"]
                       for i in range(2)]
        s["vgw"] = ec2.create_vpn_gateway(Type="ipsec.1")["VpnGateway"]["VpnGatewayId"]
        ec2.attach_vpn_gateway(VpcId=s["vpc"], VpnGatewayId=s["vgw"])
        ec2.create_vpc_endpoint(VpcId=s["vpc"], ServiceName="com.amazonaws.us-east-1.s3",
                                RouteTableIds=[s["rtbs"][5]])
        s["time"] = datetime.datetime(2024, 3, 5, 14, 0, tzinfo=datetime.timezone.utc)
        self.moto.client("cloudwatch").put_metric_data(
            Namespace="AWS/NATGateway",
            MetricData=[{"MetricName": "BytesOutToDestination", "Value": 1000.0 * (i + 1),
                         "Unit": "Bytes", "Timestamp": s["time"] + datetime.timedelta(minutes=i),
                         "Dimensions": [{"Name": "NatGatewayId", "Value": s["ngws"][0]}]}
                        for i in range(3)])
        return s

    def test_every_operation_replies_as_boto3_does(self):
        s = self.seed()
        ngw_filter = [{"Name": "vpc-id", "Values": [s["vpc"]]}]
        start, end = s["time"] - datetime.timedelta(hours=1), s["time"] + datetime.timedelta(hours=1)
        # (service, operation, our params, boto3's params); the same params when one is given.
        reads = [
            ("ec2", "DescribeNatGateways", {"Filter": ngw_filter}, None),
            ("ec2", "DescribeNatGateways", {"NatGatewayIds": [s["ngws"][0]]}, None),
            ("ec2", "DescribeAddresses", {}, None),
            ("ec2", "DescribeAddresses", {"PublicIps": [s["eips"][0]["PublicIp"]]}, None),
            ("ec2", "DescribeAddresses", {"PublicIps": ["198.51.100.7"]}, None),
            ("ec2", "DescribeAccountAttributes", {"AttributeNames": ["vpc-max-elastic-ips"]}, None),
            ("ec2", "DescribeSubnets", {"Filters": ngw_filter}, None),
            ("ec2", "DescribeVpcs", {"VpcIds": [s["vpc"]]}, None),
            ("ec2", "DescribeVpcs", {"VpcIds": ["vpc-0000000000000dead"]}, None),
            ("ec2", "DescribeVpcEndpoints", {"Filters": ngw_filter}, None),
            ("ec2", "DescribeRouteTables", {"Filters": ngw_filter}, None),
            ("cloudwatch", "GetMetricStatistics",
             {"Namespace": "AWS/NATGateway", "MetricName": "BytesOutToDestination",
              "Dimensions": [{"Name": "NatGatewayId", "Value": s["ngws"][0]}],
              "StartTime": start.isoformat(), "EndTime": end.isoformat(), "Period": 3600,
              "Statistics": ["Sum", "Maximum"]},
             {"Namespace": "AWS/NATGateway", "MetricName": "BytesOutToDestination",
              "Dimensions": [{"Name": "NatGatewayId", "Value": s["ngws"][0]}],
              "StartTime": start, "EndTime": end, "Period": 3600,
              "Statistics": ["Sum", "Maximum"]}),
        ]
        for service, operation, ours, theirs in reads:
            with self.subTest(operation=operation, params=ours):
                self.assertEqual(self.layer(service, operation, ours),
                                 self.boto(service, operation, theirs or ours))

        role = self.moto.create_role("compare")
        e = s["eips"]
        # Twin targets: ours acts on the first, boto3 on the second.
        writes = [
            ("ec2", "AllocateAddress", {"Domain": "vpc"}, None),
            ("ec2", "CreateNatGateway", {"SubnetId": s["subnets"][1],
                                         "AllocationId": e[2]["AllocationId"]},
             {"SubnetId": s["subnets"][1], "AllocationId": e[3]["AllocationId"]}),
            ("ec2", "DeleteNatGateway", {"NatGatewayId": s["ngws"][0]},
             {"NatGatewayId": s["ngws"][1]}),
            ("ec2", "CreateRouteTable", {"VpcId": s["vpc"]}, None),
            ("ec2", "CreateRoute", {"RouteTableId": s["rtbs"][4], "DestinationCidrBlock":
                                    "192.168.0.0/16", "NatGatewayId": s["ngws"][1]},
             {"RouteTableId": s["rtbs"][5], "DestinationCidrBlock": "192.168.0.0/16",
              "NatGatewayId": s["ngws"][1]}),
            ("ec2", "ReplaceRoute", {"RouteTableId": s["rtbs"][0], "DestinationCidrBlock":
                                     "0.0.0.0/0", "NatGatewayId": s["ngws"][1]},
             {"RouteTableId": s["rtbs"][1], "DestinationCidrBlock": "0.0.0.0/0",
              "NatGatewayId": s["ngws"][1]}),
            ("ec2", "DeleteRoute", {"RouteTableId": s["rtbs"][2], "DestinationCidrBlock":
                                    "0.0.0.0/0"},
             {"RouteTableId": s["rtbs"][3], "DestinationCidrBlock": "0.0.0.0/0"}),
            ("ec2", "AssociateRouteTable", {"RouteTableId": s["rtbs"][2],
                                            "SubnetId": s["subnets"][2]},
             {"RouteTableId": s["rtbs"][3], "SubnetId": s["subnets"][3]}),
            ("ec2", "ReplaceRouteTableAssociation", {"AssociationId": s["assocs"][0],
                                                     "RouteTableId": s["rtbs"][4]},
             {"AssociationId": s["assocs"][1], "RouteTableId": s["rtbs"][4]}),
            ("ec2", "CreateTags", {"Resources": [s["rtbs"][0]],
                                   "Tags": [{"Key": "gw", "Value": "a b"}]},
             {"Resources": [s["rtbs"][1]], "Tags": [{"Key": "gw", "Value": "a b"}]}),
            ("ec2", "DisableVgwRoutePropagation", {"GatewayId": s["vgw"],
                                                   "RouteTableId": s["rtbs"][0]},
             {"GatewayId": s["vgw"], "RouteTableId": s["rtbs"][1]}),
            ("ec2", "DeleteRouteTable", {"RouteTableId": s["rtbs"][6]},
             {"RouteTableId": s["rtbs"][7]}),
            ("sts", "AssumeRole", {"RoleArn": role, "RoleSessionName": "CorvaneGatewarden"}, None),
        ]
        for service, operation, ours, theirs in writes:
            with self.subTest(operation=operation):
                mine = self.layer(service, operation, ours)
                boto = self.boto(service, operation, theirs or ours)
                for reply in (mine, boto):  # temporary keys are made up too
                    for key in reply.get("Credentials", {}):
                        reply["Credentials"][key] = "<made up>"
                self.assertEqual(placeholders(mine), placeholders(boto))
        # Every new route table association made above is visible to boto3.
        tables = self.moto.client("ec2").describe_route_tables(RouteTableIds=[s["rtbs"][4]])
        self.assertEqual(len(tables["RouteTables"][0]["Associations"]), 2)

    def test_disassociate_route_table(self):
        s = self.seed()
        mine = self.layer("ec2", "DisassociateRouteTable", {"AssociationId": s["assocs"][0]})
        boto = self.boto("ec2", "DisassociateRouteTable", {"AssociationId": s["assocs"][1]})
        self.assertEqual(mine, boto)
        tables = self.moto.client("ec2").describe_route_tables(RouteTableIds=s["rtbs"][:2])
        self.assertEqual([t["Associations"] for t in tables["RouteTables"]], [[], []])

    def test_unknown_parameter_is_refused_before_sending(self):
        answer = gwtest.run_json("aws_call", "call", env=self.moto.env(), request={
            "service": "ec2", "operation": "describe_vpcs", "params": {"VpcId": "vpc-1"}})
        self.assertEqual(answer["error"]["type"], "ParamValidationError")
        self.assertIn('Unknown parameter in input: "VpcId"', answer["error"]["text"])


class SignatureTest(gwtest.MotoTestCase):
    def call(self, env, operation="DescribeVpcs", service="ec2", params=None):
        return gwtest.run_json("aws_call", "call", env=env, request={
            "service": service, "operation": operation, "params": params or {},
            "fake_clock": True})

    def test_wrong_secret_or_session_token_is_refused(self):
        role = self.moto.create_role("signed")
        creds = self.moto.assumed_credentials(role)
        temporary = self.moto.env(AWS_ACCESS_KEY_ID=creds["AccessKeyId"],
                                  AWS_SECRET_ACCESS_KEY=creds["SecretAccessKey"],
                                  AWS_SESSION_TOKEN=creds["SessionToken"])
        self.assertIn("reply", self.call(temporary))
        cases = [
            ("wrong secret", self.moto.env(AWS_SECRET_ACCESS_KEY="not-the-secret"), "AuthFailure"),
            ("wrong token", dict(temporary, AWS_SESSION_TOKEN="not-the-token"), "AuthFailure"),
            ("no token", dict(temporary, AWS_SESSION_TOKEN=""), "AuthFailure"),
        ]
        for name, env, code in cases:
            with self.subTest(name):
                self.assertEqual(self.call(env)["error"]["code"], code)
        refused = self.call(self.moto.env(AWS_SECRET_ACCESS_KEY="x"), "AssumeRole", "sts",
                            {"RoleArn": role, "RoleSessionName": "CorvaneGatewarden"})
        self.assertEqual(refused["error"]["code"], "SignatureDoesNotMatch")

    def test_s3_keys_that_need_encoding(self):
        s3 = self.moto.client("s3")
        s3.create_bucket(Bucket="gw-backups")
        env = self.moto.env()
        keys = ["plain.json", "nat gw/rt tables/rtb-1.txt", "a+b=c&d", "100%/ü ß~.json",
                "x//y/./z", "(parens)!*'@,;:$"]
        for key in keys:
            with self.subTest(key=key):
                put = gwtest.run_json("aws_call", "s3", env=env, request={
                    "op": "put", "bucket": "gw-backups", "key": key, "body": key.upper()})
                self.assertEqual(put, {"ok": True})
                self.assertEqual(s3.get_object(Bucket="gw-backups", Key=key)["Body"].read(),
                                 key.upper().encode())
                got = gwtest.run_json("aws_call", "s3", env=env, request={
                    "op": "get", "bucket": "gw-backups", "key": key})
                self.assertEqual(got, {"body": key.upper()})
        listed = gwtest.run_json("aws_call", "s3", env=env, request={
            "op": "list", "bucket": "gw-backups", "prefix": ""})
        self.assertEqual(sorted(o["Key"] for o in listed["objects"]), sorted(keys))
        wrong = gwtest.run_json("aws_call", "s3", env=self.moto.env(AWS_SECRET_ACCESS_KEY="x"),
                                request={"op": "get", "bucket": "gw-backups", "key": keys[1]})
        self.assertEqual(wrong["error"]["code"], "SignatureDoesNotMatch")

    def test_signer_matches_botocore(self):
        from botocore.auth import S3SigV4Auth, SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials

        when = datetime.datetime(2024, 3, 5, 14, 7, 9, tzinfo=datetime.timezone.utc)
        form = "application/x-www-form-urlencoded; charset=utf-8"
        cases = [
            # (name, method, url, headers, body, service, s3, token)
            ("ec2 query", "POST", "https://ec2.us-west-2.amazonaws.com/",
             [("Content-Type", form)], "Action=DescribeVpcs&Version=2016-11-15", "ec2", False,
             None),
            ("temporary credentials", "POST", "https://sts.amazonaws.com/",
             [("Content-Type", form)], "Action=AssumeRole&RoleArn=arn%3Aaws", "sts", False,
             "session/token+value=="),
            ("port and path", "GET", "http://127.0.0.1:4566/a/./b/../c?b=2&a=1&a=0",
             [("X-Custom", "  spaced   value ")], "", "monitoring", False, None),
            ("empty query value", "GET", "https://example.amazonaws.com/?list&a=",
             [], "", "service", False, None),
            ("host case, default port, blank values", "POST",
             "https://EC2.Example.com:443/x/%7Ey/../z/", [("X-Empty", ""), ("X-Tab", "a\tb")], "",
             "ec2", False, None),
            ("IPv6 endpoint", "POST", "http://[::1]:8080/", [("Content-Type", form)],
             "Action=DescribeVpcs&Version=2016-11-15", "ec2", False, None),
            ("s3 encoded key", "PUT", "https://s3.us-east-1.amazonaws.com/bkt/a%20b/%C3%BC%2B.txt",
             [("Content-MD5", "XUFAKrxLKna5cZ2REBfFkg==")], "hello", "s3", True, None),
            ("s3 list", "GET", "https://bkt.s3.eu-west-1.amazonaws.com/?list-type=2&prefix=a%2Fb"
             "&continuation-token=x%2By", [], "", "s3", True, "tok"),
            ("s3 delete many", "POST", "http://127.0.0.1:5000/bkt?delete=",
             [("Content-Type", "application/xml")], "<Delete/>", "s3", True, None),
        ]
        for name, method, url, headers, body, service, s3, token in cases:
            with self.subTest(name):
                region = "eu-west-1" if "eu-west-1" in url else "us-east-1"
                ours = gwtest.run_json("aws_call", "sign", env=gwtest.clean_env(), request={
                    "method": method, "url": url, "headers": headers, "body": body,
                    "credentials": {"access_key": "AKIDEXAMPLE",
                                    "secret_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                    "token": token or ""},
                    "region": region, "service": service, "s3": s3,
                    "time": int(when.timestamp())})
                request = AWSRequest(method=method, url=url, data=body.encode(),
                                     headers=dict(headers))
                request.headers["Host"] = [v for k, v in ours["headers"] if k == "Host"][0]
                if s3:
                    request.headers["X-Amz-Content-SHA256"] = \
                        [v for k, v in ours["headers"] if k == "x-amz-content-sha256"][0]
                creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                    token)
                signer = (S3SigV4Auth if s3 else SigV4Auth)(creds, service, region)
                request.context["timestamp"] = when.strftime("%Y%m%dT%H%M%SZ")
                request.headers["X-Amz-Date"] = request.context["timestamp"]
                if token:
                    request.headers["X-Amz-Security-Token"] = token
                canonical = signer.canonical_request(request)
                string_to_sign = signer.string_to_sign(request, canonical)
                self.assertEqual(ours["canonical_request"], canonical)
                self.assertEqual(ours["signature"], signer.signature(string_to_sign, request))


class S3Test(gwtest.MotoTestCase):
    def s3(self, **request):
        return gwtest.run_json("aws_call", "s3", env=self.moto.env(), request=request)

    def test_large_prefix_lists_completely_and_deletes_in_batches(self):
        s3 = self.moto.client("s3")
        s3.create_bucket(Bucket="gw-many")
        # One more than a page and a delete batch hold: two of each.
        keys = [f"backups/123456789012/vpc-1/rt/rtb-{i:05d}.txt" for i in range(1001)]
        # Seeded by a few threads (boto3 clients are thread-safe; moto serves in threads).
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(lambda key: s3.put_object(Bucket="gw-many", Key=key, Body=b"{}"), keys))
        s3.put_object(Bucket="gw-many", Key="backups/other/keep.txt", Body=b"{}")
        listed = self.s3(op="list", bucket="gw-many", prefix="backups/123456789012/")
        self.assertEqual([o["Key"] for o in listed["objects"]], keys)
        self.assertEqual({o["Size"] for o in listed["objects"]}, {2})
        self.assertEqual(self.s3(op="delete_many", bucket="gw-many", keys=keys), {"ok": True})
        left = s3.list_objects_v2(Bucket="gw-many")
        self.assertEqual([o["Key"] for o in left["Contents"]], ["backups/other/keep.txt"])

    def test_put_get_delete_as_boto3_sees_them(self):
        s3 = self.moto.client("s3")
        s3.create_bucket(Bucket="gw-one")
        self.assertEqual(self.s3(op="put", bucket="gw-one", key="a/history.json", body="[1]"),
                         {"ok": True})
        self.assertEqual(s3.get_object(Bucket="gw-one", Key="a/history.json")["Body"].read(),
                         b"[1]")
        self.assertEqual(self.s3(op="delete", bucket="gw-one", key="a/history.json"),
                         {"ok": True})
        self.assertNotIn("Contents", s3.list_objects_v2(Bucket="gw-one"))
        missing = self.s3(op="get", bucket="gw-one", key="a/history.json")
        self.assertEqual((missing["error"]["code"], missing["error"]["status"]), ("NoSuchKey", 404))
        self.assertEqual(self.s3(op="list", bucket="gw-one", prefix="a/")["objects"], [])


if __name__ == "__main__":
    unittest.main()
