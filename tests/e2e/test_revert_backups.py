"""The backups a revert reads, run by the built program against moto and the
controller fake on delete_ngws_release_eips (a small VPC):

- An S3 copy with a NAT gateway backup cut short and without the route table
  backups the stored stack reads costs no backup: the download keeps the
  local files, names them, stores them again, and the revert restores the
  original state.
- A stack whose NAT gateway backup is missing, or whose backupdir is another
  folder, is refused before the first restore (status 1, the damage named,
  nothing changed); once mended, the revert restores the original state.
- An Elastic IP released by hand after its NAT gateway's deletion: the revert
  names the NAT gateway and the address at ERROR (status 40), keeps the
  records of that entry and still undoes the other entry.
"""

import json
import os
import re
import unittest

from gwtest.resume import ResumeTestCase
from gwtest.workflow import BUCKET


class RevertBackupsCase(ResumeTestCase):
    NAT_GATEWAYS = 2

    def seed(self):
        self.seed_routed_ngws(self.NAT_GATEWAYS)

    def config(self):
        return self.run_configuration("delete_ngws_release_eips")

    def local_path(self, inside):
        return os.path.join(self.base, self.prefix, inside)

    def read_local(self, inside):
        with open(self.local_path(inside)) as f:
            return f.read()

    def write_both(self, inside, text):
        """The file `inside` the VPC's folder, here and in S3."""
        os.makedirs(os.path.dirname(self.local_path(inside)), exist_ok=True)
        with open(self.local_path(inside), "w") as f:
            f.write(text)
        self.s3.put_object(Bucket=BUCKET, Key=self.prefix + inside, Body=text.encode())

    def stored_text(self, inside):
        return self.s3.get_object(Bucket=BUCKET, Key=self.prefix + inside)["Body"].read().decode()

    def ngw_backup(self):
        (key,) = [k for k in self.stored_keys() if re.fullmatch(r"nat/nat-[0-9a-f]+\.txt", k)]
        return key


class BackupsOfTheRevert(RevertBackupsCase):
    def test_a_damaged_or_lacking_copy_costs_no_backup(self):
        self.fresh()
        original = self.state()
        self.assertRan(self.gw(), "execute")
        nat = self.ngw_backup()
        good = self.read_local(nat)
        self.s3.put_object(Bucket=BUCKET, Key=self.prefix + nat, Body=good[: len(good) // 2].encode())
        tables = [k for k in self.stored_keys() if re.fullmatch(r"rt/rtb-[0-9a-f]+\.txt", k)]
        self.assertTrue(tables)
        for key in tables:
            self.s3.delete_object(Bucket=BUCKET, Key=self.prefix + key)

        result = self.gw("--revert")
        self.assertRan(result, "revert over a damaged copy")
        self.assertEqual(self.state(), original)
        out = result.stdout + result.stderr + self.run_log()
        self.assertRegex(out, rf"the copies of [^\n]*{re.escape(nat)}[^\n]* are not valid JSON")
        self.assertRegex(out, r"lacks [^\n]*rt/rtb-[^\n]*which its memento stacks still read")
        self.assertEqual(self.stored_text(nat), good, "the good backup is stored again")

    def test_b_a_damaged_stack_is_refused_before_anything_changes(self):
        self.fresh()
        original = self.state()
        self.assertRan(self.gw(), "execute")
        migrated = self.state()
        nat = self.ngw_backup()
        backup = self.read_local(nat)
        stack = self.read_local("memento.json")
        elsewhere = json.loads(stack)
        for entry in elsewhere["stack"]:
            entry["attributes"]["backupdir"] = "/etc"

        def lose_backup():
            os.remove(self.local_path(nat))
            self.s3.delete_object(Bucket=BUCKET, Key=self.prefix + nat)

        damages = [
            ("a NAT gateway backup lost", lose_backup, f"{nat} is missing",
             lambda: self.write_both(nat, backup)),
            ("a backupdir of another folder",
             lambda: self.write_both("memento.json", json.dumps(elsewhere, indent=2)),
             "backupdir '/etc' is not the folder of its memento stack",
             lambda: self.write_both("memento.json", stack)),
        ]
        for what, damage, named, mend in damages:
            with self.subTest(what):
                damage()
                result = self.gw("--revert")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(named, result.stdout + result.stderr + self.run_log())
                self.assertEqual(self.state(), migrated, "changed before the refusal")
                mend()
        self.assertRan(self.gw("--revert"), "revert once mended")
        self.assertEqual(self.state(), original)


class AddressReleasedByHand(RevertBackupsCase):
    NAT_GATEWAYS = 3

    def test_the_other_entry_is_undone_and_the_address_named(self):
        self.fresh()
        original = self.state()
        self.assertRan(self.gw(), "execute")
        deleted = [n for n in self.ec2.describe_nat_gateways(NatGatewayIds=self.ngws)
                   ["NatGateways"] if n["State"] == "deleted"]
        self.assertEqual(len(deleted), 2)
        # The newest deletion's address: the older entry waits for nothing.
        newest = [e["attributes"]["ngw_id"] for e in self.stored_json("memento.json")["stack"]
                  if e["class"] == "NgwDeleteMemento"][-1]
        (released,) = [n for n in deleted if n["NatGatewayId"] == newest]
        (other,) = [n for n in deleted if n["NatGatewayId"] != newest]
        address = released["NatGatewayAddresses"][0]
        self.ec2.release_address(AllocationId=address["AllocationId"])

        result = self.gw("--revert")
        self.assertEqual(result.returncode, 40, result.stdout + result.stderr)
        self.assertIn(f"**Error** NAT gateway {released['NatGatewayId']} on "
                      f"{address['PublicIp']} (", self.run_log())
        self.assertIn("InvalidAllocationID.NotFound", self.run_log())
        now, before = self.state(), original
        # The other entry is back, its table on it; the released one's stays.
        other_key = next(k for k in before["available"]
                         if k[1] == self.ip(other["NatGatewayAddresses"][0]["PublicIp"]))
        self.assertIn(other_key, now["available"])
        self.assertEqual(sum(1 for entry in self.stored_stack()
                             if entry.startswith("NgwDeleteMemento")), 1)


if __name__ == "__main__":
    unittest.main()
