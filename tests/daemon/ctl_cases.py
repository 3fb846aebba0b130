#!/usr/bin/env python3
"""panelctl --socket: the shared panelctl cases (pykit.native_cases) that apply, run over
paneld instead of the device: each panel's line held by a daemon, and panelctl its
client. The daemon runs with --check 0, so that the bytes on the line are the readying
and the commands' frames, as panelctl's on a device; or with --check default, its own
default, and then the checks' identifier requests are taken out of the bytes compared
(each is also a switch frame's chance to meet a request on the line). Two do not
apply: the time-out's (over the daemon a silent panel is "panel gone", not an end) and
panelctl interrupted inside a frame (the daemon writes the frames; its own case,
daemon_cases.py, interrupts it inside one). The
identifiers' case is left out too: it makes a new line for each identifier, and a
daemon whose line has gone waits for the line's pty name to come back, which the next
line's ptys (or another case's, run beside it) may take; the bad commands' case has the
daemon's "id none", and daemon_cases.py the identifier's line.

    ctl_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim
                 [--check 0|default] CASE

Every case ends within CASE_LIMIT, below CTest's bound: a panelctl that hangs fails its
case with what it had done, and the processes are ended.
"""

import argparse
import os
import signal
import subprocess

from dosbox.processes import end_process
from pykit import native_cases
from pykit.pty_session import PtySession
from pykit.daemon_session import frames_of
from pykit.testkit import CaseFailed, run_cases, wait_until

NOT_OVER_THE_DAEMON = {"ctl_time_out_on_standard_error", "ctl_interrupted_mid_frame",
                       "ctl_identifier_line"}
START_LIMIT = 10
CASE_LIMIT = 150         # seconds for a whole case; CTest's bound is 180
IDENTIFIER_REQUEST = 0x00


def without_checks(data):
    """The bytes from the PC without the identifier requests after the readying: those
    of the daemon's checks."""
    frames, tail = frames_of(data)
    kept, readied = [], False
    for code, line, text in frames:
        if code == IDENTIFIER_REQUEST:
            if readied:
                continue
            readied = True
        kept.append((code, line, text))
    out = b""
    for code, line, text in kept:
        out += bytes([0x4D, code])
        if line is not None:
            out += bytes([line, len(text)]) + text
    return out + tail


class DaemonCtlSession(PtySession):
    """The Linux session, with a daemon on each panel's line and panelctl on its socket."""

    line_daemons = ()
    not_command = ("not a command (0 TEXT, 1 TEXT, priority N, events all|front, id, sync, "
                   "tell front), nothing sent")
    check = "0"

    def __exit__(self, kind, value, trace):
        # The daemons end first, each waited for, while their ptys are still there: one
        # whose pty went first would wait for its name to come back, and take the pty of
        # another case's that came with it.
        for daemon in getattr(self, "daemons", []):
            end_process(daemon, 5)
        return super().__exit__(kind, value, trace)

    def start_panel(self, label, options=(), script="", cable=False):
        return self.daemon_on(super().start_panel(label, options, script, cable), label)

    def start_panel_on_line(self, label, line, options=()):
        # A case's earlier line is gone, and its pty's name may come again for this one:
        # the daemon that waits for it to come back would take the new panel's end.
        for daemon in self.line_daemons:
            end_process(daemon)
        panel = self.daemon_on(super().start_panel_on_line(label, line, options), label)
        self.line_daemons.append(panel.daemon)
        return panel

    def daemon_on(self, panel, label):
        panel.socket = self.dir / f"{label}.sock"
        errors = open(self.dir / f"{label}-paneld.stderr", "wb")
        check = ["--check", self.check] if self.check != "default" else []
        daemon = self.start([str(self.linux_dir / "paneld"), "--device", panel.pc_device,
                             "--socket", str(panel.socket), *check],
                            stdout=subprocess.DEVNULL, stderr=errors)
        wait_until("paneld to listen", lambda: daemon.poll() is not None or
                   panel.socket.exists(), START_LIMIT)
        if daemon.poll() is not None:
            raise CaseFailed(f"paneld ended with {daemon.returncode}")
        panel.daemon = daemon
        self.daemons = getattr(self, "daemons", []) + [daemon]
        if self.check != "0":
            every_byte = panel.bytes_from_pc
            panel.bytes_from_pc = lambda: without_checks(every_byte())
        return panel

    # The device is the daemon's, held for as long as it runs.
    def device_settings(self):
        return {}

    def expect_devices_given_back(self, program, before):
        pass

    def run_ctl_at_terminal(self, panel, while_running):
        return self.run("panelctl", ["--socket", str(panel.socket)], controlling=True,
                        while_running=while_running)

    def ctl_command(self, panel, args):
        return self.command("panelctl", ["--socket", str(panel.socket), *args])


def run_case(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-dir", required=True)
    parser.add_argument("--panelsim", required=True)
    parser.add_argument("--check", default="0", help="paneld's --check, or default")
    options = parser.parse_args(args)

    def out_of_time(number, frame):
        raise CaseFailed(f"the case still runs after {CASE_LIMIT} s")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(CASE_LIMIT)
    try:
        with DaemonCtlSession(case.__name__, options.linux_dir, options.panelsim) as session:
            session.line_daemons = []
            session.check = options.check
            case(session)
    finally:
        signal.alarm(0)


CASES = {name: case for name, case in native_cases.CTL_CASES.items()
         if name not in NOT_OVER_THE_DAEMON}


if __name__ == "__main__":
    run_cases(CASES, run_case)
