"""Workflows under sustained AWS throttling, run by the program on a fake clock
(its backoffs take no time) against moto through the fault proxy.

- A seeded random 30 % of all AWS requests (EC2, STS, S3) answered with the
  service's throttling error: a full execute and revert of
  replace_ngw_retain_eip_no_tmp_ngw and of keep_one_ngw_per_az end with
  status 0 in the same state as the same runs without throttling.
- Every request of one operation throttled: the run stops with a line that
  names the throttling error and the operation, its status is not 0, and a
  run without throttling then converges; the revert restores the start.

The routes that target NAT gateways deleted or being deleted are part of the
compared state: throttling adds none (keep_one_ngw_per_az deletes no NAT
gateway, so it must leave none after any run). The workflows' own tests
(test_wf_*) cover what the runs do; these reuse their seeding and
configurations.
"""

import os
import shutil
import unittest

import gwtest
import test_wf_keep_one_ngw_per_az as keep_one
import test_wf_replace_ngw_retain_eip as retain
from gwtest.workflow import PASSWORD, RunTestCase

RATE, SEED = 0.3, 18


class Throttled(gwtest.FaultProxied):
    """Mixed into a workflow's test case: runs go through the fault proxy,
    on the fake-clock program; a VPC of its own for each flow."""

    program = "gatewarden_fake_clock"

    def setUp(self):
        super().setUp()
        self.flows = 0

    def run_config(self, config, *options, password_env, password=PASSWORD):
        env = self.ctl.env(self.moto.env(AWS_ENDPOINT_URL=self.proxy.url,
                                         **{password_env: password}))
        result = RunTestCase.run_config(self, config, *options, env=env)
        if self.deletes_nat_gateways:
            return result
        self.assertEqual(self.routes_to_deleted_nat_gateways(), [])
        return result

    def fresh_vpc(self):
        """A new VPC and backup folder; the controller forgets the last flow."""
        self.flows += 1
        self.ctl.reset()
        # A reset forgets the account in which the controller plays its part.
        self.ctl.connect_aws(self.moto.url, self.moto.access_key, self.moto.secret_key)
        self.vpc = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.prefix = f"ngw/{gwtest.ACCOUNT_ID}/{self.vpc}/"
        self.base = os.path.join(self.tmp, f"backups-{self.flows}")
        self.setUp_lists()

    def routes_to_deleted_nat_gateways(self):
        """(route table position, destination) of each route of the VPC that
        targets a NAT gateway deleted or being deleted."""
        tables = self.ec2.describe_route_tables(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc]}])["RouteTables"]
        targets = {r["NatGatewayId"] for t in tables for r in t["Routes"] if "NatGatewayId" in r}
        if not targets:
            return []
        found = self.ec2.describe_nat_gateways(NatGatewayIds=sorted(targets))["NatGateways"]
        gone = {n["NatGatewayId"] for n in found if n["State"] in ("deleted", "deleting")}
        return sorted((self.tables.index(t["RouteTableId"]) if t["RouteTableId"] in self.tables
                       else -1, r["DestinationCidrBlock"])
                      for t in tables for r in t["Routes"] if r.get("NatGatewayId") in gone)

    def throttled_calls(self):
        return [c for c in self.proxy.calls() if c["fault"] == "throttle"]

    def flow(self, throttled):
        """Seeds a fresh VPC, executes and reverts (from S3); returns the
        normalized state after each."""
        self.fresh_vpc()
        self.seed_flow()
        self.proxy.clear()
        if throttled:
            self.proxy.randomly(RATE, SEED)
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        executed = self.state()
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        reverted = self.state()
        if throttled:
            self.assertGreater(len(self.throttled_calls()), 10)
        self.proxy.randomly(None, None)
        return executed, reverted

    def test_throttled_flow_ends_as_without_throttling(self):
        self.assertEqual(self.flow(throttled=False), self.flow(throttled=True))

    def test_throttled_operation_stops_the_run_and_a_rerun_converges(self):
        self.fresh_vpc()
        self.seed_flow()
        start = self.state()
        op, line = self.blocked_operation
        self.proxy.plan(op, "throttle", 1000)
        result = self.run_workflow()
        self.assertNotEqual(result.returncode, 0)
        printed = result.stdout + result.stderr + self.run_log()
        self.assertIn(line, printed)
        # The whole retry budget of each call, then the stop.
        blocked = [c for c in self.proxy.calls() if c["action"] == op]
        self.assertTrue(blocked and len(blocked) % 10 == 0, len(blocked))
        self.proxy.clear()
        result = self.run_workflow()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.check_executed()
        shutil.rmtree(self.base)
        result = self.run_workflow("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # What the revert restores; records of the runs stay.
        restored = self.restored
        self.assertEqual({k: v for k, v in self.state().items() if k in restored},
                         {k: v for k, v in start.items() if k in restored})


class ThrottledReplaceNgwRetainEip(Throttled, retain.ReplaceNgwRetainEip):
    # (operation, the line that names the error and the operation)
    blocked_operation = ("DeleteNatGateway",
                         "An error occurred (RequestLimitExceeded) when calling the "
                         "DeleteNatGateway operation: Request limit exceeded.")
    deletes_nat_gateways = True
    restored = ("nat", "routes", "to deleted NAT gateways", "addresses", "gateways")

    def setUp_lists(self):
        pass  # seed_nat_gateways starts them afresh

    def seed_flow(self):
        self.seed_nat_gateways(3)

    def state(self):
        """NAT gateways by subnet, default routes by table, addresses and
        gateways by position; the stored memento stack."""
        available = self.available()
        where = {ngw: self.subnets.index(subnet) for subnet, (ngw, _) in available.items()}
        return {
            "nat": {self.subnets.index(s): self.ips.index(ip)
                    for s, (_, ip) in available.items()},
            "routes": [[where.get(t, "not available") for t in targets]
                       for targets in self.default_routes(self.tables)],
            "to deleted NAT gateways": self.routes_to_deleted_nat_gateways(),
            "addresses": sorted(self.ips.index(a["PublicIp"])
                                for a in self.ec2.describe_addresses()["Addresses"]
                                if a["PublicIp"] in self.ips),
            "gateways": sorted((name, self.cidrs.index(cidr), self.ips.index(ip), snat, tag)
                               for name, (cidr, ip, snat, tag) in self.gateways().items()),
            "stack": self.stored_stack() if "memento.json" in self.stored_keys() else [],
            "probe": [[phase, sorted(self.ips.index(ip) for ip in ips)]
                      for phase, ips in self.probe_journal()],
        }

    def check_executed(self):
        self.assertEqual(self.available(), {})
        self.assertEqual(sorted(cidr for cidr, _, _, _ in self.gateways().values()),
                         sorted(self.cidrs))
        self.probe_journal()  # what was tested by now is no part of the end state


class ThrottledKeepOneNgwPerAz(Throttled, keep_one.KeepOneNgwPerAz):
    # CloudWatch speaks the query protocol: its throttling error is another.
    blocked_operation = ("GetMetricStatistics",
                         "An error occurred (Throttling) when calling the GetMetricStatistics "
                         "operation: Rate exceeded")
    deletes_nat_gateways = False
    restored = ("targets", "states", "to deleted NAT gateways")

    def setUp_lists(self):
        self.subnets, self.ips, self.allocations, self.ngws, self.tables = [], [], [], [], []

    def seed_flow(self):
        self.seed([keep_one.ZONE_A, keep_one.ZONE_A, keep_one.ZONE_B])
        a1, a2, b1 = self.ngws
        self.tables.append(self.route_table({"10.50.0.0/16": a2, "10.60.0.0/16": b1}))

    def state(self):
        """Route targets and NAT gateway states by position; what the bucket
        holds, NAT gateways by position."""
        stored = {}
        keys = self.stored_keys()
        for name in ("history.json", "pre_merge/history.json"):
            if name in keys:
                stored[name] = sorted((self.ngws.index(e["ngw_id"]), e.get("size"))
                                      for e in self.discovered(name))
        if "pre_merge/memento.json" in keys:
            stored["stack"] = [(e["class"], e["begin"]) for e in
                               self.stored_json("pre_merge/memento.json")["stack"]]
        return {
            "targets": [{d: self.ngws.index(n) for d, n in t.items()} for t in self.targets()],
            "states": self.states(),
            "stored": stored,
            "accounts": len(self.ctl.state()["accounts"]),
            "to deleted NAT gateways": self.routes_to_deleted_nat_gateways(),
        }

    def check_executed(self):
        a1, _, b1 = self.ngws
        self.assertEqual(self.targets(), [{"0.0.0.0/0": a1}, {"0.0.0.0/0": a1},
                                          {"0.0.0.0/0": b1},
                                          {"10.50.0.0/16": a1, "10.60.0.0/16": b1}])


def load_tests(loader, tests, pattern):
    """Only the throttled tests of these classes: the workflows' own tests,
    which they inherit, run in their own modules."""
    suite = unittest.TestSuite()
    for case in (ThrottledReplaceNgwRetainEip, ThrottledKeepOneNgwPerAz):
        for name in loader.getTestCaseNames(case):
            if name.startswith("test_throttled_"):
                suite.addTest(case(name))
    return suite


if __name__ == "__main__":
    unittest.main()
