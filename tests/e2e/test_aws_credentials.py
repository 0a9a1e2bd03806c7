"""Credentials, regions, retries and waiters of the AWS access layer, against
moto (signatures checked), the instance metadata fake and the fault proxy."""

import os
import stat
import sys
import unittest

import gwtest


class ChainTest(gwtest.ImdsTestCase):
    """Each source of the default chain gives credentials that moto accepts."""

    def no_key_env(self, **extra):
        """moto's endpoint, no key in the environment, empty shared files."""
        return self.moto.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None, **extra)

    def creds(self, env, profile=""):
        return gwtest.run_json("aws_call", "creds", env=env, request={"profile": profile})

    def describe_vpcs(self, env):
        return gwtest.run_json("aws_call", "call", env=env, request={
            "service": "ec2", "operation": "DescribeVpcs", "fake_clock": True})

    def temporary(self):
        return self.moto.assumed_credentials(self.moto.create_role("chain"))

    def test_sources(self):
        t = self.temporary()
        shared = self.write("credentials", f"""\
            [default]
            aws_access_key_id = AKIADEFAULTNOTVALID
            aws_secret_access_key = not-valid
            [second]
            aws_access_key_id = {self.moto.access_key}
            aws_secret_access_key = {self.moto.secret_key}
            """)
        script = self.write("creds process.py", f"""\
            import json, sys
            if len(sys.argv) > 1 and sys.argv[1] == "--fail":
                sys.stderr.write("token expired, log in again")
                sys.exit(3)
            print(json.dumps({{"Version": 1, "AccessKeyId": "{t['AccessKeyId']}",
                              "SecretAccessKey": "{t['SecretAccessKey']}",
                              "SessionToken": "{t['SessionToken']}",
                              "Expiration": "2099-01-01T00:00:00Z"}}))
            """)
        config = self.write("config", f"""\
            [default]
            region = eu-west-1
            [profile second]
            region = eu-central-1
            [profile chained]
            role_arn = {self.moto.create_role("chained-role")}
            source_profile = second
            role_session_name = gw-chained
            [profile proc]
            credential_process = {sys.executable} "{script}"
            [profile proc-fails]
            credential_process = {sys.executable} '{script}' --fail
            """)
        files = dict(AWS_SHARED_CREDENTIALS_FILE=shared, AWS_CONFIG_FILE=config)
        metadata = dict(AWS_EC2_METADATA_SERVICE_ENDPOINT=self.imds.url,
                        AWS_EC2_METADATA_DISABLED="false")
        container = dict(AWS_CONTAINER_CREDENTIALS_FULL_URI=self.imds.url + "/container/credentials",
                         AWS_CONTAINER_AUTHORIZATION_TOKEN="container-secret")
        cases = [
            # (name, environment, expected method, expected key)
            ("environment", self.moto.env(), "env", self.moto.access_key),
            ("environment before files", self.moto.env(**files), "env", self.moto.access_key),
            ("named profile of the credentials file",
             self.no_key_env(AWS_PROFILE="second", **files), "shared-credentials-file",
             self.moto.access_key),
            ("role_arn with source_profile", self.no_key_env(AWS_PROFILE="chained", **files),
             "assume-role", None),
            ("credential_process", self.no_key_env(AWS_PROFILE="proc", **files),
             "custom-process", t["AccessKeyId"]),
            ("container", self.no_key_env(**container), "container-role", t["AccessKeyId"]),
            ("instance profile", self.no_key_env(**metadata), "iam-role", t["AccessKeyId"]),
            ("container before instance profile", self.no_key_env(**container, **metadata),
             "container-role", t["AccessKeyId"]),
        ]
        self.imds.configure(credentials={"Code": "Success", "AccessKeyId": t["AccessKeyId"],
                                         "SecretAccessKey": t["SecretAccessKey"],
                                         "Token": t["SessionToken"],
                                         "Expiration": "2099-01-01T00:00:00Z"},
                            container_token="container-secret")
        for name, env, method, key in cases:
            with self.subTest(name):
                got = self.creds(env)
                self.assertEqual(got.get("method"), method, got)
                if key:
                    self.assertEqual(got["access_key"], key)
                self.assertIn("reply", self.describe_vpcs(env))
        # The instance profile was read with an IMDSv2 token.
        reads = [r for r in self.imds.requests() if r["method"] == "GET"
                 and r["path"].startswith("/latest/meta-data/")]
        self.assertTrue(reads and all(r["token"] for r in reads), reads)

        failing = self.creds(self.no_key_env(AWS_PROFILE="proc-fails", **files))
        self.assertEqual(failing["error"]["type"], "CredentialsError")
        self.assertIn("token expired, log in again", failing["error"]["text"])
        wrong_token = self.creds(self.no_key_env(**dict(
            container, AWS_CONTAINER_AUTHORIZATION_TOKEN="other")))
        self.assertEqual(wrong_token["error"]["type"], "CredentialsError")
        missing = self.creds(self.no_key_env(AWS_PROFILE="nobody", **files))
        self.assertIn("The config profile (nobody) could not be found", missing["error"]["text"])
        none = self.creds(self.no_key_env())
        self.assertEqual(none["error"]["text"], "Unable to locate credentials")

    def test_region_resolution_order(self):
        config = self.write("config", """\
            [default]
            region = eu-west-1
            [profile other]
            region = ap-south-1
            """)
        base = dict(AWS_CONFIG_FILE=config)
        cases = [
            ({"AWS_REGION": "us-west-2", "AWS_DEFAULT_REGION": "us-east-2"}, "us-west-2"),
            ({"AWS_DEFAULT_REGION": "us-east-2"}, "us-east-2"),
            ({}, "eu-west-1"),
            ({"AWS_PROFILE": "other"}, "ap-south-1"),
            ({"AWS_PROFILE": "other", "AWS_DEFAULT_REGION": "us-east-2"}, "us-east-2"),
            ({"AWS_CONFIG_FILE": os.devnull}, ""),
        ]
        for extra, region in cases:
            with self.subTest(extra=extra):
                env = self.moto.env(**{"AWS_DEFAULT_REGION": None, **base, **extra})
                self.assertEqual(self.creds(env)["region"], region)

    def test_metadata_identity_document_and_refusals(self):
        env = gwtest.clean_env(AWS_EC2_METADATA_SERVICE_ENDPOINT=self.imds.url)
        path = {"path": "/latest/dynamic/instance-identity/document"}
        cases = [("v2", 200, True), ("v1", 200, False), ("401", 401, False), ("404", 404, False)]
        for mode, status, token in cases:
            with self.subTest(mode=mode):
                self.imds.configure(mode=mode)
                got = gwtest.run_json("aws_call", "imds", env=env, request=path)
                self.assertEqual((got["status"], got["token"]), (status, token))
                self.assertEqual([r["method"] for r in self.imds.requests()], ["PUT", "GET"])


class RetryTest(gwtest.FaultProxied, gwtest.MotoTestCase):
    def call(self, service="ec2", operation="DescribeVpcs", params=None, **extra):
        env = self.moto.env(AWS_ENDPOINT_URL=self.proxy.url, **extra)
        return gwtest.run_json("aws_call", "call", env=env, request={
            "service": service, "operation": operation, "params": params or {},
            "fake_clock": True})

    def test_faults(self):
        role = self.moto.create_role("retried")
        assume = {"RoleArn": role, "RoleSessionName": "CorvaneGatewarden"}
        cases = [
            # (name, service, operation, params, fault, count, env, attempts, error code)
            ("throttled once", "ec2", "DescribeVpcs", {}, "throttle", 1, {}, 2, None),
            ("throttled every time", "ec2", "DescribeVpcs", {}, "throttle", 10, {}, 10,
             "RequestLimitExceeded"),
            ("throttled nine times", "ec2", "DescribeVpcs", {}, "throttle", 9, {}, 10, None),
            ("server error once", "ec2", "DescribeAddresses", {}, "500", 1, {}, 2, None),
            ("dropped connection", "ec2", "DescribeSubnets", {}, "drop", 2, {}, 3, None),
            ("query protocol throttled", "sts", "AssumeRole", assume, "throttle", 2, {}, 3, None),
            ("more attempts", "ec2", "DescribeVpcs", {}, "throttle", 4,
             {"AWS_MAX_ATTEMPTS": "5"}, 5, None),
            ("fewer attempts", "ec2", "DescribeVpcs", {}, "throttle", 2,
             {"AWS_MAX_ATTEMPTS": "2"}, 2, "RequestLimitExceeded"),
        ]
        for name, service, operation, params, fault, count, env, attempts, code in cases:
            with self.subTest(name):
                self.proxy.clear()
                self.proxy.plan(operation, fault, count)
                got = self.call(service, operation, params, **env)
                calls = [c for c in self.proxy.calls() if c["action"] == operation]
                self.assertEqual(len(calls), attempts)
                self.assertEqual(len(got["sleeps"]), attempts - 1)
                if code:
                    self.assertEqual(got["error"]["code"], code)
                    self.assertEqual(got["error"]["text"],
                                     f"An error occurred ({code}) when calling the {operation} "
                                     "operation: Request limit exceeded.")
                else:
                    self.assertEqual(got["reply"]["ResponseMetadata"]["RetryAttempts"],
                                     attempts - 1, got)
        # Backoff grows and stays within the caps (1 s, 2 s, 4 s, 8 s of jitter).
        self.proxy.plan("DescribeVpcs", "throttle", 4)
        sleeps = self.call(AWS_MAX_ATTEMPTS="5")["sleeps"]
        for i, sleep in enumerate(sleeps):
            self.assertLessEqual(sleep, 1000 * 2 ** i)

    def test_s3_slow_down_is_retried(self):
        self.moto.client("s3").create_bucket(Bucket="gw-retry")
        self.proxy.plan("S3:PUT", "throttle", 2)
        env = self.moto.env(AWS_ENDPOINT_URL=self.proxy.url)
        got = gwtest.run_json("aws_call", "s3", env=env, request={
            "op": "put", "bucket": "gw-retry", "key": "k", "body": "v", "fake_clock": True})
        self.assertEqual(got, {"ok": True, "sleeps": got["sleeps"]})
        self.assertEqual(len(got["sleeps"]), 2)


class WaiterTest(gwtest.MotoTestCase):
    def test_available_then_deleted(self):
        ec2 = self.moto.client("ec2")
        vpc = ec2.create_vpc(CidrBlock="10.1.0.0/16")["Vpc"]["VpcId"]
        subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.1.0.0/24")["Subnet"]["SubnetId"]
        eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
        ngw = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=eip)["NatGateway"]["NatGatewayId"]
        env = self.moto.env()

        def wait(name):
            return gwtest.run_json("aws_call", "wait", env=env, request={
                "waiter": name, "params": {"NatGatewayIds": [ngw]}, "fake_clock": True})

        self.assertEqual(wait("nat_gateway_available"), {"ok": True, "sleeps": []})
        ec2.delete_nat_gateway(NatGatewayId=ngw)
        self.assertEqual(wait("nat_gateway_deleted"), {"ok": True, "sleeps": []})
        failed = wait("nat_gateway_available")
        self.assertEqual(failed["error"]["text"],
                         'Waiter NatGatewayAvailable failed: Waiter encountered a terminal '
                         'failure state: For expression "NatGateways[].State" we matched '
                         'expected path: "deleted" at least once')
        self.assertEqual(failed["sleeps"], [])


if __name__ == "__main__":
    unittest.main()
