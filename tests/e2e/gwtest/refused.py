"""The frame of the refusal tests (test_refused_*): AWS refuses one request
of a run, for each request in turn, with an error that no retry helps
(nothing done). The run either does without it and ends where an
uninterrupted run ends, or ends with a failing status; it leaves no route on
a NAT gateway that is gone. The same command run again ends where one
uninterrupted run ends, with status 0, and `--revert` then restores the
state before the runs.

Where gwtest.killed stops a run between a change and its record, these send
the run down its error paths: alerts, rollbacks of a NAT gateway's group of
steps, backups kept for a later run."""

import subprocess
import urllib.parse

import gwtest
from gwtest.resume import revert_after_stop

# EC2's refusal; the other query services' (STS, CloudWatch); S3's.
EC2_REFUSAL = (400, b"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Errors><Error>"
                    b"<Code>UnauthorizedOperation</Code><Message>You are not authorized to "
                    b"perform this operation.</Message></Error></Errors><RequestID>"
                    b"e2e-refusal</RequestID></Response>")
QUERY_REFUSAL = (403, b"<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
                      b"<Message>Access denied</Message></Error><RequestId>e2e-refusal"
                      b"</RequestId></ErrorResponse>")
S3_REFUSAL = (403, b"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
                   b"<Message>Access Denied</Message><RequestId>e2e-refusal</RequestId></Error>")


class RefusingProxy(gwtest.CountingProxy):
    """A loopback proxy before moto that refuses the `refuse_at`-th request
    itself (moto never sees it) and passes every other one on."""

    def __init__(self, upstream):
        self.refuse_at = None
        self.actions = []  # the action of each request (S3's: its method), in order
        super().__init__(upstream)

    def seen(self, method, path, headers, body):
        number = super().seen(method, path, headers, body)
        form = urllib.parse.parse_qs(body.decode(errors="replace"))
        with self.lock:
            if number == 1:
                self.actions = []
            self.actions.append(form.get("Action", [method])[0])
        if number != self.refuse_at:
            return None
        if "Action" not in form:
            return S3_REFUSAL
        return EC2_REFUSAL if form.get("Version") == ["2016-11-15"] else QUERY_REFUSAL

    def answer(self, refusal):
        if refusal is None:
            return None
        status, body = refusal
        return status, "text/xml", body


class RefusedRunTestCase:
    """Mixed into a ResumeTestCase of the resume tables (test_resume_*), whose
    seeding, run configuration and state it takes."""

    def run_refused_at(self, proxy, refuse_at=None, options=()):
        """Runs the workflow with `options` through `proxy`, its
        `refuse_at`-th AWS request refused (none when None)."""
        path, env = self.run_files(AWS_ENDPOINT_URL=proxy.url)
        with proxy.lock:
            proxy.count = 0
            proxy.refuse_at = refuse_at
        try:
            return subprocess.run([gwtest.bin_path("gatewarden"), "--yaml_file", path, *options],
                                  env=env, capture_output=True, text=True, timeout=300)
        finally:
            proxy.refuse_at = None

    def check_every_refusal_of_the_revert(self):
        """For each AWS request of one uninterrupted `--revert` after a full
        run: the revert with it refused fails or restores the state before
        the run; `--revert` run again restores it, with status 0."""
        proxy = RefusingProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        self.fresh()
        original = self.state()
        self.assertRan(self.gw(), "full run")
        self.assertRan(self.run_refused_at(proxy, options=("--revert",)), "uninterrupted revert")
        self.assertEqual(self.state(), original, "uninterrupted revert")
        requests = proxy.count
        self.assertGreater(requests, 5)

        for refuse_at in range(1, requests + 1):
            with self.subTest(revert_refused=refuse_at):
                self.fresh()
                original = self.state()
                self.assertRan(self.gw(), f"full run before revert refusal {refuse_at}")
                before = gwtest.cut_off_routes()
                result = self.run_refused_at(proxy, refuse_at, ("--revert",))
                self.assertEqual(gwtest.cut_off_routes() - before, set(),
                                 f"routes left on gone NAT gateways, revert request {refuse_at} "
                                 f"refused")
                if result.returncode == 0:
                    self.assertEqual(self.state(), original,
                                     f"status 0 with revert request {refuse_at} refused:\n"
                                     f"{result.stdout}{result.stderr}")
                self.assertRan(self.gw("--revert"), f"revert again after refusal {refuse_at}")
                self.assertEqual(self.state(), original, f"revert after refusal {refuse_at}")

    def check_every_refusal(self, parts=1, part=0):
        """For each AWS request of one uninterrupted run (with `parts`, those
        whose number leaves the remainder `part`): the run with it refused
        fails or does without it, the next run finishes it with status 0, and
        the revert restores the state before them. And `--revert` run
        straight after the refused run restores the state before it."""
        proxy = RefusingProxy(self.moto.url)
        self.addCleanup(proxy.stop)
        self.fresh()
        result = self.run_refused_at(proxy)
        self.assertRan(result, "uninterrupted run")
        requests = proxy.count
        finished = self.state()
        self.assertGreater(requests, 10)

        for refuse_at in range(1, requests + 1):
            if refuse_at % parts != part:
                continue
            with self.subTest(refused=refuse_at):
                self.fresh()
                original = self.state()
                before = gwtest.cut_off_routes()
                result = self.run_refused_at(proxy, refuse_at)
                self.assertEqual(gwtest.cut_off_routes() - before, set(),
                                 f"routes left on gone NAT gateways, request {refuse_at} refused")
                if result.returncode == 0:
                    self.assertEqual(self.state(), finished,
                                     f"status 0 with request {refuse_at} refused:\n"
                                     f"{result.stdout}{result.stderr}")
                self.assertRan(self.gw(), f"full run after request {refuse_at} was refused")
                self.assertEqual(self.state(), finished, f"state after refusal {refuse_at}")
                self.assertRan(self.gw("--revert"), f"revert after refusal {refuse_at}")
                self.assertEqual(self.state(), original, f"revert after refusal {refuse_at}")
            with self.subTest(refused=refuse_at, then="--revert"):
                revert_after_stop(self, lambda: self.run_refused_at(proxy, refuse_at),
                                  f"the run with request {refuse_at} refused")


class RevertRefusedTestCase(RefusedRunTestCase):
    """The revert refusal table of one workflow, mixed into its ResumeTestCase."""

    def test_each_request_of_the_revert_refused_then_the_revert_again(self):
        self.check_every_refusal_of_the_revert()
