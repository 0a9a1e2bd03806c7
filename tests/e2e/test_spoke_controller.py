"""The spoke gateway commands against the controller fake over TLS: what each
controller action carries, and how the commands behave on a controller that
keeps state."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from controller_fixture import ControllerFakeTestCase, fields, header  # noqa: E402

ACCOUNT = {"account_name": "aws-acct", "aws_account_number": "210987654321", "aws_iam": "true"}
S1, S2, S3 = "10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24"


def ngw_record(ngw_id, cidr, size="t3.small"):
    return {"NatGatewayId": ngw_id, "SubnetId": "subnet-" + ngw_id, "NatGatewayAddresses": [],
            "subnet_cidr": cidr, "gw_sizing": size}


THREE_NGWS = [ngw_record("nat-a", S1, "t3.small"), ngw_record("nat-b", S2, "t3.medium"),
              ngw_record("nat-c", S3, "t3.large")]


def hs_cmd(primary=True, size=None):
    return {"account_name": "aws-acct", "spoke_gw_name": "spk1", "spoke_gw_size": size,
            "vpc_id": "vpc-1", "region": "us-east-1", "primary": primary}


class SpokeControllerTest(ControllerFakeTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver = os.path.join(os.environ["GW_BIN_DIR"], "spoke_driver")

    def setUp(self):
        super().setUp()
        self.ctl.set_state({"accounts": [ACCOUNT]})
        self.cid = self.ctl.session()

    # --- helpers -------------------------------------------------------------------

    def run_steps(self, steps, dry_run=False, cid=None):
        """Runs the driver; returns (outcomes, log lines)."""
        out = os.path.join(self.tmp.name, "outcomes.jsonl")
        command = [self.driver, "--controller", self.ctl.address, "--cid", cid or self.cid,
                   "--out", out] + (["--dry-run"] if dry_run else [])
        done = subprocess.run(command, input=json.dumps(steps), env=self.ctl.env(), text=True,
                              capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out) as source:
            outcomes = [json.loads(line) for line in source]
        self.assertEqual(len(outcomes), len(steps), done.stderr)
        return outcomes, done.stderr.splitlines()

    def run_ok(self, steps, **kwargs):
        outcomes, lines = self.run_steps(steps, **kwargs)
        for outcome in outcomes:
            self.assertNotIn("error", outcome, outcome)
        return [o["result"] for o in outcomes], lines

    def direct(self, action, **params):
        pairs = [("CID", self.cid), ("action", action)] + list(params.items())
        status, body = self.ctl.request("POST", "/v2/api", form=pairs)
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertTrue(reply["return"], reply)
        return reply

    def make_primary(self, name, subnet, size="t3.small"):
        self.direct("create_multicloud_primary_gateway", cloud_type="1", account_name="aws-acct",
                    vpc_id="vpc-1", vpc_region="us-east-1", gw_name=name, gw_size=size,
                    gw_subnet=subnet)

    def make_ha(self, primary, subnet):
        return self.direct("create_multicloud_ha_gateway", cloud_type="1", primary_gw_name=primary,
                           gw_size="t3.small", gw_subnet=subnet,
                           autogen_hagw_name="yes")["ha_gw_name"]

    def gateways(self):
        return {gw["gw_name"]: gw for gw in self.ctl.state()["gateways"]}

    def sent(self):
        """(method, path, action) of every request since the journal was cleared."""
        return [(e["method"], e["path"], e["action"]) for e in self.ctl.journal()]

    def creations(self):
        return [(e["action"], dict(fields(e))["gw_subnet"]) for e in self.ctl.journal()
                if e["action"].startswith("create_multicloud")]

    def deleted(self):
        return [dict(fields(e))["gw_name"] for e in self.ctl.journal("delete_multicloud_gateway")]

    def infos(self, lines):
        return [line[len("INFO gatewarden.lib.spoke "):] for line in lines
                if line.startswith("INFO gatewarden.lib.spoke ")]

    # --- what goes over the wire ----------------------------------------------------------

    def test_every_action_carries_its_fields_in_order(self):
        cid = self.cid
        listing = [("action", "list_vpcs_summary"), ("CID", cid), ("account_name", ""),
                   ("acx_gw_only", "no")]
        primary = [("CID", cid), ("action", "create_multicloud_primary_gateway"), ("cloud_type", "1"),
                   ("account_name", "aws-acct"), ("vpc_id", "vpc-1"), ("vpc_region", "us-east-1"),
                   ("gw_name", "spk1"), ("gw_size", "t3.small"), ("gw_subnet", S1)]
        ha = [("CID", cid), ("action", "create_multicloud_ha_gateway"), ("cloud_type", "1"),
              ("primary_gw_name", "spk1"), ("gw_size", "t3.small"), ("gw_subnet", S2),
              ("autogen_hagw_name", "yes")]
        two_ngws = [ngw_record("nat-a", "10.0.5.0/24", "c5.large"), ngw_record("nat-b", "10.0.6.0/24")]
        # Before each creation the step looks for the spoke's gateway in the
        # subnet, so that a step that stopped half way is not asked twice.
        look_up = ("GET", "/v2/api", listing + [("gateway_name", "spk1")], [])
        # (name, steps, [(method, path, query, form)]); the cases run in order
        # on one controller, each step leaving what the next one needs.
        cases = [
            ("primary with eip and tag",
             [{"op": "HsSpokeCmd.create", "cmd": hs_cmd(), "subnet_cidr": S1, "gw_size": "t3.small",
               "eip": "198.51.100.7", "tag": "k1:v1,k2:v2"}],
             [look_up,
              ("POST", "/v2/api", [], primary + [("eip", "198.51.100.7"), ("tag", "k1:v1,k2:v2")]),
              ("GET", "/v2/api", listing + [("gateway_name", "spk1")], [])]),
            ("HA without the optional fields",
             [{"op": "HsSpokeCmd.create", "cmd": hs_cmd(primary=False), "subnet_cidr": S2,
               "gw_size": "t3.small"}],
             [look_up, ("POST", "/v2/api", [], ha),
              ("GET", "/v2/api", listing + [("gateway_name", "spk1-hagw")], [])]),
            ("HA with eip, tag and name",
             [{"op": "HsSpokeCmd.create", "cmd": hs_cmd(primary=False), "subnet_cidr": S3,
               "gw_size": "t3.small", "eip": "198.51.100.9", "tag": "k:v", "ha_gw_name": "spk1-hagw-7"}],
             [look_up,
              ("POST", "/v2/api", [], ha[:5] + [("gw_subnet", S3), ("autogen_hagw_name", "yes"),
                                                ("eip", "198.51.100.9"), ("tag", "k:v"),
                                                ("ha_gw_name", "spk1-hagw-7")]),
              ("GET", "/v2/api", listing + [("gateway_name", "spk1-hagw-7")], [])]),
            ("subnet lookup: GET with a form body",
             [{"op": "getSubnetWithSpokeGw", "gw_names": ["spk1"]}],
             [("GET", "/v2/api", [], [("CID", cid), ("action", "get_gateway_info"),
                                      ("gateway_name", "spk1")])]),
            ("resize: query string, then the change",
             [{"op": "ResizeSpokeGatewayCmd.execute", "spoke_gw_name": "spk1",
               "from_gw_size": "t3.small", "to_gw_size": "c5.large"}],
             [("GET", "/v2/api", [("CID", cid), ("action", "get_gateway_info"),
                                  ("gateway_name", "spk1")], []),
              ("POST", "/v2/api", [], [("CID", cid), ("action", "change_gw_sizing"),
                                       ("gw_name", "spk1"), ("gw_size", "c5.large")])]),
            ("SNAT on and off",
             [{"op": "SnatCmd.enable", "spoke_gw_name": "spk1"},
              {"op": "SnatCmd.disable", "spoke_gw_name": "spk1"}],
             [("POST", "/v2/api", [], [("CID", cid), ("action", "enable_snat"), ("gateway_name", "spk1")]),
              ("POST", "/v2/api", [], [("CID", cid), ("action", "disable_snat"), ("gateway_name", "spk1")])]),
            ("whole HS spoke deleted",
             [{"op": "DeployHsSpokeGwCmd.undo", "spoke_gw_name": "spk1"}],
             [("POST", "/v2/api", [], [("CID", cid), ("action", "list_primary_and_ha_spoke_gateways")]),
              look_up]
             + [("POST", "/v2/api", [], [("CID", cid), ("action", "delete_multicloud_gateway"),
                                         ("gw_name", name)])
                for name in ("spk1-hagw", "spk1-hagw-7", "spk1")]),
            ("classic deployment on v1",
             [{"op": "DeployClassicSpokeGwCmd.execute", "account_name": "aws-acct",
               "spoke_gw_name": "cls1", "vpc_id": "vpc-1", "region": "us-east-1",
               "ngwInfos": two_ngws}],
             # The listing is served on v2 only, on the classic road too.
             [("GET", "/v2/api", listing + [("gateway_name", "cls1")], []),
              ("POST", "/v1/api", [], [("CID", cid), ("action", "create_spoke_gw"),
                                       ("account_name", "aws-acct"), ("gw_name", "cls1"),
                                       ("gw_size", "c5.large"), ("public_subnet", "10.0.5.0/24"),
                                       ("vpc_id", "vpc-1"), ("region", "us-east-1"),
                                       ("cloud_type", "1"), ("reuse_eip", "off")]),
              ("POST", "/v1/api", [], [("CID", cid), ("action", "enable_spoke_ha"),
                                       ("account_name", "aws-acct"), ("gw_name", "cls1"),
                                       ("public_subnet", "10.0.6.0/24")])]),
            ("classic removal on v1",
             [{"op": "DeployClassicSpokeGwCmd.undo", "spoke_gw_name": "cls1"}],
             [("POST", "/v1/api", [], [("CID", cid), ("action", "disable_spoke_ha"), ("gw_name", "cls1")]),
              ("POST", "/v1/api", [], [("CID", cid), ("action", "delete_container"),
                                       ("cloud_type", "1"), ("gw_name", "cls1")])]),
        ]
        for name, steps, expected in cases:
            with self.subTest(name):
                self.ctl.clear_journal()
                self.run_ok(steps)
                journal = self.ctl.journal()
                got = [(e["method"], e["path"], fields(e, "query"), fields(e)) for e in journal]
                self.assertEqual(got, expected)
                for entry in journal:
                    if entry["form"]:
                        self.assertEqual(header(entry, "Content-Type"), "application/x-www-form-urlencoded")
                    self.assertEqual(entry["outcome"], 200)
        self.assertEqual(self.gateways(), {})

    # --- one HS gateway and its memento -------------------------------------------------------

    def test_created_gateway_is_deleted_by_its_memento_in_a_later_process(self):
        results, _ = self.run_ok([{"op": "HsSpokeCmd.create", "cmd": hs_cmd(), "subnet_cidr": S1,
                                   "gw_size": "t3.small"}])
        memento = results[0]
        self.assertEqual(memento["class"], "HsSpokeCreateMemento")
        spk1 = self.gateways()["spk1"]
        self.assertEqual(memento["attributes"], {"spoke_info": {
            "gw_private_ip": spk1["private_ip"], "gw_name": "spk1", "gw_public_ip": spk1["public_ip"],
            "gw_subnet_id": spk1["subnet_id"], "gw_subnet_cidr": S1}})

        later_cid = self.ctl.session()
        self.ctl.clear_journal()
        _, lines = self.run_ok([{"op": "memento.restore", **memento}], cid=later_cid)
        self.assertNotIn("spk1", self.gateways())
        deletion = self.ctl.journal("delete_multicloud_gateway")
        self.assertEqual(len(deletion), 1)
        self.assertEqual(dict(fields(deletion[0]))["CID"], later_cid)
        self.assertIn("- Delete HS spoke gateway spk1", self.infos(lines))

    def test_refused_ha_creation_counts_when_the_subnet_holds_the_spokes_gateway(self):
        self.make_primary("spk1", S1)
        existing = self.make_ha("spk1", S2)
        # The spoke's gateway in the subnet is found before any creation is
        # asked for: taken over, nothing refused.
        self.ctl.clear_journal()
        outcomes, lines = self.run_steps([
            {"op": "HsSpokeCmd.create", "cmd": hs_cmd(primary=False), "subnet_cidr": S2,
             "gw_size": "t3.small"}])
        self.assertEqual(outcomes[0]["result"]["attributes"]["spoke_info"]["gw_name"], existing)
        self.assertEqual(self.ctl.journal("create_multicloud_ha_gateway"), [])
        self.assertFalse(any(line.startswith("ERROR ") for line in lines))

        self.ctl.fault("create_multicloud_ha_gateway", "refuse", reason="No capacity.")
        outcomes, _ = self.run_steps([
            {"op": "HsSpokeCmd.create", "cmd": hs_cmd(primary=False), "subnet_cidr": S3,
             "gw_size": "t3.small"}])
        self.assertEqual(outcomes[0]["error"], {"type": "CorvaneRollbackException",
                                                "message": "Spoke gateway spk1 creation failure"})
        self.assertEqual(sorted(self.gateways()), ["spk1", existing])

    def test_memento_of_a_dry_run_without_a_name_sends_nothing(self):
        results, _ = self.run_ok([{"op": "HsSpokeCmd.create", "cmd": hs_cmd(primary=False),
                                   "subnet_cidr": S2, "gw_size": "t3.small"}], dry_run=True)
        self.assertEqual(results[0]["attributes"], {"spoke_info": {"gw_name": None}})
        self.ctl.clear_journal()
        _, lines = self.run_ok([{"op": "memento.restore", **results[0]}])
        self.assertEqual(self.ctl.journal(), [])
        self.assertEqual([line for line in lines if "**Alert**" in line],
                         ["WARNING gatewarden.lib.spoke   **Alert** the recorded spoke gateway has no "
                          "name, nothing to delete"])

    # --- VPC-wide deployment ------------------------------------------------------------------

    def test_deployment_reruns_skip_subnets_that_hold_a_gateway(self):
        deploy = {"op": "DeployHsSpokeGwCmd.execute", "account_name": "aws-acct",
                  "spoke_gw_name": "spk1", "vpc_id": "vpc-1", "region": "us-east-1",
                  "ngwInfos": THREE_NGWS}
        self.run_ok([dict(deploy, num_of_spoke=2)])
        self.assertEqual(self.creations(), [("create_multicloud_primary_gateway", S1),
                                            ("create_multicloud_ha_gateway", S2)])
        self.assertEqual(sorted((gw["gw_name"], gw["subnet_cidr"], gw["gw_size"])
                                for gw in self.gateways().values()),
                         [("spk1", S1, "t3.small"), ("spk1-hagw", S2, "t3.medium")])

        # Another spoke whose name begins like ours sits in the third subnet.
        self.make_primary("spk10", S3)
        self.ctl.clear_journal()
        _, lines = self.run_ok([dict(deploy, num_of_spoke=3)])
        self.assertEqual(self.creations(), [("create_multicloud_ha_gateway", S3)])
        looked_up = [dict(fields(e))["gateway_name"] for e in self.ctl.journal("get_gateway_info")]
        self.assertEqual(looked_up, ["spk1", "spk1-hagw"])
        self.assertEqual(self.infos(lines)[:4], [
            "- Deploy HS Spoke", "  Found existing spoke gateways ['spk1', 'spk1-hagw']",
            "  subnet 10.0.1.0/24 already has a spoke gw spk1",
            "  subnet 10.0.2.0/24 already has a spoke gw spk1-hagw"])
        self.assertEqual(self.gateways()["spk1-hagw-1"]["subnet_cidr"], S3)

        self.ctl.clear_journal()
        self.run_ok([dict(deploy, num_of_spoke=3)])
        self.assertEqual(self.creations(), [])

    def test_refused_listing_stops_the_deployment(self):
        self.ctl.fault("list_primary_and_ha_spoke_gateways", "refuse")
        outcomes, _ = self.run_steps([{"op": "DeployHsSpokeGwCmd.execute", "account_name": "aws-acct",
                                       "spoke_gw_name": "spk1", "vpc_id": "vpc-1",
                                       "region": "us-east-1", "ngwInfos": THREE_NGWS,
                                       "num_of_spoke": 3}])
        self.assertEqual(outcomes[0]["error"]["type"], "CorvaneException")
        self.assertEqual(self.creations(), [])

    # --- deleting a whole spoke --------------------------------------------------------------

    def test_delete_all_takes_ha_gateways_first_and_leaves_other_spokes(self):
        self.make_primary("spk1", S1)
        self.make_ha("spk1", S2)
        self.make_ha("spk1", S3)
        self.make_primary("spk10", "10.0.10.0/24")
        self.make_ha("spk10", "10.0.11.0/24")
        self.ctl.clear_journal()
        self.ctl.fault("delete_multicloud_gateway", "refuse", reason="Busy.")
        self.run_ok([{"op": "DeployHsSpokeGwCmd.undo", "spoke_gw_name": "spk1"}])
        self.assertEqual(self.deleted(), ["spk1-hagw", "spk1-hagw-1", "spk1"])
        # The refused HA gateway stays, and the controller then keeps the primary.
        self.assertEqual(sorted(self.gateways()), ["spk1", "spk1-hagw", "spk10", "spk10-hagw"])

        self.ctl.clear_journal()
        self.run_ok([{"op": "DeployHsSpokeGwCmd.undo", "spoke_gw_name": "spk1"}])
        self.assertEqual(self.deleted(), ["spk1-hagw", "spk1"])
        self.assertEqual(sorted(self.gateways()), ["spk10", "spk10-hagw"])

        self.ctl.clear_journal()
        self.ctl.fault("list_primary_and_ha_spoke_gateways", "refuse")
        outcomes, _ = self.run_steps([{"op": "DeployHsSpokeGwCmd.undo", "spoke_gw_name": "spk10"}])
        self.assertEqual(outcomes[0]["error"]["type"], "CorvaneException")
        self.assertEqual(self.deleted(), [])

    # --- resize --------------------------------------------------------------------------------

    def test_resize(self):
        self.make_primary("spk1", S1, size="t3.small")
        resize = {"op": "ResizeSpokeGatewayCmd.execute", "spoke_gw_name": "spk1",
                  "from_gw_size": "c5.large", "to_gw_size": "t3.small"}
        cases = [
            # (name, fault, to size, change sent, size after, log lines after the step line)
            ("no change needed", None, "t3.small", False, "t3.small",
             ["  no need to resize,  spk1 instance size is already set to t3.small"]),
            ("differs only by case", None, "T3.SMALL", True, "T3.SMALL",
             ["  Returned: True  Result: Gateway spk1 has been resized to T3.SMALL."]),
            ("refused query", ("get_gateway_info", "refuse"), "t3.large", False, "T3.SMALL", []),
            ("refused change",
             ("change_gw_sizing", "reply", {"body": {"return": False, "results": "Gateway is busy."}}),
             "t3.large", True, "T3.SMALL", ["  Returned: False  Result: Gateway is busy."]),
        ]
        for name, fault, to_size, change_sent, size_after, tail in cases:
            with self.subTest(name):
                self.ctl.clear_journal()
                if fault:
                    action, kind, *details = fault
                    self.ctl.fault(action, kind, **(details[0] if details else {}))
                results, lines = self.run_ok([dict(resize, to_gw_size=to_size)])
                if fault:
                    # Refused: no memento, so that the step is not recorded.
                    self.assertIsNone(results[0])
                else:
                    self.assertEqual(results[0]["attributes"]["to_gw_size"], to_size)
                self.assertEqual(self.infos(lines), ["- Set spoke gateway spk1 to " + to_size] + tail)
                self.assertEqual(bool(self.ctl.journal("change_gw_sizing")), change_sent)
                self.assertEqual(self.gateways()["spk1"]["gw_size"], size_after)

        # The memento resizes back to where the step started.
        results, _ = self.run_ok([dict(resize, from_gw_size="T3.SMALL", to_gw_size="c5.large")])
        self.assertEqual(self.gateways()["spk1"]["gw_size"], "c5.large")
        self.run_ok([{"op": "memento.restore", **results[0]}])
        self.assertEqual(self.gateways()["spk1"]["gw_size"], "T3.SMALL")

    # --- dry runs --------------------------------------------------------------------------------

    def test_dry_runs_send_only_lookups(self):
        self.make_primary("spk1", S1)
        self.make_ha("spk1", S2)
        before = self.ctl.state()["gateways"]
        cases = [
            ("primary creation", {"op": "HsSpokeCmd.create", "cmd": hs_cmd(), "subnet_cidr": S3,
                                  "gw_size": "t3.small"}, ["list_vpcs_summary"]),
            ("HA creation", {"op": "HsSpokeCmd.create", "cmd": hs_cmd(primary=False), "subnet_cidr": S3,
                             "gw_size": "t3.small"}, []),
            ("one deletion", {"op": "HsSpokeCmd.delete", "cmd": hs_cmd(), "spoke_gw_name": "spk1-hagw"}, []),
            ("VPC-wide deployment", {"op": "DeployHsSpokeGwCmd.execute", "account_name": "aws-acct",
                                     "spoke_gw_name": "spk1", "vpc_id": "vpc-1", "region": "us-east-1",
                                     "ngwInfos": THREE_NGWS, "num_of_spoke": 3},
             ["list_primary_and_ha_spoke_gateways", "list_vpcs_summary", "get_gateway_info",
              "get_gateway_info"]),
            ("whole spoke deleted", {"op": "DeployHsSpokeGwCmd.undo", "spoke_gw_name": "spk1"},
             ["list_primary_and_ha_spoke_gateways", "list_vpcs_summary"]),
            ("classic deployment", {"op": "DeployClassicSpokeGwCmd.execute", "account_name": "aws-acct",
                                    "spoke_gw_name": "cls1", "vpc_id": "vpc-1", "region": "us-east-1",
                                    "ngwInfos": THREE_NGWS}, []),
            ("classic removal", {"op": "DeployClassicSpokeGwCmd.undo", "spoke_gw_name": "spk1"}, []),
            ("SNAT on", {"op": "SnatCmd.enable", "spoke_gw_name": "spk1"}, []),
            ("SNAT off", {"op": "SnatCmd.disable", "spoke_gw_name": "spk1"}, []),
            ("resize", {"op": "ResizeSpokeGatewayCmd.execute", "spoke_gw_name": "spk1",
                        "from_gw_size": "t3.small", "to_gw_size": "c5.large"}, ["get_gateway_info"]),
            ("memento restore", {"op": "memento.restore", "class": "HsSpokeCreateMemento",
                                 "attributes": {"spoke_info": {"gw_name": "spk1"}}}, []),
        ]
        for name, step, lookups in cases:
            with self.subTest(name):
                self.ctl.clear_journal()
                outcomes, lines = self.run_steps([step], dry_run=True)
                self.assertNotIn("error", outcomes[0])
                self.assertEqual([e["action"] for e in self.ctl.journal()], lookups)
                self.assertTrue(any(line.startswith("INFO gatewarden.lib.spoke - ") for line in lines))
                self.assertEqual(self.ctl.state()["gateways"], before)


if __name__ == "__main__":
    unittest.main()
