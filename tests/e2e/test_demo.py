"""The README's demo of the main job runs to its end: a migration to spoke
gateways and its revert against moto and the controller fake."""

import os
import subprocess
import sys
import tempfile
import unittest

import gwtest


class Demo(unittest.TestCase):
    def test_the_demo_migrates_and_reverts(self):
        script = os.path.join(gwtest.source_dir(), "scripts", "demo.py")
        folder = tempfile.TemporaryDirectory(prefix="gw-e2e-demo-")
        self.addCleanup(folder.cleanup)
        result = subprocess.run([sys.executable, script, folder.name], capture_output=True,
                                text=True, timeout=300, env=dict(os.environ))
        self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])
        after_migration = result.stdout.split("=== After the migration")[1].split("$ ")[0]
        self.assertIn("spoke gateway demo-spoke on", after_migration)
        self.assertNotIn("NAT gateway nat-", after_migration)
        # The truth after the migration: the default routes are on the spoke
        # gateway, none on a deleted NAT gateway.
        self.assertEqual(after_migration.count("(Corvane spoke gateway demo-spoke)"), 2)
        self.assertNotIn("(deleted)", after_migration)
        after_revert = result.stdout.split("=== After the revert")[1]
        self.assertEqual(after_revert.count("NAT gateway nat-"), 2)
        self.assertNotIn("spoke gateway", after_revert)
        self.assertNotIn("(deleted)", after_revert)


if __name__ == "__main__":
    unittest.main()
