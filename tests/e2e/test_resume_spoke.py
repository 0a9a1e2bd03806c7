"""Resume after a command-count stop: replace_ngw_retain_eip_no_tmp_ngw and
replace_ngw_with_new_eip_and_test, each stopped after every possible count of
NAT gateways and then run in full, end where one uninterrupted run ends, and
the revert restores the VPC and the controller (see gwtest.resume).

The NAT gateways carry different traffic, so that the primary spoke gateway
is created at the size of all of it and then resized to its own: the resize
runs after the last step of a stopped run too, and a full run after it must
take none of its steps for another.
"""

import json
import os
import unittest

from gwtest.resume import NO_TEST, SPOKE, ResumeTestCase
from gwtest.workflow import BUCKET

class SpokeResume(ResumeTestCase):
    command_id = None
    traffic_bps = [100e6, 300e6, 500e6]  # of NAT gateways 0, 1, 2

    def seed(self):
        for index, bps in enumerate(self.traffic_bps):
            ngw = self.ngw_with_table(f"10.0.{index + 1}.0/24", bps=bps)
            private = self.subnet(f"10.0.{index + 11}.0/24")
            self.route_table({"0.0.0.0/0": ngw}, [private])

    def config(self):
        return self.run_configuration(self.command_id, SPOKE, NO_TEST)

    def primary_resized(self, finished):
        """The primary spoke gateway ends at its own size, not at the size
        of all the traffic it was created for."""
        history = self.stored_json("history.json")["commands"][0]["ngws"]
        first = history[0]
        self.assertNotEqual(first["size"], first["initial_size"], "the seeding must make a resize")
        sizes = {name: size for name, _, _, size, _ in finished["gateways"]}
        self.assertEqual(sizes["spk1"], first["size"])


class RetainEipResume(SpokeResume):
    command_id = "replace_ngw_retain_eip_no_tmp_ngw"

    def check_finished(self, finished):
        self.primary_resized(finished)
        self.assertEqual(finished["available"], [])
        # Each spoke gateway took over its NAT gateway's address.
        self.assertEqual(sorted(ip for _, _, ip, _, _ in finished["gateways"]),
                         ["eip0", "eip1", "eip2"])

    def test_every_command_count_then_a_full_run(self):
        self.check_every_stop(range(0, len(self.traffic_bps) + 1))

    def test_every_command_count_then_a_full_run_from_s3(self):
        self.check_every_stop(range(0, len(self.traffic_bps) + 1), drop_local=True)


    def test_a_backup_folder_of_another_vpc_is_refused_before_any_change(self):
        foreign = json.dumps({"version": "v2", "vpc_id": "vpc-0other", "commands": []})
        for where in ("s3", "local"):
            with self.subTest(where=where):
                self.fresh()
                original = self.state()
                if where == "s3":
                    self.s3.put_object(Bucket=BUCKET, Key=self.prefix + "history.json",
                                       Body=foreign.encode())
                else:
                    folder = os.path.join(self.base, self.prefix)
                    os.makedirs(folder)
                    with open(os.path.join(folder, "history.json"), "w") as f:
                        f.write(foreign)
                result = self.gw()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("history.json belongs to vpc-0other, not to " + self.vpc,
                              result.stdout + result.stderr)
                self.assertEqual(self.state(), original)
                if where == "local":
                    self.assertEqual(self.ctl.state()["accounts"], [], "nothing on the controller")


class NewEipAndTestResume(SpokeResume):
    command_id = "replace_ngw_with_new_eip_and_test"
    # Each spoke gateway takes a new address: two NAT gateways keep the
    # addresses within moto's limit of five.
    traffic_bps = [100e6, 500e6]

    def check_finished(self, finished):
        self.assertEqual(len(finished["gateways"]), len(self.traffic_bps))
        self.assertTrue(all(snat for name, _, _, _, snat in finished["gateways"]
                            if name == "spk1"))

    def test_every_command_count_then_a_full_run(self):
        self.check_every_stop(range(0, len(self.traffic_bps) + 1))

    def test_every_command_count_then_a_full_run_from_s3(self):
        self.check_every_stop(range(0, len(self.traffic_bps) + 1), drop_local=True)


if __name__ == "__main__":
    unittest.main()
