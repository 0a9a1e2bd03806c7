"""The frame of the resume tests: a workflow stopped by `--cmdcnt k`, then run
in full, must end where one uninterrupted run ends, and `--revert` must bring
back the state it started from.

`ResumeTestCase.check_every_stop` runs, on a fresh moto, VPC and controller
each time: one uninterrupted run (the reference), then for each k the stopped
run and the full run (optionally on a host without the local backup folder,
so that the resume comes from S3). States are compared in a form free of the
ids a run makes: NAT gateways by subnet and Elastic IP, route tables by their
subnets and routes, controller gateways by name, subnet, address, size and
SNAT.
"""

import datetime
import json
import os
import shutil

import gwtest
from gwtest.workflow import PASSWORD, WorkflowTestCase

PASSWORD_ENV = "GW_E2E_RESUME_CONTROLLER_PASSWORD"
# The spoke of the workflows that replace NAT gateways by spoke gateways.
SPOKE = {"spoke_gw_name": "spk1", "spoke_gw_size": None, "spoke_gw_tag": None}
NO_TEST = {"input_test_config": None, "output_test_config": None, "enable_test": False}


def route_tables(ec2, vpc_filter, subnets, ngws, ngw_key):
    """The VPC's route tables, sorted, each by its subnets (`subnets`: id ->
    CIDR block; "main" for the main association) and routes; a route to a
    NAT gateway of `ngws` names it by `ngw_key` and its state."""
    by_id = {n["NatGatewayId"]: n for n in ngws}
    tables = []
    for table in ec2.describe_route_tables(Filters=vpc_filter)["RouteTables"]:
        routes = []
        for route in table["Routes"]:
            target = route.get("NatGatewayId")
            if target:
                found = by_id.get(target)
                target = (("nat",) + ngw_key(found) + (found["State"],)) if found else "nat?"
            else:
                target = "gateway" if route.get("GatewayId") else "other"
            routes.append((route.get("DestinationCidrBlock"), target))
        associated = sorted(subnets.get(a.get("SubnetId"), "main") for a in table["Associations"])
        tables.append((associated, sorted(routes, key=repr)))
    return sorted(tables, key=repr)


def revert_after_stop(case, stop, what, drop_local=False):
    """ResumeTestCase.check_revert_after_stop for any test case with the
    resume frame's fresh, gw, state, assertRan and drop_local_folder."""
    case.fresh()
    original = case.state()
    before = gwtest.cut_off_routes()
    stop()
    case.assertEqual(gwtest.cut_off_routes() - before, set(),
                     f"routes left on gone NAT gateways by {what}")
    if drop_local:
        case.drop_local_folder()
    case.assertRan(case.gw("--revert"), f"revert straight after {what}")
    case.assertEqual(case.state(), original, f"revert straight after {what}")


class ResumeTestCase(WorkflowTestCase):
    """A subclass seeds the VPC (`seed`, which fills `self.eips`: the seeded
    public IPs in order) and gives the run configuration (`config`)."""

    def seed(self):
        raise NotImplementedError

    def config(self):
        raise NotImplementedError

    def run_configuration(self, command_id, vpc=None, test=None):
        """The run configuration of `command_id` on the test's VPC, controller
        fake and bucket, with `vpc` added to its "vpc" section and `test` as
        its "test" section."""
        config = self.vpc_configuration(command_id)
        config["vpc"].update({"tag_rtbl": None, **(vpc or {})})
        config["controller"] = self.controller_section(PASSWORD_ENV)
        config["test"] = test or {}
        return config

    def before_runs(self):
        """What comes before the runs under test (a first stage)."""

    # --- runs ---------------------------------------------------------------------

    def fresh(self):
        """A new moto account, bucket, role, VPC, controller and folder
        (made once per test, then put back: gwtest.fresh_start)."""
        gwtest.fresh_start(self, self.build_fresh)

    def build_fresh(self):
        self.setUp()
        self.eips = []
        self.seed()
        self.before_runs()

    def gw(self, *options):
        return self.run_config(self.config(), *options, password_env=PASSWORD_ENV)

    def run_files(self, **env):
        """The run configuration written to its file, and the environment of
        a run with `env` added: (the file's path, the environment)."""
        path = os.path.join(self.tmp, self.config()["id"] + ".yaml")
        with open(path, "w") as f:
            json.dump(self.config(), f)
        return path, self.ctl.env(self.moto.env(**{PASSWORD_ENV: PASSWORD}, **env))

    def assertRan(self, result, what):
        """Status 0: done, and no ERROR line logged (that would make it 40)."""
        self.assertEqual(result.returncode, 0, f"{what}:\n{result.stdout}{result.stderr}")

    def drop_local_folder(self):
        shutil.rmtree(self.base, ignore_errors=True)

    # --- what AWS and the controller hold, free of run-made ids ----------------------

    def ip(self, address):
        if address in self.eips:
            return f"eip{self.eips.index(address)}"
        return "other" if address else None

    def state(self):
        vpc = [{"Name": "vpc-id", "Values": [self.vpc]}]
        subnets = {s["SubnetId"]: s["CidrBlock"]
                   for s in self.ec2.describe_subnets(Filters=vpc)["Subnets"]}
        ngws = self.ec2.describe_nat_gateways(Filters=vpc)["NatGateways"]

        def ngw_key(ngw):
            addresses = ngw.get("NatGatewayAddresses") or [{}]
            return (subnets.get(ngw["SubnetId"]), self.ip(addresses[0].get("PublicIp")))

        tables = route_tables(self.ec2, vpc, subnets, ngws, ngw_key)
        allocated = sorted(self.ip(a["PublicIp"])
                           for a in self.ec2.describe_addresses()["Addresses"])
        gateways = sorted((g["gw_name"], g["subnet_cidr"], self.ip(g["public_ip"]),
                           g.get("gw_size"), g["snat"])
                          for g in self.ctl.state()["gateways"])
        return {"available": sorted(ngw_key(n) for n in ngws if n["State"] == "available"),
                "tables": tables, "allocated": allocated, "gateways": gateways}

    # --- the table of stops -----------------------------------------------------------

    def check_every_stop(self, stops, drop_local=False):
        """For each k of `stops`: `--cmdcnt k`, then a full run, end in the
        state of one uninterrupted run; `--revert` restores the state before
        the runs. With `drop_local`, each run after the first starts without
        the local backup folder."""
        self.fresh()
        original = self.state()
        self.assertRan(self.gw(), "uninterrupted run")
        finished = self.state()
        self.assertNotEqual(finished, original, "the uninterrupted run changed nothing")
        self.check_finished(finished)
        self.assertRan(self.gw("--revert"), "revert of the uninterrupted run")
        self.assertEqual(self.state(), original, "revert of the uninterrupted run")

        for k in stops:
            with self.subTest(cmdcnt=k, drop_local=drop_local):
                self.fresh()
                original = self.state()
                self.assertRan(self.gw("--cmdcnt", str(k)), f"--cmdcnt {k}")
                if drop_local:
                    self.drop_local_folder()
                self.assertRan(self.gw(), f"full run after --cmdcnt {k}")
                self.assertEqual(self.state(), finished, f"state after --cmdcnt {k} and a full run")
                if drop_local:
                    self.drop_local_folder()
                self.assertRan(self.gw("--revert"), f"revert after --cmdcnt {k}")
                self.assertEqual(self.state(), original, f"revert after --cmdcnt {k}")
            with self.subTest(cmdcnt=k, drop_local=drop_local, then="--revert"):
                self.check_revert_after_stop(
                    lambda: self.assertRan(self.gw("--cmdcnt", str(k)), f"--cmdcnt {k}"),
                    f"--cmdcnt {k}", drop_local)

    def check_finished(self, finished):
        """Checks of the uninterrupted run's end state that a subclass adds."""

    def check_revert_after_stop(self, stop, what, drop_local=False):
        """On a fresh start, `stop()` stops a run (a command count, a kill, a
        refusal) and `what` names the stop; `--revert` run straight after
        it, with no run in between, restores the state before the run with
        status 0 (with `drop_local`, from S3 alone). The stopped run leaves
        no route on a NAT gateway that is gone."""
        revert_after_stop(self, stop, what, drop_local)

    def local_names(self):
        folder = os.path.join(self.base, "ngw")
        out = set()
        for root, _, names in os.walk(folder):
            out.update(os.path.relpath(os.path.join(root, n), folder) for n in names)
        return out

    # --- seeding helpers ----------------------------------------------------------------

    def traffic(self, ngw, bps):
        """One day of `bps` bits per second through `ngw`, ten days ago."""
        when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=10)
        self.moto.client("cloudwatch").put_metric_data(Namespace="AWS/NATGateway", MetricData=[
            {"MetricName": name, "Dimensions": [{"Name": "NatGatewayId", "Value": ngw}],
             "Timestamp": when, "Value": value, "Unit": "Bytes"}
            for name, value in (("BytesInFromDestination", bps * 10800), ("BytesInFromSource", 0))])

    def seed_routed_ngws(self, count):
        """`count` NAT gateways, in 10.0.1.0/24 and on, each the 0.0.0.0/0
        target of a table of its own private subnet (10.0.11.0/24 and on):
        their ids in `ngws`, the tables' in `tables`."""
        self.ngws, self.tables = [], []
        for index in range(count):
            ngw = self.ngw_with_table(f"10.0.{index + 1}.0/24")
            private = self.subnet(f"10.0.{index + 11}.0/24")
            self.ngws.append(ngw)
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}, [private]))

    def ngw_with_table(self, cidr, zone="us-east-1a", bps=None):
        """A subnet, a NAT gateway in it on a new Elastic IP (its address goes
        to `eips`) and a route table of a private subnet sending 0.0.0.0/0 to
        it; returns the NAT gateway id."""
        subnet = self.subnet(cidr, zone)
        ngw, address = self.nat_gateway(subnet)
        self.eips.append(address["PublicIp"])
        if bps is not None:
            self.traffic(ngw, bps)
        return ngw
