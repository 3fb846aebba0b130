#!/usr/bin/env python3
"""Figures of the native Linux monitor (build/linux/panelmon) on a pty, in real time:
the CPU it uses while it waits, and how soon it answers a switch event. The benchmark
plays the panel itself on the pty's master end, so no line time is added: what is
measured is the program's own delay. --json prints the figures as JSON.

    benchmarks/bench_linux.py [--json] [BUILD_DIR]
"""

import os
import subprocess
import sys
import time
import tty
from pathlib import Path

from pty_bench import (IDLE_GOAL_PERCENT, figure, idle_cpu_percent, print_figures,
                       reaction_figures, ready, reactions_ms)

IO_LIMIT = 5                # seconds for any one read from the monitor
WHO = "bench_linux"

class Monitor:
    """panelmon on a fresh pty, readied: its start-up frames read, the identifier sent."""

    def __init__(self, build, stdin, answer=True):
        # The slave end stays open here too: a pty whose slave is closed by all reads as
        # an error at the master until the monitor has opened it.
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        path = os.ttyname(self.slave)
        self.process = subprocess.Popen([str(build / "linux" / "panelmon"), "--device", path],
                                        stdin=stdin, stdout=subprocess.DEVNULL)
        self.id_sent = ready(self.master, IO_LIMIT, WHO, answer)

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        os.close(self.master)
        os.close(self.slave)


def idle_percent(build, stdin):
    monitor = Monitor(build, stdin)
    try:
        return idle_cpu_percent([monitor.process.pid])
    finally:
        monitor.end()


def reaction_ms(build):
    """From writing a switch frame's last byte to the first byte of the line-1 frame."""
    read_end, write_end = os.pipe()
    monitor = Monitor(build, read_end)
    try:
        return reactions_ms(monitor.master, IO_LIMIT, WHO)
    finally:
        monitor.end()
        os.close(read_end)
        os.close(write_end)


def silent_panel(build):
    """A panel that never answers: CPU over the receive's wait, and how long it took."""
    null = os.open(os.devnull, os.O_RDONLY)
    monitor = Monitor(build, null, answer=False)
    try:
        _, status, usage = os.wait4(monitor.process.pid, 0)
        waited = time.perf_counter() - monitor.id_sent
        monitor.process.returncode = os.waitstatus_to_exitcode(status)
    finally:
        monitor.end()
        os.close(null)
    return usage.ru_utime + usage.ru_stime, waited


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    build = Path(args[0] if args else "build")
    figures = []
    read_end, write_end = os.pipe()
    for what, stdin in (("a pipe", read_end), ("its end", subprocess.DEVNULL)):
        percent = idle_percent(build, stdin)
        figures.append(figure(f"Linux monitor idle, standard input {what}: CPU", percent,
                              "% of core", f"<= {IDLE_GOAL_PERCENT} %",
                              percent <= IDLE_GOAL_PERCENT))
    os.close(read_end)
    os.close(write_end)
    figures += reaction_figures("Linux monitor", reaction_ms(build))
    cpu, waited = silent_panel(build)
    figures += [
        # Wake-ups come through the scheduler: on a busy machine the worst case grows.
        figure("Linux monitor: load average while measured", os.getloadavg()[0], ""),
        figure("Linux monitor, silent panel: identifier request to exit", waited, "s"),
        figure("Linux monitor, silent panel: CPU of the whole run", cpu * 1000, "ms"),
    ]
    print_figures(figures, "--json" in sys.argv[1:])


if __name__ == "__main__":
    main()
