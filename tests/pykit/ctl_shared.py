"""The panelctl cases that are the same on every native form, written against the
session interface (pykit.session) with session.start_ctl(panel, args, stdin, stdout)
and session.ctl_exchanges (how many commands and events a coprocess run has):
tests/linux/ctl_cases.py runs them with the Linux program on a pty, tests/windows/ with
the Windows program under wine. Every event line must end as the session's system ends
a line (session.line_end: LF, or CR LF).
"""

import os
import select
import subprocess
import time

from pykit.panel import START, write_line
from pykit.testkit import CaseFailed, cases_in, expect, wait_until

PROGRAM = "panelctl"
RUN_LIMIT = 120          # seconds for a run of many commands and events
EVENT_LIMIT = 20         # seconds for one event line to come
WINDOW = 16              # commands a coprocess writes ahead of the events it has read
# The switch changes a coprocess's commands call for, in turn, and their event lines.
CHANGES = [("press 0", b"pressed 0"), ("release 0", b"released"),
           ("press 1", b"pressed 1"), ("release 1", b"released")]


def start_ctl(session, panel, args=(), stdin=subprocess.PIPE, stdout=subprocess.PIPE):
    """panelctl on the panel's line, its standard error into the case's folder."""
    errors = open(session.dir / "panelctl.stderr", "wb")
    process = session.start_ctl(panel, list(args), stdin=stdin, stdout=stdout, stderr=errors)
    errors.close()
    session.processes.append(process)
    return process


def errors_of(session):
    return (session.dir / "panelctl.stderr").read_bytes()


def expect_bytes(panel, wanted):
    """The bytes from the PC, once as many have crossed the line as are wanted."""
    wait_until("the last bytes across the line",
               lambda: len(panel.bytes_from_pc()) >= len(wanted), EVENT_LIMIT, interval=0.1)
    expect("bytes from the PC", panel.bytes_from_pc(), wanted, panel)


def wait_end(process, limit=RUN_LIMIT):
    try:
        return process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        raise CaseFailed(f"panelctl still runs after {limit} s")


class Lines:
    """The event lines of a process's standard output, read as they come, each ended
    by line_end: a line feed without it is a fault."""

    def __init__(self, stream, line_end):
        self.fd, self.held, self.line_end = stream.fileno(), b"", line_end

    def next(self, limit=EVENT_LIMIT):
        deadline = time.monotonic() + limit
        while b"\n" not in self.held:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise CaseFailed(f"no event line within {limit} s (held {self.held!r})")
            data = os.read(self.fd, 4096)
            if not data:
                raise CaseFailed(f"standard output ended (held {self.held!r})")
            self.held += data
        line, self.held = self.held.split(b"\n", 1)
        line += b"\n"
        if not line.endswith(self.line_end):
            raise CaseFailed(f"an event line ends as {line[-2:]!r}, not {self.line_end!r}")
        return line[:-len(self.line_end)]


def coprocess_script(count):
    """The panel answers command i (line 0, text n<i>) with the switch change i."""
    steps = []
    for i in range(count):
        steps += [f'wait write 0 "n{i}" 20000', CHANGES[i % len(CHANGES)][0]]
    return "\n".join(steps) + "\n"


def case_ctl_coprocess_python(session):
    """A Python coprocess writes commands ahead and reads the events as they come: none
    lost or out of order, and no deadlock either way."""
    count = session.ctl_exchanges
    panel = session.start_panel("com1", ["--id", "513"], coprocess_script(count))
    before = session.device_settings()
    process = start_ctl(session, panel)
    events = Lines(process.stdout, session.line_end)
    expect("the first event", events.next(), b"id 513")
    written = 0
    for i in range(count):
        while written < min(count, i + WINDOW):
            process.stdin.write(f"0 n{written}\n".encode())
            process.stdin.flush()
            written += 1
        expect(f"event {i}", events.next(), CHANGES[i % len(CHANGES)][1])
    process.stdin.close()
    expect("status", wait_end(process), 0)
    expect("what is left on standard output", process.stdout.read(), b"")
    expect("errors", errors_of(session), b"")
    wanted = START + b"".join(write_line(0, f"n{i}") for i in range(count))
    expect_bytes(panel, wanted)
    session.expect_devices_given_back(PROGRAM, before)


def case_ctl_bad_commands(session):
    """Lines that are no command: one message each, naming the line and why, nothing
    sent for them, and the good ones around them all written."""
    panel = session.start_panel("com1", ["--answer", "wrong"])
    lines = [b"0 first", b"x 1", b"1", b"2 two", b"", b"1 second\r", b"0\r", b"0 ",
             b"1 tab\there", b"01 no blank", b" 0 lead", b"1 a\0b\rc", b"0 last"]
    process = start_ctl(session, panel)
    out, _ = process.communicate(b"\n".join(lines), timeout=RUN_LIMIT)
    expect("status", process.returncode, 0)
    expect("events", out, b"id none" + session.line_end)
    not_command = "not a command (0 TEXT or 1 TEXT), nothing sent"
    wanted = [f"panelctl: line 2: {not_command}", "panelctl: line 3: no blank after the "
              "line's number 1, nothing sent", f"panelctl: line 4: {not_command}",
              f"panelctl: line 5: {not_command}", "panelctl: line 7: no blank after the "
              "line's number 0, nothing sent", "panelctl: line 10: no blank after the line's "
              "number 0, nothing sent", f"panelctl: line 11: {not_command}"]
    expect("errors", errors_of(session).decode().split(session.line_end.decode())[:-1],
           wanted)
    frames = [(0, b"first"), (1, b"second"), (0, b""), (1, b"tab\there"), (1, b"a\0b\rc"),
              (0, b"last")]
    expect_bytes(panel, START + b"".join(write_line(line, text) for line, text in frames))


CASES = cases_in(globals())
