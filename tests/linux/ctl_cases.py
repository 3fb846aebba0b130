#!/usr/bin/env python3
"""panelctl, the Linux program for scripts, against panelsim over socat pty pairs:
panelctl's cases in pykit.native_cases, which the Windows suite runs too (coprocesses,
bad commands, long lines, the time-out, commands typed at a terminal, an hour of a status
display), and a button script that ends at the first press.

    ctl_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import signal
import subprocess
import time

from pykit import native_cases
from pykit.native_cases import EVENT_LIMIT, errors_of, start_ctl, wait_end
from pykit.pty_session import exclusive, run_case
from pykit.testkit import CaseFailed, cases_in, expect, run_cases, wait_until

GONE_LIMIT = 1.0         # the device free after the reader has gone


def case_ctl_button_script(session):
    """panelctl --follow </dev/null | grep -m1 'pressed 0': once grep has ended, the
    device is free within a second, though the panel says nothing more."""
    panel = session.start_panel("com1", [], "sleep 1000\npress 1\nrelease 1\npress 0\n")
    held = session.held[panel.pc_device]
    process = start_ctl(session, panel, ["--follow"], stdin=subprocess.DEVNULL)
    grep = subprocess.Popen(["grep", "-m1", "pressed 0"], stdin=process.stdout,
                            stdout=subprocess.PIPE)
    session.processes.append(grep)
    process.stdout.close()
    out, _ = grep.communicate(timeout=EVENT_LIMIT)
    ended = time.monotonic()
    expect("what grep found", out, b"pressed 0\n")
    wait_until("the device given back", lambda: not exclusive(held), GONE_LIMIT + 1)
    taken = time.monotonic() - ended
    if taken > GONE_LIMIT:
        raise CaseFailed(f"the device was given back {taken:.2f} s after grep ended")
    expect("panelctl's end", wait_end(process, GONE_LIMIT), -signal.SIGPIPE)
    expect("errors", errors_of(session), b"")


CASES = dict(native_cases.CTL_CASES)
CASES.update(cases_in(globals()))


if __name__ == "__main__":
    run_cases(CASES, run_case)
