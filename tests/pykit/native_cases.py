"""The cases that are the same for the Linux and the Windows programs, written against
the session interface (pykit.session) and what a native session adds to it:
run_native_monitor(panel, **run) runs the monitor on the panel's line,
monitor_waits_for_keys(process, panel) waits until it has readied the panel and reads
its keys; ctl_command(panel, args) is the command line that runs panelctl on the panel's
line, in session.env, and run_ctl_at_terminal(panel, while_running) runs it with a
terminal (a console under Windows) for standard input, whose Ctrl-C gives
session.interrupt_status. tests/linux/ runs them with the Linux programs on a pty,
tests/windows/ with the Windows programs under wine. Every event line and message must
end as the session's system ends a line (session.line_end: LF, or CR LF).

start_panel_on_line(label, line, options=()) starts panelsim on a pykit.slow_line
line, the program's port (COM1 under wine, or COM2 for the label com2) led to its PC
end.

The monitor's: its start line into a standard error nobody reads. panelctl's:
coprocesses, bad commands, long lines, the time-out, commands typed at a terminal and
Ctrl-C, Ctrl-C in the middle of a frame, and an hour of a status display.
"""

import os
import select
import signal
import subprocess
import time
from pathlib import Path

from pykit.panel import RELEASE, START, TIMEOUT_TEXT, after_start, monitor_bytes, write_line
from pykit.slow_line import SlowLine
from pykit.testkit import CaseFailed, cases_in, expect, wait_until

# A standard stream that fails is no end and no reader gone: the program, its arguments,
# standard input ("folder": the case's folder, a read of which fails, EISDIR on Linux
# and refused by wine; "commands": a file of one command) and output ("full": /dev/full,
# whose writes fail for want of room; "pipe": read to its end), its status, the stream
# that failed, the lines standard output got and what the panel got. The device is given
# back each time. tests/linux/ and tests/windows/ run it, each with its system's words
# for the failures (STREAM_WORDS) and its line end.
STREAM_FAILURES = [
    ("panelctl's events into a full disk", "panelctl", [], "commands", "full", 10, "output",
     [], START),
    ("panelctl's commands from a folder", "panelctl", [], "folder", "pipe", 11, "input",
     [b"id 42"], START),
    ("panelctl --follow, commands from a folder", "panelctl", ["--follow"], "folder", "pipe",
     11, "input", [b"id 42"], START),
    ("the monitor's keys from a folder", "panelmon", [], "folder", "pipe", 11, "input",
     [], monitor_bytes("ID=A042         ", RELEASE)),
    ("--help into a full disk", "paneltext", ["--help"], "commands", "full", 10, "output",
     [], b""),
]
STREAM_WORDS = {
    "linux": {"input": "Is a directory", "output": "No space left on device"},
    "windows": {"input": "Invalid function (error 1)", "output": "Disk full (error 112)"},
}


def stream_failures(system, line_end):
    """STREAM_FAILURES for a system (linux, windows) whose lines end in line_end: what,
    program, args, stdin, stdout, status, the line on standard error and standard
    output's bytes as the program writes them, and what the panel gets."""
    rows = []
    for what, program, args, stdin, stdout, status, failed, lines, wanted in STREAM_FAILURES:
        error = f"{program}: standard {failed}: {STREAM_WORDS[system][failed]}".encode()
        rows.append((what, program, args, stdin, stdout, status, error + line_end,
                     b"".join(line + line_end for line in lines), wanted))
    return rows


PROGRAM = "panelctl"
RUN_LIMIT = 300          # seconds for a run of many commands and events
EVENT_LIMIT = 20         # seconds for one event line to come
WINDOW = 16              # commands a coprocess writes ahead of the events it has read
# The switch changes a coprocess's commands call for, in turn, and their event lines.
CHANGES = [("press 0", b"pressed 0"), ("release 0", b"released"),
           ("press 1", b"pressed 1"), ("release 1", b"released")]


# The start line into a standard error that nobody reads (one full, that would never
# take it; one closed, so that the write fails), with standard input a terminal (a
# console under Windows), and how the run ends: a key typed, or the line gone (the error
# line then lost as well); its status. Either way the monitor readies the panel and
# follows it, and gives the terminal and the device back.
UNREAD_ERRORS = [
    ("full", "a key", 0),
    ("closed", "a key", 0),
    ("full", "the line gone", 9),
]


def case_monitor_start_line_into_a_pipe_nobody_reads(session):
    for pipe, way, status in UNREAD_ERRORS:
        panel = session.start_panel(f"{pipe}-{status}", [], after_start())

        def end_it(process):
            session.monitor_waits_for_keys(process, panel)
            if way == "a key":
                session.type_key("q")
            else:
                panel.cable.terminate()

        run = session.run_native_monitor(panel, stderr_pipe=pipe, while_running=end_it,
                                         limit=10)
        label = f"a {pipe} pipe, {way}"
        expect(f"status ({label})", run.status, status, panel)
        expect(f"output ({label})", run.out, b"", panel)
        expect(f"bytes from the PC ({label})", panel.bytes_from_pc(),
               monitor_bytes("ID=A042         ", RELEASE), panel)


def operand_rows(device, placeholder, nowhere):
    """The rows of a native suite's bad input for the programs that take no operand (all
    but paneltext, whose operands are its texts), in its table's form (what, arguments,
    setup, status, message): a device given without --device (the form's device, and
    its placeholder in the hint), a word, and an argument after --. Each is refused
    with status 3 and one line, before any device is opened. Each run names nowhere,
    a device that is not there, with --device: a program that took an operand for
    nothing would end with 4 then, rather than open the machine's own port."""
    return [
        ("a device without --device", ["--device", nowhere, device], None, 3,
         f"unexpected argument {device}: use --device {placeholder}"),
        ("an operand", ["--device", nowhere, "hello"], None, 3, "unexpected argument hello: "),
        ("an operand after --", ["--device", nowhere, "--", "--bogus"], None, 3,
         "unexpected argument --bogus"),
    ]


def start_ctl(session, panel, args=(), stdin=subprocess.PIPE, stdout=subprocess.PIPE):
    """panelctl on the panel's line, its standard error into the case's folder."""
    with open(session.dir / "panelctl.stderr", "wb") as errors:
        process = subprocess.Popen(session.ctl_command(panel, list(args)), env=session.env,
                                   stdin=stdin, stdout=stdout, stderr=errors)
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
    """A Python coprocess writes commands ahead and reads the events as they come: 1,000
    commands and 1,000 events, none lost or out of order, and no deadlock either way."""
    count = 1000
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


# Bad lines in a row, more than any few messages a program might hold while it writes.
BURST = 64


def case_ctl_bad_commands(session):
    """Lines that are no command: one message each, naming the line and why, nothing
    sent for them, and the good ones around them all written; a burst of bad lines in
    a row loses none of its messages."""
    panel = session.start_panel("com1", ["--answer", "wrong"])
    lines = [b"0 first", b"x 1", b"1", b"2 two", b"", b"1 second\r", b"0\r", b"0 ",
             b"1 tab\there", b"01 no blank", b" 0 lead", b"1 a\0b\rc", b"0 last"]
    lines += [b"bad"] * BURST + [b"1 after the burst"]
    process = start_ctl(session, panel)
    out, _ = process.communicate(b"\n".join(lines), timeout=RUN_LIMIT)
    expect("status", process.returncode, 0)
    expect("events", out, b"id none" + session.line_end)
    # Over paneld the reason is the daemon's, which names its own commands too.
    not_command = getattr(session, "not_command",
                          "not a command (0 TEXT or 1 TEXT), nothing sent")
    wanted = [f"panelctl: line 2: {not_command}", "panelctl: line 3: no blank after the "
              "line's number 1, nothing sent", f"panelctl: line 4: {not_command}",
              f"panelctl: line 5: {not_command}", "panelctl: line 7: no blank after the "
              "line's number 0, nothing sent", "panelctl: line 10: no blank after the line's "
              "number 0, nothing sent", f"panelctl: line 11: {not_command}"]
    wanted += [f"panelctl: line {14 + i}: {not_command}" for i in range(BURST)]
    expect("errors", errors_of(session).decode().split(session.line_end.decode())[:-1],
           wanted)
    frames = [(0, b"first"), (1, b"second"), (0, b""), (1, b"tab\there"), (1, b"a\0b\rc"),
              (0, b"last"), (1, b"after the burst")]
    expect_bytes(panel, START + b"".join(write_line(line, text) for line, text in frames))


def case_ctl_coprocess_bash(session):
    """bash's coproc: commands written and events read in one loop of the shell (a line
    that ends in CR LF is read without its CR, as a script for both systems does)."""
    count = 200
    panel = session.start_panel("com1", ["--id", "7"], coprocess_script(count))
    before = session.device_settings()
    script = f"""
coproc CTL {{ "$@"; }}
# Kept: bash unsets CTL_PID once it has reaped the coprocess, which can be before wait.
ctl_pid=$CTL_PID
read -r -t 20 first <&"${{CTL[0]}}" || exit 20
echo "${{first%$'\\r'}}"
for ((i = 0; i < {count}; i++)); do
    echo "0 n$i" >&"${{CTL[1]}}"
    read -r -t 20 event <&"${{CTL[0]}}" || exit 21
    echo "${{event%$'\\r'}}"
done
exec {{CTL[1]}}>&-
wait "$ctl_pid"
echo "status $?"
"""
    shell = subprocess.run(["bash", "-c", script, "bash", *session.ctl_command(panel, [])],
                           env=session.env, capture_output=True, timeout=RUN_LIMIT)
    wanted = [b"id 7"] + [CHANGES[i % len(CHANGES)][1] for i in range(count)] + [b"status 0"]
    expect("what the shell saw", shell.stdout.splitlines(), wanted)
    expect("the shell's errors", shell.stderr, b"")
    wanted = START + b"".join(write_line(0, f"n{i}") for i in range(count))
    expect_bytes(panel, wanted)
    session.expect_devices_given_back(PROGRAM, before)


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
    expect("events", out, b"id 42" + session.line_end)
    expect("errors", errors_of(session), b"")
    frames = [(0, long_text[:255]), (1, b"after"), (0, b"y" * 255), (1, b"z" * 254),
              (1, b"w" * 255), (0, b"end")]
    expect_bytes(panel, START + b"".join(write_line(line, text) for line, text in frames))


# The identifier's line for panelsim's answers: its options and the line panelctl writes.
IDENTIFIERS = [
    (["--id", "0"], b"id 0"),
    (["--id", "65534"], b"id 65534"),
    (["--answer", "wrong"], b"id none"),
]


def case_ctl_identifier_line(session):
    """The first event is the identifier in decimal, 0 and the largest too, or "id
    none" for an answer that is no identifier; then nothing, at the end of no commands."""
    for number, (options, wanted) in enumerate(IDENTIFIERS):
        with SlowLine() as line:
            line.fast()
            panel = session.start_panel_on_line(f"id{number}", line, options)
            process = start_ctl(session, panel, stdin=subprocess.DEVNULL)
            out, _ = process.communicate(timeout=RUN_LIMIT)
        expect(f"status ({options})", process.returncode, 0, panel)
        expect(f"events ({options})", out, wanted + session.line_end, panel)
        expect(f"errors ({options})", errors_of(session), b"", panel)


def case_ctl_time_out_on_standard_error(session):
    """A silent panel: the time-out's message goes to standard error, since standard
    output is the events'; status 1, the device given back."""
    panel = session.start_panel("com1", ["--answer", "silent"])
    before = session.device_settings()
    process = start_ctl(session, panel)
    out, _ = process.communicate(b"0 never\n", timeout=RUN_LIMIT)
    expect("status", process.returncode, 1)
    expect("events", out, b"")
    expect("errors", errors_of(session), TIMEOUT_TEXT + session.line_end)
    session.expect_devices_given_back(PROGRAM, before)


def case_ctl_commands_typed_at_a_terminal(session):
    """Commands typed at a terminal (under Windows a console) go out as the terminal
    gives their lines, the terminal's settings left alone; Ctrl-C typed there ends
    panelctl, the terminal and the device given back (the run checks both)."""
    panel = session.start_panel("com1", [], 'wait write 0 "typed" 30000\n')

    def type_commands(process):
        # Typed once the terminal is the program's (its first event is out), as a user
        # types at a prompt.
        events = session.dir / f"{PROGRAM}.out"
        wait_until("the first event", lambda: process.poll() is not None or
                   events.read_bytes().startswith(b"id 42"), EVENT_LIMIT)
        session.wait_terminal_takes_lines(process)
        session.type_key("0 typed\r")
        wait_until("the typed command on the line", lambda: process.poll() is not None or
                   panel.has_event("script done"), EVENT_LIMIT)
        session.type_key_to_end(process, "\x03")

    run = session.run_ctl_at_terminal(panel, type_commands)
    expect("status", run.status, session.interrupt_status, panel)
    expect("events", run.out, b"id 42" + session.line_end)
    expect("errors", run.err, b"")
    expect_bytes(panel, START + write_line(0, "typed"))


FLOOD = 200              # commands of the longest text, far more than the line holds


def case_ctl_interrupted_mid_frame(session):
    """Ctrl-C (SIGINT, which wine turns into Ctrl-C) while a frame goes out to a slow
    panel, a flood of 255-byte commands having filled the line: the rest of the frame
    goes out before the line is given back, so that every frame on the line is whole,
    and the panel takes the next program's start-up for commands: echo '0 hello' |
    panelctl works."""
    with SlowLine() as line:
        panel = session.start_panel_on_line("com1", line)
        texts = [(f"{i:03d}".encode() + bytes(range(32, 127)) * 3)[:255] for i in range(FLOOD)]
        commands = session.dir / "flood"
        commands.write_bytes(b"".join(b"0 " + text + b"\n" for text in texts))
        with open(commands, "rb") as flood:
            process = start_ctl(session, panel, stdin=flood)
        wait_until("the line full, panelctl waiting to send", lambda:
                   process.poll() is not None or line.full(), EVENT_LIMIT)
        process.send_signal(signal.SIGINT)
        line.fast()
        expect("panelctl's end", wait_end(process), session.interrupt_status, panel)
        wait_until("every byte across the line", lambda: line.quiet() and
                   len(panel.bytes_from_pc()) == line.carried, EVENT_LIMIT)
        sent = panel.bytes_from_pc()
        whole, cut = divmod(len(sent) - len(START), len(write_line(0, texts[0])))
        expect(f"bytes of a frame cut short after {whole} whole ones", cut, 0, panel)
        expect("the bytes on the line", sent,
               START + b"".join(write_line(0, text) for text in texts[:whole]), panel)
        if whole == FLOOD:
            raise CaseFailed("every command went out before Ctrl-C: the line was not slow")

        after = subprocess.run(session.ctl_command(panel, []), env=session.env,
                               input=b"0 hello\n", capture_output=True, timeout=RUN_LIMIT)
        expect("the next panelctl's status", after.returncode, 0, panel)
        expect("the next panelctl's events", after.stdout, b"id 42" + session.line_end, panel)
        expect("the next panelctl's errors", after.stderr, b"", panel)
        wait_until("the next panelctl's bytes across the line", lambda: line.quiet() and
                   len(panel.bytes_from_pc()) == line.carried, EVENT_LIMIT)
        expect("the next panelctl's bytes", panel.bytes_from_pc()[len(sent):],
               START + write_line(0, "hello"), panel)


def resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise CaseFailed("no VmRSS")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# What the resident memory may grow by between two readings.
RSS_SLACK_KIB = 64
SECONDS_IN_AN_HOUR = 3600


def case_ctl_status_display_for_an_hour(session):
    """A status display: line 0 written once a second for an hour, the clock's text of
    each second (00:00:00 to 00:59:59), in the panel's time rather than the wall's: each
    write goes as soon as the line has taken the one before. The process's memory and
    descriptors (under wine: those of the process that runs the program) are the same
    at the end as after the first five minutes and after half an hour."""
    panel = session.start_panel("com1")
    process = start_ctl(session, panel)
    events = Lines(process.stdout, session.line_end)
    expect("the first event", events.next(), b"id 42")
    sent = bytearray(START)

    def show_seconds(start, end):
        for second in range(start, end):
            text = time.strftime("%H:%M:%S", time.gmtime(second)).encode()
            process.stdin.write(b"0 " + text + b"\n")
            sent.extend(write_line(0, text))
        process.stdin.flush()
        wait_until("the writes on the line", lambda: len(panel.bytes_from_pc()) >= len(sent),
                   RUN_LIMIT, interval=0.2)
        return resident_kib(process.pid), descriptors(process.pid)

    rss, fds = show_seconds(0, 300)
    for start, end in ((300, SECONDS_IN_AN_HOUR // 2),
                       (SECONDS_IN_AN_HOUR // 2, SECONDS_IN_AN_HOUR)):
        rss_after, fds_after = show_seconds(start, end)
        expect(f"descriptors after {end} s", fds_after, fds)
        if rss_after > rss + RSS_SLACK_KIB:
            raise CaseFailed(f"resident memory grew from {rss} KiB to {rss_after} KiB "
                             f"after {end} s")
    process.stdin.close()
    expect("status", wait_end(process), 0)
    expect("what is left on standard output", process.stdout.read(), b"")
    expect("errors", errors_of(session), b"")
    expect_bytes(panel, bytes(sent))


CASES = cases_in(globals())
# The monitor's and panelctl's apart, for a suite that runs each program's cases.
MONITOR_CASES = {name: case for name, case in CASES.items() if not name.startswith("ctl_")}
CTL_CASES = {name: case for name, case in CASES.items() if name.startswith("ctl_")}
