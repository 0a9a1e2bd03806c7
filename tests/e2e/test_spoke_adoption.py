"""The spoke gateway steps against a controller as strict as a real one, run
by the built program against moto and the controller fake:

- the controller makes a spoke gateway and its answer is lost (a 502 page,
  a dropped connection): the step records the gateway that stands, so that
  the rollback removes it, and `--revert` right after restores the VPC and
  the controller;
- the controller makes a spoke gateway, answers, and then refuses every
  call (its sessions dropped): the step fails naming the refused lookup,
  and `--revert` right after removes the gateway and restores the VPC;
- a refused HA creation writes its "  Returned: …  Result: …" line and names
  the subnet it could not place the gateway in;
- another VPC's spoke of the same name, in the same CIDR: the deployment
  refuses before it changes anything, on the HS and the classic road, and
  the revert leaves it alone;
- the classic road asks for the gateway listing on the v2 API, the only one
  that serves it.
"""

import subprocess
import time
import unittest

import gwtest

from gwtest.resume import NO_TEST, SPOKE, ResumeTestCase

CHANGES = ("create_multicloud_primary_gateway", "create_multicloud_ha_gateway",
           "delete_multicloud_gateway", "enable_snat", "disable_snat", "create_spoke_gw",
           "enable_spoke_ha", "disable_spoke_ha", "delete_container", "change_gw_sizing")


class TwoNatGateways(ResumeTestCase):
    command_id = None
    hs_mode = 2

    def seed(self):
        for index in range(2):
            ngw = self.ngw_with_table(f"10.0.{index + 1}.0/24")
            self.route_table({"0.0.0.0/0": ngw}, [self.subnet(f"10.0.{index + 11}.0/24")])

    def config(self):
        config = self.run_configuration(self.command_id, SPOKE, NO_TEST)
        config["hs_mode"] = self.hs_mode
        return config

    def changes(self):
        return [e["action"] for e in self.ctl.journal() if e["action"] in CHANGES]


class CreationOnTheRetainEipRoad(TwoNatGateways):
    command_id = "replace_ngw_retain_eip_no_tmp_ngw"

    def test_a_lost_creation_reply_records_the_gateway_for_the_rollback_and_the_revert(self):
        cases = [("the primary, a 502 page", "create_multicloud_primary_gateway", "spk1",
                  dict(kind="status", status=502), []),
                 ("an HA gateway, a dropped connection", "create_multicloud_ha_gateway",
                  "spk1-hagw", dict(kind="drop"), ["spk1"])]
        for name, action, made, fault, left in cases:
            with self.subTest(name):
                self.fresh()
                original = self.state()
                self.ctl.fault(action, after=True, **fault)
                result = self.gw()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(f"  spoke gateway {made} stands in ", self.run_log())
                # The rollback of the failed NAT gateway's steps removed it.
                self.assertEqual([g["gw_name"] for g in self.ctl.state()["gateways"]], left)
                self.assertIn(made, [dict(map(tuple, e["form"])).get("gw_name")
                                     for e in self.ctl.journal("delete_multicloud_gateway")])
                self.assertRan(self.gw("--revert"), f"revert straight after: {name}")
                self.assertEqual(self.state(), original, name)

    def expire_sessions_after(self, action):
        """Runs the workflow while the controller's sessions drop just after
        it carried out `action`: the creation's answer comes, every later
        call of the run is refused. The run's output."""
        self.ctl.fault(action, "stall", seconds=60)
        path, env = self.run_files()
        run = subprocess.Popen([gwtest.bin_path("gatewarden"), "--yaml_file", path], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 60
        while not any(e.get("outcome") == "stalled" for e in self.ctl.journal(action)):
            if run.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.ctl.update_state(sessions={})
        self.ctl.clear_faults()
        out = run.communicate(timeout=300)[0]
        self.assertNotEqual(run.returncode, 0, out)
        return out

    def test_a_lookup_refused_after_a_creation_keeps_the_gateway_recorded(self):
        # The operator's next moves: the same command again (it takes the
        # gateway over and finishes), or --revert at once.
        for action, made in (("create_multicloud_primary_gateway", "spk1"),
                             ("create_multicloud_ha_gateway", "spk1-hagw")):
            for again in (True, False):
                with self.subTest(action, again=again):
                    self.fresh()
                    original = self.state()
                    out = self.expire_sessions_after(action)
                    self.assertIn(f"**Error** the controller created gateway {made} but its "
                                  f"lookup failed: {{'return': False, 'results': 'CID is invalid "
                                  f"or expired.'", out)
                    self.assertNotIn("TypeError", out)
                    if again:
                        self.assertRan(self.gw(), f"the same command again: {action}")
                        self.assertEqual(sorted(g["gw_name"] for g in self.ctl.state()["gateways"]),
                                         ["spk1", "spk1-hagw"], action)
                    self.assertRan(self.gw("--revert"), f"revert after: {action}")
                    self.assertEqual(self.state(), original, action)

    def test_a_refused_ha_creation_writes_its_reply_and_names_the_subnet(self):
        self.fresh()
        original = self.state()
        refusal = {"return": False, "reason": "Not enough capacity in 10.0.2.0/24."}
        self.ctl.fault("create_multicloud_ha_gateway", "reply", body=refusal)
        result = self.gw()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        log = self.run_log()
        deploy = log.index("- Deploy HS Spoke with ")
        self.assertIn("  Returned: False  Result: {'return': False, 'reason': 'Not enough "
                      "capacity in 10.0.2.0/24.'}", log[deploy:])
        self.assertIn(f"**Error** no gateway of spoke spk1 could be placed in 10.0.2.0/24 on "
                      f"{self.eips[1]}", log)
        self.assertRan(self.gw("--revert"), "revert straight after the refusal")
        self.assertEqual(self.state(), original)


class AnotherVpcsSpokeOfTheSameName(TwoNatGateways):
    command_id = "replace_ngw_with_new_eip"

    def seed(self):
        super().seed()
        self.ctl.add_gateway("spk1", "vpc-0other", "10.0.1.0/24", public_ip="198.51.100.50")
        self.ctl.add_gateway("spk1-hagw", "vpc-0other", "10.0.2.0/24", primary_gw_name="spk1",
                             public_ip="198.51.100.51")

    def test_the_deployment_refuses_before_it_changes_anything(self):
        for road, hs_mode in (("HS", 2), ("classic", 0)):
            with self.subTest(road):
                self.hs_mode = hs_mode
                self.fresh()
                original = self.state()
                self.ctl.clear_journal()
                result = self.gw()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("**Error** spoke_gw_name 'spk1' is refused: the controller has a "
                              f"gateway of that name in vpc-0other, not in {self.vpc}",
                              result.stdout + result.stderr + self.run_log())
                self.assertEqual(self.changes(), [])
                self.assertEqual(self.state(), original)
                # Nor does the revert straight after touch it: it says why.
                result = self.gw("--revert")
                self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
                self.assertIn(f"spoke gateway spk1 is in vpc-0other, not in {self.vpc}: not "
                              "removed", self.run_log())
                self.assertEqual(self.changes(), [])
                self.assertEqual(self.state(), original)


class ClassicRoad(TwoNatGateways):
    command_id = "replace_ngw_with_new_eip"
    hs_mode = 0

    def test_the_gateway_listing_goes_to_the_v2_api(self):
        self.fresh()
        original = self.state()
        self.assertRan(self.gw(), "classic deployment")
        self.assertEqual(sorted(g["gw_name"] for g in self.ctl.state()["gateways"]),
                         ["spk1", "spk1-hagw"])
        self.assertRan(self.gw("--revert"), "classic removal")
        self.assertEqual(self.state(), original)
        journal = self.ctl.journal()
        listings = [e for e in journal if e["action"] == "list_vpcs_summary"]
        self.assertTrue(listings)
        self.assertEqual({(e["path"], e["outcome"]) for e in listings}, {("/v2/api", 200)})
        classic = [e["path"] for e in journal if e["action"] in
                   ("create_spoke_gw", "enable_spoke_ha", "disable_spoke_ha", "delete_container")]
        self.assertEqual(classic, ["/v1/api"] * 4)


if __name__ == "__main__":
    unittest.main()
