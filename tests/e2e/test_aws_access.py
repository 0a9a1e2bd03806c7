"""AWS access as the SDKs behave, against moto (signatures checked), the
instance metadata fake and the fault proxy, each compared with boto3 on the
same inputs where boto3 can run: renewed role credentials, metadata reads
without a token, web identity, regions that are no host label, FIPS and
dual-stack endpoints."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import time
import unittest

import gwtest

# boto3 on the environment given, in a process of its own (so that the
# environment is the one our programs get): prints the access key of the
# default session's credentials and the method that found them, or the error.
BOTO3_CREDENTIALS = textwrap.dedent("""\
    import json, boto3
    try:
        session = boto3.Session()
        credentials = session.get_credentials()
        if credentials is None:
            print(json.dumps({"error": "Unable to locate credentials"}))
        else:
            frozen = credentials.get_frozen_credentials()
            print(json.dumps({"method": credentials.method, "access_key": frozen.access_key}))
    except Exception as error:
        print(json.dumps({"error": f"{type(error).__name__}: {error}"}))
""")


def boto3_credentials(env):
    result = subprocess.run([sys.executable, "-c", BOTO3_CREDENTIALS], env=env,
                            capture_output=True, text=True, timeout=60)
    return json.loads(result.stdout)


def manager_config(role_name, workflow_account, bucket="b"):
    """A run configuration for the client manager driver."""
    return {
        "id": "replace_ngw_retain_eip_no_tmp_ngw", "hs_mode": 1, "log_output_path": "/tmp",
        "workflow_account": workflow_account,
        "vpc": {"vpc_id": "vpc-1", "aws_account_id": gwtest.ACCOUNT_ID,
                "role_name": role_name, "region": "us-east-2"},
        "controller": {"aws_account_name": None},
        "backup": {"backup_folder": "/tmp", "s3_bucket": bucket, "ngw_backup_dir": "ngw"},
        "test": {}}


# The backup account's id and region read from the instance identity document.
FROM_DOCUMENT = {"aws_account_id": None, "role_name": "backup-role", "region": None}


class AccessTestCase(gwtest.FaultProxied, gwtest.ImdsTestCase):
    def proxied_env(self, **extra):
        return self.moto.env(AWS_ENDPOINT_URL=self.proxy.url, **extra)

    def keys_of(self, action):
        return [c["key"] for c in self.proxy.calls() if c["action"] == action]


class RenewalTest(AccessTestCase):
    """STS answers an Expiration ahead; the fake clock is moved past the
    renewal point; the next call is signed with keys of a second AssumeRole."""

    def test_role_credentials_are_renewed(self):
        role = self.moto.create_role("renewed")
        config = self.write("config", f"""\
            [profile short]
            role_arn = {role}
            source_profile = base
            role_session_name = gw-short
            duration_seconds = 900
            [profile base]
            region = us-east-1
            """)
        shared = self.write("credentials", f"""\
            [base]
            aws_access_key_id = {self.moto.access_key}
            aws_secret_access_key = {self.moto.secret_key}
            """)
        run_config = manager_config("renewed", None)
        cases = [
            # (name, environment, request, AssumeRole calls after each step)
            ("the run's role session (an hour)", self.proxied_env(),
             {"config": run_config, "advance_minutes": [0, 45, 6]}, [1, 1, 2]),
            ("a profile's role of fifteen minutes",
             self.proxied_env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                              AWS_PROFILE="short", AWS_CONFIG_FILE=config,
                              AWS_SHARED_CREDENTIALS_FILE=shared),
             {"advance_minutes": [0, 4, 2]}, [1, 1, 2]),
        ]
        for name, env, request, assumed in cases:
            with self.subTest(name):
                self.proxy.clear()
                got = gwtest.run_json("aws_call", "renew", env=env,
                                      request={**request, "fake_clock": "now"})
                self.assertNotIn("error", got)
                calls = [c for c in self.proxy.calls()
                         if c["action"] in ("AssumeRole", "DescribeVpcs")]
                # After each DescribeVpcs: how many AssumeRole came before it.
                counts, seen = [], 0
                for call in calls:
                    seen += call["action"] == "AssumeRole"
                    if call["action"] == "DescribeVpcs":
                        counts.append(seen)
                self.assertEqual(counts, assumed)
                keys = self.keys_of("DescribeVpcs")
                # Temporary keys, never the base key; a new one after the renewal,
                # which moto accepted.
                self.assertNotIn(self.moto.access_key, keys)
                self.assertEqual(len(set(keys)), 2, keys)
                self.assertEqual(keys.index(keys[-1]), assumed.index(2))
                self.assertEqual(set(self.keys_of("AssumeRole")), {self.moto.access_key})

    def test_boto3_renews_a_fifteen_minute_role_too(self):
        """The same profile under boto3, its clock moved on the same way."""
        role = self.moto.create_role("renewed")
        config = self.write("config", f"""\
            [profile short]
            role_arn = {role}
            source_profile = base
            duration_seconds = 900
            [profile base]
            aws_access_key_id = {self.moto.access_key}
            aws_secret_access_key = {self.moto.secret_key}
            """)
        script = textwrap.dedent("""\
            import datetime, json, boto3, botocore.credentials as c
            from dateutil.tz import tzlocal
            shift = [0]
            c._local_now = lambda: datetime.datetime.now(tzlocal()) + datetime.timedelta(minutes=shift[0])
            ec2 = boto3.Session(profile_name="short").client("ec2", region_name="us-east-1")
            ec2.describe_vpcs()
            shift[0] = 6
            ec2.describe_vpcs()
        """)
        env = self.proxied_env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                               AWS_CONFIG_FILE=config)
        result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.keys_of("AssumeRole")), 2)
        self.assertEqual(len(set(self.keys_of("DescribeVpcs"))), 2)


class MetadataTest(AccessTestCase):
    def metadata_env(self, **extra):
        return self.moto.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                             AWS_EC2_METADATA_SERVICE_ENDPOINT=self.imds.url,
                             AWS_EC2_METADATA_DISABLED="false", **extra)

    def test_token_request_without_answer_falls_back_to_plain_reads(self):
        t = self.moto.assumed_credentials(self.moto.create_role("instance"))
        strict = self.write("config", """\
            [default]
            ec2_metadata_v1_disabled = true
            """)
        cases = [
            # (name, extra environment, found)
            ("plain reads", {}, True),
            ("turned off by the environment", {"AWS_EC2_METADATA_V1_DISABLED": "true"}, False),
            ("turned off by the profile", {"AWS_CONFIG_FILE": strict}, False),
        ]
        for name, extra, found in cases:
            with self.subTest(name):
                self.imds.configure(mode="unanswered", credentials={
                    "Code": "Success", "AccessKeyId": t["AccessKeyId"],
                    "SecretAccessKey": t["SecretAccessKey"], "Token": t["SessionToken"],
                    "Expiration": "2099-01-01T00:00:00Z"})
                env = self.metadata_env(**extra)
                started = time.monotonic()
                got = gwtest.run_json("aws_call", "creds", env=env, request={})
                elapsed = time.monotonic() - started
                self.assertLess(elapsed, 3.5, "one time limit of a second, then plain reads")
                paths = [(r["method"], r["path"]) for r in self.imds.requests()]
                reference = boto3_credentials(env)
                if found:
                    self.assertEqual((got.get("method"), got.get("access_key")),
                                     ("iam-role", t["AccessKeyId"]), got)
                    self.assertEqual(reference, {"method": "iam-role",
                                                 "access_key": t["AccessKeyId"]})
                    self.assertIn(("GET", "/latest/meta-data/iam/security-credentials/"), paths)
                    answer = gwtest.run_json("aws_call", "call", env=env, request={
                        "service": "ec2", "operation": "DescribeVpcs"})
                    self.assertIn("reply", answer)
                else:
                    self.assertEqual(got["error"]["type"], "CredentialsError")
                    self.assertTrue(got["error"]["text"].startswith(
                        "Unable to locate credentials: No instance metadata token"), got)
                    self.assertTrue(reference["error"].startswith("MetadataRetrievalError"),
                                    reference)
                    self.assertFalse([p for p in paths if p[0] == "GET"], paths)

    def test_identity_document_without_a_token(self):
        self.moto.create_role("vpc-role")
        self.moto.create_role("backup-role")
        self.moto.client("s3", "us-west-2").create_bucket(
            Bucket="gw-west", CreateBucketConfiguration={"LocationConstraint": "us-west-2"})
        config = manager_config("vpc-role", FROM_DOCUMENT, "gw-west")
        for v1_disabled, read in ((None, True), ("true", False)):
            with self.subTest(v1_disabled=v1_disabled):
                self.imds.configure(mode="unanswered", document={
                    "accountId": gwtest.ACCOUNT_ID, "region": "us-west-2"})
                env = self.moto.env(AWS_EC2_METADATA_SERVICE_ENDPOINT=self.imds.url,
                                    AWS_EC2_METADATA_DISABLED="false",
                                    AWS_EC2_METADATA_V1_DISABLED=v1_disabled)
                got = gwtest.run_json("aws_call", "manager", env=env, request={
                    "config": config, "bucket": "gw-west", "key": "probe"})
                reads = [r for r in self.imds.requests() if r["method"] == "GET"]
                if read:
                    self.assertEqual(got.get("s3_region"), "us-west-2", got)
                    self.assertEqual(len(reads), 1)
                else:
                    self.assertEqual(got["error"]["type"], "MetadataError", got)
                    self.assertEqual(reads, [])


class WebIdentityTest(AccessTestCase):
    def test_web_identity_from_the_environment_and_the_profile(self):
        role = self.moto.create_role("ci-role")
        token = self.write("token", "eyJhbGciOiJSUzI1NiJ9.e30.c2lnbmF0dXJl")
        config = self.write("config", f"""\
            [profile ci]
            role_arn = {role}
            web_identity_token_file = {token}
            role_session_name = gw-ci
            [profile sso]
            sso_session = corp
            sso_account_id = {gwtest.ACCOUNT_ID}
            sso_role_name = Admin
            [sso-session corp]
            sso_start_url = https://corp.awsapps.com/start
            sso_region = us-east-1
            """)
        # The instance has a role too: it must not be the one acting.
        self.imds.configure(mode="v2")
        base = dict(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None, AWS_CONFIG_FILE=config,
                    AWS_EC2_METADATA_SERVICE_ENDPOINT=self.imds.url,
                    AWS_EC2_METADATA_DISABLED="false")
        cases = [
            ("environment", dict(AWS_WEB_IDENTITY_TOKEN_FILE=token, AWS_ROLE_ARN=role,
                                 AWS_ROLE_SESSION_NAME="gw-env")),
            ("profile", dict(AWS_PROFILE="ci")),
        ]
        for name, extra in cases:
            with self.subTest(name):
                self.proxy.clear()
                env = self.proxied_env(**base, **extra)
                got = gwtest.run_json("aws_call", "creds", env=env, request={})
                self.assertEqual(got.get("method"), "assume-role-with-web-identity", got)
                self.assertEqual(boto3_credentials(env)["method"],
                                 "assume-role-with-web-identity")
                answer = gwtest.run_json("aws_call", "call", env=env, request={
                    "service": "sts", "operation": "AssumeRole",
                    "params": {"RoleArn": role, "RoleSessionName": "chained"}})
                self.assertIn("reply", answer)
                exchanges = [c for c in self.proxy.calls()
                             if c["action"] == "AssumeRoleWithWebIdentity"]
                # Ours twice (one run each), boto3's once; all unsigned.
                self.assertEqual(len(exchanges), 3)
                self.assertEqual({c["key"] for c in exchanges}, {None})
                self.assertEqual([r for r in self.imds.requests()
                                  if "security-credentials" in r["path"]], [])
        # A profile that logs in through SSO is refused, never passed over
        # for the instance's role.
        env = self.proxied_env(**base, AWS_PROFILE="sso")
        got = gwtest.run_json("aws_call", "creds", env=env, request={})
        self.assertEqual(got["error"]["type"], "CredentialsError")
        self.assertIn("SSO", got["error"]["text"])
        self.assertEqual(self.imds.requests(), [])


class RegionTest(AccessTestCase):
    def test_region_that_is_no_host_label_is_refused_before_any_connection(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.setblocking(False)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        region = f"@127.0.0.1:{port}/"
        profile = self.write("config", f"""\
            [default]
            region = {region}
            """)
        # AWS's own endpoints: the region would become the host.
        aws_env = dict(AWS_ENDPOINT_URL=None)
        cases = [
            # (name, environment, whether boto3 reads that source)
            ("environment", self.moto.env(AWS_DEFAULT_REGION=region, **aws_env), True),
            ("AWS_REGION", self.moto.env(AWS_REGION=region, **aws_env), False),
            ("profile", self.moto.env(AWS_DEFAULT_REGION=None, AWS_CONFIG_FILE=profile,
                                      **aws_env), True),
        ]
        for name, env, boto3_reads in cases:
            with self.subTest(name):
                got = gwtest.run_json("aws_call", "call", env=env, request={
                    "service": "ec2", "operation": "DescribeVpcs", "fake_clock": True})
                self.assertEqual(got["error"]["type"], "InvalidRegionError", got)
                self.assertEqual(got["error"]["text"],
                                 f"Provided region_name '{region}' doesn't match a supported "
                                 "format.")
                if not boto3_reads:
                    continue
                script = ("import boto3\ntry:\n boto3.client('ec2').describe_vpcs()\n"
                          "except Exception as e: print(type(e).__name__)")
                reference = subprocess.run([sys.executable, "-c", script], env=env,
                                           capture_output=True, text=True, timeout=60)
                self.assertEqual(reference.stdout.strip(), "InvalidRegionError")
        # The instance identity document's region (the backup account's S3 client).
        self.moto.create_role("vpc-role")
        self.moto.create_role("backup-role")
        self.imds.configure(mode="v2", document={"accountId": gwtest.ACCOUNT_ID,
                                                 "region": region})
        config = manager_config("vpc-role", FROM_DOCUMENT)
        got = gwtest.run_json("aws_call", "manager", env=self.moto.env(
            AWS_EC2_METADATA_SERVICE_ENDPOINT=self.imds.url, AWS_EC2_METADATA_DISABLED="false"),
            request={"config": config, "bucket": "b", "key": "k"})
        self.assertEqual(got["error"]["type"], "InvalidRegionError", got)
        with self.assertRaises(BlockingIOError):
            listener.accept()  # nobody came


class EndpointVariantTest(AccessTestCase):
    REGIONS = ["us-east-1", "eu-west-1", "ap-southeast-2", "us-gov-west-1", "cn-north-1",
               "us-iso-east-1"]
    SERVICES = {"ec2": "ec2", "sts": "sts", "cloudwatch": "cloudwatch", "s3": "s3"}

    @staticmethod
    def botocore_urls(cases):
        """botocore's URL for each (service, region, fips, dualstack): for S3
        the URL of a PutObject of "a/k" in bucket "bkt", caught before it is
        sent; an error's class name where botocore refuses."""
        script = textwrap.dedent("""\
            import json, sys
            import botocore.session
            from botocore.config import Config
            class Caught(Exception):
                pass
            def catch(request, **kwargs):
                raise Caught(request.url)
            out = []
            session = botocore.session.get_session()
            for service, region, fips, dualstack in json.load(sys.stdin):
                try:
                    client = session.create_client(
                        service, region_name=region, aws_access_key_id="a",
                        aws_secret_access_key="b",
                        config=Config(use_fips_endpoint=fips, use_dualstack_endpoint=dualstack,
                                      retries={"max_attempts": 1}))
                    if service != "s3":
                        out.append(client.meta.endpoint_url)
                        continue
                    client.meta.events.register("before-send", catch)
                    client.put_object(Bucket="bkt", Key="a/k", Body=b"")
                except Caught as caught:
                    out.append(str(caught))
                except Exception as error:
                    out.append(type(error).__name__)
            print(json.dumps(out))
        """)
        result = subprocess.run([sys.executable, "-c", script], input=json.dumps(cases),
                                capture_output=True, text=True, timeout=120,
                                env=gwtest.clean_env())
        return json.loads(result.stdout)

    def test_urls_equal_botocores(self):
        cases = [(service, region, fips, dualstack)
                 for service in self.SERVICES for region in self.REGIONS
                 for fips, dualstack in ((True, False), (False, True), (True, True))
                 # botocore's S3 of us-east-1 uses its global host; ours the
                 # regional one, which S3 serves too.
                 if not (service == "s3" and region == "us-east-1" and not fips
                         and not dualstack)]
        expected = self.botocore_urls(cases)
        for (service, region, fips, dualstack), want in zip(cases, expected):
            with self.subTest(service=service, region=region, fips=fips, dualstack=dualstack):
                env = gwtest.clean_env(AWS_ACCESS_KEY_ID="a", AWS_SECRET_ACCESS_KEY="b",
                                       AWS_CONFIG_FILE=os.devnull,
                                       AWS_SHARED_CREDENTIALS_FILE=os.devnull,
                                       AWS_USE_FIPS_ENDPOINT=str(fips).lower(),
                                       AWS_USE_DUALSTACK_ENDPOINT=str(dualstack).lower())
                got = gwtest.run_json("aws_call", "endpoint", env=env,
                                      request={"service": service, "region": region})
                if want.startswith("https://"):
                    self.assertEqual(got.get("url"), want, got)
                else:
                    self.assertEqual(got["error"]["type"], "EndpointVariantError", (want, got))

    def test_endpoint_settings_win_over_the_variants(self):
        config = self.write("config", """\
            [default]
            use_fips_endpoint = true
            use_dualstack_endpoint = true
            services = local
            [services local]
            ec2 =
              endpoint_url = http://ec2.local.test:4566
            """)
        env = gwtest.clean_env(AWS_ACCESS_KEY_ID="a", AWS_SECRET_ACCESS_KEY="b",
                               AWS_CONFIG_FILE=config, AWS_SHARED_CREDENTIALS_FILE=os.devnull)
        cases = [
            ("ec2", {}, "http://ec2.local.test:4566"),
            ("sts", {}, "https://sts-fips.eu-west-1.api.aws"),
            ("sts", {"AWS_ENDPOINT_URL_STS": "http://sts.local.test"}, "http://sts.local.test"),
            ("ec2", {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS": "true"},
             "https://ec2-fips.eu-west-1.api.aws"),
        ]
        for service, extra, url in cases:
            with self.subTest(service=service, extra=extra):
                got = gwtest.run_json("aws_call", "endpoint", env={**env, **extra},
                                      request={"service": service, "region": "eu-west-1"})
                self.assertEqual(got.get("url"), url, got)


if __name__ == "__main__":
    unittest.main()
