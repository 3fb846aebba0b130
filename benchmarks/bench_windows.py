#!/usr/bin/env python3
"""Figures of the Windows monitor (build/windows/panelmon.exe) under wine on a pty, in
real time: the CPU it and its console host use while it waits, how soon it answers a
switch event, and how long a silent panel is waited for; and panelctl.exe's, measured
by bench_panelctl.py's code in the Windows form. As bench_linux.py does, the benchmark
plays the panel itself on the pty's master end, so no line time is added. It makes a
wine prefix and server of its own (pykit.wine) and ends them.
--json prints the figures as JSON.

    PYTHONPATH=tests:. benchmarks/bench_windows.py [--json] [BUILD_DIR]

(benchmarks/run sets PYTHONPATH itself.)
"""

import os
import statistics
import subprocess
import sys
import termios
import time
import tty
from pathlib import Path

import bench_panelctl
from pty_bench import (IDLE_GOAL_PERCENT, IDLE_SECONDS, figure, idle_cpu_percent, print_figures,
                       reaction_figures, ready, reactions_ms)
from pty_bench import cpu_seconds as process_cpu_seconds
from pykit.wine import Wine

TIME_OUTS = 5
IO_LIMIT = 10               # seconds for any one read from the monitor
WHO = "bench_windows"


def cpu_seconds(pid):
    """As pty_bench's, and 0 for a process that has gone (wine's come and go)."""
    try:
        return process_cpu_seconds(pid)
    except OSError:
        return 0.0


class Monitor:
    """panelmon.exe on COM1, led to a fresh pty, readied: its start-up frames read, the
    identifier sent. stdin: "console" (a pty), "pipe" or "null"."""

    def __init__(self, wine, build, stdin, answer=True):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.found = termios.tcgetattr(self.slave)[4]
        wine.point_port("com1", os.ttyname(self.slave))
        wine.remove_real_ports()
        self.keys = self.key_source = None
        if stdin == "console":
            self.keys, self.key_source = os.openpty()
        elif stdin == "pipe":
            self.key_source, self.keys = os.pipe()
        before = set(wine.processes())
        self.process = subprocess.Popen(
            ["wine", str(build / "windows" / "panelmon.exe")], env=wine.env,
            stdin=self.key_source if self.key_source is not None else subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.id_sent = ready(self.master, IO_LIMIT, WHO, answer)
        # The program, and the console host wine starts for a console.
        self.pids = [pid for pid in wine.processes() if pid not in before]

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        for fd in (self.master, self.slave, self.keys, self.key_source):
            if fd is not None:
                os.close(fd)


def idle_percent(wine, build, stdin):
    monitor = Monitor(wine, build, stdin)
    try:
        time.sleep(0.2)
        server = wine.server_pid()
        before = {pid: cpu_seconds(pid) for pid in monitor.pids + [server]}
        start = time.monotonic()
        time.sleep(IDLE_SECONDS)
        used = {pid: cpu_seconds(pid) - before[pid] for pid in before}
        elapsed = time.monotonic() - start
        programs = sum(used[pid] for pid in monitor.pids)
        return 100 * programs / elapsed, 100 * used[server] / elapsed, len(monitor.pids)
    finally:
        monitor.end()


def reaction_ms(wine, build):
    """From writing a switch frame's last byte to the first byte of the line-1 frame."""
    monitor = Monitor(wine, build, "pipe")
    try:
        return reactions_ms(monitor.master, IO_LIMIT, WHO)
    finally:
        monitor.end()


def silent_panel(wine, build):
    """A panel that never answers: from the identifier request to the port's own
    settings back (just before the message), and to the program's end."""
    monitor = Monitor(wine, build, "null", answer=False)
    try:
        deadline = time.monotonic() + IO_LIMIT
        while termios.tcgetattr(monitor.slave)[4] != monitor.found:
            if time.monotonic() > deadline:
                raise SystemExit("bench_windows: the monitor did not time out")
            time.sleep(0.0005)
        given_back = time.perf_counter() - monitor.id_sent
        monitor.process.wait(timeout=IO_LIMIT)
        ended = time.perf_counter() - monitor.id_sent
    finally:
        monitor.end()
    return given_back, ended


class WindowsCtlForm:
    """panelctl.exe on COM1, led to the benchmark's pty, lines ending in CR LF. Its CPU
    is that of its process, as the monitor's is; the wine server's, which carries its
    waits and its look for a reader gone (a write of nothing to standard output, four
    times a second), is a figure of its own (ctl_server_idle)."""

    name = "Windows panelctl"
    line_end = b"\r\n"
    io_limit = IO_LIMIT

    def __init__(self, wine, build):
        self.wine = wine
        self.program = build / "windows" / "panelctl.exe"
        if not self.program.is_file():
            raise SystemExit(f"{WHO}: no program to run at {self.program} (build it first)")

    def start(self, device, options, stdin, stdout, stderr):
        self.wine.point_port("com1", device)
        self.wine.remove_real_ports()
        return subprocess.Popen(["wine", str(self.program), *options], env=self.wine.env,
                                stdin=stdin, stdout=stdout, stderr=stderr)

    def pids(self, process):
        return [process.pid]


def ctl_server_idle(wine, form):
    """The wine server's CPU while panelctl.exe waits, standard input and output pipes."""
    with bench_panelctl.panelctl(form):
        percent = idle_cpu_percent([wine.server_pid()])
    return figure("Windows panelctl idle, standard input a pipe: CPU of the wine server",
                  percent, "% of core")


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    build = Path(args[0] if args else "build").resolve()
    wine = Wine(build / "benchmarks" / "wine")
    wine.setup()
    figures = []
    try:
        for what, stdin in (("a console", "console"), ("a pipe", "pipe"), ("NUL", "null")):
            percent, server, processes = idle_percent(wine, build, stdin)
            who = "program and console host" if processes > 1 else "program"
            figures += [
                figure(f"Windows monitor idle, standard input {what}: CPU of the {who}",
                       percent, "% of core", f"<= {IDLE_GOAL_PERCENT} %",
                       percent <= IDLE_GOAL_PERCENT),
                figure(f"Windows monitor idle, standard input {what}: CPU of the wine server",
                       server, "% of core"),
            ]
        figures += reaction_figures("Windows monitor", reaction_ms(wine, build))
        figures.append(
            figure("Windows monitor: load average while measured", os.getloadavg()[0], ""))
        ctl = WindowsCtlForm(wine, build)
        figures += bench_panelctl.measure(ctl) + [ctl_server_idle(wine, ctl)]
        runs = [silent_panel(wine, build) for _ in range(TIME_OUTS)]
        given_back = [r[0] for r in runs]
        figures += [
            figure(f"Windows monitor, silent panel: request to time-out, least of {TIME_OUTS}",
                   min(given_back), "s", "0.90..0.99 s", 0.90 <= min(given_back)),
            figure(f"Windows monitor, silent panel: request to time-out, most of {TIME_OUTS}",
                   max(given_back), "s", "0.90..0.99 s", max(given_back) <= 0.99),
            figure("Windows monitor, silent panel: request to the end of wine's process, "
                   "median", statistics.median(r[1] for r in runs), "s"),
        ]
    finally:
        wine.end_all()
    print_figures(figures, "--json" in sys.argv[1:])


if __name__ == "__main__":
    main()
