#!/usr/bin/env python3
"""Figures of the native Linux monitor (build/linux/panelmon) on a pty, in real time:
the CPU it uses while it waits, and how soon it answers a switch event. The benchmark
plays the panel itself on the pty's master end, so no line time is added: what is
measured is the program's own delay. --json prints the figures as JSON.

    benchmarks/bench_linux.py [--json] [BUILD_DIR]
"""

import json
import os
import select
import statistics
import subprocess
import sys
import time
import tty
from pathlib import Path

IDLE_SECONDS = 5
REACTIONS = 200
EVENT_GAP = 0.02            # seconds between a frame's first three bytes and its last
IO_LIMIT = 5                # seconds for any one read from the monitor
START = bytes([0x4D, 0x28, 0x4D, 0x0D, 0x4D, 0x00])
ID_REPLY = bytes([0x53, 0x01, 0x00, 0x2A])
LINE_FRAME = {0: 4 + 16, 1: 4 + 11}   # write-line frames: the identifier line, line 1
IDLE_GOAL_PERCENT = 1.0
REACTION_GOAL_MS = 2.0


def read_exactly(fd, count):
    data = b""
    deadline = time.monotonic() + IO_LIMIT
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit(f"bench_linux: the monitor sent {data!r}, wanted {count} bytes")
        data += os.read(fd, count - len(data))
    return data


def cpu_seconds(pid):
    """Time on a CPU: to the nanosecond from schedstat where the kernel keeps it, else
    utime + stime in clock ticks."""
    schedstat = Path(f"/proc/{pid}/schedstat")
    if schedstat.exists():
        return int(schedstat.read_text().split()[0]) / 1e9
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
        read_exactly(self.master, len(START))
        self.id_sent = time.perf_counter()
        if answer:
            os.write(self.master, ID_REPLY)
            read_exactly(self.master, LINE_FRAME[0] + LINE_FRAME[1])

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        os.close(self.master)
        os.close(self.slave)


def idle_percent(build, stdin):
    monitor = Monitor(build, stdin)
    try:
        time.sleep(0.2)
        before, start = cpu_seconds(monitor.process.pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        used = cpu_seconds(monitor.process.pid) - before
        return 100 * used / (time.monotonic() - start)
    finally:
        monitor.end()


def reaction_ms(build):
    """From writing a switch frame's last byte to the first byte of the line-1 frame."""
    read_end, write_end = os.pipe()
    monitor = Monitor(build, read_end)
    times = []
    try:
        for i in range(REACTIONS):
            os.write(monitor.master, bytes([0x53, 0x05, 0x00]))
            time.sleep(EVENT_GAP)
            before = time.perf_counter()
            os.write(monitor.master, bytes([1 + i % 2]))
            if not select.select([monitor.master], [], [], IO_LIMIT)[0]:
                raise SystemExit("bench_linux: no line-1 frame after a switch event")
            times.append((time.perf_counter() - before) * 1000)
            read_exactly(monitor.master, LINE_FRAME[1])
    finally:
        monitor.end()
        os.close(read_end)
        os.close(write_end)
    return times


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


def figure(name, value, unit, goal="", met=True):
    return {"name": name, "value": value, "unit": unit, "goal": goal, "met": met}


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
    times = sorted(reaction_ms(build))
    worst = times[-1]
    figures += [
        figure("Linux monitor reaction, pty: median", statistics.median(times), "ms"),
        figure("Linux monitor reaction, pty: 99th percentile", times[int(0.99 * len(times)) - 1],
               "ms"),
        figure(f"Linux monitor reaction, pty: worst of {REACTIONS}", worst, "ms",
               f"<= {REACTION_GOAL_MS} ms + line time", worst <= REACTION_GOAL_MS),
    ]
    cpu, waited = silent_panel(build)
    figures += [
        # Wake-ups come through the scheduler: on a busy machine the worst case grows.
        figure("Linux monitor: load average while measured", os.getloadavg()[0], ""),
        figure("Linux monitor, silent panel: identifier request to exit", waited, "s"),
        figure("Linux monitor, silent panel: CPU of the whole run", cpu * 1000, "ms"),
    ]
    if "--json" in sys.argv[1:]:
        print(json.dumps(figures, indent=2))
        return
    for f in figures:
        goal = ("goal met: " if f["met"] else "GOAL MISSED: ") + f["goal"] if f["goal"] else ""
        print(f"{f['name']:<58} {f['value']:>12.3f} {f['unit']:<10} {goal}")


if __name__ == "__main__":
    main()
