#!/usr/bin/env python3
"""The native Linux programs (build/linux/) against panelsim, over socat pty pairs.

The monitor's cases are the DOSBox suite's own: those tests/e2e/cases.py lists as the
same for every platform, run through a session that runs the Linux program where that
suite's runs the .COM file in DOSBox. The other cases are the Linux form's own: paneltext's argument lists as the
shell gives them, options and bad input, and the terminal and the device given back on
every way out.

    pty_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import argparse
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

import cases as dos_cases  # noqa: E402
from harness import Session, command_frames, write_line  # noqa: E402
from testkit import CaseFailed, cases_in, run_cases, wait_until  # noqa: E402

PROGRAM_LIMIT = 30           # seconds for one run of a program
LINE_DRAIN = 0.5             # seconds for panelsim to log the last bytes after a run
TIMEOUT_MESSAGE = dos_cases.TIMEOUT_TEXT + b"\n"
START = dos_cases.START
RELEASE = dos_cases.RELEASE
TIOCGEXCL = 0x80045440       # _IOR('T', 0x40, int): is the tty held exclusively?
NOBODY = 65534

# The DOS names the cases use, as the Linux programs and the port each one takes.
PROGRAMS = {"PANELMON": ("panelmon", "com1"), "PANELMN2": ("panelmon2", "com2")}


def expect(what, seen, wanted, panel=None):
    dos_cases.expect(what, seen, wanted, panel)


def exclusive(fd):
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    except OSError:
        return False  # a pty whose other end has gone holds nothing any more


class Run:
    """What one run of a program left: its status (a negative one for a signal) and
    what it printed."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err


class PtySession(Session):
    """A case's folder and processes, with every panel on the far end of a pty pair
    whose PC end the program opens. The session holds each PC end open itself, as a
    port is held that something else has open: a program that does not give the
    device back leaves it exclusive."""

    line_end = b"\n"

    def __init__(self, name, linux_dir, panelsim):
        super().__init__(name, linux_dir, panelsim)
        self.linux_dir = Path(linux_dir)
        self.held = {}       # PC end -> the descriptor the session holds
        self.key_end = None  # where a typed key goes: the terminal's master, or a pipe
        self.cable = None    # the socat process of the last pty pair made

    def __exit__(self, kind, value, trace):
        for fd in self.held.values():
            os.close(fd)
        return super().__exit__(kind, value, trace)

    def start_xvfb(self):
        return None

    def pty_pair(self, label):
        pc_end, panel_end = self.dir / f"{label}-pc", self.dir / f"{label}-panel"
        self.cable = self.start(["socat", f"pty,raw,echo=0,link={pc_end}",
                                 f"pty,raw,echo=0,link={panel_end}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("socat's ptys", lambda: pc_end.exists() and panel_end.exists(), 10)
        return os.path.realpath(pc_end), os.path.realpath(panel_end)

    def start_panel(self, label, options=(), script="", device=None, pc_device=None):
        if device is None:
            pc_device, device = self.pty_pair(label)
        panel = super().start_panel(label, options, script, device=device, pc_device=pc_device)
        panel.pc_device = pc_device
        panel.cable = self.cable
        self.held[pc_device] = os.open(pc_device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        return panel

    def make_pty_pair(self):
        return self.pty_pair("pty")

    def run(self, program, args, stdin="terminal", while_running=None, unprivileged=False,
            limit=PROGRAM_LIMIT, closed_stdout=False, typed_first=""):
        """Runs build/linux/PROGRAM with standard input a terminal (a pty), a pipe,
        or /dev/null; checks that the terminal and every device come back as they
        were. unprivileged: as nobody when root, whom permissions and an exclusive
        hold do not stop. closed_stdout: standard output a pipe nobody reads.
        typed_first: keys typed before the program starts."""
        command = [str(self.linux_dir / program), *args]
        if unprivileged and os.geteuid() == 0:
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       "--", *command]
        terminal = before = None
        if stdin == "terminal":
            self.key_end, terminal = os.openpty()
            before = termios.tcgetattr(terminal)
            source = os.dup(terminal)
        elif stdin == "pipe":
            source, self.key_end = os.pipe()
        else:
            source = os.open(os.devnull, os.O_RDONLY)
        if typed_first:
            self.type_key(typed_first)
        out_path, err_path = self.dir / f"{program}.out", self.dir / f"{program}.err"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            stdout = out
            if closed_stdout:
                unread, stdout = os.pipe()
                os.close(unread)
            process = subprocess.Popen(command, stdin=source, stdout=stdout, stderr=err)
            if closed_stdout:
                os.close(stdout)
        self.processes.append(process)
        os.close(source)
        try:
            if while_running is not None:
                while_running(process)
            try:
                status = process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                raise CaseFailed(f"{program} still running after {limit} s")
            if terminal is not None:
                expect(f"the terminal after {program}", termios.tcgetattr(terminal), before)
        finally:
            for fd in (terminal, self.key_end):
                if fd is not None:
                    os.close(fd)
            self.key_end = None
        for device, fd in self.held.items():
            if exclusive(fd):
                raise CaseFailed(f"{program} left {device} exclusive")
        time.sleep(LINE_DRAIN)
        return Run(status, out_path.read_bytes(), err_path.read_bytes())

    def type_key(self, key="x"):
        os.write(self.key_end, key.encode("latin-1"))

    def run_monitor(self, program, com1=None, com2=None, while_running=None, limit=60):
        """Runs a monitor named as the DOS cases name it on its port's panel: its
        status and what it printed; it must print nothing on standard error."""
        program, port = PROGRAMS[program]
        panel = com1 if port == "com1" else com2
        run = self.run(program, ["--device", panel.pc_device], while_running=while_running,
                       limit=limit)
        expect(f"what {program} wrote on standard error", run.err, b"")
        return run.status, run.out


def monitor_bytes(id_text, *line1):
    return START + write_line(0, id_text) + b"".join(write_line(1, t) for t in line1)


# paneltext's arguments as the shell hands them over, and the texts that go to the
# panel: one for line 0, two for lines 0 and 1, none for none or three and more.
LONG_TEXT = "".join(chr(ord("a") + i % 26) for i in range(300))
TEXT_ARGUMENTS = [
    ([], []),
    (["AB"], ["AB"]),
    (["A", "B"], ["A", "B"]),
    (["A", "B", "C"], []),
    (["Hello world"], ["Hello world"]),
    (["two words", "second"], ["two words", "second"]),
    (["ABCDEFGHIJKLMNOPQRST"], ["ABCDEFGHIJKLMNOPQRST"]),
    (["say", '"hi"'], ["say", '"hi"']),
    (["a\tb", "\xe9t\xe9"], ["a\tb", "\xe9t\xe9"]),
    (["", ""], ["", ""]),
    (["-"], ["-"]),
    (["--", "--device", "-x"], ["--device", "-x"]),
    (["--", "--"], ["--"]),
    ([LONG_TEXT], [LONG_TEXT[:255]]),       # a frame's length byte counts to 255
    (["first", "--device", "PC"], ["first"]),  # options may follow the texts
]


def case_paneltext_arguments(session):
    panel = session.start_panel("com1", ["--answer", "silent"])
    wanted = b""
    for arguments, texts in TEXT_ARGUMENTS:
        args = [panel.pc_device if a == "PC" else a for a in arguments]
        if "--device" not in args or args[0] == "--":
            args = ["--device", panel.pc_device, *args]
        run = session.run("paneltext", [a.encode("latin-1") for a in args])
        for what, seen, want in (("status", run.status, 0), ("output", run.out, b""),
                                 ("errors", run.err, b"")):
            expect(f"{what} of paneltext {arguments!r}", seen, want, panel)
        wanted += bytes([0x4D, 0x0D]) + command_frames(*texts)
    expect("bytes from the PC", panel.bytes_from_pc(), wanted, panel)


def case_help(session):
    panel = session.start_panel("com1")
    for program, device in (("panelmon", "/dev/ttyS0"), ("panelmon2", "/dev/ttyS1"),
                            ("paneltext", "/dev/ttyS0")):
        run = session.run(program, ["--device", panel.pc_device, "--help"])
        expect(f"status of {program} --help", run.status, 0)
        expect(f"errors of {program} --help", run.err, b"")
        for wanted in (f"usage: {program} [--device PATH]", f"(default {device})"):
            if wanted.encode() not in run.out:
                raise CaseFailed(f"{program} --help does not say {wanted!r}:\n{run.out!r}")
    expect("bytes from the PC", panel.bytes_from_pc(), b"", panel)


# Bad input: the arguments (PC stands for the pty's PC end, MISSING for a path that is
# not there, FILE for a plain file), what the session does first, the status and what
# the one line on standard error must hold (DEVICE for the device's path).
BAD_INPUT = [
    ("missing device", ["--device", "MISSING"], None, 4, "MISSING: no such device"),
    ("not a tty", ["--device", "/dev/null"], None, 5, "/dev/null: not a serial device"),
    ("a plain file", ["--device", "FILE"], None, 5, "FILE: not a serial device"),
    ("a folder", ["--device", "/"], None, 5, "/: not a serial device"),
    ("in use", ["--device", "PC"], "in use", 6, "PC: in use by another program"),
    ("no permission", ["--device", "PC"], "no permission", 7, "PC: permission denied"),
    ("unknown option", ["--device", "PC", "--bogus"], None, 3, "unknown option --bogus"),
    ("short option", ["-x", "--device", "PC"], None, 3, "unknown option -x"),
    ("--device without a value", ["--device"], None, 3, "--device needs the path"),
    ("--device= without a value", ["--device="], None, 3, "--device needs the path"),
    ("empty --device", ["--device", ""], None, 3, "--device needs the path"),
]


def case_bad_input(session):
    panel = session.start_panel("com1")
    held = session.held.pop(panel.pc_device)  # its own hold is the in-use case's
    plain = session.dir / "plain-file"
    plain.write_text("not a tty\n")
    names = {"PC": panel.pc_device, "MISSING": str(session.dir / "no-such-tty"),
             "FILE": str(plain)}
    mode = os.stat(panel.pc_device).st_mode
    for program in ("panelmon", "panelmon2", "paneltext"):
        for what, arguments, setup, status, message in BAD_INPUT:
            args = [names.get(a, a) for a in arguments]
            for name, path in names.items():
                message = message.replace(name, path)
            if setup == "in use":
                os.chmod(panel.pc_device, 0o666)
                fcntl.ioctl(held, termios.TIOCEXCL)
            elif setup == "no permission":
                os.chmod(panel.pc_device, 0)
            try:
                run = session.run(program, args, unprivileged=setup is not None)
            finally:
                fcntl.ioctl(held, termios.TIOCNXCL)
                os.chmod(panel.pc_device, mode)
            label = f"{program}, {what}"
            expect(f"status ({label})", run.status, status)
            expect(f"output ({label})", run.out, b"")
            lines = run.err.decode("latin-1").splitlines()
            if len(lines) != 1 or not lines[0].startswith(f"{program}: ") or \
                    message not in lines[0]:
                raise CaseFailed(f"{label}: wanted one line with {message!r}, saw {run.err!r}")
    expect("bytes from the PC", panel.bytes_from_pc(), b"", panel)
    os.close(held)


def terminal_set_for_keys(terminal):
    flags = termios.tcgetattr(terminal)[3]
    return not flags & (termios.ICANON | termios.ECHO)


# The monitor's ways out with standard input a terminal: its arguments (those that are
# no options it ignores, as on DOS), panelsim's options, how it is ended, the status and
# what it prints. After each the terminal is as it was and the device is not left
# exclusive (run checks both).
WAYS_OUT = [
    ("a key", [], [], "key", 0, b""),
    ("a key, with arguments", ["ignored", "--", "--bogus"], [], "key", 0, b""),
    ("the time-out", [], ["--answer", "silent"], None, 1, TIMEOUT_MESSAGE),
    ("SIGINT", [], [], signal.SIGINT, -signal.SIGINT, b""),
    ("SIGTERM", [], [], signal.SIGTERM, -signal.SIGTERM, b""),
    ("SIGHUP", [], [], signal.SIGHUP, -signal.SIGHUP, b""),
]


def case_monitor_ways_out(session):
    for number, (way, arguments, panel_options, end, status, out) in enumerate(WAYS_OUT):
        panel = session.start_panel(f"way{number}", panel_options,
                                    f'wait write 1 "{RELEASE}" 20000\n' if end else "")

        def end_it(process):
            wait_until("the terminal set for keys", lambda: process.poll() is not None or
                       terminal_set_for_keys(session.key_end), 10)
            if end is None:
                return
            wait_until("panelsim's script to finish", lambda: panel.has_event("script done"), 20)
            if end == "key":
                session.type_key("q")
            else:
                process.send_signal(end)

        run = session.run("panelmon", ["--device", panel.pc_device, *arguments],
                          while_running=end_it)
        expect(f"status after {way}", run.status, status, panel)
        expect(f"output after {way}", run.out, out, panel)
        expect(f"errors after {way}", run.err, b"", panel)
        wanted = START if end is None else monitor_bytes("ID=A042         ", RELEASE)
        expect(f"bytes from the PC ({way})", panel.bytes_from_pc(), wanted, panel)


def case_monitor_time_out_into_a_closed_pipe(session):
    """The time-out's message into a pipe that nobody reads any more: the write fails
    unreported, and the way out still gives the terminal and the device back."""
    panel = session.start_panel("com1", ["--answer", "silent"])
    run = session.run("panelmon", ["--device", panel.pc_device], closed_stdout=True)
    expect("status", run.status, 1)
    expect("bytes from the PC", panel.bytes_from_pc(), START, panel)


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
        expect(f"bytes from the PC ({program})", panel.bytes_from_pc(), b"", panel)


def case_monitor_line_gone(session):
    """The line goes away under the monitor (an adapter pulled out; here the pty's far
    end closes): a one-line error, its own status, and the terminal given back, not a
    wait that wakes for ever."""
    panel = session.start_panel("com1", [], f'wait write 1 "{RELEASE}" 20000\n')

    def pull_the_cable(process):
        wait_until("panelsim's script to finish", lambda: panel.has_event("script done"), 20)
        panel.cable.terminate()

    run = session.run("panelmon", ["--device", panel.pc_device], while_running=pull_the_cable)
    expect("status", run.status, 9)
    if run.err.count(b"\n") != 1 or f"panelmon: {panel.pc_device}: ".encode() not in run.err:
        raise CaseFailed(f"wanted one line naming {panel.pc_device}, saw {run.err!r}")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# CPU time a waiting program may use; one that spins uses all of the wait.
SPIN_SHARE = 0.25


def expect_asleep(process, seconds):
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
    expect("bytes from the PC", panel.bytes_from_pc(), monitor_bytes("ID=A005         ", RELEASE))


def case_monitor_key_from_a_pipe(session):
    """Standard input no terminal: a byte that arrives on it is the key."""
    panel = session.start_panel("com1", ["--id", "7"], f'wait write 1 "{RELEASE}" 20000\n')

    def key_after_start(process):
        wait_until("panelsim's script to finish", lambda: panel.has_event("script done"), 20)
        expect_asleep(process, 1)
        session.type_key("\n")

    run = session.run("panelmon", ["--device", panel.pc_device], stdin="pipe",
                      while_running=key_after_start)
    expect("status", run.status, 0)
    expect("bytes from the PC", panel.bytes_from_pc(), monitor_bytes("ID=A007         ", RELEASE))


def case_monitor_input_at_its_end(session):
    """The end of standard input is no key: the monitor follows the switches on, and
    the ended input does not wake its wait again and again."""
    script = (f'wait write 1 "{RELEASE}" 20000\nsleep 1500\npress 1\n'
              f'wait write 1 "{dos_cases.SW1}"\n')
    panel = session.start_panel("com1", [], script)

    def follow_then_stop(process):
        wait_until("the monitor's start-up", lambda: panel.has_event("script done") or
                   b"Release" in panel.bytes_from_pc(), 20)
        expect_asleep(process, 1)
        wait_until("panelsim's script to finish", lambda: panel.has_event("script done"), 20)
        process.send_signal(signal.SIGTERM)

    run = session.run("panelmon", ["--device", panel.pc_device], stdin="null",
                      while_running=follow_then_stop)
    expect("status", run.status, -signal.SIGTERM)
    expect("bytes from the PC", panel.bytes_from_pc(),
           monitor_bytes("ID=A042         ", RELEASE, dos_cases.SW1), panel)


def case_monitor_key_while_a_frame_is_read(session):
    """A key is looked at between frames only: one typed while a frame's bytes are
    awaited leaves the receive waiting asleep, and its time-out ends the monitor."""
    panel = session.start_panel("com1", [], f'wait write 1 "{RELEASE}" 20000\nsleep 200\n'
                                "raw 53 05\n")

    def key_mid_frame(process):
        wait_until("the frame's first half", lambda: panel.has_event("script done"), 20)
        time.sleep(0.1)
        session.type_key("x")
        expect_asleep(process, 0.4)

    run = session.run("panelmon", ["--device", panel.pc_device], while_running=key_mid_frame)
    expect("status", run.status, 1)
    expect("output", run.out, TIMEOUT_MESSAGE)
    expect("bytes from the PC", panel.bytes_from_pc(), monitor_bytes("ID=A042         ", RELEASE))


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
        wanted += bytes([0x4D, 0x0D]) + command_frames(*texts)
    expect("bytes from the PC", panel.bytes_from_pc(), wanted, panel)


CASES = {name: dos_cases.CASES[name] for name in dos_cases.ANY_PLATFORM_CASES}
CASES.update(cases_in(globals()))


def run(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-dir", required=True)
    parser.add_argument("--panelsim", required=True)
    options = parser.parse_args(args)
    with PtySession(case.__name__, options.linux_dir, options.panelsim) as session:
        case(session)


if __name__ == "__main__":
    run_cases(CASES, run)
