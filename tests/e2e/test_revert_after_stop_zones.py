"""Revert on the zone-affinity road, against moto with signature checking and
the controller fake:

- `prepare_ngw_az_affinity --revert` while `replace_ngw_with_az_affinity`
  still has steps recorded is refused (status 1, nothing changed, the plan
  kept); once the second stage is reverted, the preparation's revert
  restores the VPC.
- After a complete revert of the preparation, a NAT gateway created in the
  zone that had none: the next preparation records the VPC afresh and plans
  no NAT gateway for that zone.
"""

import unittest

from gwtest.resume import PASSWORD_ENV
from test_resume_az_affinity import AzAffinityResume

PREPARE = "prepare_ngw_az_affinity"
REPLACE = "replace_ngw_with_az_affinity"


class ZoneRoadRevert(AzAffinityResume):
    command_id = PREPARE

    def run_of(self, command_id, *options):
        return self.run_config(self.config(command_id), *options, password_env=PASSWORD_ENV)

    def plan(self):
        commands = self.stored_json("history.json")["commands"]
        return commands[0]["ngws"] if commands else None

    def test_the_preparation_is_reverted_only_after_the_second_stage(self):
        self.fresh()
        original = self.state()
        self.assertRan(self.run_of(PREPARE), PREPARE)
        plan = self.plan()
        self.assertRan(self.run_of(REPLACE, "--cmdcnt", "1"), f"{REPLACE} --cmdcnt 1")
        replaced = self.state()

        result = self.run_of(PREPARE, "--revert")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"revert {REPLACE} first", self.run_log())
        self.assertEqual(self.state(), replaced, "the refused revert changed something")
        self.assertEqual(self.plan(), plan, "the plan went")

        self.assertRan(self.run_of(REPLACE, "--revert"), f"{REPLACE} --revert")
        self.assertRan(self.run_of(PREPARE, "--revert"), f"{PREPARE} --revert")
        self.assertEqual(self.state(), original)

    def test_a_preparation_after_a_complete_revert_records_the_vpc_afresh(self):
        self.fresh()
        self.assertRan(self.run_of(PREPARE), PREPARE)
        planned = [e for e in self.plan() if e["ngw_id"].startswith("nat-virtual-")]
        self.assertEqual([e["az"] for e in planned], ["us-east-1c"])
        self.assertRan(self.run_of(PREPARE, "--revert"), f"{PREPARE} --revert")

        # Zone c gets a NAT gateway of its own, and its private subnet's
        # table goes to it.
        vpc = [{"Name": "vpc-id", "Values": [self.vpc]}]
        subnets = {s["CidrBlock"]: s["SubnetId"]
                   for s in self.ec2.describe_subnets(Filters=vpc)["Subnets"]}
        ngw_c, address = self.nat_gateway(subnets["10.0.3.0/24"])
        self.eips.append(address["PublicIp"])
        table = self.ec2.describe_route_tables(Filters=[
            {"Name": "association.subnet-id", "Values": [subnets["10.0.13.0/24"]]}])
        self.ec2.replace_route(RouteTableId=table["RouteTables"][0]["RouteTableId"],
                               DestinationCidrBlock="0.0.0.0/0", NatGatewayId=ngw_c)

        self.assertRan(self.run_of(PREPARE), f"{PREPARE} after the revert")
        recorded = self.stored_json("1_pre_merge/history.json")["commands"][0]["ngws"]
        self.assertIn(ngw_c, [e["ngw_id"] for e in recorded])
        plan = self.plan() or []
        self.assertFalse([e for e in plan if e["ngw_id"].startswith("nat-virtual-")],
                         f"a NAT gateway planned for a zone that has one: {plan}")


if __name__ == "__main__":
    unittest.main()
