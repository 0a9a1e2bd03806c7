"""The S3 copy of a VPC's backup folder against moto (signature checking on).

The driver s3_mirror runs one step per request line and answers before it
reads the next, so each test looks at S3 (through boto3) and at the folder
between two steps of the tool.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import gwtest

BUCKET = "gw-backups"
VPC = "vpc-0abc"
RELATIVE = f"ngw/{gwtest.ACCOUNT_ID}/{VPC}"
PREFIX = RELATIVE + "/"
SIBLING = f"ngw/{gwtest.ACCOUNT_ID}/{VPC}2/memento.json"
S3_WRITES = {"S3:PUT", "S3:POST", "S3:DELETE"}


class Driver:
    """One run of the s3_mirror driver."""

    def __init__(self, env, config, dry_run=False):
        self.proc = subprocess.Popen([gwtest.bin_path("s3_mirror")], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self._send({"config": config, "dry_run": dry_run})

    def _send(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()

    def step(self, op, **fields):
        self._send({"op": op, **fields})
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"the driver ended at {op} (status {self.proc.wait()})")
        return json.loads(line)

    def ok(self, op, **fields):
        answer = self.step(op, **fields)
        if "error" in answer:
            raise AssertionError(f"{op}: {answer['error']}")
        return answer

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        self.proc.stdout.close()


class S3MirrorTest(gwtest.MotoTestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="gw-e2e-s3-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.base = os.path.join(self.tmp, "backups")
        self.folder = os.path.join(self.base, RELATIVE)
        self.s3 = self.moto.client("s3")
        self.s3.create_bucket(Bucket=BUCKET)
        self.moto.create_role("gw-vpc")
        self.config = {
            "id": "replace_ngw_retain_eip_no_tmp_ngw",
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": VPC, "aws_account_id": gwtest.ACCOUNT_ID, "role_name": "gw-vpc",
                    "region": "us-east-1"},
            "controller": {"aws_account_name": None},
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": {},
        }

    # --- helpers -------------------------------------------------------------

    def driver(self, dry_run=False, env=None):
        driver = Driver(env or self.moto.env(), self.config, dry_run)
        self.addCleanup(driver.close)
        return driver

    def store(self, inside, body):
        self.s3.put_object(Bucket=BUCKET, Key=PREFIX + inside, Body=body.encode())

    def bucket(self):
        """Every object of the bucket: key -> body."""
        objects = {}
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET):
            for item in page.get("Contents", []):
                body = self.s3.get_object(Bucket=BUCKET, Key=item["Key"])["Body"].read()
                objects[item["Key"]] = body.decode()
        return objects

    def stored(self):
        """The copy of the folder: path inside -> body."""
        return {k[len(PREFIX):]: v for k, v in self.bucket().items() if k.startswith(PREFIX)}

    def local(self, root=None):
        """The files below a folder: path inside -> content; the run's lock,
        which is no backup, left out."""
        root = root or self.folder
        files = {}
        for folder, _, names in os.walk(root):
            for name in names:
                if name == "gatewarden.lock":
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    files[os.path.relpath(path, root)] = f.read()
        return files

    def spill(self, inside, text):
        path = os.path.join(self.folder, inside)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    # --- tests ---------------------------------------------------------------

    def test_download_into_an_empty_folder(self):
        self.store("history.json", '{"commands": []}')
        self.store("memento.json", '{"stack": []}')
        self.store("rt/s1/rtb-1.txt", "{}")
        self.s3.put_object(Bucket=BUCKET, Key=SIBLING, Body=b"a sibling's")
        self.assertFalse(os.path.exists(self.base))

        self.driver().ok("download")
        self.assertEqual(self.local(), {"history.json": '{"commands": []}',
                                        "memento.json": '{"stack": []}',
                                        "rt/s1/rtb-1.txt": "{}"})

    def test_every_change_after_the_download_is_in_s3_before_the_next_step(self):
        self.store("nat/nat-1.txt", "backup")
        driver = self.driver()
        driver.ok("download")

        driver.ok("write", path="rt/s1/rtb-1.txt", content='{"RouteTableId": "rtb-1"}')
        self.assertEqual(self.stored()["rt/s1/rtb-1.txt"], '{"RouteTableId": "rtb-1"}')

        driver.ok("append_memento", state=[{"ngw_id": "nat-2"}], begin=True)
        stack = json.loads(self.stored()["memento.json"])["stack"]
        self.assertEqual(stack, [{"class": "StateSaverMemento", "begin": True,
                                  "attributes": {"state": [{"ngw_id": "nat-2"}]}}])

        driver.ok("log_discovery", ngws=[{"ngw_id": "nat-1", "eip": "3.3.3.1"}])
        history = json.loads(self.stored()["history.json"])
        self.assertEqual(history["commands"][0]["ngws"], [{"ngw_id": "nat-1", "eip": "3.3.3.1"}])

        driver.ok("remove", path="nat/nat-1.txt")
        self.assertNotIn("nat/nat-1.txt", self.stored())

        driver.ok("remove_tree", path="rt")
        self.assertEqual(sorted(self.stored()), ["history.json", "memento.json"])
        # The record of unconfirmed changes stays while the run goes on: it
        # names nothing, as S3 confirmed every change (the last line per path wins).
        local = self.local()
        last = {}
        for line in local.pop("s3_unconfirmed.json", "").splitlines():
            last[line.rsplit(" ", 1)[-1]] = line.split(" ", 1)[0]
        self.assertEqual({p: v for p, v in last.items() if v != "confirmed"}, {})
        self.assertEqual(local, self.stored())

    def test_upload_after_a_local_removal_removes_the_object(self):
        self.store("memento.json", '{"stack": []}')
        self.store("nat/nat-1.txt", "backup")
        driver = self.driver()
        driver.ok("download")
        # Changes behind the file helpers' back reach S3 with the upload.
        os.remove(os.path.join(self.folder, "nat", "nat-1.txt"))
        self.spill("gatewarden.log", "run lines\n")

        driver.ok("upload")
        self.assertEqual(self.stored(), {"memento.json": '{"stack": []}',
                                         "gatewarden.log": "run lines\n"})

    def test_upload_of_a_folder_never_fetched_keeps_what_s3_holds(self):
        # Another host's run stored its files and its log lines.
        self.store("memento.json", '{"stack": [1]}')
        self.store("gatewarden.log", "remote run\n")
        self.spill("gatewarden.log", "local run\n")
        self.spill("rt/rtb-1.txt", "{}")

        self.driver().ok("upload")
        self.assertEqual(self.stored(), {"memento.json": '{"stack": [1]}',
                                         "gatewarden.log": "remote run\nlocal run\n",
                                         "rt/rtb-1.txt": "{}"})
        self.assertEqual(self.local()["gatewarden.log"], "remote run\nlocal run\n")

    def test_a_download_after_the_folder_is_cleared_keeps_the_folder_for_the_upload(self):
        self.store("memento.json", '{"stack": []}')
        self.store("rt/s1/rtb-1.txt", "{}")
        self.s3.put_object(Bucket=BUCKET, Key=SIBLING, Body=b"a sibling's")
        driver = self.driver()
        driver.ok("download")
        self.spill("gatewarden.log", "run lines\n")
        kept = {"memento.json": '{"stack": []}', "rt/s1/rtb-1.txt": "{}",
                "gatewarden.log": "run lines\n"}

        for clear in ("delete_folder", "clear_s3"):
            with self.subTest(clear):
                driver.ok(clear)
                self.assertEqual(self.stored(), {})
                self.assertIn(SIBLING, self.bucket())
                # The emptied copy knows nothing of the folder: nothing goes.
                driver.ok("download")
                local = self.local()
                self.assertIn("s3_unconfirmed.json", local)
                local.pop("s3_unconfirmed.json")
                self.assertEqual(local, kept)
                driver.ok("upload")
                self.assertEqual(self.stored(), kept)

    def test_keys_leading_out_of_the_folder_are_refused_without_writing(self):
        for inside in ("../x", "/etc/x"):
            with self.subTest(inside):
                self.store("memento.json", '{"stack": []}')
                self.store(inside, "evil")
                driver = self.driver()
                answer = driver.step("download")
                driver.close()  # one run at a time on the folder
                self.assertEqual(answer["error"]["type"], "ValueError", answer)
                self.assertEqual(self.local(self.tmp), {})
                for key in list(self.bucket()):
                    self.s3.delete_object(Bucket=BUCKET, Key=key)

    def test_dry_run_writes_nothing_to_s3_and_changes_no_history_file(self):
        # What a real run left: a copy in S3 and the folder.
        self.store("nat/nat-1.txt", "backup")
        real = self.driver()
        real.ok("download")
        real.ok("log_discovery", ngws=[{"ngw_id": "nat-1"}])
        real.ok("append_memento", state=["earlier"], begin=True)
        real.close()
        stored_before = self.bucket()
        local_before = self.local()

        proxy = gwtest.FaultProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        dry = self.driver(dry_run=True, env=self.moto.env(AWS_ENDPOINT_URL=proxy.url))
        # Each step of a run, in a dry run; the records read back within the run.
        steps = [
            ("download", {}, None),
            ("s3_download", {}, None),
            ("append_memento", {"state": ["dry"]}, lambda r: r["stack"][-1]["attributes"]
             == {"state": ["dry"]}),
            ("pop_memento", {}, lambda r: len(r["stack"]) == 1),
            ("log_discovery", {"ngws": []}, lambda r: r["ngws"] == []),
            ("write", {"path": "rt/rtb-1.txt", "content": "{}"}, None),
            ("remove", {"path": "nat/nat-1.txt"}, None),
            ("upload", {}, None),
            ("delete_folder", {}, None),
            ("clear_s3", {}, None),
        ]
        for op, fields, check in steps:
            with self.subTest(op):
                dry.ok(op, **fields)
                if check:
                    self.assertTrue(check(dry.ok("read")), dry.ok("read"))
                writes = [c for c in proxy.calls() if c["action"] in S3_WRITES]
                self.assertEqual(writes, [])
                self.assertEqual(self.bucket(), stored_before)
                for name in ("history.json", "memento.json"):
                    self.assertEqual(self.local()[name], local_before[name])


if __name__ == "__main__":
    unittest.main()
