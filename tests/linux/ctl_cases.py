#!/usr/bin/env python3
"""panelctl, the Linux program for scripts, against panelsim over socat pty pairs: its
commands from a coprocess and its events read back interleaved (pykit.ctl_shared's
cases, which the Windows suite runs too, and bash's coproc), a button script that ends
at the first press, a line longer than any buffer, the time-out, and memory and
descriptors over many writes.

    ctl_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import os
import select
import signal
import subprocess
import time
from pathlib import Path

from pykit import ctl_shared
from pykit.ctl_shared import (CHANGES, EVENT_LIMIT, PROGRAM, RUN_LIMIT, Lines, coprocess_script,
                              errors_of, expect_bytes, start_ctl, wait_end)
from pykit.panel import START, TIMEOUT_TEXT, write_line
from pykit.pty_session import exclusive, run_case
from pykit.testkit import CaseFailed, cases_in, expect, run_cases, wait_until

GONE_LIMIT = 1.0         # the device free after the reader has gone


def case_ctl_coprocess_bash(session):
    """bash's coproc: commands written and events read in one loop of the shell."""
    count = 200
    panel = session.start_panel("com1", ["--id", "7"], coprocess_script(count))
    before = session.device_settings()
    script = f"""
coproc CTL {{ "$1" --device "$2"; }}
read -r -t 20 first <&"${{CTL[0]}}" || exit 20
echo "$first"
for ((i = 0; i < {count}; i++)); do
    echo "0 n$i" >&"${{CTL[1]}}"
    read -r -t 20 event <&"${{CTL[0]}}" || exit 21
    echo "$event"
done
exec {{CTL[1]}}>&-
wait "$CTL_PID"
echo "status $?"
"""
    shell = subprocess.run(["bash", "-c", script, "bash", str(session.linux_dir / PROGRAM),
                            panel.pc_device], capture_output=True, timeout=RUN_LIMIT)
    wanted = [b"id 7"] + [CHANGES[i % len(CHANGES)][1] for i in range(count)] + [b"status 0"]
    expect("what the shell saw", shell.stdout.splitlines(), wanted)
    expect("the shell's errors", shell.stderr, b"")
    wanted = START + b"".join(write_line(0, f"n{i}") for i in range(count))
    expect_bytes(panel, wanted)
    session.expect_devices_given_back(PROGRAM, before)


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


def case_ctl_long_lines(session):
    """A line far longer than any buffer is cut as paneltext cuts (255 bytes); the lines
    after it are all there, and a carriage return just past the cut is dropped too."""
    panel = session.start_panel("com1")
    long_text = bytes(range(32, 127)) * 2000
    data = (b"0 " + long_text + b"\n1 after\n0 " + b"y" * 255 + b"\r\n1 " + b"z" * 254
            + b"\r\n1 " + b"w" * 300 + b"\r\n0 end")
    process = start_ctl(session, panel)
    out, _ = process.communicate(data, timeout=RUN_LIMIT)
    expect("status", process.returncode, 0)
    expect("events", out, b"id 42\n")
    expect("errors", errors_of(session), b"")
    frames = [(0, long_text[:255]), (1, b"after"), (0, b"y" * 255), (1, b"z" * 254),
              (1, b"w" * 255), (0, b"end")]
    expect_bytes(panel, START + b"".join(write_line(line, text) for line, text in frames))


def case_ctl_time_out_on_standard_error(session):
    """A silent panel: the time-out's message goes to standard error, since standard
    output is the events'; status 1, the device given back."""
    panel = session.start_panel("com1", ["--answer", "silent"])
    before = session.device_settings()
    process = start_ctl(session, panel)
    out, _ = process.communicate(b"0 never\n", timeout=RUN_LIMIT)
    expect("status", process.returncode, 1)
    expect("events", out, b"")
    expect("errors", errors_of(session), TIMEOUT_TEXT + b"\n")
    session.expect_devices_given_back(PROGRAM, before)


def resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise CaseFailed("no VmRSS")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# What the resident memory may grow by between the two readings.
RSS_SLACK_KIB = 64


def case_ctl_many_writes_steady(session):
    """A status display: line 0 written again and again (a clock's text). Memory and
    descriptors are the same after 3,000 writes as after 300."""
    panel = session.start_panel("com1")
    process = start_ctl(session, panel)
    events = Lines(process.stdout, b"\n")
    expect("the first event", events.next(), b"id 42")
    sent = bytearray(START)

    def write_clock(start, end):
        for i in range(start, end):
            text = time.strftime("%H:%M:%S", time.gmtime(i)).encode()
            process.stdin.write(b"0 " + text + b"\n")
            sent.extend(write_line(0, text))
        process.stdin.flush()
        wait_until("the writes on the line", lambda: len(panel.bytes_from_pc()) >= len(sent),
                   RUN_LIMIT, interval=0.2)

    write_clock(0, 300)
    rss, fds = resident_kib(process.pid), descriptors(process.pid)
    write_clock(300, 3000)
    rss_after, fds_after = resident_kib(process.pid), descriptors(process.pid)
    expect("descriptors", fds_after, fds)
    if rss_after > rss + RSS_SLACK_KIB:
        raise CaseFailed(f"resident memory grew from {rss} KiB to {rss_after} KiB")
    process.stdin.close()
    expect("status", wait_end(process), 0)
    expect_bytes(panel, bytes(sent))


CASES = dict(ctl_shared.CASES)
CASES.update(cases_in(globals()))


if __name__ == "__main__":
    run_cases(CASES, run_case)
