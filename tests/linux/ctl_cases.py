#!/usr/bin/env python3
"""panelctl, the Linux program for scripts, against panelsim over socat pty pairs:
panelctl's cases in pykit.native_cases, which the Windows suite runs too (coprocesses,
bad commands, long lines, the time-out, commands typed at a terminal, an hour of a status
display), and a button script that ends at the first press.

    ctl_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import os
import signal
import subprocess
import time

from pykit import native_cases
from pykit.native_cases import EVENT_LIMIT, RUN_LIMIT, Lines, errors_of, start_ctl, wait_end
from pykit.panel import START, write_line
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


BATCH = 80          # short commands written at once: one read (480 bytes)
QUEUE_ROOM = 16     # bytes the device's transmit queue holds, as a UART's FIFO
BYTE_AT_1200 = 8333  # microseconds a byte takes to leave it


def case_ctl_events_between_the_commands_of_one_read(session):
    """A switch event that comes while the commands of one read go out is reported
    after the command being written, not after the last of them: over a device whose
    transmit queue holds 16 bytes at 1200 bit/s (tests/linux/uart_queue.cpp), the event
    line comes while most of the 80 commands are still to reach the panel."""
    panel = session.start_panel("com1", [], 'wait write 0 "c00" 20000\npress 0\n')
    env = dict(os.environ, LD_PRELOAD=session.uart_queue, UART_QUEUE_DEVICE=panel.pc_device,
               UART_QUEUE_INTERVAL=str(BYTE_AT_1200), UART_QUEUE_ROOM=str(QUEUE_ROOM),
               ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                   "verify_asan_link_order=0"])))
    with open(session.dir / "panelctl.stderr", "wb") as errors:
        process = subprocess.Popen(session.ctl_command(panel, []), env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
    session.processes.append(process)
    events = Lines(process.stdout, session.line_end)
    expect("the first event", events.next(), b"id 42")
    texts = [f"c{i:02d}" for i in range(BATCH)]
    process.stdin.write(b"".join(f"0 {text}\n".encode() for text in texts))
    process.stdin.flush()
    expect("the next event", events.next(), b"pressed 0")
    reached = (len(panel.bytes_from_pc()) - len(START)) // len(write_line(0, texts[0]))
    if reached >= BATCH // 2:
        raise CaseFailed(f"the event came once {reached} of the {BATCH} commands had reached "
                         "the panel")
    process.stdin.close()
    expect("status", wait_end(process, RUN_LIMIT), 0)
    expect("errors", errors_of(session), b"")
    native_cases.expect_bytes(panel, START + b"".join(write_line(0, text) for text in texts))


CASES = dict(native_cases.CTL_CASES)
CASES.update(cases_in(globals()))


if __name__ == "__main__":
    run_cases(CASES, run_case)
