"""The command line of the built program: the first parse, the choice of road,
the strict parse of the option-driven road, help, and the refusals with their
exit statuses."""

import os
import subprocess
import tempfile
import unittest

BIN_DIR = os.environ["GW_BIN_DIR"]
GATEWARDEN = os.path.join(BIN_DIR, "gatewarden")

LEGACY = ["--controller-ip", "10.0.0.1", "--controller-user", "admin", "--profile", "default",
          "--region", "us-east-1", "--vpc", "vpc-1"]
GREENFIELD_REFUSAL = ("Specifying --greenfield requires --account-name, --spoke-gw-name, "
                      "--spoke-gw-size, --public-subnet and --ha-public-subnet\n")
REQUIRED = ("gatewarden: error: the following arguments are required: --controller-ip, "
            "--controller-user, --profile, --region, --vpc\n")


def run(*args, program=GATEWARDEN):
    env = dict(os.environ, COLUMNS="80")
    return subprocess.run([program, *args], capture_output=True, text=True, env=env,
                          timeout=60)


class RoadChoice(unittest.TestCase):
    def test_outcomes(self):
        # (arguments, status, standard output starts with, standard error ends with)
        cases = [
            ([], 2, "", REQUIRED),
            (["--dry_run", "--cmdcnt", "0"], 2, "", REQUIRED),
            (["--yaml_file", ""], 2, "", REQUIRED),
            (["--yaml_file="], 2, "", REQUIRED),
            (LEGACY + ["--nope"], 2, "",
             "gatewarden: error: unrecognized arguments: --nope\n"),
            (LEGACY + ["--dry-run"], 2, "",
             "gatewarden: error: unrecognized arguments: --dry-run\n"),
            (LEGACY + ["--vp", "vpc-2"], 2, "",
             "gatewarden: error: ambiguous option: --vp could match --vpcs, --vpc\n"),
            (["--revert", "--cleanup"], 2, "",
             "gatewarden: error: argument --cleanup: not allowed with argument --revert\n"),
            (["--yaml_file", "run.yaml", "--cmdcnt", "3", "--revert"], 2, "",
             "gatewarden: error: argument --revert: not allowed with argument --cmdcnt\n"),
            (["--yaml_file", "run.yaml", "--cmdcnt", "two"], 2, "",
             "gatewarden: error: argument --cmdcnt: invalid int value: 'two'\n"),
            (["--yaml_file"], 2, "",
             "gatewarden: error: argument --yaml_file: expected one argument\n"),
            (["--yaml_file", "run.yaml", "--c", "1"], 2, "",
             "gatewarden: error: ambiguous option: --c could match --cmdcnt, --cleanup, "
             "--clear_s3\n"),
            (["-h"], 0, "usage: gatewarden [-h] [--yaml_file YAML_FILE]\n", ""),
            (["--cmdcnt", "1", "--help"], 0, "usage: gatewarden [-h] [--yaml_file YAML_FILE]\n",
             ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                self.assertTrue(result.stderr.endswith(err), result.stderr)
                if status == 0:
                    self.assertEqual(result.stderr, "")
                    self.assertIn("\nGatewarden\n\noptions:\n  -h, --help ", result.stdout)
                else:
                    self.assertEqual(result.stdout, "")

    def test_without_a_configuration_the_option_driven_road_runs(self):
        # Its refusal of --greenfield alone comes before it asks or sends anything.
        for args in (LEGACY + ["--greenfield"],
                     LEGACY + ["--yaml_file", "", "--dry_run", "--vpcs", "x", "--greenfield"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, GREENFIELD_REFUSAL)
                self.assertEqual(result.stderr, "")

    def test_rejections_show_the_usage_of_the_parser_that_rejects(self):
        first = run("--revert", "--cleanup")
        self.assertTrue(first.stderr.startswith("usage: gatewarden [--yaml_file YAML_FILE]\n"),
                        first.stderr)
        strict = run(*LEGACY, "--nope")
        self.assertTrue(strict.stderr.startswith("usage: gatewarden [-h] [--yaml_file"),
                        strict.stderr)
        self.assertIn("--vpc VPC\ngatewarden: error:", strict.stderr)

    def test_mend_refuses_unknown_options_on_the_configuration_road(self):
        # Refused before the configuration is read: the file does not exist.
        result = run("--yaml_file", "/nonexistent/run.yaml", "--dry-run", "--region", "r",
                     "--controller-ip", "1", "-x")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("usage: gatewarden [--yaml_file YAML_FILE]\n"),
                        result.stderr)
        self.assertTrue(result.stderr.endswith(
            "gatewarden: error: unrecognized arguments: --dry-run -x\n"), result.stderr)

    def test_program_is_named_by_the_base_name_of_its_path(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "gw-other-name")
            os.symlink(GATEWARDEN, link)
            result = run(program=link)
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("usage: gw-other-name [-h]"), result.stderr)
        self.assertTrue(result.stderr.endswith(REQUIRED.replace("gatewarden", "gw-other-name")))

    def test_error_that_nobody_catches_ends_with_status_one(self):
        result = run("--yaml_file", "/nonexistent/run.yaml")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("Traceback (most recent call last):\n"),
                        result.stderr)
        self.assertIn("/nonexistent/run.yaml", result.stderr)


if __name__ == "__main__":
    unittest.main()
