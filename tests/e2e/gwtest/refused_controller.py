"""The frame of the controller refusal tests: the controller refuses one
request that would change it (a gateway made, resized or deleted, SNAT
turned on or off), for each such request of one uninterrupted run, or of its
revert, in turn. The run either ends where an uninterrupted run ends, with
status 0, or ends with a failing status; it leaves no route on a NAT gateway
that is gone. The same command run again ends where one uninterrupted run
ends, with status 0, and the revert then restores the state the runs
started from.

gwtest.refused sends AWS's refusals; these send the controller's."""

from gwtest.killed_controller import ControllerKilledTestCase


class ControllerRefusedTestCase(ControllerKilledTestCase):
    """Mixed into a ResumeTestCase of the resume tables (test_resume_*), whose
    seeding, run configuration and state it takes."""

    def refused_at(self, action, skip, options):
        self.ctl.fault(action, "refuse", skip=skip, reason="Refused by the test.")
        try:
            return self.gw(*options)
        finally:
            self.ctl.clear_faults()

    def check_every_controller_refusal(self):
        self.check_each_controller_change(self.refused_at)

    def check_every_controller_refusal_of_the_revert(self):
        self.check_each_controller_change(self.refused_at, of_the_revert=True)
