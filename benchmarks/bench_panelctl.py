#!/usr/bin/env python3
"""Figures of panelctl on a pty, in real time: how soon a switch event is a line for the
reader of its standard output, how soon a command on its standard input reaches the
line, and the CPU it uses while it waits. The benchmark plays the panel itself on the
pty's master end, so no line time is added to either: what is measured is the program's
own delay, wake-ups included; beside it, the same path through cat, which only copies
the bytes, shows what the kernel and the scheduler take on the machine. The measurements
take the program's form (how it is started, how its lines end, how long a read may take,
which processes' CPU is its), so another form of the program can be measured by the
same code; this file measures the Linux one (build/linux/panelctl). --json prints the
figures as JSON; --panelctl names another program to measure (an older build, to
compare).

    benchmarks/bench_panelctl.py [--json] [--panelctl PATH] [BUILD_DIR]

A program that is missing, ends, says nothing or says something else than the
protocol's answer ends the benchmark with a message and status 1, and no figures.
"""

import contextlib
import os
import select
import subprocess
import tempfile
import time
import tty
from pathlib import Path

from pty_bench import (ID_REPLY, REACTION_GOAL_MS, REACTIONS, SWITCH_NONE, SWITCH_SW0,
                       SWITCH_SW1, arguments, figure, idle_cpu_percent, print_figures,
                       read_exactly, readable_at, ready, switch_reactions_ms, time_figures)

WHO = "bench_panelctl"
ID_EVENT = f"id {ID_REPLY[2] << 8 | ID_REPLY[3]}"
# Pressed and released in turn, each switch once in a round.
EVENT_STATES = (SWITCH_SW0, SWITCH_NONE, SWITCH_SW1, SWITCH_NONE)
EVENT_LINES = {SWITCH_SW0: "pressed 0", SWITCH_SW1: "pressed 1", SWITCH_NONE: "released"}
COMMANDS = REACTIONS
WRITE_LINE = bytes([0x4D, 0x0C])        # a write-line frame's first two bytes
IDLE_GOAL = "0.00 %"                    # nothing to show at two decimals
# The idle runs: what standard input is, and the options.
IDLE_CASES = (("standard input a pipe", (), True),
              ("input at its end, --follow", ("--follow",), False))


class LinuxForm:
    """The Linux program: the pty named with --device, lines ending in LF."""

    name = "Linux panelctl"
    line_end = b"\n"
    io_limit = 5            # seconds for any one read from the program

    def __init__(self, program):
        self.program = Path(program)
        if not self.program.is_file() or not os.access(self.program, os.X_OK):
            raise SystemExit(f"{WHO}: no program to run at {self.program} (build it first)")

    def start(self, device, options, stdin, stdout, stderr):
        return subprocess.Popen([str(self.program), "--device", device, *options],
                                stdin=stdin, stdout=stdout, stderr=stderr)

    def pids(self, process):
        """The processes whose CPU is the program's."""
        return [process.pid]


class Panelctl:
    """The program on a fresh pty, its commands from a pipe of the benchmark's (or its
    standard input at its end), its events into a pipe that the benchmark reads, its
    standard error kept for the message when a measurement fails."""

    def __init__(self, form, options, commands):
        self.form = form
        self.follows = "--follow" in options
        # The slave end stays open here too: a pty whose slave is closed by all reads as
        # an error at the master until the program has opened it.
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.errors = tempfile.TemporaryFile()
        self.commands = None
        stdin = subprocess.DEVNULL
        if commands:
            stdin, self.commands = os.pipe()
        self.events, events_end = os.pipe()
        self.received = b""
        try:
            self.process = form.start(os.ttyname(self.slave), list(options), stdin,
                                      events_end, self.errors)
        finally:
            os.close(events_end)
            if commands:
                os.close(stdin)

    def ready(self):
        """Its start-up frames read, the identifier answered, its id line read."""
        ready(self.master, self.form.io_limit, WHO, then=0)
        self.event_at(ID_EVENT)

    def event_at(self, text):
        """Waits for the event line text and takes it: the moment the whole line was
        there to read."""
        deadline = time.monotonic() + self.form.io_limit
        at = None
        while self.form.line_end not in self.received:
            at = readable_at(self.events, max(0, deadline - time.monotonic()),
                             f"{WHO}: no event line {text!r} (read {self.received!r})")
            data = os.read(self.events, 4096)
            if not data:
                raise SystemExit(f"{WHO}: standard output ended before the event line "
                                 f"{text!r} (read {self.received!r})")
            self.received += data
        line, self.received = self.received.split(self.form.line_end, 1)
        if line != text.encode():
            raise SystemExit(f"{WHO}: wanted the event line {text!r}, read {line!r}")
        if at is None:
            raise SystemExit(f"{WHO}: the event line {text!r} came before its frame")
        return at

    def state(self):
        """How the program stands, for a failure's message."""
        ended = self.process.poll()
        said = ""
        self.errors.seek(0)
        errors = self.errors.read().decode(errors="replace").strip()
        if errors:
            said = f"; on standard error: {errors}"
        if ended is None:
            return f"{self.form.name} was still running{said}"
        return f"{self.form.name} had ended, status {ended}{said}"

    def end(self, check):
        """Ends it: at the end of its commands, or by SIGTERM where it would go on (and
        where a measurement failed). With check, fails where it did not end so or left
        more on the line or its output than the benchmark asked for."""
        running = self.process.poll() is None
        if self.commands is not None:
            os.close(self.commands)
        signalled = not check or self.commands is None or self.follows
        if signalled:
            self.process.terminate()
        try:
            self.process.wait(timeout=self.form.io_limit)
            ended = True
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            ended = False
        try:
            if not check:
                return
            if not running:
                raise SystemExit(f"{WHO}: {self.state()} before the benchmark ended it")
            if not ended:
                raise SystemExit(f"{WHO}: {self.form.name} did not end within "
                                 f"{self.form.io_limit} s of "
                                 f"{'SIGTERM' if signalled else 'the end of its commands'}")
            if not signalled and self.process.returncode:
                raise SystemExit(f"{WHO}: at the end of its commands, {self.state()}")
            more = self.received + read_all(self.events)
            if more:
                raise SystemExit(f"{WHO}: {self.form.name} wrote {more!r} that no event "
                                 "asked for")
            if select.select([self.master], [], [], 0)[0]:
                raise SystemExit(f"{WHO}: {self.form.name} sent {os.read(self.master, 4096)!r}"
                                 " that no command asked for")
        finally:
            for fd in (self.master, self.slave, self.events):
                os.close(fd)
            self.errors.close()


def read_all(fd):
    """What a pipe holds up to its end (the writer has ended)."""
    data = b""
    while select.select([fd], [], [], 0)[0]:
        piece = os.read(fd, 4096)
        if not piece:
            break
        data += piece
    return data


@contextlib.contextmanager
def panelctl(form, options=(), commands=True):
    """The program readied (as Panelctl.ready), ended at the end of the with statement; a
    failure inside says how the program stood."""
    program = Panelctl(form, options, commands)
    failed = True
    try:
        program.ready()
        yield program
        failed = False
    except (SystemExit, OSError) as failure:
        # OSError: a pipe to a program that has gone.
        raise SystemExit(f"{failure}\n{WHO}: {program.state()}") from None
    finally:
        program.end(check=not failed)


def event_times_ms(program):
    """From writing a switch frame's last byte to its event line there whole to read by
    the reader of standard output, REACTIONS times, sorted."""
    return switch_reactions_ms(program.master, EVENT_STATES,
                               lambda state: program.event_at(EVENT_LINES[state]))


def command_times_ms(program):
    """From writing a command into standard input to the first byte of its frame there
    to read at the master end, COMMANDS times (lines 0 and 1 in turn), sorted; each
    frame read whole and compared before the next command."""
    limit = program.form.io_limit
    times = []
    for i in range(COMMANDS):
        line, text = i % 2, b"command %03d" % i
        frame = WRITE_LINE + bytes([line, len(text)]) + text
        before = time.perf_counter()
        os.write(program.commands, b"%d %s\n" % (line, text))
        at = readable_at(program.master, limit, f"{WHO}: nothing on the line after the "
                         f"command {i + 1} ({frame!r} wanted)")
        sent = read_exactly(program.master, len(frame), limit, WHO)
        if sent != frame:
            raise SystemExit(f"{WHO}: command {i + 1}: wanted {frame!r}, the line had {sent!r}")
        times.append((at - before) * 1000)
    return sorted(times)


def floor_times_ms(limit):
    """The event's path with nothing but a copy on it: cat copying the pty's slave end
    into a pipe, timed from a switch frame's last byte written to it there to read, as
    event_times_ms times the program. What the kernel and the scheduler take on this
    machine, for the event latency to be read against."""
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    copies, copies_end = os.pipe()
    cat = subprocess.Popen(["cat"], stdin=slave, stdout=copies_end)
    os.close(copies_end)

    def answered(state):
        # The frame's first bytes have been copied while the benchmark waited.
        read_exactly(copies, 3, limit, WHO)
        at = readable_at(copies, limit, f"{WHO}: cat copied nothing of the pty")
        if read_exactly(copies, 1, limit, WHO) != bytes([state]):
            raise SystemExit(f"{WHO}: cat copied another byte than the one written")
        return at
    try:
        return switch_reactions_ms(master, EVENT_STATES, answered)
    finally:
        cat.kill()
        cat.wait()
        for fd in (master, slave, copies):
            os.close(fd)


def measure(form):
    figures = []
    for what, options, commands in IDLE_CASES:
        with panelctl(form, options, commands) as program:
            percent = idle_cpu_percent(form.pids(program.process))
        figures.append(figure(f"{form.name} idle, {what}: CPU", percent, "% of core",
                              IDLE_GOAL, round(percent, 2) == 0))
    with panelctl(form) as program:
        figures += time_figures(f"{form.name} event latency, pty", event_times_ms(program),
                                REACTION_GOAL_MS)
    with panelctl(form) as program:
        figures += time_figures(f"{form.name} command to the line, pty",
                                command_times_ms(program))
    # Wake-ups come through the scheduler: on a busy machine the worst case grows.
    figures.append(figure(f"{form.name}: load average while measured", os.getloadavg()[0], ""))
    return figures


def floor_figures(limit):
    return time_figures("floor: pty to a pipe through cat", floor_times_ms(limit))


def main():
    args = arguments("--panelctl")
    form = LinuxForm(args.panelctl or args.build / "linux" / "panelctl")
    print_figures(measure(form) + floor_figures(form.io_limit), args.json)


if __name__ == "__main__":
    main()
