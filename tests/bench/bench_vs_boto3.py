"""gatewarden against a boto3 client, side by side on one moto server.

For each size (route tables in the VPC) and each workload, the VPC is seeded
into moto (6 NAT gateways over 3 zones, N route tables of 20 routes, each
associated with a subnet of its own), gatewarden runs through a recording
loopback proxy, the state is put back as seeded, and a boto3 client replays
exactly the requests gatewarden sent. Printed per size and workload: CPU time
(user + sys of the child, from its rusage, to the microsecond), peak RSS, requests, the time from
process start to the first request, and the ratios against the goals (CPU at
most a tenth of boto3's, peak RSS at most a quarter).

It fails only on a wrong result: a run that fails, the two clients' requests
differing, or the backup files in S3 differing after the two runs. Figures
never fail it: the machine is shared and noisy.

Seeded states are cached in <build>/bench-cache (moto's whole state, saved by
tests/bench/moto_bench_launcher.py), so only the first run of a size seeds.

    ctest -L bench                          the 100-table size
    GW_BIN_DIR=build/bin GW_SOURCE_DIR=. python3 tests/bench/bench_vs_boto3.py 100 300 1000

GW_BENCH_WRAP puts a command before gatewarden's, to profile a run:
GW_BENCH_WRAP="valgrind --tool=callgrind --callgrind-out-file=/tmp/gw.%p" (the
figures printed are then the profiler's).
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))

import gwtest  # noqa: E402
from controller_fixture import ControllerFake, make_certificates  # noqa: E402

BUCKET = "gw-bench"
ROLE = "gw-vpc"
PASSWORD_ENV = "GW_BENCH_CONTROLLER_PASSWORD"
PASSWORD = "Corvane-Test-1"
ZONES = ["us-east-1a", "us-east-1b", "us-east-1c"]
ROUTES_PER_TABLE = 20
SEED_VERSION = "1"  # bump when the seeding changes: cached states are then made again


# --- moto with a saveable state ----------------------------------------------------------

class BenchMoto(gwtest.MotoServer):
    def __init__(self):  # noqa: super().__init__ starts the e2e launcher; this starts ours
        listener = gwtest._listener()
        self.port = listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        env = gwtest.clean_env(INITIAL_NO_AUTH_ACTION_COUNT="4", MOTO_PORT=str(self.port))
        self._proc = gwtest._spawn([sys.executable, os.path.join(HERE, "moto_bench_launcher.py"),
                                    "--listen-fd", str(listener.fileno())],
                                   env=env, listener=listener)
        gwtest._wait_ready(self.url + "/moto-api/", self._proc)
        self._bootstrap()

    def state(self, action, path):
        gwtest._post(f"{self.url}/__bench/{action}?" + urllib.parse.urlencode({"path": path}))


def seed(moto, size):
    """The VPC of the benchmark; returns what the runs need to know of it."""
    import moto as moto_package

    gwtest._post(moto.url + "/moto-api/seed?a=" + str(size))
    moto.create_role(ROLE)
    moto.client("s3").create_bucket(Bucket=BUCKET)
    ec2 = moto.client("ec2")
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
    public, ngws = [], []
    for index in range(6):
        subnet = ec2.create_subnet(VpcId=vpc, CidrBlock=f"10.0.{index}.0/24",
                                   AvailabilityZone=ZONES[index % 3])["Subnet"]["SubnetId"]
        public.append(subnet)
        allocation = ec2.allocate_address(Domain="vpc")["AllocationId"]
        ngws.append(ec2.create_nat_gateway(SubnetId=subnet, AllocationId=allocation)
                    ["NatGateway"]["NatGatewayId"])
    table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
    ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0", GatewayId=igw)
    for subnet in public:
        ec2.associate_route_table(RouteTableId=table, SubnetId=subnet)
    free_ip = ec2.allocate_address(Domain="vpc")["PublicIp"]
    for index in range(size):
        zone = index % 3
        subnet = ec2.create_subnet(VpcId=vpc, AvailabilityZone=ZONES[zone],
                                   CidrBlock=f"10.0.{16 + index // 8}.{index % 8 * 32}/27"
                                   )["Subnet"]["SubnetId"]
        table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
        # The default route to a NAT gateway of the zone (the first or the
        # second), the others spread over all six.
        ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0",
                         NatGatewayId=ngws[zone + 3 * (index // 3 % 2)])
        for route in range(1, ROUTES_PER_TABLE):
            ec2.create_route(RouteTableId=table, DestinationCidrBlock=f"192.168.{route}.0/24",
                             NatGatewayId=ngws[(index + route) % 6])
        ec2.associate_route_table(RouteTableId=table, SubnetId=subnet)
    return {"vpc": vpc, "free_ip": free_ip, "access_key": moto.access_key,
            "secret_key": moto.secret_key, "policy_arn": moto.policy_arn,
            "moto": moto_package.__version__}


def seeded(moto, size, cache):
    """Puts moto in the seeded state of `size`, from the cache when it has it."""
    import moto as moto_package

    stem = os.path.join(cache, f"seed-{size}-v{SEED_VERSION}-moto{moto_package.__version__}")
    if not os.path.exists(stem + ".json"):
        moto.reset()
        facts = seed(moto, size)
        moto.state("save", stem + ".pickle")
        with open(stem + ".json", "w") as f:
            json.dump(facts, f)
    moto.state("load", stem + ".pickle")
    with open(stem + ".json") as f:
        facts = json.load(f)
    moto.access_key, moto.secret_key = facts["access_key"], facts["secret_key"]
    moto.policy_arn = facts["policy_arn"]
    return facts


# --- the recording proxy -----------------------------------------------------------------

class Recorder(gwtest.ForwardingProxy):
    """A loopback proxy before moto that keeps every request it passes on."""

    def __init__(self, upstream):
        self.records = []
        self.lock = threading.Lock()
        super().__init__(upstream)

    def seen(self, method, path, headers, body):
        with self.lock:
            self.records.append({"time": time.monotonic(), "method": method, "path": path,
                                 "headers": dict(headers), "body": body})

    def take(self):
        with self.lock:
            out, self.records = self.records, []
        return out


def service_of(record):
    auth = record["headers"].get("Authorization", "")
    if "Credential=" not in auth:
        return "?"
    return auth.split("Credential=")[1].split(",")[0].split("/")[3]


S3_QUERY_IGNORED = {"encoding-type", "x-id"}


def normalized(record):
    """What a request asks, whichever client sent it: the form fields of the
    query protocols (sorted), the operation of CloudWatch (boto3 speaks
    another protocol to it), method, path, query and body of S3."""
    service = service_of(record)
    split = urllib.parse.urlsplit(record["path"])
    if service in ("ec2", "sts"):
        return [service, sorted(urllib.parse.parse_qsl(record["body"].decode(),
                                                       keep_blank_values=True))]
    if service == "monitoring":
        fields = dict(urllib.parse.parse_qsl(record["body"].decode(errors="replace")))
        target = record["headers"].get("X-Amz-Target", "").rsplit(".", 1)[-1]
        return [service, fields.get("Action") or target or split.path.rsplit("/", 1)[-1]]
    query = sorted((k, v) for k, v in urllib.parse.parse_qsl(split.query, keep_blank_values=True)
                   if k not in S3_QUERY_IGNORED)
    body = record["body"]
    if record["method"] == "POST" and "delete" in dict(query):
        content = sorted(e.text for e in ET.fromstring(body).iter() if e.tag.endswith("Key"))
    else:
        content = hashlib.sha256(body).hexdigest() if body else ""
    return [service, record["method"], urllib.parse.unquote(split.path), query, content]


# --- gatewarden's requests as boto3 calls ------------------------------------------------

def form_params(fields, shape, ec2):
    """The parameters of a form-encoded request, by the operation's input shape."""
    tree = {}
    for key, value in fields:
        node = tree
        parts = key.split(".")
        for part in parts[:-1]:
            node = node.setdefault(part, {})
        node[parts[-1]] = value
    return _value(tree, shape, ec2)


def _serialized(name, member, ec2):
    if ec2:
        if "queryName" in member.serialization:
            return member.serialization["queryName"]
        if "name" in member.serialization:
            return member.serialization["name"][:1].upper() + member.serialization["name"][1:]
        return name
    return member.serialization.get("name", name)


def _value(node, shape, ec2):
    kind = shape.type_name
    if kind == "structure":
        return {name: _value(node[_serialized(name, member, ec2)], member, ec2)
                for name, member in shape.members.items()
                if _serialized(name, member, ec2) in node}
    if kind == "list":
        if not ec2:
            if node == "":
                return []
            if not shape.serialization.get("flattened"):
                node = node[shape.member.serialization.get("name", "member")]
        return [_value(node[i], shape.member, ec2) for i in sorted(node, key=int)]
    if kind in ("integer", "long"):
        return int(node)
    if kind == "boolean":
        return node == "true"
    if kind in ("double", "float"):
        return float(node)
    return node


S3_LIST_PARAMS = {"prefix": "Prefix", "continuation-token": "ContinuationToken",
                  "delimiter": "Delimiter", "start-after": "StartAfter", "max-keys": "MaxKeys"}


def boto3_calls(records):
    import botocore.session

    models = {}
    calls = []
    for record in records:
        service = service_of(record)
        split = urllib.parse.urlsplit(record["path"])
        if service in ("ec2", "sts", "monitoring"):
            name = {"monitoring": "cloudwatch"}.get(service, service)
            if name not in models:
                models[name] = botocore.session.get_session().get_service_model(name)
            fields = urllib.parse.parse_qsl(record["body"].decode(), keep_blank_values=True)
            operation = dict(fields)["Action"]
            shape = models[name].operation_model(operation).input_shape
            rest = [(k, v) for k, v in fields if k not in ("Action", "Version")]
            calls.append({"service": name, "operation": operation,
                          "params": form_params(rest, shape, service == "ec2") if shape else {}})
            continue
        if service != "s3":
            raise AssertionError(f"unexpected request {record['method']} {record['path']}")
        bucket, _, key = urllib.parse.unquote(split.path).lstrip("/").partition("/")
        query = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        method = record["method"]
        call = {"service": "s3", "params": {"Bucket": bucket}}
        if method == "PUT" and key:
            call.update(operation="PutObject", body_hex=record["body"].hex())
            call["params"]["Key"] = key
        elif method == "GET" and key:
            call["operation"] = "GetObject"
            call["params"]["Key"] = key
        elif method == "DELETE" and key:
            call["operation"] = "DeleteObject"
            call["params"]["Key"] = key
        elif method == "GET" and query.get("list-type") == "2":
            call["operation"] = "ListObjectsV2"
            for name, param in S3_LIST_PARAMS.items():
                if name in query:
                    call["params"][param] = int(query[name]) if name == "max-keys" else query[name]
        elif method == "POST" and "delete" in query:
            root = ET.fromstring(record["body"])
            keys = [e.text for e in root.iter() if e.tag.endswith("Key")]
            quiet = [e.text for e in root.iter() if e.tag.endswith("Quiet")]
            call["operation"] = "DeleteObjects"
            call["params"]["Delete"] = {"Objects": [{"Key": k} for k in keys],
                                        "Quiet": quiet == ["true"]}
        elif method == "HEAD" and not key:
            call["operation"] = "HeadBucket"
        elif method == "GET" and "location" in query:
            call["operation"] = "GetBucketLocation"
        else:
            raise AssertionError(f"unexpected S3 request {method} {record['path']}")
        calls.append(call)
    return calls


# --- runs --------------------------------------------------------------------------------

def measured(argv, env, recorder, log_path):
    """Runs argv; (exit status, (CPU seconds, of them system), peak RSS MB,
    seconds to its first request).

    GNU time runs it and reports its peak RSS: a child forked from this
    (large) Python process would report this process's peak RSS as its own.
    The CPU time is the rusage of GNU time as it ends, which holds the
    program's (reaped by it) to the microsecond, where GNU time prints
    hundredths, a tenth of a short run; GNU time's own share, well under a
    millisecond, counts against the program."""
    recorder.take()
    usage_path = log_path + ".rusage"
    start = time.monotonic()
    with open(log_path, "wb") as log:
        timer = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", usage_path, *argv],
                                 env=env, stdout=log, stderr=subprocess.STDOUT)
        _, wait_status, usage = os.wait4(timer.pid, 0)
        timer.returncode = status = os.waitstatus_to_exitcode(wait_status)
    records = recorder.take()
    with open(usage_path) as f:
        peak_kb = f.read().split()[-1]
    first = records[0]["time"] - start if records else float("nan")
    cpu = (usage.ru_utime + usage.ru_stime, usage.ru_stime)
    return (status, cpu, int(peak_kb) / 1024.0, first, records)


def s3_objects(moto):
    s3 = moto.client("s3")
    out = {}
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET):
        for item in page.get("Contents", []):
            body = s3.get_object(Bucket=BUCKET, Key=item["Key"])["Body"].read()
            out[item["Key"]] = hashlib.sha256(body).hexdigest()
    return out


def workload_config(name, facts, base, tmp, ctl):
    vpc = {"vpc_id": facts["vpc"], "aws_account_id": gwtest.ACCOUNT_ID, "role_name": ROLE,
           "region": "us-east-1"}
    config = {"id": name, "hs_mode": 2, "log_output_path": tmp, "workflow_account": None,
              "backup": {"backup_folder": base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw"},
              "test": {}}
    if name == "prepare_ngw_az_affinity":
        vpc["eips"] = [facts["free_ip"]]
        config["controller"] = {"controller_ip": "127.0.0.1", "aws_account_name": None}
    else:
        vpc["tag_rtbl"] = {"key": "Corvane-Created-Resource", "value": "Do-Not-Delete"}
        config["controller"] = {
            "controller_ip": ctl.address, "controller_user": "admin",
            "controller_password_env": PASSWORD_ENV, "aws_account_name": None,
            "ctrl_role_app": "ctrl-app", "ctrl_role_ec2": "ctrl-ec2",
            "gateway_role_app": "gw-app", "gateway_role_ec2": "gw-ec2"}
    config["vpc"] = vpc
    return config


WORKLOADS = [("prepare_ngw_az_affinity", ["--dry_run"]), ("keep_one_ngw_per_az", [])]


def run_size(moto, ctl, size, cache, work):
    rows = []
    for name, options in WORKLOADS:
        facts = seeded(moto, size, cache)
        ctl.reset()
        tmp = tempfile.mkdtemp(prefix=f"{name}-{size}-", dir=work)
        config_path = os.path.join(tmp, name + ".yaml")
        with open(config_path, "w") as f:
            json.dump(workload_config(name, facts, os.path.join(tmp, "backups"), tmp, ctl), f)
        recorder = Recorder(moto.url)
        try:
            env = ctl.env(moto.env(AWS_ENDPOINT_URL=recorder.url, **{PASSWORD_ENV: PASSWORD}))
            status, cpu, rss, first, records = measured(
                [*os.environ.get("GW_BENCH_WRAP", "").split(), gwtest.bin_path("gatewarden"),
                 "--yaml_file", config_path, *options], env,
                recorder, os.path.join(tmp, "gatewarden.out"))
            if status != 0:
                raise AssertionError(f"{name} at {size} tables failed ({status}); "
                                     f"see {tmp}/gatewarden.out")
            stored = s3_objects(moto)
            calls_path = os.path.join(tmp, "calls.json")
            with open(calls_path, "w") as f:
                json.dump(boto3_calls(records), f)

            seeded(moto, size, cache)
            status2, cpu2, rss2, first2, replayed = measured(
                [sys.executable, os.path.join(HERE, "boto3_replay.py"), calls_path],
                moto.env(AWS_ENDPOINT_URL=recorder.url), recorder,
                os.path.join(tmp, "boto3.out"))
            if status2 != 0:
                raise AssertionError(f"the boto3 replay failed; see {tmp}/boto3.out")
            ours = [normalized(r) for r in records]
            theirs = [normalized(r) for r in replayed]
            if ours != theirs:
                diff = next(i for i, (a, b) in enumerate(zip(ours + [None], theirs + [None]))
                            if a != b)
                sent = [f"{r['method']} {r['path']}" for r in (records[diff:diff + 1] +
                                                                 replayed[diff:diff + 1])]
                raise AssertionError(f"{name} at {size} tables: the requests differ at #{diff}: "
                                     f"{(ours + [None])[diff]} != {(theirs + [None])[diff]} "
                                     f"({' / '.join(sent)})")
            if s3_objects(moto) != stored:
                raise AssertionError(f"{name} at {size} tables: the backup files differ")
        finally:
            recorder.stop()
        rows.append((name + " " + " ".join(options), size, len(records),
                     (cpu, rss, first), (cpu2, rss2, first2)))
        shutil.rmtree(tmp, True)
    return rows


def report(rows):
    print(f"{'workload':38} {'tables':>6} {'requests':>8} {'client':>10} {'CPU s':>7} "
          f"{'(sys)':>7} {'RSS MB':>7} {'1st req s':>9}")
    for workload, size, requests, ours, theirs in rows:
        for client, ((cpu, system), rss, first) in (("gatewarden", ours), ("boto3", theirs)):
            print(f"{workload:38} {size:>6} {requests:>8} {client:>10} {cpu:7.2f} {system:7.2f} "
                  f"{rss:7.1f} {first:9.3f}")
        ours = (ours[0][0],) + ours[1:]
        theirs = (theirs[0][0],) + theirs[1:]
        cpu_ratio = theirs[0] / ours[0] if ours[0] else float("inf")
        rss_ratio = theirs[1] / ours[1]
        start_ratio = theirs[2] / ours[2] if ours[2] else float("inf")
        print(f"  boto3/gatewarden: CPU {cpu_ratio:.1f}x (goal >= 10: "
              f"{'met' if cpu_ratio >= 10 else 'NOT met'}), RSS {rss_ratio:.1f}x (goal >= 4: "
              f"{'met' if rss_ratio >= 4 else 'NOT met'}), first request {start_ratio:.1f}x "
              f"(goal >= 10: {'met' if start_ratio >= 10 else 'NOT met'})")
    sys.stdout.flush()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100]
    cache = os.path.join(gwtest.bin_dir(), "..", "bench-cache")
    os.makedirs(cache, exist_ok=True)
    work = tempfile.mkdtemp(prefix="gw-bench-")
    certs = tempfile.mkdtemp(prefix="gw-bench-certs-")
    moto = BenchMoto()
    ctl = ControllerFake(make_certificates(certs), workdir=certs).start()
    try:
        for size in sizes:
            report(run_size(moto, ctl, size, cache, work))
    finally:
        ctl.stop()
        gwtest.stop_all()
        shutil.rmtree(work, True)
        shutil.rmtree(certs, True)


if __name__ == "__main__":
    main()
