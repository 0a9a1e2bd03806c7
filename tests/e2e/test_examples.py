"""The example run configuration of replace_ngw_retain_eip_no_tmp_ngw and the
example IAM policies, as an operator would use them.

The run configuration gets the ids of the test's VPC, account, controller,
folders and bucket; every other value stays as the example has it. The
program runs as the workflow role (its credentials in the environment, as on
a host whose instance profile is that role), which holds only
examples/iam/workflow-role-policy.json (its bucket name replaced); the VPC
role it assumes holds only examples/iam/vpc-role-policy.json. moto refuses
any action a policy does not allow, so a missing action fails the run. The
controller's CA comes from the example's own key controller.ca_bundle, not
from the environment. The run goes dry (nothing may change), then for real,
then it is reverted.
"""

import json
import os

import yaml

import gwtest
from gwtest.workflow import BUCKET, PASSWORD, VpcTestCase, WorkflowTestCase

EXAMPLES = os.path.join(gwtest.source_dir(), "examples")
EXAMPLE_BUCKET = "example-gatewarden-backups"


def read_policy(name, bucket):
    """The policy as moto is to check it: the example's bucket replaced, and
    each CloudWatch action also under the name moto checks it by (the
    service's endpoint prefix, "monitoring:"; AWS checks "cloudwatch:")."""
    with open(os.path.join(EXAMPLES, "iam", name)) as f:
        policy = json.loads(f.read().replace(EXAMPLE_BUCKET, bucket))
    for statement in policy["Statement"]:
        actions = statement["Action"]
        statement["Action"] = actions + ["monitoring:" + a.split(":", 1)[1]
                                         for a in actions if a.startswith("cloudwatch:")]
    return json.dumps(policy)


class SpokeExample(WorkflowTestCase):
    def setUp(self):
        super().setUp()
        with open(os.path.join(EXAMPLES, "replace_ngw_retain_eip_no_tmp_ngw.yaml")) as f:
            self.example = yaml.safe_load(f)
        self.workflow_credentials = self.roles_of_the_policies()
        self.subnets, self.ips, self.tables = [], [], []
        for index, zone in enumerate(["us-east-1a", "us-east-1b"]):
            subnet = self.subnet(f"10.0.{index + 1}.0/24", zone)
            ngw, address = self.nat_gateway(subnet)
            self.subnets.append(subnet)
            self.ips.append(address["PublicIp"])
            self.tables.append(self.route_table({"0.0.0.0/0": ngw}))

    def roles_of_the_policies(self):
        """The VPC role the example names and the workflow role, each with its
        documented policy alone; returns the workflow role's credentials."""
        iam = self.moto.client("iam")
        roles = {self.example["vpc"]["role_name"]: "vpc-role-policy.json",
                 "gatewarden-workflow": "workflow-role-policy.json"}
        for role, policy in roles.items():
            iam.create_role(RoleName=role, AssumeRolePolicyDocument=gwtest.TRUST_ALL)
            iam.put_role_policy(RoleName=role, PolicyName="gatewarden",
                                PolicyDocument=read_policy(policy, BUCKET))
        return self.moto.assumed_credentials(self.moto.role_arn("gatewarden-workflow"))

    def filled_in(self):
        config = json.loads(json.dumps(self.example))
        config["log_output_path"] = self.tmp
        config["vpc"].update(vpc_id=self.vpc, aws_account_id=gwtest.ACCOUNT_ID)
        config["controller"].update(controller_ip=self.ctl.address,
                                    ca_bundle=self.ctl.certs.ca_file)
        config["backup"].update(backup_folder=self.base, s3_bucket=BUCKET)
        return config

    def run_example(self, *options):
        c = self.workflow_credentials
        env = self.moto.env(**{
            "AWS_ACCESS_KEY_ID": c["AccessKeyId"],
            "AWS_SECRET_ACCESS_KEY": c["SecretAccessKey"],
            "AWS_SESSION_TOKEN": c["SessionToken"],
            self.example["controller"]["controller_password_env"]: PASSWORD,
            # The example's ca_bundle must carry the trust on its own.
            "GATEWARDEN_CA_BUNDLE": None,
        })
        return VpcTestCase.run_config(self, self.filled_in(), *options, env=env)

    def state(self):
        return (self.available(), self.default_routes(self.tables), self.stored_keys(),
                self.ctl.state().get("gateways", []))

    def test_the_example_runs_dry_then_for_real_and_reverts_with_the_documented_policies(self):
        before = self.state()
        self.assertEqual(len(before[0]), 2)

        result = self.run_example("--dry_run")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.state(), before, "a dry run changes nothing")

        result = self.run_example()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.available(), {})
        gateways = {gw["gw_name"]: gw["public_ip"] for gw in self.ctl.state()["gateways"]}
        self.assertEqual(sorted(gateways.values()), sorted(self.ips))
        self.assertIn(self.example["vpc"]["spoke_gw_name"], gateways)
        self.assertIn("memento.json", self.stored_keys())
        self.assertNotIn("AccessDenied", self.run_log())
        self.assertNotIn(PASSWORD, self.run_log())

        result = self.run_example("--revert")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        now = self.available()
        self.assertEqual({subnet: ip for subnet, (_, ip) in now.items()},
                         dict(zip(self.subnets, self.ips)))
        self.assertEqual(self.default_routes(self.tables), [[now[s][0]] for s in self.subnets])
        self.assertEqual(self.ctl.state().get("gateways", []), [])
        self.assertEqual(self.stored_stack(), [])


if __name__ == "__main__":
    import unittest

    unittest.main()
