"""Test-side helpers for the controller fake: certificates and a client.

    certs = make_certificates(folder)          # CA + server certificate (openssl CLI)
    with ControllerFake(certs) as ctl:         # starts controller_fake.py on a free port
        ctl.set_state({"accounts": [...]})
        ctl.fault("login", "status", status=500, times=2)
        run_the_tool(env=ctl.env(), controller_ip=ctl.address)
        ctl.journal("login")                   # [{"method", "path", "query", "form", ...}]
"""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass
from urllib.parse import urlencode

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_PROGRAM = os.path.join(HERE, "controller_fake.py")


@dataclass
class Certificates:
    ca_file: str
    cert_file: str
    key_file: str


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(folder, name="ca"):
    """A self-signed CA in `folder`: (certificate file, key file)."""
    os.makedirs(folder, exist_ok=True)
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    if not (os.path.exists(cert) and os.path.exists(key)):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", cert, "-days", "30",
                 "-subj", "/CN=gatewarden test CA " + name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return cert, key


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 (and localhost) signed by it.
    Files that exist already are kept."""
    os.makedirs(folder, exist_ok=True)
    ca_cert, ca_key = make_ca(folder)
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    if not (os.path.exists(cert) and os.path.exists(key)):
        csr = os.path.join(folder, "server.csr")
        ext = os.path.join(folder, "server.ext")
        with open(ext, "w") as out:
            out.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "basicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1", cwd=folder)
        _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                 "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext, cwd=folder)
    return Certificates(ca_cert, cert, key)


class ControllerFake:
    """Runs controller_fake.py as a child process and talks to its control API."""

    def __init__(self, certs=None, workdir=None, state=None):
        self._tmp = None
        if workdir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="controller-fake-")
            workdir = self._tmp.name
        self.workdir = workdir
        self.certs = certs or make_certificates(os.path.join(workdir, "certs"))
        self.initial_state = state
        self.process = None
        self.port = None

    # --- life cycle --------------------------------------------------------

    def start(self):
        self._stderr = open(os.path.join(self.workdir, "controller-fake.err"), "w")
        self.process = subprocess.Popen(
            [sys.executable, FAKE_PROGRAM, "--port", "0", "--cert", self.certs.cert_file,
             "--key", self.certs.key_file],
            stdout=subprocess.PIPE, stderr=self._stderr, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("controller fake listening on "):
            self.stop()
            with open(self._stderr.name) as err:
                raise RuntimeError("controller fake did not start: %s%s" % (line, err.read()))
        self.port = int(line.rsplit(":", 1)[1])
        if self.initial_state is not None:
            self.set_state(self.initial_state)
        return self

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process = None
        if getattr(self, "_stderr", None):
            self._stderr.close()
            self._stderr = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- what the tool is given ---------------------------------------------

    @property
    def address(self):
        """The controller address as the tool takes it: host and port."""
        return "127.0.0.1:%d" % self.port

    def url(self, version="v2"):
        return "https://%s/%s/api" % (self.address, version)

    def env(self, base=None):
        """An environment in which the tool trusts the fake's CA."""
        env = dict(os.environ if base is None else base)
        env["GATEWARDEN_CA_BUNDLE"] = self.certs.ca_file
        return env

    # --- control API ----------------------------------------------------------

    def _call(self, method, path, body=None):
        context = ssl.create_default_context(cafile=self.certs.ca_file)
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=30)
        try:
            payload = None if body is None else json.dumps(body)
            connection.request(method, path, body=payload,
                               headers={"Content-Type": "application/json"})
            reply = connection.getresponse()
            data = reply.read()
            if reply.status != 200:
                raise RuntimeError("%s %s: %d %s" % (method, path, reply.status, data[:200]))
            return json.loads(data)
        finally:
            connection.close()

    def request(self, method, path="/v2/api", query=None, form=None, headers=None, cafile=None):
        """One raw request to the fake, as a controller client would send it:
        (HTTP status, body text). `query` and `form` are lists of pairs."""
        context = ssl.create_default_context(cafile=cafile or self.certs.ca_file)
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=30)
        try:
            url = path + ("?" + urlencode(query) if query else "")
            send_headers = dict(headers or {})
            body = None
            if form is not None:
                body = urlencode(form)
                send_headers["Content-Type"] = "application/x-www-form-urlencoded"
            connection.request(method, url, body=body, headers=send_headers)
            reply = connection.getresponse()
            return reply.status, reply.read().decode("utf-8")
        finally:
            connection.close()

    def state(self):
        return self._call("GET", "/fake/state")

    def set_state(self, state):
        """Replaces the state; keys left out take their defaults."""
        return self._call("PUT", "/fake/state", state)

    def update_state(self, **changes):
        state = self.state()
        state.update(changes)
        return self.set_state(state)

    def reset(self):
        self._call("POST", "/fake/reset")

    def connect_aws(self, endpoint, access_key, secret_key, region="us-east-1"):
        """Gives the fake the AWS account of its gateways: from then on (until
        a reset) a gateway is refused an Elastic IP that a NAT gateway or
        another network interface holds or that the account has not
        allocated, and a gateway holds its Elastic IP until it is deleted."""
        return self._call("PUT", "/fake/aws", {"endpoint": endpoint, "access_key": access_key,
                                               "secret_key": secret_key, "region": region})

    def add_gateway(self, gw_name, vpc_id, subnet_cidr, **details):
        """A gateway the controller has already, of any VPC (see
        Controller.seed_gateway for `details`); returns its record."""
        spec = {"gw_name": gw_name, "vpc_id": vpc_id, "subnet_cidr": subnet_cidr}
        spec.update(details)
        return self._call("POST", "/fake/gateways", spec)

    def session(self, username="admin"):
        """A valid session id, as a login would give."""
        return self._call("POST", "/fake/sessions", {"username": username})["CID"]

    def fault(self, action, kind, times=1, **details):
        """Scripts a fault for the next `times` requests of `action` ("*": any;
        times None: every request), after `skip` of them (default 0) pass
        untouched. Kinds: drop, status (status, body),
        non_json (body), refuse (reason), reply (body, status), missing_keys
        (keys: dotted paths), phantom (accepted, nothing changes), stall (done,
        the answer held back `seconds` or until the faults are cleared). With
        after=True a drop, status or non_json fault comes once the action is
        done: the controller acted, and its answer is lost."""
        fault = {"action": action, "kind": kind, "times": times}
        fault.update(details)
        return self._call("POST", "/fake/faults", fault)

    def clear_faults(self):
        self._call("DELETE", "/fake/faults")

    def pending_faults(self):
        return self._call("GET", "/fake/faults")

    def journal(self, action=None):
        entries = self._call("GET", "/fake/journal")
        return [e for e in entries if action is None or e["action"] == action]

    def clear_journal(self):
        self._call("DELETE", "/fake/journal")

    def gateway(self, name):
        for gw in self.state()["gateways"]:
            if gw["gw_name"] == name:
                return gw
        return None


def fields(entry, part="form"):
    """The ordered fields of a journal entry as (name, value) pairs."""
    return [tuple(item) for item in entry[part]]


def header(entry, name):
    for key, value in entry["headers"]:
        if key.lower() == name.lower():
            return value
    return None


class ControllerFakeTestCase(unittest.TestCase):
    """One controller fake per test class, reset before every test.

    Class attributes: `tmp` (a folder), `certs` (the fake's CA and
    certificate), `other_ca` (a CA file the fake's certificate does not chain
    to) and `ctl` (the running ControllerFake)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory(prefix="controller-fake-")
        cls.certs = make_certificates(os.path.join(cls.tmp.name, "certs"))
        cls.other_ca, _ = make_ca(os.path.join(cls.tmp.name, "other"), "other")
        cls.ctl = ControllerFake(cls.certs, workdir=cls.tmp.name).start()

    @classmethod
    def tearDownClass(cls):
        cls.ctl.stop()
        cls.tmp.cleanup()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.ctl.reset()
