"""Resume after a stop: keep_one_ngw_per_az and delete_ngws_release_eips,
stopped by every command count and then run in full, end where one
uninterrupted run ends, and the revert restores the VPC (see gwtest.resume).
keep_one_ngw_per_az has no count to stop at: its stopped runs are full runs,
and the table shows that running it again changes nothing."""

import unittest

import gwtest
from gwtest.resume import ResumeTestCase
from gwtest.workflow import RunTestCase


class MergeResume(ResumeTestCase):
    def config(self):
        return self.run_configuration(self.command_id)


class KeepOneNgwPerAzResume(MergeResume):
    command_id = "keep_one_ngw_per_az"
    ZONES = ["us-east-1a", "us-east-1a", "us-east-1b", "us-east-1b"]

    def seed(self):
        for index, zone in enumerate(self.ZONES):
            ngw = self.ngw_with_table(f"10.0.{index + 1}.0/24", zone, bps=(index + 1) * 50e6)
            self.route_table({"0.0.0.0/0": ngw}, [self.subnet(f"10.0.{index + 11}.0/24", zone)])

    def check_finished(self, finished):
        # Each zone's tables go to its first NAT gateway; none is deleted.
        targets = sorted({route[1][2] for _, routes in finished["tables"] for route in routes
                          if route[0] == "0.0.0.0/0" and route[1] != "gateway"})
        self.assertEqual(targets, ["eip0", "eip2"])

    def test_every_count_then_a_full_run(self):
        self.check_every_stop(range(0, 5))

    def test_every_count_then_a_full_run_from_s3(self):
        self.check_every_stop(range(0, 5), drop_local=True)


class DeleteNgwsReleaseEipsResume(MergeResume):
    command_id = "delete_ngws_release_eips"

    def seed(self):
        for index in range(3):
            ngw = self.ngw_with_table(f"10.0.{index + 1}.0/24", bps=(index + 1) * 50e6)
            self.route_table({"0.0.0.0/0": ngw}, [self.subnet(f"10.0.{index + 11}.0/24")])

    def check_finished(self, finished):
        self.assertEqual(len(finished["available"]), 1)

    def test_every_count_then_a_full_run(self):
        self.check_every_stop(range(0, 4))

    def test_every_count_then_a_full_run_from_s3(self):
        self.check_every_stop(range(0, 4), drop_local=True)

    def test_an_s3_outage_loses_no_backup(self):
        """S3 refuses every write during a run: the run stops before its next
        change, its backups on this host only. The next run stores them (a
        WARNING line names them) before it goes on, and a revert from S3
        alone brings the NAT gateways back."""
        proxy = gwtest.FaultProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        self.fresh()
        original = self.state()
        proxy.plan("S3:PUT", "500", count=100000)
        env = self.moto.env(AWS_ENDPOINT_URL_S3=proxy.url, AWS_MAX_ATTEMPTS="1")
        result = RunTestCase.run_config(self, self.config(), env=self.ctl.env(env))
        self.assertEqual(result.returncode, 1, "a run whose backups S3 refused is no success")
        self.assertIn("stopping before the next change to AWS or the controller", result.stderr)
        self.assertEqual(self.state(), original, "changed while its backups were only here")
        backups = {n for n in self.local_names() if n.endswith(".json") and "/." not in n}
        self.assertTrue(backups, self.local_names())
        self.assertFalse(backups & self.stored_names_below())

        proxy.clear()
        result = RunTestCase.run_config(self, self.config(), env=self.ctl.env(env))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("S3 never confirmed its copy of ", result.stdout + result.stderr)
        self.assertEqual(len(self.state()["available"]), 1)
        self.assertLessEqual(backups - {n for n in backups if n.endswith("s3_unconfirmed.json")},
                             self.stored_names_below())

        self.drop_local_folder()
        self.assertRan(self.gw("--revert"), "revert from S3")
        self.assertEqual(self.state(), original)

    def stored_names_below(self):
        """The stored keys, as paths below the backup folder's "ngw"."""
        return {f"{gwtest.ACCOUNT_ID}/{self.vpc}/{key}" for key in self.stored_keys()}


if __name__ == "__main__":
    unittest.main()
