#!/usr/bin/env python3
"""The native Linux programs (build/linux/) against panelsim, over socat pty pairs.

The monitor's cases are those every platform shares (pykit.shared_cases) and those the
Linux and Windows programs share (pykit.native_cases), run through the pty session
(pykit.pty_session), which runs the Linux program where the DOSBox suite runs the .COM
file. The other cases are the Linux form's own: paneltext's
argument lists as the shell gives them, options and bad input, and the terminal and the device given back on
every way out, and the host as they find it: signals, job control in a shell, closed
descriptors, a device that is no serial line.

    pty_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

from pykit import native_cases, shared_cases
from pykit.panel import (RELEASE, START, SW0, SW1, TEXT_START, TIMEOUT_TEXT, after_start,
                         command_frames, monitor_bytes)
from pykit.pty_session import (NOBODY, TERMINAL, exclusive, run_case, settings, start_line,
                               terminal_set_for_keys)
from pykit.session import RUN_LIMIT
from pykit.shared_cases import PANELTEXT_TEXTS
from pykit.testkit import CaseFailed, cases_in, expect, run_cases, wait_until
from pykit.tmux import Tmux

TIMEOUT_MESSAGE = TIMEOUT_TEXT + b"\n"

# Every signal whose default action ends a process, but SIGKILL and SIGPIPE.
END_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP,
               signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV,
               signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT, signal.SIGXCPU,
               signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR,
               signal.SIGSYS, signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


# paneltext's arguments as the shell hands them over: the Linux column of the texts table.
TEXT_ARGUMENTS = [texts for texts in PANELTEXT_TEXTS if texts.argv is not None]


def case_paneltext_arguments(session):
    panel = session.start_panel("com1", ["--answer", "silent"])
    wanted = b""
    for texts in TEXT_ARGUMENTS:
        arguments = texts.argv
        args = [panel.pc_device if a == "PC" else a for a in arguments]
        if "--device" not in args or args[0] == "--":
            args = ["--device", panel.pc_device, *args]
        run = session.run("paneltext", [a.encode("latin-1") for a in args])
        for what, seen, want in (("status", run.status, 0), ("output", run.out, b""),
                                 ("errors", run.err, b"")):
            expect(f"{what} of paneltext {arguments!r}", seen, want, panel)
        wanted += texts.frames()
    session.expect_sent("bytes from the PC", panel, wanted)


def case_help(session):
    panel = session.start_panel("com1")
    for program, device in (("panelmon", "/dev/ttyS0"), ("panelmon2", "/dev/ttyS1"),
                            ("paneltext", "/dev/ttyS0"), ("panelctl", "/dev/ttyS0")):
        run = session.run(program, ["--device", panel.pc_device, "--help"])
        expect(f"status of {program} --help", run.status, 0)
        expect(f"errors of {program} --help", run.err, b"")
        short = session.run(program, ["-h", "--device", panel.pc_device])
        expect(f"{program} -h", (short.status, short.out, short.err), (0, run.out, b""))
        for wanted in (f"usage: {program} [--device PATH]", f"(default {device})"):
            if wanted.encode() not in run.out:
                raise CaseFailed(f"{program} --help does not say {wanted!r}:\n{run.out!r}")
    session.expect_sent("bytes from the PC", panel, b"")


# Bad input: the arguments ({pc} stands for the pty's PC end, {missing} for a path that
# is not there, {file} for a plain file, {loop} for a link to itself, {long} for a path
# of 5,000 bytes, {control} for one with control bytes, and {terminal} for the run's
# own terminal), the setup, the status and what the one line on standard error must
# hold. The setup says what the session does first ("in use": another program holds
# the device exclusively; "locked": another program has it locked, as the terminal
# programs lock a line; "no permission": nobody may open it) and whether the program
# runs as a user ("user": as nobody when the session is root; else as the session
# runs).
BAD_INPUT = [
    ("missing device", ["--device", "{missing}"], None, 4, "{missing}: no such device"),
    ("not a tty", ["--device", "/dev/null"], None, 5, "/dev/null: not a serial device"),
    ("a plain file", ["--device", "{file}"], None, 5, "{file}: not a serial device"),
    ("a plain file, as a user", ["--device", "/etc/passwd"], "user", 5,
     "/etc/passwd: not a serial device"),
    ("a folder", ["--device", "/"], None, 5, "/: not a serial device"),
    ("a pty master", ["--device", "/dev/ptmx"], None, 5, "/dev/ptmx: a pty master"),
    ("a pty master in devpts", ["--device", "/dev/pts/ptmx"], None, 5,
     "/dev/pts/ptmx: a pty master"),
    ("its own terminal", ["--device", "{terminal}"], None, 5,
     "{terminal}: the program's own terminal"),
    ("its own terminal as /dev/fd/0", ["--device", "/dev/fd/0"], None, 5,
     "/dev/fd/0: the program's own terminal"),
    ("/dev/tty", ["--device", "/dev/tty"], None, 5, "/dev/tty: the program's own terminal"),
    ("a link to itself", ["--device", "{loop}"], None, 4,
     "{loop}: Too many levels of symbolic links"),
    ("a file as a folder", ["--device", "{file}/tty"], None, 4, "{file}/tty: Not a directory"),
    ("a path too long", ["--device", "{long}"], None, 4,
     "... ({long_size} bytes): File name too long"),
    ("control bytes in the path", ["--device", "{control}"], None, 4,
     "{control_shown}: no such device"),
    ("in use", ["--device", "{pc}"], "in use, user", 6, "{pc}: in use by another program"),
    ("in use, for root too", ["--device", "{pc}"], "in use", 6,
     "{pc}: in use by another program"),
    ("locked", ["--device", "{pc}"], "locked, user", 6, "{pc}: in use by another program"),
    ("locked, for root too", ["--device", "{pc}"], "locked", 6,
     "{pc}: in use by another program"),
    ("no permission", ["--device", "{pc}"], "no permission, user", 7, "{pc}: permission denied"),
    ("unknown option", ["--device", "{pc}", "--bogus"], None, 3, "unknown option --bogus"),
    ("short option", ["-x", "--device", "{pc}"], None, 3, "unknown option -x"),
    ("an option with control bytes", ["--\x1b[31m\n"], None, 3,
     "unknown option --\\x1B[31m\\x0A (see --help)"),
    ("--device without a value", ["--device"], None, 3, "--device needs the path"),
    ("--device= without a value", ["--device="], None, 3, "--device needs the path"),
    ("empty --device", ["--device", ""], None, 3, "--device needs the path"),
    ("--device=PATH", ["--device={missing}"], None, 4, "{missing}: no such device"),
    ("--device twice: the last counts", ["--device", "{pc}", "--device", "{missing}"], None, 4,
     "{missing}: no such device"),
]


def bad_input(session, program):
    panel = session.start_panel("com1")
    held = session.held.pop(panel.pc_device)  # its own hold is the in-use cases'
    plain = session.dir / "plain-file"
    plain.write_text("not a tty\n")
    loop = session.dir / "loop"
    loop.symlink_to(loop)
    long = str(session.dir / ("x" * 5000))
    control = str(session.dir / "x\nline\x1b[31m")
    names = {"pc": panel.pc_device, "missing": str(session.dir / "no-such-tty"),
             "file": str(plain), "loop": str(loop), "long": long, "long_size": len(long),
             "control": control, "control_shown": control.replace("\n", "\\x0A")
             .replace("\x1b", "\\x1B")}
    mode = os.stat(panel.pc_device).st_mode
    rows = BAD_INPUT + ([] if program == "paneltext" else
                        native_cases.operand_rows("/dev/ttyUSB0", "PATH", "{missing}"))
    for what, arguments, setup, status, message in rows:
        if setup == "in use" and os.geteuid() != 0:
            continue
        args = [TERMINAL if a == "{terminal}" else a.format(**names) for a in arguments]
        if setup and setup.startswith(("in use", "locked")):
            os.chmod(panel.pc_device, 0o666)
        if setup and setup.startswith("in use"):
            fcntl.ioctl(held, termios.TIOCEXCL)
        elif setup and setup.startswith("locked"):
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        elif setup and setup.startswith("no permission"):
            os.chmod(panel.pc_device, 0)
        try:
            run = session.run(program, args, unprivileged=setup is not None and "user" in setup)
            if setup and setup.startswith("in use") and not exclusive(held):
                raise CaseFailed(f"{program} cleared the hold of another program ({what})")
        finally:
            fcntl.ioctl(held, termios.TIOCNXCL)
            fcntl.flock(held, fcntl.LOCK_UN)
            os.chmod(panel.pc_device, mode)
        label = f"{program}, {what}"
        message = message.format(**names, terminal=run.terminal)
        expect(f"status ({label})", run.status, status)
        expect(f"output ({label})", run.out, b"")
        lines = run.err.decode("latin-1").splitlines()
        if len(lines) != 1 or not lines[0].startswith(f"{program}: ") or \
                message not in lines[0]:
            raise CaseFailed(f"{label}: wanted one line with {message!r}, saw {run.err!r}")
    session.held[panel.pc_device] = held
    session.expect_sent("bytes from the PC", panel, b"")


def case_bad_input_panelmon(session):
    bad_input(session, "panelmon")


def case_bad_input_panelmon2(session):
    bad_input(session, "panelmon2")


def case_bad_input_paneltext(session):
    bad_input(session, "paneltext")


def case_bad_input_panelctl(session):
    bad_input(session, "panelctl")


# The monitor's ways out with standard input a terminal: its arguments (those that are
# no options it ignores, as on DOS), panelsim's options, how it is ended (a key typed,
# or a signal), the status and what it prints. After each the terminal is as it was and
# the device is neither left exclusive nor left changed (run checks both).
WAYS_OUT = [
    ("a key", [], [], "q", 0, b""),
    ("a key, the options ended by --", ["--"], [], "q", 0, b""),
    ("Ctrl-S", [], [], "\x13", 0, b""),
    ("Ctrl-Q", [], [], "\x11", 0, b""),
    ("the time-out", [], ["--answer", "silent"], None, 1, TIMEOUT_MESSAGE),
    ("SIGINT", [], [], signal.SIGINT, -signal.SIGINT, b""),
    ("SIGTERM", [], [], signal.SIGTERM, -signal.SIGTERM, b""),
    ("SIGHUP", [], [], signal.SIGHUP, -signal.SIGHUP, b""),
]


def case_monitor_ways_out(session):
    for number, (way, arguments, panel_options, end, status, out) in enumerate(WAYS_OUT):
        panel = session.start_panel(f"way{number}", panel_options,
                                    after_start() if end else "")

        def end_it(process):
            wait_until("the terminal set for keys", lambda: process.poll() is not None or
                       terminal_set_for_keys(session.key_end), 10)
            if end is None:
                return
            panel.wait_script_done()
            if isinstance(end, str):
                session.type_key(end)
            else:
                process.send_signal(end)

        run = session.run("panelmon", ["--device", panel.pc_device, *arguments],
                          while_running=end_it)
        expect(f"status after {way}", run.status, status, panel)
        expect(f"output after {way}", run.out, out, panel)
        expect(f"errors after {way}", run.err, start_line("panelmon", panel.pc_device), panel)
        wanted = START if end is None else monitor_bytes("ID=A042         ", RELEASE)
        session.expect_sent(f"bytes from the PC ({way})", panel, wanted)


def case_monitor_every_ending_signal(session):
    """Every signal whose default is to end the program ends it so, once the terminal
    and the device are given back."""
    panel = session.start_panel("com1")
    once = monitor_bytes("ID=A042         ", RELEASE)
    for count, number in enumerate(END_SIGNALS, 1):
        def send_it(process):
            wait_until("the monitor's lines", lambda: process.poll() is not None or
                       panel.bytes_from_pc() == once * count, 20)
            wait_until("the terminal set for keys", lambda: process.poll() is not None or
                       terminal_set_for_keys(session.key_end), 10)
            process.send_signal(number)

        run = session.run("panelmon", ["--device", panel.pc_device], while_running=send_it)
        name = signal_name(number)
        expect(f"status after {name}", run.status, -number, panel)
        expect(f"output after {name}", run.out, b"", panel)
    session.expect_sent("bytes from the PC", panel, once * len(END_SIGNALS))


def case_monitor_signals_ignored_at_start(session):
    """A signal ignored when the program starts (nohup, trap '' HUP) stays ignored: the
    monitor follows the switches on; one that is not still ends it."""
    script = after_start("sleep 1000", "press 0", f'wait write 1 "{SW0}" 20000')
    panel = session.start_panel("com1", [], script)
    ignored = [number for number in END_SIGNALS if number != signal.SIGTERM]

    def signal_it(process):
        wait_until("the terminal set for keys", lambda: process.poll() is not None or
                   terminal_set_for_keys(session.key_end), 10)
        for number in ignored:
            process.send_signal(number)
        panel.wait_script_done(unless=lambda: process.poll() is not None)
        process.send_signal(signal.SIGTERM)

    run = session.run("panelmon", ["--device", panel.pc_device], ignored=ignored,
                      while_running=signal_it)
    expect("status", run.status, -signal.SIGTERM, panel)
    session.expect_sent("bytes from the PC", panel,
                        monitor_bytes("ID=A042         ", RELEASE, SW0))


# Time-outs whose message goes into a pipe that nobody reads: one closed, so that the
# write fails (unreported, SIGPIPE ignored), and one full, that would never take it.
# Either way the program gives the terminal and the device back and ends with status 1.
UNREAD_PIPES = ["closed", "full"]


def case_monitor_time_out_into_a_pipe_nobody_reads(session):
    for pipe in UNREAD_PIPES:
        panel = session.start_panel(f"{pipe}-pipe", ["--answer", "silent"])
        run = session.run("panelmon", ["--device", panel.pc_device], stdout_pipe=pipe, limit=10)
        expect(f"status, a {pipe} pipe", run.status, 1)
        session.expect_sent(f"bytes from the PC, a {pipe} pipe", panel, START)


def case_send_stalled(session):
    """A device that takes no byte (output stopped, as on a stalled adapter) ends the
    program with the time-out, as a panel that does not answer does."""
    for program, texts in (("paneltext", ["stalled"]), ("panelmon", [])):
        panel = session.start_panel(f"{program}-stalled")
        held = session.held[panel.pc_device]
        termios.tcflow(held, termios.TCOOFF)
        try:
            run = session.run(program, ["--device", panel.pc_device, *texts], limit=10)
        finally:
            termios.tcflow(held, termios.TCOON)
        expect(f"status of {program}", run.status, 1, panel)
        expect(f"output of {program}", run.out, TIMEOUT_MESSAGE, panel)
        session.expect_sent(f"bytes from the PC ({program})", panel, b"")


# Standard input, output or error closed at start, which the device would take if left
# so (the panel's bytes read as keys, the time-out's message or the start line sent to
# the panel), and how the run goes: panelsim's options and script, the monitor's
# standard input, how it is ended, the status and the bytes the panel must see.
CLOSED_AT_START = [
    ("standard input", 0, [], after_start("sleep 300", "press 0", f'wait write 1 "{SW0}" 20000'),
     "null", signal.SIGTERM, -signal.SIGTERM,
     monitor_bytes("ID=A042         ", RELEASE, SW0)),
    ("standard output", 1, ["--answer", "silent"], "", "null", None, 1, START),
    ("standard error", 2, [], after_start(), "terminal", "q", 0,
     monitor_bytes("ID=A042         ", RELEASE)),
]


def case_monitor_standard_descriptors_closed(session):
    for what, fd, options, script, stdin, end, status, wanted in CLOSED_AT_START:
        panel = session.start_panel(f"closed-{fd}", options, script)

        def end_it(process):
            if end is None:
                return
            panel.wait_script_done(unless=lambda: process.poll() is not None)
            if isinstance(end, str):
                session.type_key(end)
            else:
                process.send_signal(end)

        run = session.run("panelmon", ["--device", panel.pc_device], stdin=stdin,
                          closed=[fd], while_running=end_it)
        expect(f"status, {what} closed", run.status, status, panel)
        session.expect_sent(f"bytes from the PC, {what} closed", panel, wanted)


# The stream failures' table (pykit.native_cases.STREAM_FAILURES) with Linux's words.
def case_standard_streams_failing(session):
    commands = session.dir / "commands"
    commands.write_bytes(b"0 one\n")
    for number, (what, program, args, stdin, stdout, status, error, out, wanted) in \
            enumerate(native_cases.stream_failures("linux", b"\n")):
        panel = session.start_panel(f"streams{number}")
        before = session.device_settings()
        source = os.open(session.dir if stdin == "folder" else commands, os.O_RDONLY)
        sink = open("/dev/full", "wb") if stdout == "full" else subprocess.PIPE
        try:
            run = subprocess.run(session.command(program, ["--device", panel.pc_device, *args]),
                                 stdin=source, stdout=sink, stderr=subprocess.PIPE,
                                 timeout=RUN_LIMIT)
        finally:
            os.close(source)
            if stdout == "full":
                sink.close()
        expect(f"status ({what})", run.returncode, status, panel)
        expect(f"errors ({what})", run.stderr, error, panel)
        expect(f"output ({what})", run.stdout or b"", out, panel)
        session.expect_devices_given_back(program, before)
        session.expect_sent(f"bytes from the PC ({what})", panel, wanted)


# The device's transmit queue at a set pace (tests/linux/uart_queue.cpp, loaded into the
# program): the drain at every way out waits for it while it moves, and drops nothing.
# What is run, the microseconds each byte takes to leave, the program, its texts or its
# commands, and the signal that ends it (None: it ends by itself).
BYTE_AT_1200 = 8333
DRAINS = [
    ("paneltext's end, the queue at 1200 bit/s", BYTE_AT_1200, "paneltext",
     ["first text", "second text"], None),
    ("paneltext's end, a byte every 0.3 s", 300_000, "paneltext", ["ab"], None),
    ("SIGTERM to panelctl, the queue at 1200 bit/s", BYTE_AT_1200, "panelctl",
     ["0 " + "x" * 100, "1 after"], signal.SIGTERM),
]


def case_drain_waits_for_a_moving_queue(session):
    for number, (what, interval, program, texts, ending) in enumerate(DRAINS):
        panel = session.start_panel(f"drain{number}")
        before = session.device_settings()
        log = session.dir / f"drops{number}"
        env = dict(os.environ, LD_PRELOAD=session.uart_queue, UART_QUEUE_DEVICE=panel.pc_device,
                   UART_QUEUE_INTERVAL=str(interval), UART_QUEUE_LOG=str(log),
                   ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                       "verify_asan_link_order=0"])))
        args = ["--device", panel.pc_device] + (texts if program == "paneltext" else [])
        process = subprocess.Popen(session.command(program, args), env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        session.processes.append(process)
        if program == "paneltext":
            wanted = TEXT_START + command_frames(*texts)
        else:
            wanted = START + b"".join(command_frames_of(line) for line in texts)
            process.stdin.write(b"".join(line.encode() + b"\n" for line in texts))
            process.stdin.flush()
            # Sent once the frames are in the queue: the first has begun to leave it.
            wait_until("the first frame leaving the queue", lambda: process.poll() is not None
                       or len(panel.bytes_from_pc()) > len(START) + 4, RUN_LIMIT)
            process.send_signal(ending)
        try:
            status = process.wait(timeout=RUN_LIMIT)
        finally:
            process.stdin.close()
        expect(f"status ({what})", status, -ending if ending else 0, panel)
        expect(f"errors ({what})", process.stderr.read(), b"", panel)
        expect(f"bytes dropped from the queue ({what})",
               log.read_text() if log.exists() else "", "", panel)
        session.expect_devices_given_back(program, before)
        session.expect_sent(f"bytes from the PC ({what})", panel, wanted)


def command_frames_of(command):
    """The frame of one of panelctl's commands (its line's digit, a blank, its text)."""
    return bytes([0x4D, 0x0C, int(command[0]), len(command) - 2]) + command[2:].encode()


def case_monitor_line_gone(session):
    """The line goes away under the monitor (an adapter pulled out; here the pty's far
    end closes): a one-line error, its own status, and the terminal given back, not a
    wait that wakes for ever."""
    panel = session.start_panel("com1", [], after_start())

    def pull_the_cable(process):
        panel.wait_script_done()
        panel.cable.terminate()

    run = session.run("panelmon", ["--device", panel.pc_device], while_running=pull_the_cable)
    expect("status", run.status, 9)
    said = start_line("panelmon", panel.pc_device)
    error = run.err.removeprefix(said)
    if error == run.err or error.count(b"\n") != 1 or \
            not error.startswith(f"panelmon: {panel.pc_device}: ".encode()):
        raise CaseFailed(f"wanted one line naming {panel.pc_device}, saw {run.err!r}")


class Shell:
    """An interactive bash with job control, in a terminal of its own (tmux), where a
    user starts the monitor with &, stops it with Ctrl-Z and uses fg and bg."""

    def __init__(self, session):
        self.session = session
        # Without the leak check of a sanitizer build: clang's LeakSanitizer stops the
        # program's threads under ptrace as it ends, and a monitor that ends in the
        # background is then left stopped (the shell shows it Stopped); the product
        # code holds no dynamic memory, and every other case still checks for leaks.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        self.tmux = Tmux("exec bash --norc --noprofile -i",
                         env={"PS1": "$ ", "HISTFILE": "", "ASAN_OPTIONS": asan})
        self.tty = self.tmux.tmux("display-message", "-p", "#{pane_tty}").stdout.strip()
        self.pid = None
        self.saved = self.session.dir / "stty-before"

    def __enter__(self):
        self.save_settings(self.saved)
        return self

    def __exit__(self, *exception):
        if self.pid is not None and self.running():
            os.kill(self.pid, signal.SIGKILL)
        self.tmux.close()
        return False

    def type(self, line):
        self.tmux.keys("-l", line)
        self.tmux.keys("Enter")

    def start_monitor(self, device, background):
        program = self.session.linux_dir / "panelmon"
        if background:
            self.type(f"{program} --device {device} &")
            found = wait_until("the job's pid", lambda: re.search(
                r"^\[1\] (\d+)$", self.tmux.screen(), re.M), 10)
            self.pid = int(found.group(1))
        else:
            self.type(f"{program} --device {device}")
            self.pid = wait_until("the monitor's pid", lambda: self.find(program, device), 10)

    @staticmethod
    def find(program, device):
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and (entry / "cmdline").read_bytes().split(b"\0")[:3] \
                        == [str(program).encode(), b"--device", device.encode()]:
                    return int(entry.name)
            except OSError:
                pass
        return None

    def state(self):
        try:
            return Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            return None

    def running(self):
        return self.state() not in (None, "Z")

    def stopped(self):
        return self.state() in ("T", "t")

    def expect_not_stopped(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.stopped():
                raise CaseFailed(f"the monitor was stopped; the screen:\n{self.tmux.screen()}")
            time.sleep(0.05)

    def terminal_set_for_keys(self):
        fd = os.open(self.tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return terminal_set_for_keys(fd)
        finally:
            os.close(fd)

    def status(self, command=None):
        """The status of command, typed now, or of the last command the shell ran."""
        self.type(f"{command}; echo status=$?" if command else "echo status=$?")
        found = wait_until(f"the status of {command or 'the last command'}", lambda: re.search(
            r"^status=(\d+)$", self.tmux.screen(), re.M), 20)
        return int(found.group(1))

    def bring_back_and_end_with_a_key(self):
        """fg, and one key once the monitor has the terminal for keys: it ends with
        status 0, the terminal as it was."""
        self.type("fg")
        wait_until("the terminal set for keys", self.terminal_set_for_keys, 10)
        self.tmux.keys("q")
        wait_until("the monitor to end", lambda: not self.running(), 10)
        expect("status", self.status(), 0)
        self.expect_terminal_as_it_was()

    def save_settings(self, path):
        """The terminal's settings as the shell reads them, into path. A case may run
        several shells in one folder: the file of an earlier one is removed first, and
        the new one appears whole (written beside it, then renamed)."""
        path.unlink(missing_ok=True)
        self.type(f"stty -g > {path}.part && mv {path}.part {path}")
        wait_until("the terminal's settings", path.exists, 10)

    def expect_terminal_as_it_was(self):
        after = self.session.dir / "stty-after"
        self.save_settings(after)
        expect("the terminal's settings after the monitor", after.read_text(),
               self.saved.read_text())


# A monitor in a shell's background: how it is sent there ("&", or Ctrl-Z and bg once
# its lines are written), the terminal's settings (None: the shell's own; with tostop a
# background job's write to the terminal, the start line, stops it unless SIGTTOU is
# held off), panelsim's steps after those lines, how it ends ("fg, a key":
# back in the foreground it takes the terminal for keys again, so that one key, no
# Return, ends it; the time-out; "kill": SIGTERM), its status, what the screen must show
# beyond its start line, and what the PC sends. In the background it runs on (it neither
# touches the terminal nor stops) and follows the switches; it ends as it should, the
# terminal and the device given back.
IN_THE_BACKGROUND = [
    ("&", None, f'sleep 500\npress 0\nwait write 1 "{SW0}" 20000', "fg, a key", 0, None,
     monitor_bytes("ID=A042         ", RELEASE, SW0)),
    ("&", "stty tostop", f'sleep 500\npress 0\nwait write 1 "{SW0}" 20000', "fg, a key", 0,
     None, monitor_bytes("ID=A042         ", RELEASE, SW0)),
    ("Ctrl-Z, bg", None, "", "fg, a key", 0, None, monitor_bytes("ID=A042         ", RELEASE)),
    ("Ctrl-Z, bg", None, "sleep 3000\nraw 53\n", "the time-out", 1, TIMEOUT_TEXT.decode(),
     monitor_bytes("ID=A042         ", RELEASE)),
    ("&", None, "", "kill", 128 + signal.SIGTERM, None,
     monitor_bytes("ID=A042         ", RELEASE)),
]


def case_monitor_in_the_background(session):
    once = monitor_bytes("ID=A042         ", RELEASE)
    for number, (sent, setting, script, way, status, shown, wanted) in \
            enumerate(IN_THE_BACKGROUND):
        terminal = setting or "the shell's own settings"
        label = f"{sent}, {terminal}, {way}"
        panel = session.start_panel(f"background-{number}", [], after_start(script))
        before = session.device_settings()
        with Shell(session) as shell:
            if setting:
                shell.type(setting)
                shell.save_settings(shell.saved)
            shell.start_monitor(panel.pc_device, background=sent == "&")
            if sent == "Ctrl-Z, bg":
                wait_until("the terminal set for keys", shell.terminal_set_for_keys, 10)
                wait_until("the monitor's lines", lambda: panel.bytes_from_pc() == once, 20)
                shell.tmux.keys("C-z")
                wait_until("the monitor stopped", shell.stopped, 10)
                shell.type("bg")
                # Until bg has reached it, it is still stopped from Ctrl-Z.
                wait_until("the monitor running", lambda: not shell.stopped(), 10)
            panel.wait_script_done(unless=shell.stopped)
            shell.expect_not_stopped(0.5)
            shell.tmux.wait_for(start_line("panelmon", panel.pc_device).decode().strip(), 5)
            if way == "fg, a key":
                shell.bring_back_and_end_with_a_key()
            else:
                if way == "kill":
                    os.kill(shell.pid, signal.SIGTERM)
                wait_until(f"the monitor to end by {way}", lambda: not shell.running() or
                           shell.stopped(), 10)
                if shell.stopped():
                    raise CaseFailed(f"{label}: stopped the monitor; the screen:\n"
                                     f"{shell.tmux.screen()}")
                expect(f"status ({label})", shell.status(f"wait {shell.pid}"), status)
                if shown:
                    shell.tmux.wait_for(shown, 5)
                shell.expect_terminal_as_it_was()
        session.expect_devices_given_back("panelmon", before)
        session.expect_sent(f"bytes from the PC ({label})", panel, wanted)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# CPU time a waiting program may use; one that spins uses all of the wait.
SPIN_SHARE = 0.25


def expect_asleep(process, seconds):
    """The monitor's CPU time over seconds of waiting (the time is the measurement's, not
    a wait for an event)."""
    before, start = cpu_seconds(process.pid), time.monotonic()
    time.sleep(seconds)
    used = cpu_seconds(process.pid) - before
    if used > SPIN_SHARE * (time.monotonic() - start):
        raise CaseFailed(f"the monitor used {used:.2f} s of CPU in {seconds} s of waiting")


def case_monitor_key_typed_before_it_starts(session):
    """A key typed on the terminal before the monitor has set it up waits there, as in
    the keyboard buffer on DOS, and ends the monitor once its lines are written."""
    panel = session.start_panel("com1", ["--id", "5"])
    run = session.run("panelmon", ["--device", panel.pc_device], typed_first="k")
    expect("status", run.status, 0)
    session.expect_sent("bytes from the PC", panel, monitor_bytes("ID=A005         ", RELEASE))


def case_monitor_key_from_a_pipe(session):
    """Standard input no terminal: a byte that arrives on it is the key."""
    panel = session.start_panel("com1", ["--id", "7"], after_start())

    def key_after_start(process):
        panel.wait_script_done()
        expect_asleep(process, 1)
        session.type_key("\n")

    run = session.run("panelmon", ["--device", panel.pc_device], stdin="pipe",
                      while_running=key_after_start)
    expect("status", run.status, 0)
    session.expect_sent("bytes from the PC", panel, monitor_bytes("ID=A007         ", RELEASE))


def case_monitor_input_at_its_end(session):
    """The end of standard input is no key: the monitor follows the switches on, and
    the ended input does not wake its wait again and again."""
    script = after_start("sleep 1500", "press 1", f'wait write 1 "{SW1}"')
    panel = session.start_panel("com1", [], script)

    def follow_then_stop(process):
        wait_until("the monitor's start-up", lambda: panel.has_event("script done") or
                   b"Release" in panel.bytes_from_pc(), 20)
        expect_asleep(process, 1)
        panel.wait_script_done()
        process.send_signal(signal.SIGTERM)

    run = session.run("panelmon", ["--device", panel.pc_device], stdin="null",
                      while_running=follow_then_stop)
    expect("status", run.status, -signal.SIGTERM)
    session.expect_sent("bytes from the PC", panel,
                        monitor_bytes("ID=A042         ", RELEASE, SW1))


PPOLL = 271  # the system call's number on x86-64


def waits_for_a_frame(pid):
    """The monitor sleeps in ppoll() on its device alone, as the receive of a frame's
    bytes does (between frames it sleeps on the device and the terminal)."""
    try:
        number, _, count = Path(f"/proc/{pid}/syscall").read_text().split()[:3]
    except (OSError, ValueError):
        return False
    return number == str(PPOLL) and int(count, 16) == 1


def case_monitor_key_while_a_frame_is_read(session):
    """A key is looked at between frames only: one typed while a frame's bytes are
    awaited leaves the receive waiting asleep, and its time-out ends the monitor."""
    panel = session.start_panel("com1", [], after_start("sleep 200", "raw 53 05"))

    def key_mid_frame(process):
        panel.wait_script_done()  # the frame's first half is sent
        wait_until("the monitor to wait for the frame's second half",
                   lambda: process.poll() is not None or waits_for_a_frame(process.pid), 20)
        session.type_key("x")
        expect_asleep(process, 0.4)

    run = session.run("panelmon", ["--device", panel.pc_device], while_running=key_mid_frame)
    expect("status", run.status, 1)
    expect("output", run.out, TIMEOUT_MESSAGE)
    session.expect_sent("bytes from the PC", panel, monitor_bytes("ID=A042         ", RELEASE))


def case_programs_one_after_another(session):
    """Each program gives the device back at its end: the next one opens it at once,
    even for a user whom an exclusive hold would stop."""
    panel = session.start_panel("com1", ["--id", "3"])
    os.chmod(panel.pc_device, 0o666)
    wanted = b""
    for texts in (["one"], ["two", "2"], ["three"]):
        run = session.run("paneltext", ["--device", panel.pc_device, *texts],
                          unprivileged=True)
        expect(f"status of paneltext {texts}", run.status, 0, panel)
        wanted += TEXT_START + command_frames(*texts)
    session.expect_sent("bytes from the PC", panel, wanted)


# Two monitors started at the same moment on one device, this many times: each time
# exactly one gets it. A run that does not take the device is refused within
# REFUSAL_LIMIT seconds.
RACE_TRIES = 100
REFUSAL_LIMIT = 10
# Each run waits at a gate: it says it is there, then waits for the end of a pipe that
# the case closes once every run is there, and only then starts the program.
GATE = ("import os, sys; ready, gate = int(sys.argv[1]), int(sys.argv[2]); "
        "os.write(ready, b'x'); os.close(ready); os.read(gate, 1); os.close(gate); "
        "os.execvp(sys.argv[3], sys.argv[3:])")


class Released:
    """One run of a program held at the gate: its process, the key end of its standard
    input (a pipe) and the files of its output and errors."""

    def __init__(self, session, command, ready, gate, name):
        self.out, self.err = session.dir / f"{name}.out", session.dir / f"{name}.err"
        keys, self.key_end = os.pipe()
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.process = subprocess.Popen(
                [sys.executable, "-c", GATE, str(ready), str(gate), *command], stdin=keys,
                stdout=out, stderr=err, pass_fds=(ready, gate))
        os.close(keys)
        session.processes.append(self.process)

    def close(self):
        os.close(self.key_end)


def released_together(session, command, count):
    """count runs of command, started at one moment (all held at the gate, then let go)."""
    ready_end, ready = os.pipe()
    gate, gate_end = os.pipe()
    try:
        runs = [Released(session, command, ready, gate, f"run{n}") for n in range(count)]
    finally:
        os.close(ready)
        os.close(gate)
    try:
        arrived = b""
        deadline = time.monotonic() + REFUSAL_LIMIT
        while len(arrived) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([ready_end], [], [], left)[0]:
                raise CaseFailed(f"{count - len(arrived)} of the runs never reached the gate")
            arrived += os.read(ready_end, count)
    finally:
        os.close(ready_end)
        os.close(gate_end)
    return runs


def not_locked(device):
    probe = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(probe)


def two_monitors_at_once(session, unprivileged):
    """Two monitors released at the same moment on one device: one takes it and runs,
    the other is refused with its one line and status 6, and the device is as it was
    after each; as often as RACE_TRIES."""
    panel = session.start_panel("com1", ["--id", "9"])
    device = panel.pc_device
    held = session.held[device]
    before = settings(held)
    found = os.stat(device)
    if unprivileged and os.geteuid() == 0:
        os.chown(device, NOBODY, NOBODY)
    command = session.command("panelmon", ["--device", device], unprivileged)
    once = monitor_bytes("ID=A009         ", RELEASE)
    refused = f"panelmon: {device}: in use by another program\n".encode()
    try:
        for attempt in range(1, RACE_TRIES + 1):
            runs = released_together(session, command, 2)
            try:
                ended = wait_until("either monitor to end", lambda: [
                    r for r in runs if r.process.poll() is not None], REFUSAL_LIMIT)
                loser = ended[0]
                winner = runs[1 - runs.index(loser)]
                expect(f"try {attempt}: the status of the one that ended",
                       loser.process.returncode, 6, panel)
                expect(f"try {attempt}: its output", loser.out.read_bytes(), b"", panel)
                expect(f"try {attempt}: its errors", loser.err.read_bytes(), refused, panel)
                if winner.process.poll() is not None:
                    raise CaseFailed(f"try {attempt}: neither monitor took the device")
                wait_until(f"try {attempt}: the monitor's lines", lambda: winner.process.poll()
                           is not None or panel.bytes_from_pc() == once * attempt, 20)
                if winner.process.poll() is not None:
                    raise CaseFailed(f"try {attempt}: the monitor that took the device ended "
                                     f"by itself, status {winner.process.returncode}:\n"
                                     f"{winner.err.read_bytes()!r}\n{panel.describe()}")
                os.write(winner.key_end, b"q")
                try:
                    status = winner.process.wait(timeout=REFUSAL_LIMIT)
                except subprocess.TimeoutExpired:
                    raise CaseFailed(f"try {attempt}: the monitor did not end after its key")
                expect(f"try {attempt}: the status of the one that ran", status, 0, panel)
                expect(f"try {attempt}: its errors", winner.err.read_bytes(), b"", panel)
            finally:
                for run in runs:
                    run.close()
            if exclusive(held) or not not_locked(device):
                raise CaseFailed(f"try {attempt}: the device was left held or locked")
            expect(f"try {attempt}: the device's settings", settings(held), before, panel)
    finally:
        os.chown(device, found.st_uid, found.st_gid)


def case_two_monitors_at_once(session):
    two_monitors_at_once(session, unprivileged=False)


def case_two_monitors_at_once_as_a_user(session):
    two_monitors_at_once(session, unprivileged=True)


CASES = dict(shared_cases.CASES)
CASES.update(native_cases.MONITOR_CASES)
CASES.update(cases_in(globals()))


if __name__ == "__main__":
    run_cases(CASES, run_case)
