#!/usr/bin/env python3
"""The demo's two sessions, after scripts/demo has checked the texts and built what
they run: panelmon in DOSBox against panelsim's view in this terminal, then paneltext
with the texts in DOSBox against a headless panelsim. DOSBox comes from the package
dosbox/ at the top of the tree, the same set-up that the end-to-end tests use; the demo
puts the top on PYTHONPATH, and nothing of tests/.

    play_demo.py BUILD_DIR PANELTEXT_COMMAND_TAIL

Statuses as scripts/demo gives them: 0, 1, 5 and 6 (see there); ended by a signal:
that signal.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from dosbox import DOSBox, Display, make_drive, nullmodem, status_ladder, write_batch
from dosbox.panel_log import let_the_line_drain, line_texts, read_log
from dosbox.processes import STOP_LIMIT, end_process
from dosbox.waits import CaseFailed, wait_until

PORT_LIMIT = 15        # seconds for panelsim to listen
RUN_LIMIT = 20         # seconds for a program to end in DOSBox once it may
TIMEOUT_MESSAGE = "RS232 Communication Time out"

EXIT_OK, EXIT_PROGRAM, EXIT_DOSBOX, EXIT_PANELSIM = 0, 1, 5, 6
PANELSIM_PC_WENT_AWAY = 4


class DemoFailed(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Stopped(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def say(text):
    print(text, flush=True)


def shown(data):
    """Bytes as the demo shows them, the rule they are counted by: printable ASCII as
    it is, every other byte as \\xNN."""
    return "".join(chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02X}" for b in data)


def panelsim_failed(panelsim, errors):
    """The failure of a panelsim that ended, with what it said on standard error."""
    said = errors.read_text(errors="replace").strip() if errors.exists() else ""
    return DemoFailed(EXIT_PANELSIM, f"panelsim ended with status {panelsim.returncode}"
                      + (f" ({said})" if said else ""))


def wait_for_port(panelsim, port_file, errors):
    def port():
        if panelsim.poll() is not None:
            raise panelsim_failed(panelsim, errors)
        text = port_file.read_text().strip() if port_file.exists() else ""
        return int(text) if text else None
    try:
        return wait_until("panelsim to listen", port, PORT_LIMIT)
    except CaseFailed as failure:
        raise DemoFailed(EXIT_PANELSIM, str(failure)) from None


def wait_for_batch(box, program):
    try:
        wait_until(f"{program} to end", lambda: box.done() or not box.running(), RUN_LIMIT)
    except CaseFailed:
        raise DemoFailed(EXIT_DOSBOX, f"{program} did not end within {RUN_LIMIT} s") from None
    if not box.done():
        raise DemoFailed(EXIT_DOSBOX, f"DOSBox ended with status {box.process.returncode} "
                                      f"before {program} had ended")


def why_the_monitor_timed_out(log):
    """What panelsim's log tells of a monitor that met a silent panel."""
    entries = read_log(log)
    if not any(e.get("event") == "connected" for e in entries):
        return "the view was quit before DOSBox had connected, so no panel answered"
    started = any(e.get("frame") == "write_line" and e.get("line") == 1 for e in entries)
    if not started:
        return "the view was quit before the monitor had the panel's identifier"
    return "the panel fell silent while a byte was due"


def demo_monitor(display, work, drive, panelsim_path, processes):
    """panelmon in DOSBox against panelsim's view in this terminal; its exit status."""
    write_batch(drive, ["PANELMON > C:\\OUT.TXT", *status_ladder(1, "C:\\ST.TXT")])
    port_file, log, errors = work / "port", work / "monitor.jsonl", work / "panelsim.stderr"
    # The view takes this terminal; DOSBox connects once, when it starts, so it is
    # started as soon as panelsim listens. What panelsim says as it ends is shown only
    # when it failed: the demo tells how the monitor ended.
    with open(errors, "w") as error_file:
        panelsim = subprocess.Popen([panelsim_path, "--port", "0", "--port-file",
                                     str(port_file), "--log", str(log)], stderr=error_file)
    processes.append(panelsim)
    box = None
    try:
        port = wait_for_port(panelsim, port_file, errors)
        box = DOSBox(display, drive, work, serial1=nullmodem(port))
        processes.append(box.process)
    except DemoFailed:
        if panelsim.poll() != 0:
            raise
    # DOSBox going away (its window closed, say) ends the view too, with the reason; so
    # does the monitor's end on a key typed in DOSBox's window.
    ended_in_dosbox = False
    while panelsim.poll() is None:
        if box is not None and (box.done() or not box.running()):
            ended_in_dosbox = box.done()
            end_process(panelsim)
            break
        time.sleep(0.1)
    if box is not None and panelsim.returncode == PANELSIM_PC_WENT_AWAY:
        # panelsim may see the line close before DOSBox has quite ended.
        try:
            box.process.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            pass
    if box is not None and not box.running() and not box.done():
        raise DemoFailed(EXIT_DOSBOX, f"DOSBox ended with status {box.process.returncode} "
                                      "before panelmon had ended")
    if panelsim.returncode < 0 and not (box is not None and box.done()):
        raise Stopped(-panelsim.returncode)
    if panelsim.returncode > 0 and not (box is not None and box.done()):
        raise panelsim_failed(panelsim, errors)
    if box is None:
        say("panelmon did not run: the view was quit before DOSBox was started")
        return None
    # Quitting the view ends the monitor: the ending key goes to DOSBox's window.
    if box.running() and not box.done():
        try:
            box.press("Return")
        except CaseFailed as failure:
            raise DemoFailed(EXIT_DOSBOX, f"cannot type into DOSBox: {failure}") from None
    wait_for_batch(box, "panelmon")
    status = box.dos_status("ST.TXT")
    box.stop()
    out = (box.dos_file("OUT.TXT") or b"").decode("latin-1").strip()
    if status == 1 and out == TIMEOUT_MESSAGE:
        say(f'panelmon ended with status 1, "{out}": {why_the_monitor_timed_out(log)}')
    elif status == 1:
        say(f"panelmon ended with status 1: {out or 'it printed nothing'}")
    elif ended_in_dosbox:
        say(f"panelmon ended with status {status}: a key typed in DOSBox's window ended it")
    else:
        say(f"panelmon ended with status {status}")
    return status


def demo_text(display, work, drive, panelsim_path, tail, processes):
    """paneltext in DOSBox with the texts given, against a headless panelsim: the
    command tail goes into the batch file as the bytes it is."""
    say("")
    say(f"paneltext{shown(tail)}")
    write_batch(drive, [b"PANELTEX" + tail, *status_ladder(1, "C:\\ST.TXT")])
    port_file, log, errors = work / "port2", work / "text.jsonl", work / "panelsim2.stderr"
    with open(errors, "w") as error_file:
        panelsim = subprocess.Popen(
            [panelsim_path, "--headless", "--answer", "silent", "--port", "0", "--port-file",
             str(port_file), "--connect-limit", "20", "--time-limit", "30", "--log",
             str(log)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=error_file)
    processes.append(panelsim)
    port = wait_for_port(panelsim, port_file, errors)
    box = DOSBox(display, drive, work, serial1=nullmodem(port))
    processes.append(box.process)
    wait_for_batch(box, "paneltext")
    let_the_line_drain()
    box.stop()
    # With the PC gone panelsim ends and logs what the panel shows.
    try:
        panelsim.wait(timeout=STOP_LIMIT)
    except subprocess.TimeoutExpired:
        end_process(panelsim)
    lines = line_texts(read_log(log))
    for line in (0, 1):
        say(f'the panel shows on line {line}: "{shown(lines.get(line, b""))}"')
    status = box.dos_status("ST.TXT")
    say(f"paneltext ended with status {status if status is not None else '?'}")
    return status


def demo(build, tail):
    build = Path(build).resolve()
    panelsim_path = str(build / "panelsim" / "panelsim")
    work = Path(tempfile.mkdtemp(prefix="paneltools-demo-"))
    drive = make_drive(work / "c", build / "dos")
    processes = []
    keep = False

    def stop(signum, frame):
        raise Stopped(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    signal.signal(signal.SIGINT, stop)
    ended_by = None
    status = EXIT_OK
    try:
        with Display(use_own=True) as display:
            monitor = demo_monitor(display, work, drive, panelsim_path, processes)
            text = demo_text(display, work, drive, panelsim_path, tail, processes)
            if monitor != 0 or text != 0:
                status = EXIT_PROGRAM
    except DemoFailed as failure:
        keep = True
        say(f"demo: {failure}; its files are kept in {work}")
        status = failure.status
    except (CaseFailed, OSError) as failure:
        # Xvfb or DOSBox that would not start, or their files.
        keep = True
        say(f"demo: {failure}; its files are kept in {work}")
        status = EXIT_DOSBOX
    except Stopped as stopped:
        ended_by = stopped.signum
    finally:
        # A second Ctrl-C would cut the clean-up short; it is bounded anyway.
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(signum, signal.SIG_IGN)
        for process in reversed(processes):
            end_process(process)
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    if ended_by is not None:
        signal.signal(ended_by, signal.SIG_DFL)
        os.kill(os.getpid(), ended_by)
    return status


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(f"usage: {sys.argv[0]} BUILD_DIR PANELTEXT_COMMAND_TAIL")
    # The tail as the bytes of the command line, whatever the locale makes of them.
    sys.exit(demo(sys.argv[1], os.fsencode(sys.argv[2])))
