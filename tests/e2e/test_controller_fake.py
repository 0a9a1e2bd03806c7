"""The controller fake itself: TLS, sessions, the actions' state changes,
scripted faults and the journal. Later tests rely on all of it."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))

from controller_fixture import ControllerFakeTestCase, fields, header  # noqa: E402

PASSWORD = "Corvane-Test-1"
ACCOUNT = {"account_name": "aws-acct", "aws_account_number": "210987654321", "aws_iam": "true"}


class ControllerFakeTest(ControllerFakeTestCase):
    # --- helpers -----------------------------------------------------------

    def call(self, action, method="POST", version="v2", cid=None, in_query=False, headers=None, **params):
        pairs = ([("CID", cid)] if cid is not None else []) + [("action", action)] + list(params.items())
        query, form = (pairs, None) if in_query else (None, pairs)
        status, body = self.ctl.request(method, "/%s/api" % version, query=query, form=form, headers=headers)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def login(self):
        return self.call("login", version="v1", username="admin", password=PASSWORD)["CID"]

    def seeded_session(self, **state):
        state.setdefault("accounts", [ACCOUNT])
        self.ctl.set_state(state)
        return self.ctl.session()

    def create_primary(self, cid, name="spk", subnet="10.0.1.0/24", **extra):
        params = dict(cloud_type="1", account_name="aws-acct", vpc_id="vpc-1", vpc_region="us-east-1",
                      gw_name=name, gw_size="t3.small", gw_subnet=subnet)
        params.update(extra)
        return self.call("create_multicloud_primary_gateway", cid=cid, **params)

    def create_ha(self, cid, subnet, primary="spk", **extra):
        params = dict(cloud_type="1", primary_gw_name=primary, gw_size="t3.small", gw_subnet=subnet,
                      autogen_hagw_name="yes")
        params.update(extra)
        return self.call("create_multicloud_ha_gateway", cid=cid, **params)

    # --- TLS ---------------------------------------------------------------

    def test_certificate_names_the_loopback_address_and_only_its_ca_is_trusted(self):
        status, _ = self.ctl.request("GET", "/v2/api", query=[("action", "get_api_token")])
        self.assertEqual(status, 200)
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.ctl.request("GET", "/v2/api", query=[("action", "get_api_token")], cafile=self.other_ca)

    # --- login and sessions ---------------------------------------------------

    def test_logins(self):
        token = self.call("get_api_token", method="GET", in_query=True)["results"]["api_token"]
        cases = [
            # (version, password, header, logged in)
            ("v2", PASSWORD, {"X-Access-Key": token}, True),
            ("v2", PASSWORD, {}, False),
            ("v2", PASSWORD, {"X-Access-Key": "wrong"}, False),
            ("v2", "wrong", {"X-Access-Key": token}, False),
            ("v1", PASSWORD, {}, True),
            ("v1", "wrong", {}, False),
            ("v1", PASSWORD.lower(), {}, False),
        ]
        for version, password, headers, ok in cases:
            with self.subTest(version=version, password=password, headers=headers):
                reply = self.call("login", version=version, headers=headers, username="admin", password=password)
                self.assertEqual(reply["return"], ok)
                self.assertEqual("CID" in reply, ok)
                if ok:
                    self.assertIn(reply["CID"], self.ctl.state()["sessions"])

    def test_controller_without_api_token_refuses_the_token_and_v2_login(self):
        self.ctl.update_state(api_token=None)
        self.assertFalse(self.call("get_api_token", method="GET", in_query=True)["return"])
        reply = self.call("login", version="v2", headers={"X-Access-Key": ""}, username="admin", password=PASSWORD)
        self.assertFalse(reply["return"])

    def test_unknown_session_is_refused_for_every_action_after_the_login(self):
        actions = ["list_accounts", "get_ctrl_aws_acct_num", "setup_account_profile", "list_vpcs_summary",
                   "get_gateway_info", "create_multicloud_primary_gateway", "create_multicloud_ha_gateway",
                   "list_primary_and_ha_spoke_gateways", "delete_multicloud_gateway", "change_gw_sizing",
                   "enable_snat", "disable_snat", "create_spoke_gw", "enable_spoke_ha", "disable_spoke_ha",
                   "delete_container", "list_spoke_gws", "detach_spoke_from_transit_gw",
                   "attach_spoke_to_transit_gw", "associate_attachment_to_multi_cloud_security_domain",
                   "start_fqdn_discovery"]
        self.login()
        for action in actions:
            with self.subTest(action=action):
                for cid in ("not-a-session", None):
                    reply = self.call(action, cid=cid)
                    self.assertEqual(reply, {"return": False, "results": "CID is invalid or expired.",
                                             "reason": "CID is invalid or expired."})

    def test_session_id_is_read_from_query_form_body_of_a_get_and_post(self):
        cid = self.login()
        for method, in_query in (("GET", True), ("GET", False), ("POST", False)):
            with self.subTest(method=method, in_query=in_query):
                reply = self.call("get_ctrl_aws_acct_num", method=method, cid=cid, in_query=in_query)
                self.assertEqual(reply, {"return": True, "results": "111122223333"})

    # --- accounts ---------------------------------------------------------------

    def test_account_registration_and_listing(self):
        cid = self.login()
        self.assertEqual(self.call("list_accounts", method="GET", cid=cid, aws_iam_role_based="True"),
                         {"return": True, "results": {"account_list": []}})
        profile = dict(account_name="aws-1", cloud_type="1", aws_account_number="012345678901", aws_iam="true",
                       aws_role_arn="arn:aws:iam::012345678901:role/app",
                       aws_role_ec2="arn:aws:iam::111122223333:role/ec2")
        self.assertTrue(self.call("setup_account_profile", cid=cid, **profile)["return"])
        self.assertFalse(self.call("setup_account_profile", cid=cid, **profile)["return"])
        listed = self.call("list_accounts", method="GET", cid=cid, aws_iam_role_based="True")
        self.assertEqual([a["account_name"] for a in listed["results"]["account_list"]], ["aws-1"])
        self.assertEqual(self.ctl.state()["accounts"], [profile])

    # --- HS spoke gateways -------------------------------------------------------

    def test_hs_gateways_with_automatic_ha_names(self):
        cid = self.seeded_session(subnets={"10.0.2.0/24": {"subnet_id": "subnet-2", "zone": "us-east-1b"}})
        self.assertTrue(self.create_primary(cid, eip="198.51.100.7", tag="k=v")["return"])
        first = self.create_ha(cid, "10.0.2.0/24")
        second = self.create_ha(cid, "10.0.3.0/24")
        self.assertEqual((first["ha_gw_name"], second["ha_gw_name"]), ("spk-hagw", "spk-hagw-1"))
        named = self.create_ha(cid, "10.0.4.0/24", ha_gw_name="spk-extra")
        self.assertEqual(named["ha_gw_name"], "spk-extra")

        for subnet in ("10.0.1.0/24", "10.0.2.0/24"):
            with self.subTest(subnet=subnet):
                self.assertFalse(self.create_ha(cid, subnet)["return"])
        self.assertFalse(self.create_primary(cid)["return"])  # name taken
        self.assertFalse(self.create_primary(cid, name="other", account_name="unknown")["return"])

        summary = self.call("list_vpcs_summary", method="GET", cid=cid, in_query=True, account_name="",
                            acx_gw_only="no", gateway_name="spk")["results"]
        self.assertEqual(len(summary), 1)
        self.assertEqual(summary[0]["public_ip"], "198.51.100.7")
        self.assertEqual(summary[0]["public_subnet"], "10.0.1.0/24")
        ha = summary[0]["hagw_details_list"]
        self.assertEqual([h["gw_name"] for h in ha], ["spk-hagw", "spk-hagw-1", "spk-extra"])
        self.assertEqual((ha[0]["public_subnet"], ha[0]["gw_subnet_id"]), ("10.0.2.0/24", "subnet-2"))
        self.assertEqual(len({h["private_ip"] for h in ha} | {summary[0]["private_ip"]}), 4)
        by_ha_name = self.call("list_vpcs_summary", method="GET", cid=cid, in_query=True,
                               gateway_name="spk-hagw")["results"]
        self.assertEqual([r["public_subnet"] for r in by_ha_name], ["10.0.2.0/24"])
        self.assertEqual(self.call("list_vpcs_summary", method="GET", cid=cid, in_query=True,
                                   gateway_name="nothing"), {"return": True, "results": []})

        listed = self.call("list_primary_and_ha_spoke_gateways", cid=cid)["results"]
        self.assertEqual([g["name"] for g in listed], ["spk", "spk-hagw", "spk-hagw-1", "spk-extra"])
        info = self.call("get_gateway_info", method="GET", cid=cid, gateway_name="spk-hagw")["results"]
        self.assertEqual((info["gw_name"], info["gw_subnet_cidr"], info["gw_zone"]),
                         ("spk-hagw", "10.0.2.0/24", "us-east-1b"))

        self.assertFalse(self.call("delete_multicloud_gateway", cid=cid, gw_name="spk")["return"])
        for name in ("spk-hagw", "spk-hagw-1", "spk-extra", "spk"):
            self.assertTrue(self.call("delete_multicloud_gateway", cid=cid, gw_name=name)["return"])
        self.assertEqual(self.ctl.state()["gateways"], [])

    def test_size_and_snat(self):
        cid = self.seeded_session()
        self.create_primary(cid)
        self.assertTrue(self.call("change_gw_sizing", cid=cid, gw_name="spk", gw_size="c5.xlarge")["return"])
        info = self.call("get_gateway_info", method="GET", cid=cid, in_query=True, gateway_name="spk")
        self.assertEqual(info["results"]["vpc_size"], "c5.xlarge")
        self.assertFalse(self.call("disable_snat", cid=cid, gateway_name="spk")["return"])
        self.assertTrue(self.call("enable_snat", cid=cid, gateway_name="spk")["return"])
        self.assertTrue(self.ctl.gateway("spk")["snat"])
        self.assertTrue(self.call("disable_snat", cid=cid, gateway_name="spk")["return"])
        self.assertFalse(self.call("get_gateway_info", cid=cid, gateway_name="nothing")["return"])

    # --- classic and legacy spoke gateways -----------------------------------------

    def test_classic_spoke_life_cycle_with_transit_and_domain(self):
        cid = self.seeded_session()
        legacy = dict(username="admin", password=PASSWORD)

        def v1(action, **params):
            return self.call(action, version="v1", cid=cid, **legacy, **params)

        self.assertTrue(v1("create_spoke_gw", account_name="aws-acct", gw_name="old", gw_size="t3.small",
                           public_subnet="10.0.1.0/24~~us-east-1a", vpc_id="vpc-1", region="us-east-1",
                           reuse_eip="on", eip="198.51.100.1", cloud_type="1", turbo_mode="on")["return"])
        self.assertFalse(v1("create_spoke_gw", account_name="aws-acct", gw_name="bad", gw_size="t3.small",
                            public_subnet="10.0.5.0/24", vpc_id="vpc-1", region="us-east-1", cloud_type="1",
                            turbo_mode="on")["return"])  # turbo mode needs the zone
        self.assertTrue(v1("enable_spoke_ha", account_name="aws-acct", gw_name="old",
                           public_subnet="10.0.2.0/24~~us-east-1b", eip="198.51.100.2")["return"])
        self.assertFalse(v1("enable_spoke_ha", account_name="aws-acct", gw_name="old",
                            public_subnet="10.0.3.0/24")["return"])
        self.assertTrue(v1("attach_spoke_to_transit_gw", spoke_gw="old", transit_gw="tgw-1")["return"])
        self.assertTrue(v1("associate_attachment_to_multi_cloud_security_domain", domain_name="prod",
                           attachment_name="old")["return"])
        self.assertTrue(v1("start_fqdn_discovery", gateway_name="old")["return"])

        self.assertEqual(v1("list_spoke_gws")["results"], ["old"])
        record = v1("get_gateway_info", gateway_name="old")["results"]
        self.assertEqual({k: record[k] for k in ("vpc_id", "transit_gw_name", "high_perf", "gw_zone", "domain",
                                                  "public_ip")},
                         {"vpc_id": "vpc-1", "transit_gw_name": "tgw-1", "high_perf": "yes",
                          "gw_zone": "us-east-1a", "domain": "prod", "public_ip": "198.51.100.1"})
        self.assertEqual(v1("get_gateway_info", gateway_name="old-hagw")["results"]["gw_zone"], "us-east-1b")

        # Removal only in the order the controller allows.
        self.assertFalse(v1("delete_container", cloud_type="1", gw_name="old")["return"])
        self.assertFalse(v1("detach_spoke_from_transit_gw", spoke_gw="old", transit_gw="tgw-other")["return"])
        self.assertTrue(v1("detach_spoke_from_transit_gw", spoke_gw="old", transit_gw="tgw-1")["return"])
        self.assertFalse(v1("delete_container", cloud_type="1", gw_name="old")["return"])
        self.assertTrue(v1("disable_spoke_ha", gw_name="old")["return"])
        self.assertFalse(v1("disable_spoke_ha", gw_name="old")["return"])
        self.assertTrue(v1("delete_container", cloud_type="1", gw_name="old")["return"])

        # A freed address can be taken again; one in use cannot.
        self.assertTrue(v1("create_spoke_gw", account_name="aws-acct", gw_name="new", gw_size="t3.small",
                           public_subnet="10.0.1.0/24", vpc_id="vpc-1", region="us-east-1", reuse_eip="on",
                           eip="198.51.100.1", cloud_type="1", turbo_mode="off")["return"])
        self.assertFalse(v1("enable_spoke_ha", account_name="aws-acct", gw_name="new",
                            public_subnet="10.0.2.0/24", eip="198.51.100.1")["return"])

    # --- faults and journal ------------------------------------------------------

    def test_scripted_faults(self):
        cases = [
            # (fault details, expected status or None for a dropped connection, check of the body)
            (dict(kind="status", status=404), 404, lambda b: self.assertIn("404", b)),
            (dict(kind="status", status=500, body="oops"), 500, lambda b: self.assertEqual(b, "oops")),
            (dict(kind="non_json"), 200, lambda b: self.assertRaises(ValueError, json.loads, b)),
            (dict(kind="refuse", reason="no"), 200,
             lambda b: self.assertEqual(json.loads(b), {"return": False, "results": "no", "reason": "no"})),
            (dict(kind="reply", body={"return": 0}), 200, lambda b: self.assertEqual(json.loads(b), {"return": 0})),
            (dict(kind="missing_keys", keys=["CID"]), 200,
             lambda b: self.assertEqual(set(json.loads(b)), {"return", "results"})),
            (dict(kind="drop"), None, None),
        ]
        for details, status, check in cases:
            with self.subTest(**details):
                self.ctl.reset()
                self.ctl.fault("login", **details)
                form = [("action", "login"), ("username", "admin"), ("password", PASSWORD)]
                if status is None:
                    with self.assertRaises(http.client.RemoteDisconnected):
                        self.ctl.request("POST", "/v1/api", form=form)
                else:
                    got, body = self.ctl.request("POST", "/v1/api", form=form)
                    self.assertEqual(got, status)
                    check(body)
                self.assertEqual(self.ctl.pending_faults(), [])
                # The fault was used up: the next login works.
                self.assertTrue(self.login())

    def test_faults_queue_per_action_and_count_down(self):
        self.ctl.fault("login", "status", status=404, times=2)
        self.ctl.fault("login", "drop")
        self.ctl.fault("get_api_token", "refuse", times=None)
        outcomes = []
        for _ in range(4):
            try:
                outcomes.append(self.ctl.request("POST", "/v1/api", form=[("action", "login"), ("username", "admin"),
                                                                         ("password", PASSWORD)])[0])
            except http.client.RemoteDisconnected:
                outcomes.append("dropped")
        self.assertEqual(outcomes, [404, 404, "dropped", 200])
        for _ in range(3):
            self.assertFalse(self.call("get_api_token", method="GET", in_query=True)["return"])
        self.assertEqual([e["outcome"] for e in self.ctl.journal("login")], [404, 404, "dropped", 200])

    def test_an_answer_lost_after_the_action_was_carried_out(self):
        for details, status in ((dict(kind="status", status=502), 502),
                                (dict(kind="non_json"), 200), (dict(kind="drop"), None)):
            with self.subTest(**details):
                cid = self.seeded_session()
                self.ctl.fault("create_multicloud_primary_gateway", after=True, **details)
                params = [("CID", cid), ("action", "create_multicloud_primary_gateway"),
                          ("cloud_type", "1"), ("account_name", "aws-acct"), ("vpc_id", "vpc-1"),
                          ("vpc_region", "us-east-1"), ("gw_name", "spk"), ("gw_size", "t3.small"),
                          ("gw_subnet", "10.0.1.0/24")]
                if status is None:
                    with self.assertRaises(http.client.RemoteDisconnected):
                        self.ctl.request("POST", "/v2/api", form=params)
                else:
                    got, body = self.ctl.request("POST", "/v2/api", form=params)
                    self.assertEqual(got, status)
                    self.assertRaises(ValueError, json.loads, body)
                # Made all the same.
                self.assertEqual(self.ctl.gateway("spk")["subnet_cidr"], "10.0.1.0/24")

    def test_v2_actions_are_refused_on_v1(self):
        cid = self.seeded_session()
        self.create_primary(cid)
        for action in ("list_vpcs_summary", "list_primary_and_ha_spoke_gateways",
                       "create_multicloud_primary_gateway", "create_multicloud_ha_gateway",
                       "delete_multicloud_gateway", "change_gw_sizing"):
            with self.subTest(action=action):
                status, body = self.ctl.request("POST", "/v1/api",
                                                form=[("CID", cid), ("action", action),
                                                      ("gateway_name", "spk"), ("gw_name", "spk")])
                self.assertEqual(status, 400)
                self.assertFalse(json.loads(body)["return"])
        self.assertIsNotNone(self.ctl.gateway("spk"))
        # Served on both: the login, the classic and legacy actions, the lookups they use.
        self.assertTrue(self.call("get_gateway_info", version="v1", cid=cid, gateway_name="spk")["return"])
        self.assertTrue(self.call("enable_snat", version="v1", cid=cid, gateway_name="spk")["return"])
        self.assertTrue(self.call("list_vpcs_summary", method="GET", cid=cid, in_query=True,
                                  gateway_name="spk")["return"])

    def test_other_vpcs_gateways_are_listed_and_keep_their_names(self):
        cid = self.seeded_session()
        self.ctl.add_gateway("spk", "vpc-other", "10.0.1.0/24", public_ip="198.51.100.9", snat=True)
        self.ctl.add_gateway("spk-hagw", "vpc-other", "10.0.2.0/24", primary_gw_name="spk")
        self.ctl.add_gateway("classic", "vpc-third", "10.0.1.0/24", kind="classic")
        self.assertFalse(self.create_primary(cid)["return"])  # the name is the other VPC's
        self.assertTrue(self.create_primary(cid, name="mine")["return"])  # the same CIDR is fine
        summary = self.call("list_vpcs_summary", method="GET", cid=cid, in_query=True)["results"]
        self.assertEqual(sorted((r["gw_name"], r["vpc_id"], r["public_subnet"]) for r in summary),
                         [("classic", "vpc-third", "10.0.1.0/24"), ("mine", "vpc-1", "10.0.1.0/24"),
                          ("spk", "vpc-other", "10.0.1.0/24")])
        spk = next(r for r in summary if r["gw_name"] == "spk")
        self.assertEqual(spk["public_ip"], "198.51.100.9")
        self.assertEqual([h["gw_name"] for h in spk["hagw_details_list"]], ["spk-hagw"])
        listed = self.call("list_primary_and_ha_spoke_gateways", cid=cid)["results"]
        self.assertEqual([(g["name"], g["vpc_id"]) for g in listed],
                         [("spk", "vpc-other"), ("spk-hagw", "vpc-other"), ("mine", "vpc-1")])
        info = self.call("get_gateway_info", cid=cid, gateway_name="spk-hagw")["results"]
        self.assertEqual((info["vpc_id"], info["enable_nat"]), ("vpc-other", "no"))

    def test_phantom_creation_is_accepted_but_never_appears(self):
        cid = self.seeded_session()
        self.create_primary(cid)
        self.ctl.fault("create_multicloud_ha_gateway", "phantom")
        reply = self.create_ha(cid, "10.0.2.0/24")
        self.assertEqual((reply["return"], reply["ha_gw_name"]), (True, "spk-hagw"))
        self.assertIsNone(self.ctl.gateway("spk-hagw"))
        self.assertEqual(self.create_ha(cid, "10.0.2.0/24")["ha_gw_name"], "spk-hagw")

    def test_journal_keeps_method_path_query_ordered_fields_and_headers(self):
        self.ctl.request("GET", "/v2/api", query=[("action", "list_vpcs_summary"), ("CID", "c"), ("b", "2")],
                         form=[("z", "1"), ("a", "2"), ("z", "3")], headers={"X-Access-Key": "k"})
        self.ctl.request("PUT", "/v2/api/other")
        entry, unknown = self.ctl.journal()
        self.assertEqual((entry["method"], entry["path"], entry["action"]), ("GET", "/v2/api", "list_vpcs_summary"))
        self.assertEqual(fields(entry, "query"), [("action", "list_vpcs_summary"), ("CID", "c"), ("b", "2")])
        self.assertEqual(fields(entry), [("z", "1"), ("a", "2"), ("z", "3")])
        self.assertEqual(header(entry, "x-access-key"), "k")
        self.assertEqual((unknown["path"], unknown["outcome"]), ("/v2/api/other", 404))


class StandaloneTest(unittest.TestCase):
    def test_state_file_is_loaded_and_kept_up_to_date(self):
        with tempfile.TemporaryDirectory(prefix="controller-fake-standalone-") as tmp:
            state_file = os.path.join(tmp, "state.json")
            with open(state_file, "w") as out:
                json.dump({"users": {"ops": "s3cret-pw"}, "api_token": None}, out)
            program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "controller_fake.py")
            process = subprocess.Popen([sys.executable, program, "--make-certs", os.path.join(tmp, "certs"),
                                        "--state", state_file], stdout=subprocess.PIPE, text=True)
            try:
                ca_line = process.stdout.readline()
                port = int(process.stdout.readline().rsplit(":", 1)[1])
                self.assertTrue(ca_line.startswith("CA bundle: "))
                context = ssl.create_default_context(cafile=ca_line.split(": ", 1)[1].strip())
                connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
                connection.request("POST", "/v1/api", body="action=login&username=ops&password=s3cret-pw",
                                   headers={"Content-Type": "application/x-www-form-urlencoded"})
                cid = json.loads(connection.getresponse().read())["CID"]
                connection.close()
                with open(state_file) as source:
                    saved = json.load(source)
                self.assertEqual(saved["sessions"], {cid: "ops"})
                self.assertIsNone(saved["api_token"])
            finally:
                process.terminate()
                process.wait(timeout=10)
                process.stdout.close()


if __name__ == "__main__":
    unittest.main()
