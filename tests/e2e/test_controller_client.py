"""The controller client against the controller fake over real TLS: the
logins, the trusted CA settings and the account registration."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))

import gwtest  # noqa: E402
from controller_fixture import ControllerFakeTestCase, fields, header  # noqa: E402

PASSWORD = "Ctl-Pa55word"
USERS = {"ops": PASSWORD}
EIGHT = " " * 8
KEYWORD = "cvn-migration-function---"
NOT_RESPONDING = EIGHT + KEYWORD + "WARNING: Oops, it looks like the server is not responding..."


class ControllerClientTest(ControllerFakeTestCase):
    def setUp(self):
        super().setUp()
        self.ctl.update_state(users=USERS)

    # --- running the driver ---------------------------------------------------

    def env(self, ca=None, **extra):
        env = {k: v for k, v in os.environ.items() if k != "GATEWARDEN_CA_BUNDLE"}
        if ca is not None:
            env["GATEWARDEN_CA_BUNDLE"] = ca
        env["GW_TEST_CONTROLLER_PASSWORD"] = PASSWORD
        env.update(extra)
        return env

    def client(self, *args, env=None):
        result_file = os.path.join(self.tmp.name, "result.json")
        if os.path.exists(result_file):
            os.remove(result_file)
        run = gwtest.run(["controller_client", "--result", result_file, *args],
                         env=env if env is not None else self.env(self.certs.ca_file))
        with open(result_file) as source:
            run.result = json.load(source)
        run.log_lines = run.stderr.splitlines()
        return run

    def login(self, password=PASSWORD, env=None):
        env = env if env is not None else self.env(self.certs.ca_file)
        env["GW_TEST_CONTROLLER_PASSWORD"] = password
        return self.client("login", self.ctl.address, "ops", env=env)

    def assertNoSecrets(self, run, *secrets):
        for secret in (PASSWORD, self.ctl.state()["api_token"]) + secrets:
            if secret:
                self.assertNotIn(secret, run.stdout)
                self.assertNotIn(secret, run.stderr)

    # --- logins ---------------------------------------------------------------

    def test_v2_login_with_the_api_token(self):
        run = self.login()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.result["version"], "v2")
        self.assertEqual(self.ctl.state()["sessions"], {run.result["cid"]: "ops"})
        self.assertEqual(run.log_lines, ["- Use Controller login V2 API"])
        self.assertEqual(run.stdout, "")
        token, login = self.ctl.journal()
        self.assertEqual((token["method"], token["path"], fields(token, "query")),
                         ("GET", "/v2/api", [("action", "get_api_token")]))
        self.assertEqual((login["method"], login["path"]), ("POST", "/v2/api"))
        self.assertEqual(fields(login), [("action", "login"), ("username", "ops"), ("password", PASSWORD)])
        self.assertEqual(header(login, "X-Access-Key"), "fake-api-token")
        self.assertNoSecrets(run, run.result["cid"])

    def test_v1_fallback_logs_an_error_and_the_run_ends_with_status_40(self):
        self.ctl.update_state(api_token=None)
        run = self.login()
        self.assertEqual(run.returncode, 40, run.stderr)
        self.assertEqual(run.result["version"], "v1")
        self.assertIn(run.result["cid"], self.ctl.state()["sessions"])
        self.assertEqual(run.log_lines, ["- Use Controller login V2 API", "  not available!",
                                         "- Use controller login V1 API"])
        login = self.ctl.journal("login")[0]
        self.assertEqual(login["path"], "/v1/api")
        self.assertIsNone(header(login, "X-Access-Key"))
        self.assertNoSecrets(run, run.result["cid"])

    def test_wrong_password_ends_the_run_with_status_1(self):
        for api_token in ("fake-api-token", None):
            with self.subTest(api_token=api_token):
                self.ctl.update_state(api_token=api_token)
                run = self.login(password="not-" + PASSWORD)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.log_lines[-1], "  Check your Controller password")
                self.assertEqual(self.ctl.state()["sessions"], {})
                self.assertNoSecrets(run, "not-" + PASSWORD)

    def test_an_unset_password_variable_logs_in_without_a_password(self):
        env = self.env(self.certs.ca_file)
        del env["GW_TEST_CONTROLLER_PASSWORD"]
        run = self.client("login", self.ctl.address, "ops", env=env)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.log_lines[-1], "  Check your Controller password")
        self.assertEqual(fields(self.ctl.journal("login")[0]), [("action", "login"), ("username", "ops")])

    def test_untrusted_certificates_are_refused_without_retries(self):
        # A refusal is no outage: another try would meet the same certificate.
        for name, env in (("another CA", self.env(self.other_ca)), ("system store", self.env())):
            with self.subTest(name):
                self.ctl.clear_journal()
                run = self.login(env=env)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.result["error"]["type"], "CorvaneException")
                self.assertTrue(run.result["error"]["text"].startswith(
                    "ERROR: Failed to invoke Corvane API. The certificate of %s was refused: "
                    "untrusted issuer" % self.ctl.address), run.result["error"])
                self.assertEqual(run.stdout.splitlines().count(NOT_RESPONDING), 0)
                self.assertEqual(run.result["sleeps"], [])
                self.assertEqual(self.ctl.journal(), [])  # nothing got past the handshake

    def test_failures_on_the_wire_are_retried(self):
        self.ctl.fault("login", "status", status=500, times=1)
        self.ctl.fault("login", "drop")
        run = self.login()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.result["sleeps"], [1000, 2000])
        self.assertEqual([e["outcome"] for e in self.ctl.journal("login")], [500, "dropped", 200])
        self.assertEqual(run.stdout.splitlines().count(NOT_RESPONDING), 1)

        self.ctl.fault("login", "non_json")
        run = self.login()
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.log_lines[-1], "  The controller's reply is not JSON (HTTP status 200)")

    def test_a_controller_address_with_a_path_is_refused_before_any_request(self):
        run = self.client("login", self.ctl.address + "/x?", "ops")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.result["error"]["type"], "ValueError")
        self.assertEqual(self.ctl.journal(), [])

    # --- account registration -------------------------------------------------------

    def config(self, gateway_role_app=None, gateway_role_ec2=None, ca_bundle=None, account_name=None):
        controller = {"controller_ip": self.ctl.address, "controller_user": "ops",
                      "controller_password_env": "CTL_PW", "aws_account_name": account_name,
                      "ctrl_role_app": "ctrl-app", "ctrl_role_ec2": "ctrl-ec2",
                      "gateway_role_app": gateway_role_app, "gateway_role_ec2": gateway_role_ec2}
        if ca_bundle:
            controller["ca_bundle"] = ca_bundle
        config = {
            "id": "replace_ngw_retain_eip_no_tmp_ngw", "hs_mode": 1, "log_output_path": self.tmp.name,
            "workflow_account": {},
            "vpc": {"vpc_id": "vpc-1", "aws_account_id": "012345678901", "role_name": "ops", "region": "us-east-1",
                    "spoke_gw_name": "spoke"},
            "controller": controller,
            "backup": {"backup_folder": self.tmp.name, "s3_bucket": "bkt", "ngw_backup_dir": "ngw"},
            "test": {"input_test_config": "in", "output_test_config": "out", "enable_test": False},
        }
        path = os.path.join(self.tmp.name, "run.yaml")
        with open(path, "w") as out:
            json.dump(config, out)  # JSON is YAML
        return path

    def account(self, *options, ca=None, **config):
        env = self.env(ca if ca is not None else self.certs.ca_file, CTL_PW=PASSWORD)
        return self.client(*options, "account", self.config(**config), env=env)

    def test_account_registration_by_gateway_roles(self):
        app = "arn:aws:iam::012345678901:role/ctrl-app"
        ec2 = "arn:aws:iam::111122223333:role/ctrl-ec2"
        cases = [
            (None, None, {}),
            ("gw-app", None, {}),
            (None, "gw-ec2", {}),
            ("gw-app", "gw-ec2", {"aws_gateway_role_app": "arn:aws:iam::012345678901:role/gw-app",
                                  "aws_gateway_role_ec2": "arn:aws:iam::012345678901:role/gw-ec2"}),
        ]
        for gateway_app, gateway_ec2, gateway_fields in cases:
            with self.subTest(gateway_app=gateway_app, gateway_ec2=gateway_ec2):
                self.ctl.update_state(accounts=[])
                run = self.account(gateway_role_app=gateway_app, gateway_role_ec2=gateway_ec2)
                self.assertEqual(run.returncode, 0, run.stderr)
                expected = {"account_name": "aws-012345678901", "cloud_type": "1",
                            "aws_account_number": "012345678901", "aws_iam": "true",
                            "aws_role_arn": app, "aws_role_ec2": ec2}
                expected.update(gateway_fields)
                self.assertEqual(self.ctl.state()["accounts"], [expected])
                self.assertEqual(run.log_lines[-4:], [
                    "- Check if account aws-012345678901 exists in controller", "  Not found!",
                    "- Create account aws-012345678901 in controller",
                    "  Returned: True  Result: Account aws-012345678901 has been created."])
                listing = self.ctl.journal("list_accounts")[-1]
                self.assertEqual((listing["method"], listing["query"]), ("GET", []))
                self.assertEqual([k for k, _ in fields(listing)], ["CID", "action", "aws_iam_role_based"])
                self.assertNoSecrets(run)

    def test_a_known_account_is_not_registered_again(self):
        self.ctl.update_state(accounts=[{"account_name": "prod"}])
        run = self.account(account_name="prod")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.log_lines[-2:], ["- Check if account prod exists in controller", "  Found!"])
        self.assertEqual(self.ctl.journal("setup_account_profile"), [])

    def test_dry_run_asks_but_registers_nothing(self):
        run = self.account("--dry-run")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.log_lines[-1], "- Create account aws-012345678901 in controller")
        self.assertEqual(self.ctl.state()["accounts"], [])
        self.assertEqual([e["action"] for e in self.ctl.journal()][-2:], ["get_ctrl_aws_acct_num", "list_accounts"])

    def test_a_refused_registration_is_logged_and_the_run_ends_with_status_40(self):
        self.ctl.fault("setup_account_profile", "reply",
                       body={"return": False, "results": "not allowed", "reason": "quota reached"})
        run = self.account()
        self.assertEqual(run.returncode, 40, run.stderr)
        self.assertEqual(run.log_lines[-2:], [
            "  {'return': False, 'results': 'not allowed', 'reason': 'quota reached'}",
            "  Returned: False  Result: not allowed"])

    def test_the_controller_not_ready_fails_the_set_up(self):
        self.ctl.fault("get_ctrl_aws_acct_num", "refuse", reason="starting")
        run = self.account()
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.result["error"], {"type": "Exception", "text": "  connection to controller is not ready"})
        self.assertIn("  {'return': False, 'results': 'starting', 'reason': 'starting'}", run.log_lines)

    def test_the_configured_ca_wins_over_the_environment(self):
        run = self.account(ca=self.other_ca, ca_bundle=self.certs.ca_file)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        run = self.account(ca=self.certs.ca_file, ca_bundle=self.other_ca)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.result["error"]["type"], "CorvaneException")


if __name__ == "__main__":
    unittest.main()
