"""No input destroys a backup: the backup folder against moto (signature
checking on), run by the built program with delete_ngws_release_eips, which
needs no controller.

One VPC with two NAT gateways, each in its own subnet on its own Elastic IP
with a route table sending 0.0.0.0/0 to it. Beside its backup folder lie, in
S3 and on disk, the folders of another VPC of the account and of another
account, which no run may touch. Each test ends with the run that shows the
behaviour; where a test changes the VPC, a revert then restores it.
"""

import json
import os
import shutil
import subprocess

import gwtest
import test_wf_multiple_account
from gwtest.resume import route_tables
from gwtest.workflow import BUCKET, VpcTestCase

COMMAND = "delete_ngws_release_eips"
OTHER_VPC = f"ngw/{gwtest.ACCOUNT_ID}/vpc-0fedcba987654321"
OTHER_ACCOUNT = "ngw/111111111111/vpc-0123456789abcdef0"
# Files of a folder that speak of this host only, or that every run appends to.
NOT_BACKUPS = {"gatewarden.log", "gatewarden.lock", "s3_unconfirmed.json"}


class BackupFolderKept(VpcTestCase):
    def setUp(self):
        super().setUp()
        self.seed_nat_gateways(2)
        self.folder = os.path.join(self.base, "ngw", gwtest.ACCOUNT_ID, self.vpc)
        for neighbour in (OTHER_VPC, OTHER_ACCOUNT):
            body = json.dumps({"stack": [], "neighbour": neighbour})
            self.s3.put_object(Bucket=BUCKET, Key=f"{neighbour}/memento.json", Body=body.encode())
            path = os.path.join(self.base, neighbour, "memento.json")
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(body)
        self.original = self.state()

    # --- runs -------------------------------------------------------------------------

    def config(self, **changes):
        """The run configuration; `changes` replace values of its sections
        ("vpc_id": ...) wherever they stand."""
        config = self.vpc_configuration(COMMAND)
        for section in ("vpc", "backup"):
            for key in list(config[section]):
                if key in changes:
                    config[section][key] = changes[key]
        return config

    def gw(self, *options, config=None, env=None):
        return self.run_config(config or self.config(), *options, env=env)

    def assertStatus(self, result, status, what):
        self.assertEqual(result.returncode, status, f"{what}:\n{result.stdout}{result.stderr}")

    def finished(self):
        """One uninterrupted run, checked: one NAT gateway left."""
        self.assertStatus(self.gw(), 0, "the run")
        self.assertEqual(len(self.available_ngws()), 1)

    def assertRevertRestores(self, *options):
        self.assertStatus(self.gw("--revert", *options), 0, "the revert")
        self.assertEqual(self.state(), self.original)

    # --- what AWS, the folders and S3 hold --------------------------------------------

    def state(self):
        """NAT gateways by subnet and address, route tables, addresses."""
        vpc = [{"Name": "vpc-id", "Values": [self.vpc]}]
        subnets = {s["SubnetId"]: s["CidrBlock"]
                   for s in self.ec2.describe_subnets(Filters=vpc)["Subnets"]}
        ngws = self.ec2.describe_nat_gateways(Filters=vpc)["NatGateways"]

        def key(ngw):
            addresses = ngw.get("NatGatewayAddresses") or [{}]
            return (subnets.get(ngw["SubnetId"]), addresses[0].get("PublicIp"))

        return {"available": sorted(key(n) for n in ngws if n["State"] == "available"),
                "tables": route_tables(self.ec2, vpc, subnets, ngws, key),
                "allocated": sorted(a["PublicIp"] for a in self.ec2.describe_addresses()["Addresses"])}

    def local(self):
        """Every backup file below the backup folder: path -> content."""
        files = {}
        for root, _, names in os.walk(self.base):
            for name in names:
                if name in NOT_BACKUPS:
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    files[os.path.relpath(path, self.base)] = f.read()
        return files

    def bucket(self):
        """Every backup object of the bucket: key -> body."""
        objects = {}
        for item in self.s3.list_objects_v2(Bucket=BUCKET).get("Contents", []):
            if item["Key"].rsplit("/", 1)[-1] in NOT_BACKUPS:
                continue
            body = self.s3.get_object(Bucket=BUCKET, Key=item["Key"])["Body"].read()
            objects[item["Key"]] = body.decode()
        return objects

    def neighbours(self, objects):
        return {k: v for k, v in objects.items() if not k.startswith(self.prefix)}

    # --- the tests --------------------------------------------------------------------

    def test_a_cleared_copy_leaves_the_local_folder_to_the_action(self):
        self.finished()
        local, stored = self.local(), self.bucket()
        self.assertIn(self.prefix + "memento.json", stored)

        # Cleared and downloaded: the copy stays empty, as asked, and the
        # folder, which the empty copy knows nothing of, stays whole.
        result = self.gw("--clear_s3", "--s3_download_only")
        self.assertStatus(result, 0, "--clear_s3 --s3_download_only")
        self.assertIn(f"holds no backup of {self.folder}: the local folder is kept", result.stderr)
        self.assertEqual(self.local(), local)
        self.assertEqual(self.bucket(), self.neighbours(stored))

        # Cleared and run: the run goes on with the local folder and stores it.
        self.assertStatus(self.gw("--clear_s3"), 0, "--clear_s3 with the execute")
        self.assertEqual(self.local(), local)
        self.assertEqual(self.bucket(), stored)

        # Cleared and reverted: the tool clears, then reverts.
        self.assertRevertRestores("--clear_s3")
        self.assertEqual(self.neighbours(self.bucket()), self.neighbours(stored))
        self.assertEqual(self.stored_json("memento.json")["stack"], [])

    def test_layout_values_that_name_other_folders_are_refused_before_any_change(self):
        self.finished()
        local, stored, state = self.local(), self.bucket(), self.state()
        cases = [
            ({"vpc_id": ".."}, "--s3_download_only", "refusing vpc_id '..'"),
            ({"vpc_id": ""}, "--clear_s3", "refusing vpc_id ''"),
            ({"vpc_id": "", "aws_account_id": ""}, "--clear_s3", "refusing aws_account_id ''"),
            ({"ngw_backup_dir": ".."}, "--clear_s3", "refusing ngw_backup_dir '..'"),
            ({"backup_folder": self.base + "/../backups"}, "--revert", "refusing backup_folder"),
        ]
        for changes, option, refusal in cases:
            with self.subTest(changes=changes, option=option):
                result = self.gw(option, config=self.config(**changes))
                self.assertStatus(result, 1, option)
                self.assertIn(refusal, result.stderr)
                self.assertEqual(self.local(), local)
                self.assertEqual(self.bucket(), stored)
                self.assertEqual(self.state(), state)
        self.assertRevertRestores()

    def test_two_runs_started_together_one_refuses_and_each_step_is_stored_once(self):
        path = os.path.join(self.tmp, COMMAND + ".yaml")
        with open(path, "w") as f:
            json.dump(self.config(), f)
        argv = [gwtest.bin_path("gatewarden"), "--yaml_file", path]
        runs = [subprocess.Popen(argv, env=self.moto.env(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(2)]
        results = [(run.wait(timeout=120), *run.communicate()) for run in runs]
        self.assertEqual(sorted(status for status, _, _ in results), [0, 1], results)
        refused = next(err for status, _, err in results if status == 1)
        holder = next(run.pid for run, (status, _, _) in zip(runs, results) if status == 0)
        self.assertIn(f"the backup folder {self.folder} is in use by process {holder} on ",
                      refused)
        self.assertIn(", started ", refused)
        for step in ("change route from", "- Delete NAT gateway", "save NAT gateway backup"):
            self.assertNotIn(step, refused, "the refused run took a step")

        self.assertEqual(len(self.available_ngws()), 1)
        stack = self.stored_json("memento.json")["stack"]
        steps = [json.dumps(entry.get("step"), sort_keys=True) for entry in stack]
        self.assertEqual(len(steps), len(set(steps)), stack)
        self.assertEqual(stack, json.load(open(os.path.join(self.folder, "memento.json")))["stack"])
        self.assertRevertRestores()

    def test_a_downloaded_name_too_long_is_refused_before_anything_is_rewritten(self):
        self.finished()
        local, state = self.local(), self.state()
        # A stored stack that differs from the local one, and a name that no
        # file system of ours holds, listed after it.
        self.s3.put_object(Bucket=BUCKET, Key=self.prefix + "memento.json",
                           Body=b'{"stack": []}')
        long_key = self.prefix + "rt/" + "n" * 300 + ".txt"
        self.s3.put_object(Bucket=BUCKET, Key=long_key, Body=b"{}")

        result = self.gw("--revert")
        self.assertStatus(result, 1, "the revert of a copy holding a name too long")
        self.assertIn("is longer than the file system", result.stderr)
        self.assertEqual(self.local(), local)
        self.assertEqual(self.state(), state)

    def stopped_by_s3(self):
        """A run stopped by the count, then a run whose backups S3 refuses,
        which stops before its next change. Returns the paths the folder's
        record keeps."""
        # A third NAT gateway, so that a run stopped by the count leaves one
        # to delete.
        ngw, _ = self.nat_gateway(self.subnet("10.0.3.0/24"))
        self.route_table({"0.0.0.0/0": ngw})
        self.original = self.state()
        self.assertStatus(self.gw("--cmdcnt", "2"), 0, "the steps of the first NAT gateways")
        self.assertNotEqual(self.state(), self.original)
        self.assertEqual(len(self.available_ngws()), 2)
        proxy = gwtest.FaultProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        proxy.plan("S3:PUT", "500", count=100000)
        refused_env = self.moto.env(AWS_ENDPOINT_URL=proxy.url, AWS_ENDPOINT_URL_S3=proxy.url,
                                    AWS_MAX_ATTEMPTS="1")

        result = self.gw(env=refused_env)
        self.assertStatus(result, 1, "a run whose backups S3 refuses")
        self.assertIn("stopping before the next change to AWS or the controller", result.stderr)
        # After the first refused copy, no request that changes anything.
        calls = [call["action"] for call in proxy.calls()]
        self.assertIn("DescribeNatGateways", calls, "EC2 is asked through the proxy too")
        refused = calls.index("S3:PUT")
        changes = [action for action in calls[refused:]
                   if not action.startswith(("Describe", "Get", "List", "S3:"))]
        self.assertEqual(changes, [], calls)
        self.assertEqual(len(self.available_ngws()), 2, "deleted while its backup was only here")
        with open(os.path.join(self.folder, "s3_unconfirmed.json")) as f:
            record = f.read()
        kept = [line.split(" ")[-1] for line in record.splitlines()]
        self.assertTrue(kept, record)
        for inside in kept:
            self.assertTrue(os.path.exists(os.path.join(self.folder, inside)), inside)
        return kept

    def test_a_backup_s3_refuses_stops_the_run_and_the_next_run_stores_it_and_goes_on(self):
        kept = self.stopped_by_s3()
        # S3 is back: the next run stores them first (a WARNING line names
        # them) and goes on.
        result = self.gw()
        self.assertStatus(result, 0, "the next run")
        self.assertIn("S3 never confirmed its copy of ", result.stderr)
        self.assertEqual(len(self.available_ngws()), 1)
        stored = self.stored_keys()
        for inside in kept:
            self.assertIn(inside, stored)
        # The copy in S3 alone is enough to revert on another host.
        shutil.rmtree(self.base)
        self.assertRevertRestores()

    def test_a_revert_straight_after_a_stop_for_s3_stores_first(self):
        self.stopped_by_s3()
        self.assertRevertRestores()
        # Nothing is left that S3 has not confirmed, and its stack is empty.
        self.assertFalse(os.path.exists(os.path.join(self.folder, "s3_unconfirmed.json")))
        self.assertEqual(self.stored_json("memento.json")["stack"], [])


class MultiAccountLogFolder(test_wf_multiple_account.MultipleAccount):
    """The multi-account layout whose first account lists no VPC."""

    # The walk's own tests run in test_wf_multiple_account.
    test_every_listed_vpc_keeps_one_nat_gateway_and_the_revert_brings_the_others_back = None
    test_vpcs_option_narrows_the_walk = None
    test_clear_s3_covers_every_listed_vpc_and_cleanup_is_not_offered = None

    def test_an_account_without_vpcs_is_no_error(self):
        east = self.vpcs["us-east-1"]["vpc"]
        config = self.workflow_config([self.account("gw-west", "us-west-2", []),
                                       self.account("gw-east", "us-east-1", [east])])
        result = self.run_config(config, "--vpcs", east)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(len(self.ec2["us-east-1"].describe_nat_gateways(
            Filters=[{"Name": "vpc-id", "Values": [east]},
                     {"Name": "state", "Values": ["available"]}])["NatGateways"]), 1)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "log", "gatewarden.log")))


if __name__ == "__main__":
    import unittest
    unittest.main()
