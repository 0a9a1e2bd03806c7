"""Revert straight after a stop, against moto with signature checking: a
step that changed the VPC and then failed (a traffic move that moved one
route and not the next; a NAT gateway deletion EC2 accepted whose end the
wait never saw) is recorded with its undo before the failure ends the run,
so that `--revert` run right after it brings the VPC back with status 0.
And a damaged memento stack is refused before the revert changes anything.
"""

import json
import threading
import unittest
import urllib.parse

import gwtest
import test_resume_merge
from gwtest.refused import EC2_REFUSAL
from gwtest.workflow import BUCKET


class ActionRefusingProxy(gwtest.ForwardingProxy):
    """A loopback proxy before moto that refuses, with an error no retry
    helps, the calls of an EC2 action that `refuse(action, n)` picks (n: the
    how-manieth call of that action, from 1) and passes every other one on."""

    def __init__(self, upstream):
        self.refuse = lambda action, n: False
        self.counts = {}
        self.lock = threading.Lock()
        super().__init__(upstream)

    def seen(self, method, path, headers, body):
        action = urllib.parse.parse_qs(body.decode(errors="replace")).get("Action", [None])[0]
        if action is None:
            return False
        with self.lock:
            self.counts[action] = self.counts.get(action, 0) + 1
            return self.refuse(action, self.counts[action])

    def answer(self, refused):
        if not refused:
            return None
        status, body = EC2_REFUSAL
        return status, "text/xml", body


class StopThenRevert:
    """Mixed into a resume frame of test_resume_merge, whose seeding, run
    configuration and state it takes."""

    def stopped_by(self, refuse):
        """Runs the workflow through a proxy that refuses what `refuse`
        picks; returns the run's CompletedProcess."""
        proxy = ActionRefusingProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        proxy.refuse = refuse
        path, env = self.run_files(AWS_ENDPOINT_URL=proxy.url)
        return gwtest.run(["gatewarden", "--yaml_file", path], env=env)

    def check_stop_then_revert(self, refuse, what):
        self.fresh()
        original = self.state()
        result = self.stopped_by(refuse)
        self.assertEqual(result.returncode, 1, f"{what}:\n{result.stdout}{result.stderr}")
        self.assertNotEqual(self.state(), original, f"{what} changed nothing: no test")
        self.assertRan(self.gw("--revert"), f"revert straight after {what}")
        self.assertEqual(self.state(), original, f"revert straight after {what}")


def second_route_and_every_creation(action, n):
    return (action == "ReplaceRoute" and n == 2) or action == "CreateRoute"


class DeleteNgwsStopThenRevert(StopThenRevert, test_resume_merge.DeleteNgwsReleaseEipsResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None
    test_an_s3_outage_loses_no_backup = None

    def seed(self):
        # The first NAT gateway (the least traffic, handled first) carries two
        # routes, so that its move can stop between them.
        super().seed()
        first = self.available_ngws_by_ip()[self.eips[0]]
        self.route_table({"10.200.0.0/16": first, "10.201.0.0/16": first})

    def available_ngws_by_ip(self):
        return {n["NatGatewayAddresses"][0]["PublicIp"]: n["NatGatewayId"]
                for n in self.available_ngws()}

    def test_a_move_stopped_between_two_routes(self):
        self.check_stop_then_revert(second_route_and_every_creation,
                                    "a move refused at its second route")

    def test_a_deletion_whose_end_was_never_seen(self):
        deleted = []

        def after_the_deletion(action, n):
            if action == "DeleteNatGateway":
                deleted.append(n)
            return bool(deleted) and action == "DescribeNatGateways"

        self.check_stop_then_revert(after_the_deletion, "a deletion whose wait was refused")

    def test_a_damaged_stack_is_refused_before_the_revert_changes_anything(self):
        """A record no revert can undo lies at the bottom of the stored stack
        (an entry of an unknown class; an id that is not a safe part of a
        path): the revert refuses it with status 1, naming the entry, and
        changes nothing, rather than undo the newer steps and stop at it."""
        self.fresh()
        self.assertRan(self.gw(), "full run")
        finished = self.state()
        stack = self.stored_json("memento.json")
        damages = {"an unknown class": ("class", "NoSuchMemento",
                                        "entry 0 (NoSuchMemento, "),
                   "an id that climbs out of the folder": (
                       "ngw_id", "../../nat-0",
                       "ngw_id '../../nat-0' is not a safe part of a path")}
        for what, (field, value, named) in damages.items():
            with self.subTest(what):
                damaged = {**stack, "stack": [dict(e) for e in stack["stack"]]}
                bottom = damaged["stack"][0]
                if field == "class":
                    bottom["class"] = value
                else:
                    bottom["attributes"] = {**bottom["attributes"], field: value}
                self.s3.put_object(Bucket=BUCKET, Key=self.prefix + "memento.json",
                                   Body=json.dumps(damaged).encode())
                self.drop_local_folder()
                result = self.gw("--revert")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(self.state(), finished, "the revert changed something")
                self.assertIn(named, self.run_log())
                self.assertEqual(self.stored_json("memento.json"), damaged)


class KeepOneStopThenRevert(StopThenRevert, test_resume_merge.KeepOneNgwPerAzResume):
    test_every_count_then_a_full_run = None
    test_every_count_then_a_full_run_from_s3 = None

    def seed(self):
        # Zone a's second NAT gateway carries two routes: the merge moves them
        # onto the zone's first one.
        super().seed()
        second = {n["NatGatewayAddresses"][0]["PublicIp"]: n["NatGatewayId"]
                  for n in self.available_ngws()}[self.eips[1]]
        self.route_table({"10.201.0.0/16": second})

    def test_a_merge_stopped_between_two_routes(self):
        self.check_stop_then_revert(second_route_and_every_creation,
                                    "a merge refused at its second route")


if __name__ == "__main__":
    unittest.main()
