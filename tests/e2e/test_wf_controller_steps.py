"""Spoke gateway steps against a controller that is as strict as a real one,
run by the built program against moto and the controller fake.

The fake refuses a creation without `results`, names HA gateways its own
way when told to (only the primary's record says which are its HA gateways)
and refuses a gateway an Elastic IP that a NAT gateway still holds. On it:

- a run killed right after the controller made the primary or an HA gateway
  is run again: the step finds the gateway and takes it over, the run ends
  as an uninterrupted one would, and the revert leaves no gateway behind;
- a gateway of the same name in another VPC, in a subnet of the same CIDR,
  is never taken over: the creation fails and the gateway stays untouched;
- HA gateways named otherwise are found and removed by the undo;
- bad settings (hs_mode, a linked backup folder, an empty size table, a CA
  file without a certificate) are refused before anything changes.
"""

import json
import os
import signal
import subprocess
import time

import gwtest
from gwtest.workflow import BUCKET, PASSWORD, ROLE, WorkflowTestCase

PASSWORD_ENV = "GW_E2E_CTRL_STEPS_PASSWORD"


class ControllerSteps(WorkflowTestCase):
    def config(self, workflow="replace_ngw_retain_eip_no_tmp_ngw", hs_mode=2, **backup):
        return {
            "id": workflow,
            "hs_mode": hs_mode,
            "log_output_path": self.tmp,
            "workflow_account": None,
            "vpc": {"vpc_id": self.vpc, "aws_account_id": gwtest.ACCOUNT_ID,
                    "role_name": ROLE, "region": "us-east-1", "spoke_gw_name": "spk1",
                    "spoke_gw_size": None, "spoke_gw_tag": None,
                    "tag_rtbl": {"key": "migration", "value": "spk1"}},
            "controller": self.controller_section(PASSWORD_ENV),
            "backup": {"backup_folder": self.base, "s3_bucket": BUCKET, "ngw_backup_dir": "ngw",
                       **backup},
            "test": {"enable_test": False, "input_test_config": None,
                     "output_test_config": None},
        }

    def run_workflow(self, *options, config=None):
        return self.run_config(config or self.config(), *options, password_env=PASSWORD_ENV)

    def gateways(self):
        """Gateway name -> (VPC, subnet CIDR, public IP, SNAT on)."""
        return {gw["gw_name"]: (gw["vpc_id"], gw["subnet_cidr"], gw["public_ip"], gw["snat"])
                for gw in self.ctl.state()["gateways"]}

    def creations(self):
        return [e["action"] for e in self.ctl.journal() if e["action"].startswith("create_")]

    def assert_replaced(self):
        """The state of an uninterrupted run: every NAT gateway's address on a
        gateway of the spoke in its subnet, SNAT on the primary, no NAT gateway
        left."""
        self.assertEqual(self.available(), {})
        gateways = self.gateways()
        self.assertEqual(gateways["spk1"], (self.vpc, self.cidrs[0], self.ips[0], True))
        self.assertEqual(sorted((cidr, ip) for vpc, cidr, ip, _ in gateways.values()),
                         sorted(zip(self.cidrs, self.ips)))

    def assert_restored(self):
        now = self.available()
        self.assertEqual(set(now), set(self.subnets))
        for subnet, ip in zip(self.subnets, self.ips):
            self.assertEqual(now[subnet][1], ip)
        self.assertEqual(self.default_routes(self.tables), [[now[s][0]] for s in self.subnets])

    def run_killed_after(self, action):
        """Runs the workflow and kills it (SIGKILL) as soon as the controller
        has done `action`, before the program hears the answer."""
        self.ctl.fault(action, "stall", seconds=300)
        path = os.path.join(self.tmp, "run.yaml")
        with open(path, "w") as f:
            json.dump(self.config(), f)
        env = self.ctl.env(self.moto.env(**{PASSWORD_ENV: PASSWORD}))
        process = subprocess.Popen([gwtest.bin_path("gatewarden"), "--yaml_file", path], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while not any(e.get("outcome") == "stalled" for e in self.ctl.journal(action)):
                self.assertIsNone(process.poll(), "the run ended before " + action)
                self.assertLess(time.monotonic(), deadline, "no " + action)
                time.sleep(0.1)
        finally:
            process.send_signal(signal.SIGKILL)
            process.wait()
            self.ctl.clear_faults()

    # --- a run killed right after the controller answered ------------------------

    def test_a_run_killed_after_a_gateway_was_made_takes_it_over_when_run_again(self):
        for action in ("create_multicloud_primary_gateway", "create_multicloud_ha_gateway"):
            with self.subTest(action):
                self.reset_vpc()
                self.seed_nat_gateways(2)
                self.run_killed_after(action)
                made = set(self.gateways())
                self.assertTrue(made, "the controller made the gateway")

                result = self.run_workflow()
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assert_replaced()
                # Taken over, not asked for twice.
                self.assertEqual(self.creations().count(action), 1)
                self.assertIn("is already in", self.run_log())

                result = self.run_workflow("--revert")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(self.gateways(), {})
                self.assert_restored()

    def reset_vpc(self):
        """A new VPC and an empty controller and bucket prefix for a sub-case."""
        if getattr(self, "subnets", None):
            self.ctl.reset()
            self.ctl.connect_aws(self.moto.url, self.moto.access_key, self.moto.secret_key)
            self.vpc = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
            self.prefix = f"ngw/{gwtest.ACCOUNT_ID}/{self.vpc}/"

    # --- a gateway of the same name in another VPC ----------------------------------

    def test_a_gateway_of_the_same_name_in_another_vpc_is_never_taken_over(self):
        self.seed_nat_gateways(2)
        other = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.ctl.update_state(accounts=[{"account_name": "acct-other"}], gateways=[{
            "gw_name": "spk1", "kind": "hs", "primary": True, "primary_gw_name": None,
            "account_name": "acct-other", "vpc_id": other, "vpc_region": "us-east-1",
            "gw_size": "t3.small", "subnet_cidr": self.cidrs[0], "subnet_id": "subnet-other",
            "zone": "us-east-1a", "private_ip": "10.0.1.10", "public_ip": "198.51.100.77",
            "high_perf": False, "tag": None, "snat": False, "fqdn_discovery": False,
            "transit_gw": None, "domain": None}])
        foreign = self.gateways()["spk1"]

        result = self.run_workflow()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        # Refused before the first change, naming the name and both VPCs.
        self.assertIn(f"**Error** spoke_gw_name 'spk1' is refused: the controller has a gateway "
                      f"of that name in {other}, not in {self.vpc}", self.run_log())
        # Untouched: no SNAT, not deleted; the NAT gateways stay on their
        # addresses.
        self.assertEqual(self.gateways(), {"spk1": foreign})
        self.assert_restored()
        deletions = [e for e in self.ctl.journal() if e["action"] in
                     ("delete_multicloud_gateway", "enable_snat", "disable_snat")]
        self.assertEqual(deletions, [])

    # --- HA gateways the controller names its own way ---------------------------

    def test_ha_gateways_named_otherwise_are_found_and_removed_by_the_undo(self):
        self.seed_nat_gateways(2)
        self.ctl.update_state(ha_name_format="edge{n}-of-{primary}")
        # A look-alike of another spoke: named, never touched.
        self.ctl.update_state(accounts=[{"account_name": "acct-other"}], gateways=[{
            "gw_name": "spk1-hagw", "kind": "hs", "primary": True, "primary_gw_name": None,
            "account_name": "acct-other", "vpc_id": "vpc-other", "vpc_region": "us-east-1",
            "gw_size": "t3.small", "subnet_cidr": "10.9.0.0/24", "subnet_id": "subnet-other",
            "zone": "us-east-1a", "private_ip": "10.9.0.10", "public_ip": "198.51.100.78",
            "high_perf": False, "tag": None, "snat": False, "fqdn_discovery": False,
            "transit_gw": None, "domain": None}])
        config = self.config("replace_ngw_with_new_eip", hs_mode=2)

        result = self.run_workflow(config=config)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        gateways = self.gateways()
        self.assertEqual(set(gateways), {"spk1", "edge1-of-spk1", "spk1-hagw"})
        # A second run finds the spoke complete: nothing more is made.
        before = self.creations()
        result = self.run_workflow(config=config)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.creations(), before)

        result = self.run_workflow("--revert", config=config)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(set(self.gateways()), {"spk1-hagw"})
        self.assertIn("**Alert** gateway spk1-hagw is neither spoke gateway spk1", self.run_log())
        self.assertEqual(self.available_ids(), sorted(self.ngws))

    # --- the fake itself: the Elastic IPs of its gateways, as AWS holds them ----------

    def test_the_controller_holds_its_gateways_addresses_and_refuses_others_without_results(self):
        self.seed_nat_gateways(1)
        cid = self.ctl.session()
        self.ctl.update_state(accounts=[{"account_name": "acct-e2e"}])

        def create(name, eip):
            status, body = self.ctl.request("POST", form=[
                ("CID", cid), ("action", "create_multicloud_primary_gateway"),
                ("cloud_type", "1"), ("account_name", "acct-e2e"), ("vpc_id", self.vpc),
                ("vpc_region", "us-east-1"), ("gw_name", name), ("gw_size", "t3.small"),
                ("gw_subnet", self.cidrs[0]), ("eip", eip)])
            self.assertEqual(status, 200)
            return json.loads(body)

        def holder(eip):
            address = self.ec2.describe_addresses(PublicIps=[eip])["Addresses"][0]
            return address.get("NetworkInterfaceId")

        eni = self.ec2.create_network_interface(SubnetId=self.subnets[0])["NetworkInterface"]
        on_eni = self.ec2.allocate_address(Domain="vpc")
        self.ec2.associate_address(AllocationId=on_eni["AllocationId"],
                                   NetworkInterfaceId=eni["NetworkInterfaceId"])
        refused = [
            (self.ips[0], "associated with NAT gateway %s" % self.ngws[0]),
            (on_eni["PublicIp"], "associated with %s" % eni["NetworkInterfaceId"]),
            ("198.51.100.200", "not allocated in the account"),
        ]
        for eip, why in refused:
            with self.subTest(eip=eip):
                self.assertEqual(create("spk1", eip),
                                 {"return": False, "reason": "EIP %s is %s." % (eip, why)})
        self.assertEqual(self.gateways(), {})

        free = self.ec2.allocate_address(Domain="vpc")
        self.assertTrue(create("spk1", free["PublicIp"])["return"])
        spoke_eni = self.ec2.describe_network_interfaces(NetworkInterfaceIds=[holder(
            free["PublicIp"])])["NetworkInterfaces"][0]
        self.assertEqual(spoke_eni["Description"], "Corvane spoke gateway spk1")
        # A NAT gateway made on the address the gateway holds fails, as in AWS.
        ngw = self.ec2.create_nat_gateway(SubnetId=self.subnets[0],
                                          AllocationId=free["AllocationId"])["NatGateway"]
        state = self.ec2.describe_nat_gateways(
            NatGatewayIds=[ngw["NatGatewayId"]])["NatGateways"][0]["State"]
        self.assertEqual(state, "failed")
        # Deleted, the gateway lets its address go.
        status, body = self.ctl.request("POST", form=[
            ("CID", cid), ("action", "delete_multicloud_gateway"), ("gw_name", "spk1")])
        self.assertTrue(json.loads(body)["return"], body)
        self.assertIsNone(holder(free["PublicIp"]))

    # --- settings refused before any change ---------------------------------------

    def assert_nothing_changed(self):
        self.assertEqual(self.available_ids(), sorted(self.ngws))
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.ctl.journal(), [])
        self.assertEqual(self.stored_keys(), [])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "log")))

    def test_bad_settings_are_refused_before_any_change(self):
        self.seed_nat_gateways(2)
        empty_ca = os.path.join(self.tmp, "empty-ca.pem")
        open(empty_ca, "w").close()
        bad_hs_mode = self.config(hs_mode=3)
        bad_ca = self.config()
        bad_ca["controller"]["ca_bundle"] = empty_ca
        cases = [
            (bad_hs_mode, "hs_mode must be 0, 1 or 2, not 3"),
            (bad_ca, "controller.ca_bundle: the file holds no PEM certificate: '%s'" % empty_ca),
        ]
        for config, message in cases:
            with self.subTest(message):
                result = self.run_workflow(config=config)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assert_nothing_changed()

        # An empty size table: the validation's report, status 1.
        table = os.path.join(self.tmp, "sizes.yaml")
        with open(table, "w") as f:
            f.write("id: gw_sizing_table\ngw_sizing_table: []\n")
        result = self.run_workflow("--gw_sizing_table", table)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual([(f["loc"], f["type"]) for f in json.loads(result.stdout)],
                         [(["gw_sizing_table"], "too_short")])
        self.assert_nothing_changed()

        # A value given to a legacy option is never echoed, even one that
        # looks like an option.
        result = self.run_workflow("--controller-password", "-s3cr3t", "--dry-run")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.endswith("unrecognized arguments: --dry-run\n"),
                        result.stderr)
        self.assertNotIn("s3cr3t", result.stdout + result.stderr)
        self.assert_nothing_changed()

    def test_a_linked_vpc_backup_folder_is_refused_before_anything_is_written(self):
        self.seed_nat_gateways(2)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        account = os.path.join(self.base, "ngw", gwtest.ACCOUNT_ID)
        os.makedirs(account)
        os.symlink(elsewhere, os.path.join(account, self.vpc))
        result = self.run_workflow()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("symbolic link", result.stderr)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(self.available_ids(), sorted(self.ngws))
        self.assertEqual(self.gateways(), {})
        self.assertEqual(self.stored_keys(), [])


if __name__ == "__main__":
    import unittest
    unittest.main()
