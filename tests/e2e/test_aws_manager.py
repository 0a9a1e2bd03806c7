"""The run's AWS client manager against moto (signatures checked) and the
instance metadata fake: assumed roles give working clients, and the workflow
account falls back on the instance identity document."""

import json
import unittest

import gwtest


def run_config(role_name, workflow_account):
    return {
        "id": "replace_ngw_retain_eip_no_tmp_ngw",
        "hs_mode": 1,
        "log_output_path": "/tmp",
        "workflow_account": workflow_account,
        "vpc": {"vpc_id": "vpc-1", "aws_account_id": gwtest.ACCOUNT_ID, "role_name": role_name,
                "region": "us-east-2"},
        "controller": {"aws_account_name": None},
        "backup": {"backup_folder": "/tmp", "s3_bucket": "gw-backups", "ngw_backup_dir": "ngw"},
        "test": {},
    }


class ManagerTest(gwtest.MotoTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.imds = gwtest.ImdsFake()

    def setUp(self):
        super().setUp()
        self.moto.create_role("vpc-role")
        self.moto.create_role("backup-role")
        for region in ("us-west-2", "eu-west-1"):
            self.moto.client("s3", region).create_bucket(
                Bucket=f"gw-{region}", CreateBucketConfiguration={"LocationConstraint": region})
        self.moto.client("s3").create_bucket(Bucket="gw-default")
        self.imds.configure(mode="v2", document={"accountId": gwtest.ACCOUNT_ID,
                                                 "region": "us-west-2"})

    def manager(self, workflow_account, bucket):
        env = self.moto.env(AWS_EC2_METADATA_DISABLED="false",
                            AWS_EC2_METADATA_SERVICE_ENDPOINT=self.imds.url)
        result = gwtest.run(["aws_call", "manager"], env=env, input=json.dumps({
            "config": run_config("vpc-role", workflow_account), "bucket": bucket, "key": "k"}))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        return lines[:-1], json.loads(lines[-1])

    def written(self, bucket):
        return self.moto.client("s3").get_object(Bucket=bucket, Key="k")["Body"].read()

    def test_clients_of_the_assumed_roles(self):
        cases = [
            # (name, workflow account, bucket, S3 region, identity document read)
            ("no workflow account", None, "gw-default", "us-east-1", False),
            ("empty workflow account", {}, "gw-default", "us-east-1", False),
            ("workflow account configured",
             {"aws_account_id": gwtest.ACCOUNT_ID, "role_name": "backup-role",
              "region": "eu-west-1"}, "gw-eu-west-1", "eu-west-1", False),
            ("region from the identity document",
             {"aws_account_id": "999999999999", "role_name": "backup-role", "region": None},
             "gw-us-west-2", "us-west-2", True),
        ]
        for name, workflow, bucket, s3_region, document in cases:
            with self.subTest(name):
                self.imds.configure()
                printed, answer = self.manager(workflow, bucket)
                self.assertEqual(printed, [])
                self.assertEqual(answer, {"vpcs": 1, "ec2_region": "us-east-2",
                                          "cw_region": "us-east-2", "s3_region": s3_region})
                self.assertEqual(self.written(bucket), b"written")
                reads = [r for r in self.imds.requests() if "identity" in r["path"]]
                self.assertEqual(len(reads), 1 if document else 0)
                self.assertTrue(all(r["token"] for r in reads))

    def test_identity_document_needs_no_token_on_imdsv1(self):
        self.imds.configure(mode="v1")
        printed, answer = self.manager(
            {"aws_account_id": None, "role_name": "backup-role", "region": None}, "gw-us-west-2")
        self.assertEqual(answer["s3_region"], "us-west-2")
        self.assertEqual([r["method"] for r in self.imds.requests()], ["PUT", "GET"])

    def test_refused_identity_document_ends_the_run(self):
        for mode in ("401", "404"):
            with self.subTest(mode=mode):
                self.imds.configure(mode=mode)
                printed, answer = self.manager(
                    {"aws_account_id": None, "role_name": "backup-role", "region": "eu-west-1"},
                    "gw-eu-west-1")
                self.assertEqual(printed, ["  **Error** failed to deduce workflow account number "
                                           "from meta data"])
                self.assertEqual(answer, {"exit": 1})

    def test_role_assumption_refused(self):
        env = self.moto.env(AWS_SECRET_ACCESS_KEY="wrong")
        answer = gwtest.run_json("aws_call", "manager", env=env, request={
            "config": run_config("vpc-role", None), "bucket": "gw-default", "key": "k"})
        self.assertEqual(answer["error"]["code"], "SignatureDoesNotMatch")
        self.assertEqual(answer["error"]["operation"], "AssumeRole")


if __name__ == "__main__":
    unittest.main()
