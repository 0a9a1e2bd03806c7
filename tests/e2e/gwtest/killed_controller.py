"""The frame of the controller kill tests: a run, or a revert, killed right
after the controller carried out one of its requests and before the answer
reached the program (the controller fake holds the answer back), for each
request that changes the controller in turn. The same command run again ends
where one uninterrupted run ends, with status 0, and the revert then
restores the state the runs started from. No killed run leaves a route on a
NAT gateway that is gone.

gwtest.killed stops runs at AWS requests; these stop them at the
controller's: a gateway made, resized or deleted, SNAT turned on or off."""

import collections
import signal
import subprocess
import time

import gwtest
from gwtest.resume import revert_after_stop
from gwtest.killed import KilledRunTestCase

# Controller actions that change nothing (the rest are changes).
READING = ("login", "list_", "get_")


class ControllerKilledTestCase:
    """Mixed into a ResumeTestCase of the resume tables (test_resume_*), whose
    seeding, run configuration and state it takes."""

    def run_killed_at(self, action, skip, *options):
        """Runs the workflow with `options` and kills it (SIGKILL) once the
        controller has carried out its request of `action` that follows
        `skip` others."""
        self.ctl.fault(action, "stall", skip=skip, seconds=300)
        path, env = self.run_files()
        process = subprocess.Popen([gwtest.bin_path("gatewarden"), "--yaml_file", path, *options],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while not any(e.get("outcome") == "stalled" for e in self.ctl.journal(action)):
                self.assertIsNone(process.poll(), f"the run ended before {action} #{skip + 1}")
                self.assertLess(time.monotonic(), deadline, f"no {action} #{skip + 1}")
                time.sleep(0.05)
        finally:
            process.send_signal(signal.SIGKILL)
            process.wait()
            self.ctl.clear_faults()

    def changes_of(self, *options):
        """The controller changes of a run with `options`: (action, number
        of the requests of that action before it), in order."""
        self.ctl.clear_journal()
        self.assertRan(self.gw(*options), "uninterrupted " + (" ".join(options) or "run"))
        seen = collections.Counter()
        changes = []
        for entry in self.ctl.journal():
            action = entry["action"]
            if not action.startswith(READING):
                changes.append((action, seen[action]))
            seen[action] += 1
        self.assertTrue(changes, "the run changed nothing on the controller")
        return changes

    def check_each_controller_change(self, stop, of_the_revert=False):
        """For each controller change of one uninterrupted run (or, with
        `of_the_revert`, of its revert): `stop(action, skip, options)` runs
        the workflow with `options` stopped at that change and returns its
        result when it ended by itself (None when killed). A stopped run
        leaves no route on a NAT gateway that is gone, and ends with a
        failing status or where an uninterrupted one ends. A full run after
        it then ends in the uninterrupted run's state with status 0, and the
        revert restores the state before them (for a stopped revert: the
        revert run again restores it). After each stop of a run, `--revert`
        run straight after it restores the state before the run as well."""
        self.fresh()
        if of_the_revert:
            self.assertRan(self.gw(), "uninterrupted run")
            changes = self.changes_of("--revert")
        else:
            changes = self.changes_of()
            finished = self.state()
        options = ("--revert",) if of_the_revert else ()
        for action, skip in changes:
            with self.subTest(action=action, number=skip + 1):
                self.fresh()
                original = self.state()
                if of_the_revert:
                    self.assertRan(self.gw(), "uninterrupted run")
                before = gwtest.cut_off_routes()
                result = stop(action, skip, options)
                self.assertEqual(gwtest.cut_off_routes() - before, set())
                expected = original if of_the_revert else finished
                if result is not None and result.returncode == 0:
                    self.assertEqual(self.state(), expected,
                                     f"status 0 stopped at {action}:\n"
                                     f"{result.stdout}{result.stderr}")
                if not of_the_revert:
                    self.assertRan(self.gw(), f"full run after a stop at {action}")
                    self.assertEqual(self.state(), finished, f"state after a stop at {action}")
                self.assertRan(self.gw("--revert"), f"revert after a stop at {action}")
                self.assertEqual(self.state(), original, f"revert after a stop at {action}")
            if not of_the_revert:
                with self.subTest(action=action, number=skip + 1, then="--revert"):
                    revert_after_stop(self, lambda: stop(action, skip, options),
                                      f"the run stopped at {action} #{skip + 1}")

    def killed_at(self, action, skip, options):
        self.run_killed_at(action, skip, *options)

    def check_every_controller_kill(self):
        """For each controller change of one uninterrupted run: a run killed
        right after it, then a full run, end in the uninterrupted run's
        state with status 0; the revert restores the state before them."""
        self.check_each_controller_change(self.killed_at)

    def check_every_controller_kill_of_the_revert(self):
        """For each controller change of the revert of one uninterrupted run:
        the revert killed right after it, then run again, restores the state
        before the run, with status 0."""
        self.check_each_controller_change(self.killed_at, of_the_revert=True)


class EveryKillTestCase(KilledRunTestCase, ControllerKilledTestCase):
    """The kill tables of a workflow that works on AWS and the controller:
    at every AWS request of the run, at every controller change of the run
    and of its revert."""

    def test_a_kill_at_every_request_then_a_full_run(self):
        self.check_every_kill()

    def test_a_kill_at_every_controller_change_then_a_full_run(self):
        self.check_every_controller_kill()

    def test_a_revert_killed_at_every_controller_change_then_run_again(self):
        self.check_every_controller_kill_of_the_revert()
