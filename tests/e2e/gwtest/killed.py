"""The frame of the kill tests (test_killed_*): a run killed at any one of its
AWS requests, after AWS carried the request out and before the answer reached
the program, then run again, ends where one uninterrupted run ends, with
status 0 (nothing that went right is reported wrong), and `--revert` then
restores the state the runs started from. A `--revert` killed the same way,
then run again, restores it as well. No killed run leaves a route on a NAT
gateway that is gone.

The stops of the resume tables (gwtest.resume) fall between commands; these
fall between a change and its record: a route moved, a NAT gateway deleted,
a backup stored in S3 whose answer never came."""

import signal
import subprocess

import gwtest
from gwtest.resume import revert_after_stop


class KillingProxy(gwtest.CountingProxy):
    """A loopback proxy before moto. It passes every request on; from the
    `kill_at`-th on, once moto has answered, it kills the program (SIGKILL)
    and closes the connection instead of passing the answer on."""

    def __init__(self, upstream):
        self.kill_at = None
        self.process = None
        super().__init__(upstream)

    def passes(self, number):
        if self.kill_at is None or number < self.kill_at or not self.process:
            return True
        self.process.send_signal(signal.SIGKILL)
        return False


class KilledRunTestCase:
    """Mixed into a ResumeTestCase of the resume tables (test_resume_*), whose
    seeding, run configuration and state it takes."""

    def run_through(self, proxy, kill_at=None, options=()):
        """Runs the workflow with `options` through `proxy`, killed at its
        `kill_at`-th AWS request (never when None); returns the status and
        the output."""
        path, env = self.run_files(AWS_ENDPOINT_URL=proxy.url)
        with proxy.lock:
            proxy.count = 0
            proxy.kill_at = kill_at
            proxy.process = subprocess.Popen(
                [gwtest.bin_path("gatewarden"), "--yaml_file", path, *options], env=env,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output, _ = proxy.process.communicate(timeout=300)
        status = proxy.process.returncode
        proxy.kill_at = proxy.process = None
        return status, output

    def check_every_kill(self, drop_local=False):
        """For each AWS request of one uninterrupted run: a run killed right
        after AWS answered it, then a full run, end in the uninterrupted
        run's state with status 0; `--revert` restores the state before the
        runs. With `drop_local`, the runs after the killed one start without
        the local backup folder. And for each such request, `--revert` run
        straight after the killed run restores the state before it."""
        proxy = KillingProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        self.fresh()
        status, output = self.run_through(proxy)
        self.assertEqual(status, 0, output)
        requests = proxy.count
        finished = self.state()
        self.assertGreater(requests, 10)

        for kill_at in range(1, requests + 1):
            with self.subTest(kill_at=kill_at, drop_local=drop_local):
                self.fresh()
                original = self.state()
                before = gwtest.cut_off_routes()
                status, output = self.run_through(proxy, kill_at)
                self.assertEqual(status, -signal.SIGKILL, output)
                self.assertEqual(gwtest.cut_off_routes() - before, set(),
                                 f"routes left on gone NAT gateways by the run killed at {kill_at}")
                if drop_local:
                    self.drop_local_folder()
                self.assertRan(self.gw(), f"full run after a kill at request {kill_at}")
                self.assertEqual(self.state(), finished, f"state after a kill at {kill_at}")
                if drop_local:
                    self.drop_local_folder()
                self.assertRan(self.gw("--revert"), f"revert after a kill at {kill_at}")
                self.assertEqual(self.state(), original, f"revert after a kill at {kill_at}")
            with self.subTest(kill_at=kill_at, drop_local=drop_local, then="--revert"):
                revert_after_stop(self, lambda: self.killed_at_request(proxy, kill_at),
                                  f"the run killed at {kill_at}", drop_local)

    def killed_at_request(self, proxy, kill_at):
        status, output = self.run_through(proxy, kill_at)
        self.assertEqual(status, -signal.SIGKILL, output)

    def check_every_revert_kill(self, drop_local=False, part=0, parts=1):
        """For each AWS request of one uninterrupted `--revert` after a full
        run: a revert killed right after AWS answered it, then `--revert`
        again, restore the state before the runs with status 0. With
        `drop_local`, the revert after the killed one starts without the
        local backup folder. With `parts`, only the requests whose number
        leaves the remainder `part` when divided by it: test modules that
        share out the requests run side by side."""
        proxy = KillingProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        self.fresh()
        original = self.state()
        self.assertRan(self.gw(), "full run")
        self.check_finished(self.state())
        status, output = self.run_through(proxy, options=("--revert",))
        self.assertEqual(status, 0, output)
        self.assertEqual(self.state(), original, "uninterrupted revert")
        requests = proxy.count
        self.assertGreater(requests, 5)

        for kill_at in range(1, requests + 1):
            if kill_at % parts != part:
                continue
            with self.subTest(revert_kill_at=kill_at, drop_local=drop_local):
                self.fresh()
                original = self.state()
                self.assertRan(self.gw(), f"full run before the revert killed at {kill_at}")
                before = gwtest.cut_off_routes()
                status, output = self.run_through(proxy, kill_at, ("--revert",))
                self.assertEqual(status, -signal.SIGKILL, output)
                self.assertEqual(gwtest.cut_off_routes() - before, set(),
                                 f"routes left on gone NAT gateways by the revert killed at {kill_at}")
                if drop_local:
                    self.drop_local_folder()
                self.assertRan(self.gw("--revert"), f"revert after a revert killed at {kill_at}")
                self.assertEqual(self.state(), original, f"revert after a revert killed at {kill_at}")
