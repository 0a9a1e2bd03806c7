"""Bad input refused before the first change, run by the built program
against moto and the controller fake on a VPC of two NAT gateways:

- bad values of the settings the steps read only once NAT gateways are gone
  (the spoke's name and size, the region, the account name, the route table
  tag, the egress test, the role): status 1, an ERROR line naming the key,
  and nothing changed in EC2, on the controller, in the backup folder or in
  S3;
- a spoke name the controller has in another VPC;
- a recorded NAT gateway list edited by hand, and a spoke name changed after
  a stop: refused naming the entry and field, or both names; the run with
  the right input then finishes and its revert restores the VPC;
- the revert of replace_ngw_with_new_eip_and_test after its clean-up.
"""

import copy
import json
import os
import unittest

from gwtest.resume import NO_TEST, PASSWORD_ENV, SPOKE, ResumeTestCase
from gwtest.workflow import BUCKET

# The run log and the lock that names the last run's process, which every
# run writes, are not what is compared.
RUN_LOG = "gatewarden.log"
LOCK = "gatewarden.lock"


class TwoNatGateways(ResumeTestCase):
    command_id = "replace_ngw_retain_eip_no_tmp_ngw"

    def seed(self):
        for index in range(2):
            ngw = self.ngw_with_table(f"10.0.{index + 1}.0/24", bps=(index + 1) * 100e6)
            self.route_table({"0.0.0.0/0": ngw}, [self.subnet(f"10.0.{index + 11}.0/24")])

    def config(self):
        # A copy of its own: a case changes it.
        return copy.deepcopy(self.run_configuration(self.command_id, SPOKE, NO_TEST))

    def everything(self):
        """EC2 and the controller (state), the controller's accounts, the
        local backup folder and the bucket's objects, without the run log."""
        local = {}
        for root, _, names in os.walk(self.base):
            for name in names:
                path = os.path.join(root, name)
                if name not in (RUN_LOG, LOCK):
                    with open(path, "rb") as f:
                        local[os.path.relpath(path, self.base)] = f.read()
        stored = {}
        for key in self.stored_keys():
            if not key.endswith(RUN_LOG):
                stored[key] = self.s3.get_object(Bucket=BUCKET, Key=self.prefix + key)["Body"].read()
        return {"state": self.state(), "accounts": self.ctl.state()["accounts"],
                "local": local, "stored": stored}

    def assertRefused(self, config, *needles, before):
        """`config` run: status 1, each of `needles` on an error line that
        this run wrote to the run log, and nothing changed since `before`
        (everything())."""
        log = os.path.join(self.tmp, "log", RUN_LOG)
        start = os.path.getsize(log) if os.path.exists(log) else 0
        result = self.run_config(config, password_env=PASSWORD_ENV)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        errors = [line for line in self.run_log()[start:].splitlines() if "**Error** " in line]
        for needle in needles:
            self.assertTrue(any(needle in line for line in errors), f"{needle!r} in {errors}")
        self.assertEqual(self.everything(), before)

    def history_entries(self):
        return self.stored_json("history.json")["commands"][0]["ngws"]

    def store_history(self, edit):
        """The recorded list changed by `edit(entries)`, locally and in S3."""
        history = self.stored_json("history.json")
        edit(history["commands"][0]["ngws"])
        body = json.dumps(history, indent=2)
        self.s3.put_object(Bucket=BUCKET, Key=self.prefix + "history.json", Body=body.encode())
        with open(os.path.join(self.base, self.prefix, "history.json"), "w") as f:
            f.write(body)


class BadSettings(TwoNatGateways):
    def test_each_bad_setting_is_refused_before_any_change(self):
        def vpc(key, value=KeyError):
            def change(config):
                if value is KeyError:
                    del config["vpc"][key]
                else:
                    config["vpc"][key] = value
            return change

        def section(name, **values):
            return lambda config: config[name].update(values)

        cases = [
            ("no spoke name", vpc("spoke_gw_name"), "spoke_gw_name is missing"),
            ("a null spoke name", vpc("spoke_gw_name", None), "spoke_gw_name None is refused"),
            ("a number for the spoke name", vpc("spoke_gw_name", 123),
             "spoke_gw_name 123 is refused"),
            ("an empty spoke name", vpc("spoke_gw_name", ""), "spoke_gw_name '' is refused"),
            ("a number for the size", vpc("spoke_gw_size", 5), "spoke_gw_size 5 is refused"),
            ("no region", vpc("region", None), "vpc.region None is refused"),
            ("a null role", vpc("role_name", None), "vpc.role_name None is refused"),
            ("a route table tag of text", vpc("tag_rtbl", "x"), "tag_rtbl 'x' is refused"),
            ("a route table tag of numbers", vpc("tag_rtbl", {"key": 1, "value": 2}),
             "tag_rtbl {'key': 1, 'value': 2} is refused"),
            ("a number for the account name", section("controller", aws_account_name=5),
             "aws_account_name 5 is refused"),
            ("the test enabled by a text", section("test", enable_test="true"),
             "enable_test 'true' is refused"),
            ("the test without its input", section("test", enable_test=True),
             "input_test_config None is refused"),
            ("no spoke kind", lambda config: config.pop("hs_mode"), "hs_mode is missing"),
        ]
        self.fresh()
        before = self.everything()
        for name, change, named in cases:
            with self.subTest(name):
                config = self.config()
                change(config)
                self.assertRefused(config, "**Error** " + named, before=before)


class SpokeNameOfAnotherVpc(TwoNatGateways):
    def seed(self):
        super().seed()
        self.ctl.add_gateway("spk1", "vpc-0other", "10.9.0.0/24", public_ip="198.51.100.50")

    def test_the_name_is_refused_before_any_change(self):
        self.fresh()
        self.assertRefused(self.config(),
                           "**Error** spoke_gw_name 'spk1' is refused: the controller has a "
                           f"gateway of that name in vpc-0other, not in {self.vpc}",
                           before=self.everything())


class RecordedInput(TwoNatGateways):
    def test_an_edited_list_and_another_spoke_name_are_refused_then_the_run_finishes(self):
        self.fresh()
        original = self.state()
        self.assertRan(self.gw("--cmdcnt", "1"), "run stopped after the first NAT gateway")
        entry1 = self.history_entries()[1]
        self.store_history(lambda entries: entries[1].update(subnet_cidr="bogus"))
        self.assertRefused(self.config(),
                           f"**Error** entry 1 ({entry1['ngw_id']}) of ",
                           "subnet_cidr 'bogus' is refused", before=self.everything())

        self.store_history(lambda entries: entries[1].update(subnet_cidr=entry1["subnet_cidr"]))
        renamed = self.config()
        renamed["vpc"]["spoke_gw_name"] = "spk2"
        self.assertRefused(renamed, "the spoke gateway spk1, which is not of the spoke 'spk2'",
                           before=self.everything())

        self.assertRan(self.gw(), "full run with the recorded spoke's name")
        self.assertEqual(sorted(g[0] for g in self.state()["gateways"]), ["spk1", "spk1-hagw"])
        self.assertRan(self.gw("--revert"), "revert")
        self.assertEqual(self.state(), original)


class RevertAfterCleanup(TwoNatGateways):
    command_id = "replace_ngw_with_new_eip_and_test"

    def test_the_revert_is_refused_once_the_nat_gateways_are_gone(self):
        self.fresh()
        self.assertRan(self.gw(), "run")
        self.assertRan(self.gw("--cleanup"), "clean-up")
        self.assertEqual(self.state()["available"], [])
        before = self.everything()
        result = self.gw("--revert")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("**Error** cleanup has been done, rollback is not allowed!", self.run_log())
        self.assertEqual(self.everything(), before)


if __name__ == "__main__":
    unittest.main()
