#!/usr/bin/env python3
"""The Windows programs (build/windows/*.exe) under wine, against panelsim over socat pty
pairs: COM1 and COM2 are mapped (pykit.wine, made for the suite by wine_suite.py) to
links that each case points at the PC end of a fresh pair.

The monitor's cases are those every platform shares (pykit.shared_cases), run through
the wine session (pykit.wine_session), which runs the Windows program where the DOSBox
suite runs the .COM file. The other cases are the Windows form's own:
paneltext's command lines as Windows splits them, options and bad input, the keys from
a console and from a pipe, Ctrl-C, the time-out's window, idle CPU, and the port given
back on every way out. The cases both systems share (pykit.native_cases) run here too:
the monitor's start line into a pipe nobody reads and panelctl's; and panelctl's button
script whose reader is a Windows program.

    wine_cases.py --windows-dir build/windows --panelsim build/panelsim/panelsim \
        --wine-dir build/tests/windows/wine CASE
"""

import argparse
import fcntl
import os
import re
import signal
import struct
import subprocess
import termios
import time
import tty
from pathlib import Path

from pykit import native_cases, shared_cases, statuses
from pykit.panel import (RELEASE, START, SW1, TEXT_START, TIMEOUT_TEXT, after_start,
                         command_frames, monitor_bytes, write_line)
from pykit.shared_cases import PANELTEXT_TEXTS
from pykit.program_run import CONSOLE_SETTLE_LIMIT
from pykit.session import KEY_LIMIT, KEY_RETYPE
from pykit.testkit import (CaseFailed, cases_in, expect, run_cases, wait_for_value,
                           wait_until)
from pykit.wine_session import PROGRAM_LIMIT, WineSession, start_line, windows_path

TIMEOUT_MESSAGE = TIMEOUT_TEXT + b"\r\n"
# What ExitProcess gives for Ctrl-C (STATUS_CONTROL_C_EXIT, 0xC000013A); wine hands
# its low byte to the process that started it.
CTRL_C_STATUS = 0xC000013A & 0xFF
KEY_TRIES = KEY_LIMIT // KEY_RETYPE


# paneltext's command lines as a batch file holds them, which Windows splits by its
# rules (CommandLineToArgvW's), and the texts that go to the panel; PC stands for the
# port.
COMMAND_LINES = [texts for texts in PANELTEXT_TEXTS if texts.windows_line is not None]


def case_paneltext_command_lines(session):
    panel = session.start_panel("com1", ["--answer", "silent"])
    program = windows_path(session.windows_dir / "paneltext.exe")
    lines = []
    for run, texts in enumerate(COMMAND_LINES, 1):
        # No redirection on the program's line: a quote left open would take it in.
        command_line = texts.windows_line.replace("PC", "COM1")
        lines += [f"{program} {command_line}",
                  f"echo %ERRORLEVEL% > {windows_path(session.dir / f'st{run}')}"]
    output = session.run_batch(lines)
    expect("what the programs printed", output, b"", panel)
    for run, texts in enumerate(COMMAND_LINES, 1):
        status = (session.dir / f"st{run}").read_text().strip()
        expect(f"status of paneltext {texts.windows_line}", status, "0", panel)
    session.expect_sent("bytes from the PC", panel,
                        b"".join(texts.frames() for texts in COMMAND_LINES))


# paneltext's arguments as wine hands them over from this machine's UTF-8: the shared
# table's argument lists (PC stands for the port), and the Windows form's own beyond
# ASCII, with the bytes that go to the panel: each character's bytes in UTF-8, as a
# Linux terminal hands them to the Linux program (one outside the Basic Multilingual
# Plane, a pair of surrogates in the command line, too).
BEYOND_ASCII = [
    (["\xff\xa0\x7f"], [b"\xc3\xbf\xc2\xa0\x7f"]),
    (["h\xe9llo \u20ac", "\u65e5\u672c"], [b"h\xc3\xa9llo \xe2\x82\xac", b"\xe6\x97\xa5\xe6\x9c\xac"]),
    (["a\U0001F600b"], [b"a\xf0\x9f\x98\x80b"]),
]


def text_frames(*texts):
    return TEXT_START + b"".join(bytes([0x4D, 0x0C, line, len(t)]) + t
                                 for line, t in enumerate(texts))


def case_paneltext_arguments(session):
    panel = session.start_panel("com1", ["--answer", "silent"])
    runs = [([a.replace("PC", "COM1") for a in texts.argv],
             text_frames(*(t.encode() for t in texts.sent)))
            for texts in PANELTEXT_TEXTS if texts.argv is not None]
    runs += [(arguments, text_frames(*sent)) for arguments, sent in BEYOND_ASCII]
    for arguments, _ in runs:
        run = session.run("paneltext", arguments, stdin="null")
        for what, seen, want in (("status", run.status, 0), ("output", run.out, b""),
                                 ("errors", run.err, b"")):
            expect(f"{what} of paneltext {arguments!r}", seen, want, panel)
    session.expect_sent("bytes from the PC", panel, b"".join(f for _, f in runs))


def case_paneltext_refuses_an_unpaired_surrogate(session):
    """A command line holding half a surrogate pair, which UTF-8 cannot carry: refused,
    nothing sent; the next run's texts are all the panel gets."""
    panel = session.start_panel("com1", ["--answer", "silent"])
    program = windows_path(session.windows_dir / "paneltext.exe")
    runner = str(session.windows_dir / "tests" / "lone_surrogate.exe")
    session.check_ports()
    done = subprocess.run(["wine", runner, f"{program} fine a<D800>b"], env=session.env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=PROGRAM_LIMIT)
    expect("status", done.returncode, 3, panel)
    expect("errors", done.stderr, b"paneltext: argument 2 holds an unpaired surrogate "
           b"(U+D800), which is no character: nothing sent\r\n", panel)
    run = session.run("paneltext", ["after"], stdin="null")
    expect("status after", run.status, 0, panel)
    session.expect_sent("bytes from the PC", panel, text_frames(b"after"))


# panelctl's texts: a pipe's bytes go to the panel as they are, UTF-8 or not (a file of
# commands is the same file on every system); a console's typed characters as their
# UTF-8, as paneltext's command line.
PIPED_TEXTS = b"0 h\xc3\xa9llo \xe2\x82\xac\n1 caf\xe9\n"
TYPED_TEXT = "0 h\xe9llo \u20ac \U0001F600"


def case_ctl_texts_beyond_ascii(session):
    panel = session.start_panel("com1", [])
    process = native_cases.start_ctl(session, panel)
    out, _ = process.communicate(PIPED_TEXTS, timeout=PROGRAM_LIMIT)
    expect("status, a pipe", process.returncode, 0, panel)
    expect("events, a pipe", out, b"id 42\r\n", panel)
    expect("errors, a pipe", native_cases.errors_of(session), b"", panel)
    session.expect_sent("bytes from the PC, a pipe", panel,
                        START + write_line(0, b"h\xc3\xa9llo \xe2\x82\xac") + write_line(1, b"caf\xe9"))
    sent = TYPED_TEXT[2:].encode()
    typed = session.start_panel("typed", [], f'wait write 0 "{TYPED_TEXT[2:]}" 30000\n')

    def type_command(process):
        events = session.dir / "panelctl.out"
        wait_until("the first event", lambda: process.poll() is not None or
                   events.read_bytes().startswith(b"id 42"), native_cases.EVENT_LIMIT)
        session.wait_terminal_takes_lines(process)
        os.write(session.key_end, (TYPED_TEXT + "\r").encode())
        wait_until("the typed command on the line", lambda: process.poll() is not None or
                   typed.has_event("script done"), native_cases.EVENT_LIMIT)
        session.type_key_to_end(process, "\x03")

    run = session.run_ctl_at_terminal(typed, type_command)
    expect("status, a console", run.status, session.interrupt_status, typed)
    expect("errors, a console", run.err, b"", typed)
    session.expect_sent("bytes from the PC, a console", typed, START + write_line(0, sent))


def case_help(session):
    panel = session.start_panel("com1")
    for program, port in (("panelmon", "COM1"), ("panelmon2", "COM2"), ("paneltext", "COM1"),
                          ("panelctl", "COM1")):
        run = session.run(program, ["--help"])
        expect(f"status of {program} --help", run.status, 0)
        expect(f"errors of {program} --help", run.err, b"")
        short = session.run(program, ["-h"])
        expect(f"{program} -h", (short.status, short.out, short.err), (0, run.out, b""))
        for wanted in (f"usage: {program} [--device COMn]", f"(default {port})"):
            if wanted.encode() not in run.out:
                raise CaseFailed(f"{program} --help does not say {wanted!r}:\n{run.out!r}")
        if b"\n" in run.out.replace(b"\r\n", b""):
            raise CaseFailed(f"{program} --help ends a line without CR LF:\n{run.out!r}")
        expect(f"statuses in {program} --help", statuses.help_statuses(run.out.decode()),
               {**statuses.PROGRAMS_OWN, **statuses.native_statuses("windows")})
        run = session.run(program, ["--version", "--device", "COM9"])
        expect(f"status of {program} --version", run.status, 0)
        if not run.out.startswith(f"{program} ".encode()) or not run.out.endswith(b"\r\n") \
                or run.out.count(b"\n") != 1:
            raise CaseFailed(f"{program} --version: {run.out!r}")
    session.expect_sent("bytes from the PC", panel, b"")


# Bad input: the arguments ({file} stands for a plain file by its Windows path, {long}
# for a name of 400 characters), what COM1 is made to lead to first (None: the panel's
# pty), the status and what the one line on standard error must hold (None: nothing
# on it, the run no mistake). Wine does not
# refuse a second open of a port as Windows does; a folder gives the same refusal.
BAD_INPUT = [
    ("no such port", ["--device", "COM9"], None, 4, "COM9: no such port"),
    ("no such port, full name", ["--device", "\\\\.\\COM9"], None, 4,
     "\\\\.\\COM9: no such port"),
    ("NUL", ["--device", "NUL"], None, 5, "NUL: not a serial port"),
    ("the console", ["--device", "CON"], None, 5, "CON: not a serial port"),
    ("the console's input", ["--device", "conin$"], None, 5, "conin$: not a serial port"),
    ("the console's output", ["--device", "CONOUT$"], None, 5, "CONOUT$: not a serial port"),
    ("the console, full name", ["--device", "\\\\.\\Con"], None, 5,
     "\\\\.\\Con: not a serial port"),
    ("a plain file", ["--device", "{file}"], None, 5, "{file}: not a serial port"),
    ("COM1 a plain file", ["--device", "COM1"], "file", 5, "COM1: not a serial port"),
    ("COM1 in use", ["--device", "com1"], "folder", 6, "com1: in use by another program"),
    ("a name too long", ["--device", "{long}"], None, 4, "... (400 bytes): no such port"),
    ("control bytes in the name", ["--device", "COM\x1b[31m\n"], None, 4,
     "COM\\x1B[31m\\x0A: no such port"),
    ("unknown option", ["--bogus"], None, 3, "unknown option --bogus"),
    ("short option", ["-x"], None, 3, "unknown option -x"),
    ("a Windows-style option", ["/device", "COM1"], None, 0, None),
    ("an option with control bytes", ["--\x1b[31m\n"], None, 3,
     "unknown option --\\x1B[31m\\x0A (see --help)"),
    ("--device without a value", ["--device"], None, 3, "--device needs the name"),
    ("--device= without a value", ["--device="], None, 3, "--device needs the name"),
    ("empty --device", ["--device", ""], None, 3, "--device needs the name"),
    ("--device=COMn", ["--device=COM9"], None, 4, "COM9: no such port"),
    ("--device twice: the last counts", ["--device", "COM1", "--device", "COM9"], None, 4,
     "COM9: no such port"),
]


def bad_input(session, program):
    panel = session.start_panel("com1", ["--answer", "silent"])
    plain = session.dir / "plain-file"
    plain.write_text("not a port\n")
    folder = session.dir / "a-folder"
    folder.mkdir()
    names = {"file": windows_path(plain), "long": "x" * 400}
    rows = BAD_INPUT + ([] if program == "paneltext" else
                        native_cases.operand_rows("COM3", "COMn", "COM9"))
    for what, arguments, setup, status, message in rows:
        if status == 0 and program != "paneltext":
            continue  # a text for paneltext, ignored by the monitor: no bad input
        args = [a.format(**names) for a in arguments]
        session.point_port("com1", {"file": plain, "folder": folder}.get(setup, panel.pc_device))
        run = session.run(program, args, stdin="null")
        session.point_port("com1", panel.pc_device)
        label = f"{program}, {what}"
        expect(f"status ({label})", run.status, status)
        expect(f"output ({label})", run.out, b"")
        if message is None:
            expect(f"errors ({label})", run.err, b"")
            continue
        message = message.format(**names)
        lines = run.err.decode("latin-1").split("\r\n")
        if len(lines) != 2 or lines[1] or not lines[0].startswith(f"{program}: ") or \
                message not in lines[0]:
            raise CaseFailed(f"{label}: wanted one line with {message!r}, saw {run.err!r}")
    # Only the Windows-style option is a text, written by paneltext.
    wanted = bytes([0x4D, 0x0D]) + command_frames("/device", "COM1") \
        if program == "paneltext" else b""
    session.expect_sent("bytes from the PC", panel, wanted)


def case_bad_input_panelmon(session):
    bad_input(session, "panelmon")


def case_bad_input_panelmon2(session):
    bad_input(session, "panelmon2")


def case_bad_input_paneltext(session):
    bad_input(session, "paneltext")


def case_bad_input_panelctl(session):
    bad_input(session, "panelctl")


# How soon panelctl must give the port back once the reader of its events has gone.
GONE_LIMIT_MS = 1000


# The button scripts' panel presses switch 0 once panelctl has written its one command
# (so that the press cannot come while it readies the panel), and then says nothing
# more, or releases it after a second.
BUTTON_COMMAND = b"0 ready\n"
BUTTON_PANEL = 'wait write 0 "ready" 30000\npress 0\n'
BUTTON_PANEL_RELEASED = BUTTON_PANEL + "sleep 1000\nrelease 0\n"
ENDED = re.compile(r"ended (\d+) ms after the pipe was closed, status (\d+)")


def case_ctl_button_script(session):
    """A button script whose reader is a Windows program (first_line.exe: the first
    'pressed 0' read from a Windows pipe, then its end of the pipe closed): panelctl
    --follow, with nothing more to write, sees its reader gone and ends within a
    second, the port given back."""
    panel = session.start_panel("com1", [], BUTTON_PANEL)
    before = session.device_settings()
    reader = windows_path(session.windows_dir / "tests" / "first_line.exe")
    command = f"{windows_path(session.windows_dir / 'panelctl.exe')} --follow"
    session.check_ports()
    done = subprocess.run(["wine", reader, "pressed 0", command], env=session.env,
                          input=BUTTON_COMMAND, capture_output=True,
                          timeout=native_cases.RUN_LIMIT)
    lines = done.stdout.decode().splitlines()
    expect("what the reader found", lines[:1], ["pressed 0"])
    ended = ENDED.fullmatch(lines[1]) if len(lines) == 2 else None
    if ended is None or int(ended[1]) > GONE_LIMIT_MS:
        raise CaseFailed(f"panelctl did not end within {GONE_LIMIT_MS} ms of its reader: "
                         f"{done.stdout!r}")
    expect("panelctl's status", ended[2], "0")
    expect("errors", done.stderr, b"")
    session.ports_given_back("panelctl", before)


def case_ctl_reader_gone_host_pipe(session):
    """panelctl --follow | grep -m1 'pressed 0' in a Linux shell: wine hands the program
    the host's pipe, whose reader's end no write of nothing can see, so panelctl sees it
    gone at its next event (the release); it ends then, the port given back."""
    panel = session.start_panel("com1", [], BUTTON_PANEL_RELEASED)
    before = session.device_settings()
    process = native_cases.start_ctl(session, panel, ["--follow"])
    grep = subprocess.Popen(["grep", "-m1", "pressed 0"], stdin=process.stdout,
                            stdout=subprocess.PIPE)
    session.processes.append(grep)
    process.stdout.close()
    process.stdin.write(BUTTON_COMMAND)
    process.stdin.close()
    out, _ = grep.communicate(timeout=native_cases.EVENT_LIMIT)
    expect("what grep found", out, b"pressed 0\r\n")
    expect("panelctl's status", native_cases.wait_end(process, native_cases.EVENT_LIMIT), 0)
    expect("errors", native_cases.errors_of(session), b"")
    session.ports_given_back("panelctl", before)


# The stream failures' table (pykit.native_cases.STREAM_FAILURES) with wine's words.
def case_standard_streams_failing(session):
    commands = session.dir / "commands"
    commands.write_bytes(b"0 one\n")
    for number, (what, program, args, stdin, stdout, status, error, out, wanted) in \
            enumerate(native_cases.stream_failures("windows", b"\r\n")):
        panel = session.start_panel(f"streams{number}")
        session.point_port("com1", panel.pc_device)
        before = session.device_settings()
        source = os.open(session.dir if stdin == "folder" else commands, os.O_RDONLY)
        sink = open("/dev/full", "wb") if stdout == "full" else subprocess.PIPE
        session.check_ports()
        try:
            run = subprocess.run(["wine", str(session.windows_dir / f"{program}.exe"), *args],
                                 env=session.env, stdin=source, stdout=sink,
                                 stderr=subprocess.PIPE, timeout=PROGRAM_LIMIT)
        finally:
            os.close(source)
            if stdout == "full":
                sink.close()
        expect(f"status ({what})", run.returncode, status, panel)
        expect(f"errors ({what})", run.stderr, error, panel)
        expect(f"output ({what})", run.stdout or b"", out, panel)
        session.ports_given_back(program, before)
        session.expect_sent(f"bytes from the PC ({what})", panel, wanted)


# The monitor's ways out with standard input a console: how it is ended (a key typed;
# Ctrl-C typed on the console that is its terminal; SIGINT, which wine turns into
# Ctrl-C; nothing: the time-out), panelsim's options, the status and what it prints.
# After each the console is as it was and the port has its own settings back (run checks
# both).
WAYS_OUT = [
    ("a key", [], "q", 0, b""),
    ("a cursor key", [], "\x1b[A", 0, b""),
    ("Ctrl-C on its terminal", [], "\x03", CTRL_C_STATUS, b""),
    ("SIGINT", [], signal.SIGINT, CTRL_C_STATUS, b""),
    ("the time-out", ["--answer", "silent"], None, 1, TIMEOUT_MESSAGE),
]


def case_monitor_ways_out(session):
    for number, (way, panel_options, end, status, out) in enumerate(WAYS_OUT):
        panel = session.start_panel(f"way{number}", panel_options,
                                    after_start() if end else "")
        session.point_port("com1", panel.pc_device)

        def end_it(process):
            if end is None:
                return
            wait_until("panelsim's script to finish", lambda: process.poll() is not None or
                       panel.has_event("script done"), 20)
            if isinstance(end, str):
                session.type_key_to_end(process, end)
            else:
                process.send_signal(end)

        run = session.run("panelmon", [], while_running=end_it, controlling=True)
        expect(f"status after {way}", run.status, status, panel)
        expect(f"output after {way}", run.out, out, panel)
        expect(f"errors after {way}", run.err, start_line("panelmon", "COM1"), panel)
        wanted = START if end is None else monitor_bytes("ID=A042         ", RELEASE)
        session.expect_sent(f"bytes from the PC ({way})", panel, wanted)


def process_cpu(pid):
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return "?"


# CPU time a waiting program (or its console host, or the wine server) may use; one that
# spins uses all of the wait, or as here 40 % on a pty's wait for a character.
SPIN_SHARE = 0.05
IDLE_SECONDS = 3


def expect_asleep(session, before, seconds):
    """Neither the program, its console host nor the wine server uses the CPU for
    seconds. before: the prefix's processes before the program started."""
    watched = [pid for pid in session.wine.processes() if pid not in before]
    watched.append(session.wine.server_pid())
    used = {pid: process_cpu(pid) for pid in watched}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    for pid in watched:
        spent = process_cpu(pid) - used[pid]
        if spent > SPIN_SHARE * elapsed:
            raise CaseFailed(f"{process_name(pid)} used {spent:.2f} s of CPU in {elapsed:.1f} s "
                             "of waiting")
    return [process_name(pid) for pid in watched]


def idle_run(session, stdin, label):
    panel = session.start_panel(label, [], after_start())
    session.point_port("com1", panel.pc_device)
    before = set(session.wine.processes())
    watched = []

    def wait_then_key(process):
        wait_until("panelsim's script to finish", lambda: process.poll() is not None or
                   panel.has_event("script done"), 20)
        watched.extend(expect_asleep(session, before, IDLE_SECONDS))
        session.type_key_to_end(process, "x")

    run = session.run("panelmon", [], stdin=stdin, while_running=wait_then_key)
    expect(f"status, keys from a {stdin}", run.status, 0, panel)
    session.expect_sent(f"bytes from the PC, keys from a {stdin}", panel,
                        monitor_bytes("ID=A042         ", RELEASE))
    return watched


def case_monitor_idle_from_a_console(session):
    """Idle with its keys from a console: neither the program nor its console host
    (conhost) nor the wine server uses the CPU; a key typed on the console ends it."""
    watched = idle_run(session, "console", "console")
    if not any("conhost" in name for name in watched):
        raise CaseFailed(f"no console host among {watched}")


def case_monitor_key_from_a_pipe(session):
    """Standard input a pipe: a byte that arrives on it is the key; until then the
    program sleeps (a pipe is never waited on: it reads as signalled for ever)."""
    idle_run(session, "pipe", "pipe")


def case_monitor_key_typed_before_it_starts(session):
    """A key typed on the console before the monitor has started waits there, as in the
    keyboard buffer on DOS, and ends the monitor once its lines are written."""
    panel = session.start_panel("com1", ["--id", "5"])
    run = session.run("panelmon", [], typed_first="k")
    expect("status", run.status, 0)
    session.expect_sent("bytes from the PC", panel, monitor_bytes("ID=A005         ", RELEASE))


def case_monitor_input_at_its_end(session):
    """Standard input NUL, or a pipe that ends: no key. The monitor follows the switches
    on, asleep, until Ctrl-C (SIGINT) ends it."""
    script = after_start("sleep 1500", "press 1", f'wait write 1 "{SW1}"')
    for stdin in ("null", "pipe"):
        panel = session.start_panel(f"end-{stdin}", [], script)
        session.point_port("com1", panel.pc_device)
        before = set(session.wine.processes())

        def follow_then_stop(process):
            if stdin == "pipe":
                os.close(session.key_end)
                session.key_end = None
            wait_until("the monitor's start-up", lambda: process.poll() is not None or
                       b"Release" in panel.bytes_from_pc(), 20)
            expect_asleep(session, before, 1)
            wait_until("panelsim's script to finish", lambda: process.poll() is not None or
                       panel.has_event("script done"), 20)
            process.send_signal(signal.SIGINT)

        run = session.run("panelmon", [], stdin=stdin, while_running=follow_then_stop)
        expect(f"status, standard input {stdin}", run.status, CTRL_C_STATUS)
        session.expect_sent(f"bytes from the PC, standard input {stdin}", panel,
                            monitor_bytes("ID=A042         ", RELEASE, SW1))


def case_console_mode_given_back(session):
    """The monitor shares its console with the shell that started it, as under cmd: the
    console's input mode is as it was after a key, after the time-out and after Ctrl-C
    (a test program, console_mode.exe, reads it before and after each)."""
    com1 = session.start_panel("com1", [], after_start())
    com2 = session.start_panel("com2", ["--answer", "silent"])
    programs = session.windows_dir
    mode = windows_path(programs / "tests" / "console_mode.exe")
    lines = []
    for step, program in enumerate(["panelmon", "panelmon2", "panelmon", None]):
        lines.append(f"{mode} > {windows_path(session.dir / f'mode{step}')}")
        if program:
            lines.append(windows_path(programs / f"{program}.exe"))
    batch = session.dir / "modes.cmd"
    batch.write_bytes(("@echo off\r\n" + "\r\n".join(lines) + "\r\n").encode("ascii"))
    session.check_ports()
    key_end, console = os.openpty()
    before = termios.tcgetattr(console)
    shell = subprocess.Popen(["wine", "cmd", "/c", windows_path(batch)], env=session.env,
                             stdin=console, stdout=console, stderr=console)
    session.processes.append(shell)
    try:
        once = monitor_bytes("ID=A042         ", RELEASE)
        wait_until("panelsim's script to finish", lambda: shell.poll() is not None or
                   com1.has_event("script done"), 30)
        # The key is seen to arrive when the first run has ended and the mode is read
        # after it; typed again if not.
        after_key = session.dir / "mode1"
        for typed in range(1, KEY_TRIES + 1):
            os.write(key_end, b"x")
            try:
                wait_until(f"the key to end the first run (typed {typed} times)", lambda:
                           shell.poll() is not None or after_key.exists() and
                           after_key.read_text().strip(), KEY_RETYPE)
                break
            except CaseFailed:
                if typed == KEY_TRIES:
                    raise
        # The third run, on COM1 again, once it has written its lines: Ctrl-C (SIGINT,
        # which wine turns into Ctrl-C for the program alone).
        wait_until("the third run's lines", lambda: shell.poll() is not None or
                   com1.bytes_from_pc() == once * 2, 30)
        monitor = wait_until("the third run's process", lambda: [
            pid for pid in session.wine.processes()
            if process_name(pid).lower().endswith("panelmon.exe")], 10)
        os.kill(monitor[0], signal.SIGINT)
        wait_until("the shell to end", lambda: shell.poll() is not None, PROGRAM_LIMIT)
        # Its console host puts the pty's settings back after the shell has gone.
        wait_for_value("the console's terminal after the shell",
                       lambda: termios.tcgetattr(console), before, CONSOLE_SETTLE_LIMIT)
    finally:
        os.close(key_end)
        os.close(console)
    modes = [(session.dir / f"mode{step}").read_text().strip() for step in range(4)]
    expect("the console's input mode before, after a key, the time-out and Ctrl-C", modes,
           [modes[0]] * 4)
    session.expect_sent("bytes on COM1", com1, once * 2)
    session.expect_sent("bytes on COM2", com2, START)


def case_programs_one_after_another(session):
    """Each program gives the port back at its end, its settings too: the next one
    opens it at once."""
    panel = session.start_panel("com1", ["--id", "3"])
    wanted = b""
    for program, texts in (("paneltext", ["one"]), ("panelmon", None), ("paneltext", ["two", "2"]),
                           ("paneltext", ["three"])):
        if texts is None:
            run = session.run("panelmon", [], stdin="console", typed_first="k")
            wanted += monitor_bytes("ID=A003         ", RELEASE)
        else:
            run = session.run(program, texts, stdin="null")
            wanted += bytes([0x4D, 0x0D]) + command_frames(*texts)
        expect(f"status of {program} {texts}", run.status, 0, panel)
        expect(f"errors of {program} {texts}", run.err,
               b"" if texts else start_line("panelmon", "COM1"), panel)
    session.expect_sent("bytes from the PC", panel, wanted)


# Time-outs whose message goes into a pipe that nobody reads: one closed, so that the
# write fails, and one full, that would never take it. Either way the program gives the
# port back and ends with status 1.
UNREAD_PIPES = ["closed", "full"]


def case_monitor_time_out_into_a_pipe_nobody_reads(session):
    for pipe in UNREAD_PIPES:
        panel = session.start_panel(f"{pipe}-pipe", ["--answer", "silent"])
        session.point_port("com1", panel.pc_device)
        run = session.run("panelmon", [], stdin="null", stdout_pipe=pipe, limit=10)
        expect(f"status, a {pipe} pipe", run.status, 1)
        session.expect_sent(f"bytes from the PC, a {pipe} pipe", panel, START)


def case_monitor_line_gone(session):
    """The line goes away under the monitor (an adapter pulled out; here the pty's far
    end closes): one line on standard error, status 9, the console given back."""
    panel = session.start_panel("com1", [], after_start())

    def pull_the_cable(process):
        wait_until("panelsim's script to finish", lambda: panel.has_event("script done"), 20)
        panel.cable.terminate()

    run = session.run("panelmon", [], while_running=pull_the_cable)
    expect("status", run.status, 9)
    error = run.err.removeprefix(start_line("panelmon", "COM1"))
    if error == run.err or error.count(b"\n") != 1 or not error.startswith(b"panelmon: COM1: "):
        raise CaseFailed(f"wanted one line naming COM1, saw {run.err!r}")


def case_send_stalled(session):
    """A port that takes no byte (output stopped, as on a stalled adapter) ends the
    program with the time-out, as a panel that does not answer does."""
    for program, texts in (("paneltext", ["stalled"]), ("panelmon", [])):
        panel = session.start_panel(f"{program}-stalled")
        session.point_port("com1", panel.pc_device)
        held = session.held[panel.pc_device]
        termios.tcflow(held, termios.TCOOFF)
        try:
            run = session.run(program, texts, stdin="null", limit=10)
        finally:
            termios.tcflow(held, termios.TCOON)
        expect(f"status of {program}", run.status, 1, panel)
        expect(f"output of {program}", run.out, TIMEOUT_MESSAGE, panel)
        session.expect_sent(f"bytes from the PC ({program})", panel, b"")


# How long a silent panel is waited for: from the identifier request's last byte to the
# port's own settings back, just before the message. The receive fails once the clock's
# hundredths have moved on by 91, which is 0.90 to 0.91 s on a clock read to the
# microsecond; the window leaves room for wine's delays, not for a wait that misses the
# moment (on the next turn of the clock: 1.9 s).
#
# Both moments are seen by polling, each between two readings of the clock: the bytes'
# arrival after the last poll that did not see them and by the first that did, the
# settings' return likewise. A loaded machine that keeps the test from polling widens
# those intervals, not the program's time: a run fails only when every time that the
# intervals allow is outside the window, so a correct program passes on any machine,
# and a late or early one fails wherever the polls are close enough to tell.
TIME_OUT_RUNS = 5
TIME_OUT_WINDOW = (0.90, 0.99)
POLL = 0.001               # seconds between two polls of the line and of the settings


def waiting_bytes(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def moment_of(what, happened, limit=10):
    """(last time seen not to have happened, first time seen to have), polled."""
    start = before = time.monotonic()
    while True:
        asked = time.monotonic()
        seen = happened()
        now = time.monotonic()
        if seen:
            return before, now
        if now >= start + limit:
            raise CaseFailed(f"waited {now - start:.1f} s (limit {limit} s) for {what}")
        before = asked
        time.sleep(POLL)


def case_monitor_time_out_window(session):
    """The time-out of a silent panel, timed on the line: within the 91..99 window of the
    DOS programs, every run."""
    for run in range(TIME_OUT_RUNS):
        panel_end, pc_end = os.openpty()
        tty.setraw(panel_end)
        session.point_port("com1", os.ttyname(pc_end))
        found = termios.tcgetattr(pc_end)[4]
        session.check_ports()
        process = subprocess.Popen(["wine", str(session.windows_dir / "panelmon.exe")],
                                   env=session.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        session.processes.append(process)
        try:
            sent_from, sent_by = moment_of("the start-up frames", lambda: process.poll()
                                           is not None or waiting_bytes(panel_end) >= len(START))
            expect("start-up frames", os.read(panel_end, 64), START)
            back_from, back_by = moment_of(
                "the port given back", lambda: termios.tcgetattr(pc_end)[4] == found)
            out, _ = process.communicate(timeout=10)
        finally:
            os.close(panel_end)
            os.close(pc_end)
        expect("output", out, TIMEOUT_MESSAGE)
        expect("status", process.returncode, 1)
        low, high = TIME_OUT_WINDOW
        shortest, longest = back_from - sent_by, back_by - sent_from
        print(f"run {run}: timed out after {shortest:.3f} to {longest:.3f} s")
        if longest < low or shortest > high:
            raise CaseFailed(f"run {run}: timed out after {shortest:.3f} to {longest:.3f} s, "
                             f"not in {low}..{high} s")


# A panel played on a pty, late with an earlier answer: a third of the way into the
# monitor's pause after PANEL_CMD_28 it sends bytes of its own, and it answers the
# request with 42. The monitor drops what has come before its request, so line 0 shows
# 42 every run; a drain that misses a byte already there takes it for the answer's
# first. Each is repeated, since under wine the byte is missed only now and then (about
# one run in a hundred on an idle machine, more on a busy one). The pause is at least
# 90 ms from the moment PANEL_CMD_28 has left; a run whose bytes went out later than
# STALE_BY after the last look that had not seen it (a busy machine) proves nothing,
# and is run again.
STALE_BYTES = [
    bytes([0x53]),                        # one byte: a reply's lead
    bytes([0x53, 0x01, 0x00, 0x07]),      # a whole identifier reply, 7
]
DRAIN_RUNS = 100
DRAIN_RETRIES = 30
STALE_AFTER = 0.03
STALE_BY = 0.08
ID_REPLY = bytes([0x53, 0x01, 0x00, 0x2A])
ID_LINE = write_line(0, "ID=A042         ")
PLAYED_LIMIT = 20          # seconds for each thing the played panel waits for


def read_through(fd, got, wanted, process, what):
    """Reads the PC's bytes into got until it holds as many as wanted, which they must
    be; bounded, and over once the program has ended. The moments before and after
    they came, as moment_of gives them."""
    def arrived():
        if waiting_bytes(fd):
            got.extend(os.read(fd, 4096))
        return len(got) >= len(wanted) or process.poll() is not None
    moments = moment_of(what, arrived, PLAYED_LIMIT)
    if len(got) < len(wanted):
        raise CaseFailed(f"{what}: the monitor ended with status {process.returncode}, "
                         f"having sent {bytes(got).hex(' ')}")
    expect(what, bytes(got[:len(wanted)]), wanted)
    return moments


def drain_run(session, stale, run):
    """One run against the played panel: whether its bytes came within the pause."""
    panel_end, pc_end = os.openpty()
    tty.setraw(panel_end)
    session.point_port("com1", os.ttyname(pc_end))
    session.check_ports()
    process = subprocess.Popen(["wine", str(session.windows_dir / "panelmon.exe")],
                               env=session.env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    session.processes.append(process)
    got = bytearray()
    in_time = True
    try:
        not_yet, _ = read_through(panel_end, got, START[:2], process,
                                  f"{run}: PANEL_CMD_28")
        time.sleep(STALE_AFTER)
        os.write(panel_end, stale)
        in_time = time.monotonic() - not_yet < STALE_BY
        read_through(panel_end, got, START, process, f"{run}: the request")
        os.write(panel_end, ID_REPLY)
        read_through(panel_end, got, START + ID_LINE, process, f"{run}: line 0")
        out, _ = process.communicate(b"x", timeout=PROGRAM_LIMIT)
    except CaseFailed:
        if in_time:
            raise
        process.kill()
        process.communicate()
        return False
    finally:
        os.close(panel_end)
        os.close(pc_end)
    expect(f"{run}: status", process.returncode, 0)
    expect(f"{run}: output", out, b"")
    return in_time


def case_monitor_drops_bytes_before_its_request(session):
    late = 0
    for stale in STALE_BYTES:
        for run in range(DRAIN_RUNS):
            name = f"{stale.hex(' ')} in the pause, run {run}"
            while not drain_run(session, stale, name):
                late += 1
                print(f"{name}: the bytes went out late, run again")
                if late > DRAIN_RETRIES:
                    raise CaseFailed(f"{late} runs whose bytes went out late")


CASES = dict(shared_cases.CASES)
CASES.update(native_cases.CASES)
CASES.update(cases_in(globals()))


def run(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-dir", required=True)
    parser.add_argument("--panelsim", required=True)
    parser.add_argument("--wine-dir", required=True)
    options = parser.parse_args(args)
    with WineSession(case.__name__, options.windows_dir, options.panelsim,
                     options.wine_dir) as session:
        case(session)


if __name__ == "__main__":
    run_cases(CASES, run)
