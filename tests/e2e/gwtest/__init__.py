"""Shared fixtures of the end-to-end tests: loopback peers and the built programs.

Every e2e test program (tests/e2e/test_*.py, run by ctest with GW_BIN_DIR and
GW_SOURCE_DIR set) imports this package. It starts at most one moto server per
test program, on a free loopback port, with SigV4 checking on, and stops it
(and every other process it started) when the program ends.

Typical use::

    import unittest
    import gwtest

    class NatGatewayTest(gwtest.MotoTestCase):
        def test_delete(self):
            ec2 = self.moto.client("ec2")              # boto3, the independent client
            vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
            role = self.moto.create_role("gw-vpc")      # an ARN the tool may assume
            result = gwtest.run(["gatewarden", "--yaml_file", path],
                                env=self.moto.env())    # our binary, pointed at moto
            self.assertEqual(result.returncode, 0, result.stderr)

    if __name__ == "__main__":
        unittest.main()

What the pieces do:

- ``moto()``: the program's moto server (started on first use). It runs through
  ``gwtest/moto_launcher.py`` with ``INITIAL_NO_AUTH_ACTION_COUNT=4``; the four
  unauthenticated calls create the IAM user "gatewarden", its access key, the
  policy "allow-all" and the attachment. From then on moto checks every
  signature: only that key, and roles assumed with it, are accepted.
  ``MotoTestCase.setUp`` calls ``reset()``: ``POST /moto-api/reset``, then
  ``POST /moto-api/reset-auth`` (body "4", text/plain), then the four calls
  again; so every test starts from an empty account with a fresh key.
- ``MotoServer.client(service, region)`` / ``session(region)``: boto3 on the
  key. ``create_role(name)``: an IAM role with a trust policy that lets the key
  assume it and "allow-all" attached; returns its ARN (account
  ``MotoServer.account_id``, 123456789012: roles can only be made in the key's
  own account, so use that account id in run configurations).
  ``assumed_session(role_arn)``: boto3 on the role's temporary credentials.
- ``MotoServer.env(region="us-east-1", **extra)``: the environment for running
  our programs against moto: the machine's environment without any AWS_*
  variable, then AWS_ENDPOINT_URL, the key in AWS_ACCESS_KEY_ID /
  AWS_SECRET_ACCESS_KEY, AWS_DEFAULT_REGION, empty shared files
  (AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE = /dev/null) and
  AWS_EC2_METADATA_DISABLED=true, so nothing outside the test is read. Pass
  ``extra`` to add or override (a value of None removes the variable).
- ``ImdsFake`` (tests/fakes/imds_fake.py): instance metadata and container
  credentials on a free port; ``configure(mode=..., document=...)``, ``url``,
  ``requests()`` (what it was asked). Point programs at it with
  AWS_EC2_METADATA_SERVICE_ENDPOINT=fake.url and AWS_EC2_METADATA_DISABLED=false.
- ``FaultProxy(upstream_url)`` (tests/fakes/fault_proxy.py): sits before moto;
  ``plan(action, fault, count)`` makes the next ``count`` calls of ``action``
  ("DescribeVpcs", or "S3:GET"/"S3:PUT"/... for S3) answer with ``fault``
  ("throttle", "500" or "drop"); ``randomly(rate, seed)`` gives a fault to a
  seeded random share of all calls; everything else passes through.
  ``calls()`` lists what it saw (action, fault, signing key). Use
  ``proxy.url`` as AWS_ENDPOINT_URL.
- ``ImdsTestCase``: a MotoTestCase with an ``ImdsFake`` per class (``imds``,
  back to IMDSv2 before each test) and a temporary folder per test (``dir``;
  ``write(name, text)`` puts a dedented file in it). ``FaultProxied``, mixed
  in before a MotoTestCase: a ``FaultProxy`` per class (``proxy``), cleared
  before each test.
- ``MotoServer.snapshot(name)`` / ``restore(name)``: moto's whole state kept
  inside the server and put back (same ids, same key). ``fresh_start(case,
  build)`` uses them: the first fresh start of a test runs ``build`` (set-up,
  seeding, first stages), every later one puts moto, the controller fake,
  the test's folder and its plain attributes back as ``build`` left them.
- ``run(argv, env, input=None, timeout=120)``: runs a built program (argv[0]
  is looked up in GW_BIN_DIR) and returns the CompletedProcess (text mode).
  After every run of ``gatewarden`` it checks the promise that no run cuts
  a subnet off: a route the run left on a NAT gateway that is deleted or
  being deleted raises ``EgressCutOff`` (``cut_off_routes()`` lists them).
- ``run_json(program, *args, env, request)``: runs a driver that answers JSON.
- ``free_port()``, ``bin_path(name)``, ``source_dir()``, ``stop_all()``.

Every server of this package is handed a socket that already listens on a
free loopback port (``--listen-fd`` / ``--fd``), so no port is ever raced for
and its first request simply waits until it serves.

The launcher corrects moto 5.2.1 where it differs from AWS in ways the tool's
workflows meet (see moto_launcher.py); the program itself never works around
moto.
"""

import atexit
import copy
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ACCOUNT_ID = "123456789012"
ALLOW_ALL = json.dumps({"Version": "2012-10-17",
                        "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})
TRUST_ALL = json.dumps({"Version": "2012-10-17",
                        "Statement": [{"Effect": "Allow", "Principal": {"AWS": "*"},
                                       "Action": "sts:AssumeRole"}]})

_HERE = os.path.dirname(os.path.abspath(__file__))
_started = []  # every process this package started, stopped at exit


def source_dir():
    return os.environ.get("GW_SOURCE_DIR") or os.path.abspath(os.path.join(_HERE, "..", "..", ".."))


def bin_dir():
    return os.environ.get("GW_BIN_DIR") or os.path.join(source_dir(), "build", "bin")


def bin_path(name):
    return os.path.join(bin_dir(), name)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now (another program
    may take it before it is used: servers of this package get a listener)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listener():
    """A socket listening on a free loopback port, handed over to the server
    it is made for: no other program can take the port in between, and
    requests wait in its queue until the server serves them."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


def _spawn(argv, env=None, listener=None):
    """Starts a server; `listener` passes to it (argv names its descriptor)."""
    log = None if os.environ.get("GW_E2E_VERBOSE") else subprocess.DEVNULL
    fds = (listener.fileno(),) if listener is not None else ()
    try:
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=log, start_new_session=True,
                                pass_fds=fds)
    finally:
        if listener is not None:
            listener.close()  # the server holds its own copy
    _started.append(proc)
    return proc


def _stop(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
    if proc in _started:
        _started.remove(proc)


def stop_all():
    """Stops every server this package started (also run at exit)."""
    for proc in list(_started):
        _stop(proc)


atexit.register(stop_all)


def _wait_ready(url, proc, timeout=60.0):
    """Waits for a started server's first answer. Its socket listened before
    it started, so one request waits in the queue: no polling, no port race.
    A server that ends first resets the request."""
    try:
        with urllib.request.urlopen(url, timeout=timeout):
            return
    except urllib.error.HTTPError:
        return  # it answers
    except (urllib.error.URLError, OSError) as error:
        raise RuntimeError(f"server for {url} did not come up (status {proc.poll()}): "
                           f"{error}") from error


def _post(url, data=b"", content_type="text/plain"):
    request = urllib.request.Request(url, data=data, method="POST",
                                     headers={"Content-Type": content_type})
    with urllib.request.urlopen(request, timeout=30) as response:
        return response.read()


def clean_env(**extra):
    """The machine's environment without AWS_* variables, plus `extra` (None removes)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


class MotoServer:
    """One moto server with signature checking; see the package docstring."""

    account_id = ACCOUNT_ID

    def __init__(self):
        listener = _listener()
        self.port = listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.access_key = None
        self.secret_key = None
        self.policy_arn = None
        self._snapshots = {}
        env = clean_env(INITIAL_NO_AUTH_ACTION_COUNT="4", MOTO_PORT=str(self.port))
        self._proc = _spawn([sys.executable, os.path.join(_HERE, "moto_launcher.py"),
                             "-H", "127.0.0.1", "-p", str(self.port),
                             "--listen-fd", str(listener.fileno())], env=env, listener=listener)
        _wait_ready(self.url + "/moto-api/", self._proc)
        self._bootstrap()

    def _bootstrap(self):
        """The four unauthenticated calls: user, key, allow-all policy, attachment."""
        iam = self._boto3_client("iam", "anonymous-key", "anonymous-secret")
        iam.create_user(UserName="gatewarden")
        key = iam.create_access_key(UserName="gatewarden")["AccessKey"]
        policy = iam.create_policy(PolicyName="allow-all", PolicyDocument=ALLOW_ALL)
        self.policy_arn = policy["Policy"]["Arn"]
        iam.attach_user_policy(UserName="gatewarden", PolicyArn=self.policy_arn)
        self.access_key = key["AccessKeyId"]
        self.secret_key = key["SecretAccessKey"]

    def reset(self):
        """Empties every account and starts the four calls over (a new key)."""
        _post(self.url + "/moto-api/reset")
        _post(self.url + "/moto-api/reset-auth", b"4")
        self._bootstrap()

    def snapshot(self, name):
        """Keeps moto's whole state under `name` (in the server), with the
        key that reaches it."""
        _post(self.url + "/moto-api/gw/snapshot", name.encode())
        self._snapshots[name] = (self.access_key, self.secret_key, self.policy_arn)

    def restore(self, name):
        """Puts back the state kept under `name`: every account as it was,
        the same ids and objects, and its key."""
        _post(self.url + "/moto-api/gw/restore", name.encode())
        self.access_key, self.secret_key, self.policy_arn = self._snapshots[name]

    def _boto3_client(self, service, key, secret, token=None, region="us-east-1"):
        import boto3  # noqa: PLC0415 (only the e2e tests need boto3)
        from botocore.config import Config  # noqa: PLC0415

        return boto3.client(service, endpoint_url=self.url, region_name=region,
                            aws_access_key_id=key, aws_secret_access_key=secret,
                            aws_session_token=token,
                            config=Config(retries={"max_attempts": 1, "mode": "standard"}))

    def client(self, service, region="us-east-1"):
        return self._boto3_client(service, self.access_key, self.secret_key, region=region)

    def ec2_reader(self, region):
        """An EC2 client on the current key, kept for the checks that run
        after every program run."""
        cached = getattr(self, "_readers", {})
        key = (self.access_key, region)
        if key not in cached:
            cached = {k: v for k, v in cached.items() if k[0] == self.access_key}
            cached[key] = self.client("ec2", region)
            self._readers = cached
        return cached[key]

    def session(self, region="us-east-1"):
        import boto3  # noqa: PLC0415

        return boto3.Session(aws_access_key_id=self.access_key,
                             aws_secret_access_key=self.secret_key, region_name=region)

    def create_role(self, name):
        """An IAM role the key may assume, with allow-all attached; returns its ARN."""
        iam = self.client("iam")
        arn = iam.create_role(RoleName=name, AssumeRolePolicyDocument=TRUST_ALL)["Role"]["Arn"]
        iam.attach_role_policy(RoleName=name, PolicyArn=self.policy_arn)
        return arn

    def role_arn(self, name):
        return f"arn:aws:iam::{self.account_id}:role/{name}"

    def assumed_credentials(self, role_arn, session_name="gwtest"):
        return self.client("sts").assume_role(RoleArn=role_arn,
                                              RoleSessionName=session_name)["Credentials"]

    def assumed_client(self, role_arn, service, region="us-east-1"):
        c = self.assumed_credentials(role_arn)
        return self._boto3_client(service, c["AccessKeyId"], c["SecretAccessKey"],
                                  c["SessionToken"], region=region)

    def env(self, region="us-east-1", **extra):
        base = dict(AWS_ENDPOINT_URL=self.url, AWS_ACCESS_KEY_ID=self.access_key,
                    AWS_SECRET_ACCESS_KEY=self.secret_key, AWS_DEFAULT_REGION=region,
                    AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull,
                    AWS_EC2_METADATA_DISABLED="true")
        base.update(extra)
        return clean_env(**base)

    def stop(self):
        _stop(self._proc)


_moto = None


def moto():
    """The test program's moto server, started on first use."""
    global _moto
    if _moto is None:
        _moto = MotoServer()
    return _moto


class MotoTestCase(unittest.TestCase):
    """A test case on the shared moto server, reset before each test."""

    moto = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.moto = moto()

    def setUp(self):
        super().setUp()
        self.moto.reset()


_fresh_starts = {}  # test id -> what its first fresh start made


def _plain(value):
    """Whether `value` is data alone (texts, numbers, and lists, sets and
    mappings of them), which a fresh start may copy and put back."""
    if value is None or isinstance(value, (str, int, float, bool)):
        return True
    if isinstance(value, (list, tuple, set, frozenset)):
        return all(_plain(v) for v in value)
    if isinstance(value, dict):
        return all(_plain(k) and _plain(v) for k, v in value.items())
    return False


def fresh_start(case, build):
    """A fresh start of the test `case`: the first time within a test,
    `build` makes it (set-up, seeding, first stages) and what it made is
    kept; every later time the kept state is put back instead of being
    made anew: moto's whole state (the same ids and key), the controller
    fake's state, the test's folder (`case.tmp`) and the test's plain
    attributes. The tables of stops start dozens of times from one seeding;
    seeding takes longer than the runs under test."""
    key = case.id()
    kept = _fresh_starts.get(key)
    if kept is None:
        build()
        _fresh_starts[key] = _keep(case, key)
        return
    attributes, folder, controller = kept
    case.moto.restore(key)
    if controller is not None:
        case.ctl.reset()
        case.ctl.set_state(controller)
        case.ctl.connect_aws(case.moto.url, case.moto.access_key, case.moto.secret_key)
    shutil.rmtree(case.tmp, ignore_errors=True)
    shutil.copytree(folder, case.tmp, symlinks=True)
    for name, value in attributes.items():
        setattr(case, name, copy.deepcopy(value))


def _keep(case, key):
    case.moto.snapshot(key)
    folder = tempfile.mkdtemp(prefix="gw-e2e-fresh-")
    case.addCleanup(shutil.rmtree, folder, True)
    shutil.copytree(case.tmp, folder, symlinks=True, dirs_exist_ok=True)
    controller = case.ctl.state() if getattr(case, "ctl", None) is not None else None
    attributes = {name: copy.deepcopy(value) for name, value in vars(case).items()
                  if not name.startswith("_") and _plain(value)}
    return attributes, folder, controller


class ImdsTestCase(MotoTestCase):
    """A MotoTestCase with the instance metadata fake (`imds`, one per test
    class), set back to IMDSv2 without a container token before each test,
    and a temporary folder of the test (`dir`) that `write` fills."""

    imds = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.imds = ImdsFake()

    def setUp(self):
        super().setUp()
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.imds.configure(mode="v2", container_token=None)

    def write(self, name, text):
        """Writes `text`, dedented, as the file `name` of the test's folder;
        returns its path."""
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))
        return path


class FaultProxied:
    """Mixed into a MotoTestCase (before it among the bases): a fault proxy
    before moto (`proxy`, one per test class), cleared before each test."""

    proxy = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy = FaultProxy(cls.moto.url)

    def setUp(self):
        super().setUp()
        self.proxy.clear()


class _ControlledFake:
    """A fake of tests/fakes started on a free port, steered over HTTP."""

    script = None

    def __init__(self, *args):
        listener = _listener()
        self.port = listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        argv = [sys.executable, os.path.join(source_dir(), "tests", "fakes", self.script),
                "--fd", str(listener.fileno()), *args]
        self._proc = _spawn(argv, env=clean_env(), listener=listener)
        _wait_ready(self.url + "/__control", self._proc)

    def _control(self, payload):
        return json.loads(_post(self.url + "/__control", json.dumps(payload).encode(),
                                "application/json") or b"null")

    def requests(self):
        with urllib.request.urlopen(self.url + "/__log", timeout=10) as response:
            return json.loads(response.read())

    def stop(self):
        _stop(self._proc)


class ImdsFake(_ControlledFake):
    """Instance metadata (IMDSv2) and container credentials; see imds_fake.py."""

    script = "imds_fake.py"

    def configure(self, **settings):
        """mode ("v2", "v1", "401", "404"), document, role, credentials,
        container_token; unnamed settings stay; the request log is cleared."""
        return self._control(settings)


class ForwardingProxy:
    """A loopback proxy before `upstream`, in this process, that keeps its
    clients' connections: each request goes on to `upstream` and its answer
    back. A subclass sees each request first (`seen`, whose result it gets
    back in `answer` and `passes`), may answer it itself instead (`answer`),
    and may keep an answer back: the connection is then closed without it."""

    def __init__(self, upstream):
        target = urllib.parse.urlsplit(upstream)
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Each answer leaves in one write, flushed after the request: an
            # answer written as head and body apart waits for the client's
            # delayed acknowledgement of the head (40 ms a request on Linux).
            wbufsize = 1 << 16

            def log_message(self, *args):
                pass

            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                token = proxy.seen(self.command, self.path, self.headers, body)
                own = proxy.answer(token)
                if own is not None:
                    status, content_type, data = own
                    self.send_response(status)
                    self.send_header("Content-Type", content_type)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                    return
                connection = http.client.HTTPConnection(target.hostname, target.port, timeout=600)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("connection", "keep-alive", "content-length")}
                connection.request(self.command, self.path, body=body, headers=headers)
                answer = connection.getresponse()
                data = answer.read()
                connection.close()
                if not proxy.passes(token):
                    self.close_connection = True
                    return
                self.send_response(answer.status)
                for key, value in answer.getheaders():
                    if key.lower() not in ("connection", "transfer-encoding", "content-length",
                                           "keep-alive", "server", "date"):
                        self.send_header(key, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def seen(self, method, path, headers, body):
        """A request has come, before it goes on."""
        return None

    def answer(self, token):
        """The proxy's own answer to the request `seen` gave `token`, as
        (status, content type, body), in place of upstream's; None: the
        request goes on."""
        return None

    def passes(self, token):
        """Whether the answer to the request `seen` gave `token` goes back."""
        return True

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class CountingProxy(ForwardingProxy):
    """A ForwardingProxy that numbers the requests it sees, from 1: `seen`
    gives each its number, and `count` says how many came so far."""

    def __init__(self, upstream):
        self.count = 0
        self.lock = threading.Lock()
        super().__init__(upstream)

    def seen(self, method, path, headers, body):
        with self.lock:
            self.count += 1
            return self.count


class FaultProxy(_ControlledFake):
    """Fault-injecting reverse proxy before `upstream`; see fault_proxy.py."""

    script = "fault_proxy.py"

    def __init__(self, upstream):
        super().__init__("--upstream", upstream)

    def plan(self, action, fault, count=1):
        """The next `count` calls of `action` answer with `fault`."""
        return self._control({"plan": [{"action": action, "fault": fault, "count": count}]})

    def randomly(self, rate, seed, fault="throttle", actions=None):
        """From now on each call (of `actions`, default all) answers with
        `fault` at probability `rate`, drawn from a generator seeded with
        `seed`; planned faults come first. rate=None stops it."""
        if rate is None:
            return self._control({"random": None})
        return self._control({"random": {"fault": fault, "rate": rate, "seed": seed,
                                         "actions": list(actions) if actions else None}})

    def clear(self):
        """Forgets plans, random faults and the log."""
        return self._control({"clear": True})

    def calls(self):
        return self.requests()


# The regions the end-to-end tests use; the egress check looks at all of them.
REGIONS = ("us-east-1", "us-east-2", "us-west-2", "eu-west-1", "eu-central-1", "ap-south-1")
_GONE = ("deleted", "deleting")


def cut_off_routes(server=None, regions=REGIONS):
    """The routes of every route table that target a NAT gateway in state
    deleted or deleting: a set of (region, table, destination, NAT gateway),
    in every account, of the regions `regions`. In AWS such a route is a
    blackhole; the subnets behind it lose egress. Read inside the moto
    server (its launcher's cut-off control) in one request."""
    server = server or _moto
    with urllib.request.urlopen(server.url + "/moto-api/gw/cut-off", timeout=30) as response:
        listed = json.loads(response.read())
    return {tuple(route) for route in listed if route[0] in regions}


class EgressCutOff(AssertionError):
    """A run of the tool left routes on NAT gateways that are gone."""


def _checks_egress(argv):
    return _moto is not None and os.path.basename(argv[0]) == "gatewarden"


def run(argv, env, input=None, timeout=120):
    """Runs a built program (argv[0] looked up in GW_BIN_DIR).

    A run of gatewarden while the moto server is up must not leave a route on
    a NAT gateway that is deleted or being deleted (routes cut off before the
    run, by a test's own seeding, do not count): EgressCutOff otherwise."""
    argv = list(argv)
    if not os.path.isabs(argv[0]):
        argv[0] = bin_path(argv[0])
    checked = _checks_egress(argv)
    before = cut_off_routes() if checked else set()
    result = subprocess.run(argv, env=env, input=input, capture_output=True, text=True,
                            timeout=timeout)
    if checked:
        left = sorted(cut_off_routes() - before)
        if left:
            raise EgressCutOff(f"{' '.join(argv[1:])} (status {result.returncode}) left routes "
                               f"on deleted NAT gateways: {left}\n{result.stdout}\n"
                               f"{result.stderr[-4000:]}")
    return result


def run_json(program, *args, env, request=None, timeout=120):
    """Runs a driver that reads a JSON request on its standard input and
    answers one JSON document; returns it parsed."""
    result = run([program, *args], env=env,
                 input=json.dumps(request if request is not None else {}), timeout=timeout)
    if result.returncode != 0:
        raise AssertionError(f"{program} {' '.join(args)} failed ({result.returncode}):\n"
                             f"{result.stdout}\n{result.stderr}")
    return json.loads(result.stdout)


if os.environ.get("GW_E2E_PAGING"):
    # Every listing in pages, the whole suite through (see gwtest/paging.py).
    from gwtest import paging as _paging  # noqa: E402

    _paging.page_every_run()
