#!/usr/bin/env python3
"""Figures of panelsim's line on a pty, in real time: the pace at which a raw step's bytes
arrive at the far end against the line's schedule of one byte every 1/120 s, without and
with --capture (both wires written at the bit level), and how soon a signal ends a long
raw step. The benchmark is the PC on the pty's master end and
times each byte as it arrives. --json prints the figures as JSON; --panelsim names
another panelsim (an older build, to compare).

    benchmarks/bench_panelsim.py [--json] [--panelsim PATH] [BUILD_DIR]
"""

import os
import select
import signal
import subprocess
import tempfile
import time
import tty
from pathlib import Path

from pty_bench import arguments, figure, print_figures

CHARACTER = 1 / 120         # seconds a byte at 1200 bit/s, 8N1
PACE_BYTES = 800
STOP_BYTES = 4096           # the longest raw step: 34 s of the line
STOP_AFTER = 10             # bytes read before the signal
IO_LIMIT = 5                # seconds for any one read
PACE_GOAL = 0.01            # the whole run at most 1 % off the schedule
WHO = "bench_panelsim"


def switch_frames(count):
    """count bytes of switch frames, Sw0 and Sw1 in turn."""
    frames = b"".join(bytes([0x53, 0x05, 0x00, 1 + i % 2]) for i in range((count + 3) // 4))
    return frames[:count]


class Panelsim:
    """panelsim playing a raw step of these bytes on a fresh pty, then quitting."""

    def __init__(self, panelsim, folder, data, capture=None):
        # The slave end stays open here too, so that the master reads no error before
        # panelsim has opened it, nor after it has closed it.
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        script = Path(folder) / "steps"
        script.write_text("raw " + data.hex(" ") + "\nquit\n")
        self.process = subprocess.Popen(
            [panelsim, "--headless", "--frames", "/dev/null", "--device",
             os.ttyname(self.slave), "--script", str(script), "--time-limit", "120",
             *(["--capture", str(capture)] if capture else [])],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def read(self, count):
        """Up to count bytes, each with the moment its read returned."""
        arrivals = []
        while len(arrivals) < count:
            if not select.select([self.master], [], [], IO_LIMIT)[0]:
                break
            now = time.perf_counter()
            arrivals += [(byte, now) for byte in os.read(self.master, count - len(arrivals))]
        return arrivals

    def end(self):
        status = self.process.wait(timeout=IO_LIMIT)
        rest = b""
        while select.select([self.master], [], [], 0)[0]:
            rest += os.read(self.master, 4096)
        os.close(self.master)
        os.close(self.slave)
        return status, rest


def pace_figures(panelsim, folder, capture=None):
    """The pace figures; with capture, of a run that writes its capture there."""
    data = switch_frames(PACE_BYTES)
    sim = Panelsim(panelsim, folder, data, capture)
    try:
        arrivals = sim.read(PACE_BYTES)
    finally:
        sim.end()
    pace = "panelsim pace, pty" + (" --capture" if capture else "")
    if bytes(b for b, _ in arrivals) != data:
        raise SystemExit(f"{WHO}: {len(arrivals)} of the {PACE_BYTES} bytes came, or others")
    first = arrivals[0][1]
    took = arrivals[-1][1] - first
    schedule = (PACE_BYTES - 1) * CHARACTER
    behind = [(t - first - k * CHARACTER) * 1000 for k, (_, t) in enumerate(arrivals)]
    gaps = sorted((b - a) * 1000 for (_, a), (_, b) in zip(arrivals, arrivals[1:]))
    off = abs(took - schedule) / schedule
    figures = [
        figure(f"{pace}: {PACE_BYTES} bytes of a raw step, first to last", took, "s",
               f"{schedule:.3f} s ± {PACE_GOAL:.0%}", off <= PACE_GOAL),
        figure(f"{pace}: mean gap between bytes", took / (PACE_BYTES - 1) * 1000, "ms"),
        figure(f"{pace}: median gap", gaps[len(gaps) // 2], "ms"),
        figure(f"{pace}: most behind the schedule", max(behind), "ms"),
        figure(f"{pace}: behind the schedule at the last byte", behind[-1], "ms"),
    ]
    if capture:
        figures.append(figure(f"{pace}: the capture's size", Path(capture).stat().st_size / 1024,
                              "KiB"))
    return figures


def stop_figures(panelsim, folder):
    data = switch_frames(STOP_BYTES)
    sim = Panelsim(panelsim, folder, data)
    try:
        got = bytes(b for b, _ in sim.read(STOP_AFTER))
        signalled = time.perf_counter()
        sim.process.send_signal(signal.SIGTERM)
        # Until panelsim has ended, and what it sent before.
        deadline = time.monotonic() + STOP_BYTES * CHARACTER + 2 * IO_LIMIT
        while sim.process.poll() is None and time.monotonic() < deadline:
            if select.select([sim.master], [], [], 0.01)[0]:
                got += os.read(sim.master, 4096)
        ended = time.perf_counter()
    finally:
        status, rest = sim.end()
    received = len(got) + len(rest)
    # 12 when the signal comes as the 10th byte arrives; whole frames in any case.
    return [
        figure(f"panelsim SIGTERM {STOP_AFTER} bytes into a raw step of {STOP_BYTES}: "
               "bytes sent in all", received, "bytes", "whole frames, the step cut short",
               received % 4 == 0 and received < STOP_BYTES and status == -signal.SIGTERM),
        figure("panelsim the same: signal to the end of the process", (ended - signalled) * 1000,
               "ms"),
    ]


def main():
    args = arguments("--panelsim")
    panelsim = args.panelsim or str(args.build / "panelsim" / "panelsim")
    with tempfile.TemporaryDirectory(prefix="bench-panelsim-") as folder:
        figures = (pace_figures(panelsim, folder)
                   + pace_figures(panelsim, folder, Path(folder) / "line.vcd")
                   + stop_figures(panelsim, folder))
    print_figures(figures, args.json)


if __name__ == "__main__":
    main()
