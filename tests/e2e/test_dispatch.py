"""The configuration road of the built program, seen through the probe
workflow (gatewarden_probe): which actions run, in which order, with which
run-wide settings and configuration, and how the process ends."""

import json
import os
import subprocess
import tempfile
import unittest

BIN_DIR = os.environ["GW_BIN_DIR"]
PROBE = os.path.join(BIN_DIR, "gatewarden_probe")
MULTI_ACCOUNT_ID = "delete_ngws_release_eips_multiple_account"


def multi_account_config(output):
    vpc = lambda vpc_id: {"vpc_id": vpc_id, "spoke_gw_name": "spoke-" + vpc_id,
                          "spoke_gw_size": "t3.small"}
    account = lambda account_id, regions: {
        "account_id": account_id, "role_name": "migration-role",
        "account_name": "acct-" + str(account_id), "regions": regions}
    return {
        "id": MULTI_ACCOUNT_ID,
        "account_info": [
            account("111111111111", [
                {"region": "us-east-1", "vpcs": [vpc("vpc-a"), vpc("vpc-b")]},
                {"region": "us-west-2", "vpcs": [vpc("vpc-c")]},
            ]),
            account(222222222222, [
                {"region": "eu-west-1", "vpcs": [vpc("vpc-a"), vpc("vpc-d")]},
            ]),
        ],
        "terraform": {"terraform_output": output},
        "corvane": {"controller_ip": "127.0.0.1",
                    "tf_controller_access": {"username": "admin"},
                    "ctrl_role_app": "r1", "ctrl_role_ec2": "r2",
                    "gateway_role_app": "r3", "gateway_role_ec2": "r4"},
        "aws": {"s3": {"name": "bucket", "role_name": "s3-role", "account": None,
                       "region": None}},
        "config": {"ngw_backup_dir": "backups"},
    }


class ProbeRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.record = os.path.join(self.dir, "record.jsonl")
        self.config = self.write("run.yaml", {"id": "probe", "log_output_path": self.dir})

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, content):
        # JSON is YAML: the loader reads it as any run configuration.
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(content, f)
        return path

    def run_probe(self, *args, on=None, yaml_file=None):
        env = dict(os.environ, GW_PROBE_RECORD=self.record, COLUMNS="80")
        env.pop("GW_PROBE_ON", None)
        if on:
            env["GW_PROBE_ON"] = on
        command = [PROBE, "--yaml_file", yaml_file or self.config, *args]
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)

    def records(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def actions(self):
        return [r["action"] for r in self.records()]

    def run_log(self, output=None):
        path = os.path.join(output or self.dir, "log", "gatewarden.log")
        with open(path) as f:
            return f.read()


class ActionChoice(ProbeRun):
    def test_clear_s3_runs_first_then_exactly_one_action(self):
        cases = [
            ([], ["execute"]),
            (["--clear_s3"], ["clear_s3", "execute"]),
            (["--clear_s3", "--s3_download_only"], ["clear_s3", "s3_download"]),
            (["--clear_s3", "--revert"], ["clear_s3", "revert"]),
            (["--cleanup", "--clear_s3"], ["clear_s3", "cleanup"]),
            (["--revert"], ["revert"]),
            (["--s3_download_only"], ["s3_download"]),
            (["--cmdcnt", "2"], ["execute"]),
            # Abbreviations of the road's options are those options.
            (["--s3_d", "--clear"], ["clear_s3", "s3_download"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                if os.path.exists(self.record):
                    os.remove(self.record)
                result = self.run_probe(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.actions(), expected)

    def test_run_wide_settings_reach_the_workflow(self):
        cases = [
            ([], False, -1),
            (["--dry_run", "--cmdcnt", "0"], True, 0),
            (["--cmdcnt", "-4"], False, -4),
            (["--cmdcnt=3", "--dry_run"], True, 3),
        ]
        for args, dry_run, cmdcnt in cases:
            with self.subTest(args=args):
                if os.path.exists(self.record):
                    os.remove(self.record)
                result = self.run_probe(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                (record,) = self.records()
                self.assertEqual((record["dry_run"], record["cmdcnt"]), (dry_run, cmdcnt))

    def test_help_and_legacy_options_are_dropped(self):
        result = self.run_probe("--help", "--region", "us-east-1", "--controller-ip", "10.0.0.1",
                                "--vpc", "vpc-1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        (record,) = self.records()
        self.assertEqual(record["action"], "execute")
        # --vpc is read as --vpcs, which a per-VPC id ignores.
        self.assertEqual(record["config"], {"id": "probe", "log_output_path": self.dir})

    def test_unknown_option_is_refused_before_anything_runs(self):
        result = self.run_probe("--dry-run", "--region", "r", "-x")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("usage: gatewarden_probe [--yaml_file YAML_FILE]"),
                        result.stderr)
        self.assertTrue(result.stderr.endswith(
            "gatewarden_probe: error: unrecognized arguments: --dry-run -x\n"), result.stderr)
        self.assertEqual(self.records(), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "log")))


class ExitStatus(ProbeRun):
    def test_status_follows_what_the_action_did(self):
        cases = [
            (None, [], 0, ["execute"]),
            ("execute=error", [], 40, ["execute"]),
            ("clear_s3=error", ["--clear_s3"], 40, ["clear_s3", "execute"]),
            ("revert=error", ["--revert"], 40, ["revert"]),
            ("execute=raise", [], 1, ["execute"]),
            ("execute=exit", [], 1, ["execute"]),
            ("clear_s3=raise", ["--clear_s3"], 1, ["clear_s3"]),
            ("clear_s3=exit", ["--clear_s3", "--revert"], 1, ["clear_s3"]),
        ]
        for on, args, status, actions in cases:
            with self.subTest(on=on, args=args):
                if os.path.exists(self.record):
                    os.remove(self.record)
                result = self.run_probe(*args, on=on)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(self.actions(), actions)

    def test_error_that_nobody_catches_is_reported(self):
        result = self.run_probe(on="execute=raise")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Traceback (most recent call last):", result.stderr)
        self.assertTrue(result.stderr.endswith("ValueError: probe execute failed\n"),
                        result.stderr)
        # The log handlers were flushed: the action's line is in the run log.
        self.assertIn("probe execute", self.run_log())

    def test_unknown_command_id(self):
        config = self.write("unknown.yaml", {"id": "no_such_workflow",
                                             "log_output_path": self.dir})
        for args in ([], ["--clear_s3"]):
            with self.subTest(args=args):
                result = self.run_probe(*args, yaml_file=config)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.endswith("KeyError: 'no_such_workflow'\n"),
                                result.stderr)
                self.assertEqual(self.records(), [])
        # The command line was logged before the lookup failed.
        self.assertIn("gatewarden --yaml_file " + config, self.run_log())

    def test_configuration_without_id(self):
        config = self.write("noid.yaml", {"log_output_path": self.dir})
        result = self.run_probe(yaml_file=config)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.endswith("KeyError: 'id'\n"), result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "log")))


class SizeTable(ProbeRun):
    def table(self, entries):
        return self.write("table.yaml", {"id": "gw_sizing_table", "gw_sizing_table": entries})

    def recorded_table(self, *args):
        result = self.run_probe(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.records()[-1]["GW_SIZING_TABLE"]

    def test_table_is_sorted_ascending_and_stable(self):
        table = self.table([
            {"instance": "c5n.4xlarge", "throughput": 25000},
            {"instance": " c5.xlarge ", "throughput": 1000.5},
            {"instance": "t3.large", "throughput": 1000.5},
            {"instance": "t3.small", "throughput": 100},
            {"instance": "t3.medium", "throughput": 1000.5},
        ])
        self.assertEqual(self.recorded_table("--gw_sizing_table", table), [
            ["t3.small", 100.0], ["c5.xlarge", 1000.5], ["t3.large", 1000.5],
            ["t3.medium", 1000.5], ["c5n.4xlarge", 25000.0]])

    def test_empty_table_and_no_table(self):
        default = self.recorded_table()
        self.assertTrue(default)
        self.assertEqual(default, sorted(default, key=lambda entry: entry[1]))
        self.assertEqual(self.recorded_table("--gw_sizing_table", ""), default)
        # A table without sizes could size nothing: the validation refuses it
        # and the action never runs.
        runs = len(self.records())
        result = self.run_probe("--gw_sizing_table", self.table([]))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual([f["type"] for f in json.loads(result.stdout)], ["too_short"])
        self.assertEqual(len(self.records()), runs)

    def test_bad_table_stops_the_run_before_the_configuration_is_read(self):
        missing_config = os.path.join(self.dir, "missing.yaml")
        unknown_id = self.write("unknown_id.yaml", {"id": "probe", "gw_sizing_table": []})
        other_id = self.write("other_id.yaml", {"id": "delete_ngws_release_eips",
                                                "gw_sizing_table": []})
        invalid = self.table([{"instance": "t3.small"}])
        missing = os.path.join(self.dir, "no_table.yaml")
        for table in (unknown_id, other_id, invalid, missing):
            for action in ("--revert", "--cleanup", "--s3_download_only"):
                with self.subTest(table=os.path.basename(table), action=action):
                    result = self.run_probe("--gw_sizing_table", table, action,
                                            yaml_file=missing_config)
                    self.assertEqual(result.returncode, 1)
                    self.assertNotIn("missing.yaml", result.stdout + result.stderr)
                    self.assertEqual(self.records(), [])


class CommandLineBanner(ProbeRun):
    def test_command_line_is_logged_with_the_password_masked(self):
        result = self.run_probe("--controller-password", "s3cr3t-pw", "--region", "us east",
                                "--dry_run", "--controller-password=0ther-pw")
        self.assertEqual(result.returncode, 0, result.stderr)
        log = self.run_log()
        banner = ("gatewarden --yaml_file " + self.config +
                  " --controller-password ********** --region us east --dry_run"
                  " --controller-password=**********")
        # Each log line starts with its time.
        self.assertIn(" " + banner, [line[line.index(" ", 11):] for line in log.splitlines()])
        self.assertIn("#" * 45, log)
        for text in (log, result.stdout, result.stderr):
            self.assertNotIn("s3cr3t-pw", text)
            self.assertNotIn("0ther-pw", text)


class VpcFilter(ProbeRun):
    def setUp(self):
        super().setUp()
        self.output = os.path.join(self.dir, "tf-output")
        self.multi = self.write("multi.yaml", multi_account_config(self.output))

    def vpcs_by_region(self, config):
        return {region["region"]: [vpc["vpc_id"] for vpc in region["vpcs"]]
                for account in config["account_info"] for region in account["regions"]}

    def test_vpcs_filter_the_multi_account_configuration(self):
        result = self.run_probe("--vpcs", "111111111111:vpc-a,vpc-d", "--vpc", "vpc-c",
                                yaml_file=self.multi)
        self.assertEqual(result.returncode, 0, result.stderr)
        (record,) = self.records()
        self.assertEqual(self.vpcs_by_region(record["config"]), {
            "us-east-1": ["vpc-a"], "us-west-2": ["vpc-c"], "eu-west-1": ["vpc-d"]})
        # The log folder comes from the translation of the file as loaded.
        self.assertIn("probe execute", self.run_log(self.output))

    def test_translation_for_the_log_folder_precedes_the_filter(self):
        # The filter empties the first region; the translation reads the file
        # as loaded, so it still finds its first VPC.
        result = self.run_probe("--vpcs", "222222222222:vpc-d", yaml_file=self.multi)
        self.assertEqual(result.returncode, 0, result.stderr)
        (record,) = self.records()
        self.assertEqual(self.vpcs_by_region(record["config"]), {
            "us-east-1": [], "us-west-2": [], "eu-west-1": ["vpc-d"]})

    def test_without_vpcs_the_configuration_is_whole(self):
        result = self.run_probe("--clear_s3", yaml_file=self.multi)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([r["config"] for r in self.records()],
                         [multi_account_config(self.output)] * 2)

    def test_unknown_vpc_ends_the_run_before_any_action(self):
        result = self.run_probe("--vpcs", "vpc-a,vpc-zzz", "--clear_s3", yaml_file=self.multi)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.records(), [])
        self.assertIn("**Error** Cannot find the following VPC(s) in YAML: ['vpc-zzz']",
                      self.run_log(self.output))

    def test_vpcs_is_ignored_for_other_command_ids(self):
        result = self.run_probe("--vpcs", "vpc-zzz")
        self.assertEqual(result.returncode, 0, result.stderr)
        (record,) = self.records()
        self.assertEqual(record["config"], {"id": "probe", "log_output_path": self.dir})
        self.assertNotIn("vpc-zzz", self.run_log().replace(" --vpcs vpc-zzz", ""))


if __name__ == "__main__":
    unittest.main()
