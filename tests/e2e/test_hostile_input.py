"""Hostile input and transport, run by the built program against moto (with
signature checking), the controller fake and small loopback peers of this
program's own.

- JSON nested 200,000 levels deep, in a memento.json fetched from S3 and in
  the controller's reply to a gateway creation: refused with status 1 and an
  error line that names it, no crash; the stored copy stays.
- Reply bodies far over their limit, from an AWS endpoint and from the
  controller, sent on and on: refused naming the operation, and the rest of
  the body is never read (the peer would send it forever).
- The egress test probe runs without the controller password's variable and
  the AWS keys.
- A certificate from a CA nobody trusts, on an AWS endpoint and on the
  controller: one error naming the host and the check, one connection, no
  retries.
- An AssumeRole reply without Credentials: an error naming the operation and
  the member, its place named within the source tree.
"""

import json
import os
import shutil
import socket
import ssl
import tempfile
import textwrap
import threading

import gwtest
from gwtest.workflow import BUCKET, ROLE, WorkflowTestCase
from controller_fixture import make_certificates  # noqa: E402 (its path comes with gwtest.workflow)

PASSWORD_ENV = "GW_E2E_HOSTILE_CONTROLLER_PASSWORD"
DEEP = "[" * 200_000 + "]" * 200_000
# Where a reader that took it would walk it: in the stack, in the results.
DEEP_STACK = '{"stack": [%s]}' % DEEP
DEEP_REPLY = '{"return": true, "results": %s}' % DEEP
MiB = 1 << 20
CHUNK = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"

# Records the names of the variables of its environment; egress works.
PROBE = textwrap.dedent("""\
    import json, os, sys
    with open(sys.argv[-1]) as f:
        config = json.load(f)
    with open(config["journal"], "a") as f:
        f.write(json.dumps(sorted(os.environ)) + "\\n")
""")


def reply(status, body, content_type="text/xml"):
    """An HTTP answer with its body, whole."""
    return (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Peer:
    """A loopback server in this process that answers every request with
    `answer`, then, when `endless` is given, with it again and again until
    the client goes; over TLS with the certificate of `certs` when given. It
    counts the connections made to it and the bytes it got out."""

    def __init__(self, answer, endless=b"", certs=None):
        self.connections = 0
        self.sent = 0
        self._answer, self._endless = answer, endless
        self._lock = threading.Lock()
        self._context = None
        if certs is not None:
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(certs.cert_file, certs.key_file)
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self):
        return ("https://" if self._context else "http://") + self.address

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()

    def _serve(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._talk, args=(connection,), daemon=True).start()

    def _talk(self, connection):
        try:
            if self._context is not None:
                connection = self._context.wrap_socket(connection, server_side=True)
            while self._request(connection):
                self._send(connection, self._answer)
                while self._endless:
                    self._send(connection, self._endless)
        except (OSError, ssl.SSLError):
            pass  # the client refused the certificate, or stopped reading
        finally:
            connection.close()

    @staticmethod
    def _request(connection):
        """Reads one request; False once the client went."""
        data = b""
        while b"\r\n\r\n" not in data:
            piece = connection.recv(65536)
            if not piece:
                return False
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            body += connection.recv(65536)
        return True

    def _send(self, connection, data):
        connection.sendall(data)
        with self._lock:
            self.sent += len(data)


class HostileInput(WorkflowTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A CA and a certificate for 127.0.0.1 that nothing here trusts.
        cls.untrusted_dir = tempfile.mkdtemp(prefix="gw-e2e-untrusted-")
        cls.untrusted = make_certificates(cls.untrusted_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.untrusted_dir, True)
        super().tearDownClass()

    def peer(self, answer, endless=b"", certs=None):
        peer = Peer(answer, endless, certs)
        self.addCleanup(peer.stop)
        return peer

    def config(self, command, controller_ip=None, **test):
        controller = self.controller_section(PASSWORD_ENV)
        if controller_ip is not None:
            controller["controller_ip"] = controller_ip
        return {
            "id": command,
            "hs_mode": 1,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1", "spoke_gw_name": "spk1",
                    "spoke_gw_size": None, "spoke_gw_tag": None, "tag_rtbl": None},
            "controller": controller,
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
            "test": test,
        }

    def run_new_eip(self, controller_ip=None, **env):
        """replace_ngw_with_new_eip, whose set-up and steps let errors reach
        the program's end: its uncaught-error report."""
        return self.run_config(self.config("replace_ngw_with_new_eip", controller_ip),
                               password_env=PASSWORD_ENV, **env)

    def assertRefused(self, result, last_line):
        """Status 1 with `last_line` as the report's last line: no crash."""
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr[-3000:])
        self.assertEqual(result.stderr.splitlines()[-1], last_line, result.stderr[-3000:])

    # --- JSON nested far too deep -------------------------------------------------------

    def test_a_memento_file_nested_too_deep_is_refused_and_kept(self):
        self.s3.put_object(Bucket=BUCKET, Key=self.prefix + "memento.json",
                           Body=DEEP_STACK.encode())
        result = self.run_config(self.config("delete_ngws_release_eips"), "--revert",
                                 password_env=PASSWORD_ENV)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr[-3000:])
        memento = os.path.join(self.base, "ngw", gwtest.ACCOUNT_ID, self.vpc, "memento.json")
        errors = [line for line in (result.stdout + result.stderr).splitlines()
                  if memento + " is not valid JSON" in line]
        self.assertTrue(errors, result.stdout + result.stderr[-3000:])
        self.assertIn("nested deeper than 512 levels", errors[0])
        stored = self.s3.get_object(Bucket=BUCKET, Key=self.prefix + "memento.json")
        self.assertEqual(stored["Body"].read(), DEEP_STACK.encode())

    def test_a_controller_reply_nested_too_deep_is_refused(self):
        ngw, _ = self.nat_gateway(self.subnet("10.0.1.0/24"))
        self.route_table({"0.0.0.0/0": ngw})
        self.ctl.fault("create_multicloud_primary_gateway", "reply", body=DEEP_REPLY)
        result = self.run_new_eip()
        self.assertRefused(result, "ValueError: The controller's reply is not JSON (HTTP status 200)")
        self.assertEqual(len(self.ctl.journal("create_multicloud_primary_gateway")), 1)

    # --- replies far over their limit ---------------------------------------------------

    def test_replies_far_over_their_limit_are_refused_unread(self):
        ngw, _ = self.nat_gateway(self.subnet("10.0.1.0/24"))
        self.route_table({"0.0.0.0/0": ngw})
        cases = [
            # (what, the peer, where the run meets it, the error, the limit)
            ("an AWS endpoint, its length unannounced",
             self.peer(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", CHUNK),
             "sts", "ReplyTooLarge: The AssumeRole reply was refused: its body is larger than "
                    "64 MiB", 64 * MiB),
            ("the controller, 300 MB announced",
             self.peer(b"HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n", b"x" * 0x10000,
                       self.ctl.certs),
             "controller", "CorvaneException: ERROR: Failed to invoke Corvane API. The "
                           "controller's reply to get_api_token was refused: its body is larger "
                           "than 8 MiB", 8 * MiB),
        ]
        for what, peer, where, error, limit in cases:
            with self.subTest(what):
                if where == "sts":
                    result = self.run_new_eip(AWS_ENDPOINT_URL_STS=peer.url())
                else:
                    result = self.run_new_eip(controller_ip=peer.address)
                self.assertRefused(result, error)
                self.assertEqual(peer.connections, 1)
                # What the socket buffers took besides the limit: the rest
                # of a body that never ends was not read.
                self.assertLess(peer.sent, limit + 16 * MiB)

    # --- the egress probe -----------------------------------------------------------------

    def test_the_egress_probe_gets_no_secret_of_the_tool(self):
        self.seed_nat_gateways(2)
        self.install_probe(PROBE)
        config = self.config("replace_ngw_retain_eip_no_tmp_ngw",
                             enable_test=True, input_test_config=self.probe_input(),
                             output_test_config=os.path.join(self.tmp, "generated.json"))
        # The baseline test alone: no NAT gateway step.
        result = self.run_config(config, "--cmdcnt", "0", password_env=PASSWORD_ENV)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr[-3000:])
        (names,) = self.probe_journal()
        for secret in (PASSWORD_ENV, "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
            self.assertNotIn(secret, names)
        for kept in ("PATH", "AWS_ENDPOINT_URL", "AWS_DEFAULT_REGION"):
            self.assertIn(kept, names)
        self.assertEqual(self.stored_stack(), ["TestBaselineMemento"])

    # --- certificates from a CA nobody trusts ---------------------------------------------

    def test_an_untrusted_certificate_is_one_error_without_retries(self):
        cases = [
            # (what, the run, the error's start)
            ("an AWS endpoint",
             lambda peer: self.run_new_eip(AWS_ENDPOINT_URL_STS=peer.url(),
                                           AWS_CA_BUNDLE=self.ctl.certs.ca_file),
             "CertificateError: The certificate of %s was refused: untrusted issuer"),
            ("the controller", lambda peer: self.run_new_eip(controller_ip=peer.address),
             "CorvaneException: ERROR: Failed to invoke Corvane API. The certificate of %s was "
             "refused: untrusted issuer"),
        ]
        for what, run, error in cases:
            with self.subTest(what):
                peer = self.peer(reply("200 OK", b"{}"), certs=self.untrusted)
                result = run(peer)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr[-3000:])
                self.assertTrue(result.stderr.splitlines()[-1].startswith(error % peer.address),
                                result.stderr[-3000:])
                self.assertEqual(peer.connections, 1)
                self.assertNotIn("Wait until retry", result.stdout)
                self.assertNotIn("not responding", result.stdout)

    # --- a reply without a member the tool needs -------------------------------------------

    def test_an_assume_role_reply_without_credentials_names_the_operation_and_the_member(self):
        sts = self.peer(reply("200 OK", b"<AssumeRoleResponse><AssumeRoleResult>"
                                        b"<AssumedRoleUser><Arn>a</Arn></AssumedRoleUser>"
                                        b"</AssumeRoleResult></AssumeRoleResponse>"))
        result = self.run_new_eip(AWS_ENDPOINT_URL_STS=sts.url())
        self.assertRefused(result, "KeyError: The AssumeRole reply has no member 'Credentials'")
        # The place in the source tree, not on the machine that built it.
        self.assertIn('  File "src/lib/aws_auth.cpp", line ', result.stderr)
        self.assertNotIn(gwtest.source_dir(), result.stderr)


if __name__ == "__main__":
    import unittest

    unittest.main()
