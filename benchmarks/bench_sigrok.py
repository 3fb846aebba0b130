#!/usr/bin/env python3
"""Figures of the sigrok protocol decoder: how long sigrok-cli takes to decode an hour of
a busy line through uart,panel (a switch event every second and the monitor's answer to
it, written by the capture tool with panelsim's writer, at 100 kHz), and the capture's
size. --json prints the figures as JSON; --sigrok-cli names another sigrok-cli.

    benchmarks/bench_sigrok.py [--json] [--sigrok-cli PATH] [BUILD_DIR]
"""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from pty_bench import arguments, figure, print_figures

SECONDS = 3600
# One switch frame and one line-1 write a second, but in the first second.
FRAMES = 2 * (SECONDS - 1)
DECODE_LIMIT = 1800
WHO = "bench_sigrok"


def main():
    args = arguments("--sigrok-cli")
    sigrok_cli = args.sigrok_cli or shutil.which("sigrok-cli")
    tool = args.build / "tests" / "sigrok" / "sigrok_capture_tool"
    decoders = Path(__file__).resolve().parent.parent / "sigrok"
    if sigrok_cli is None or not tool.exists():
        raise SystemExit(f"{WHO}: needs sigrok-cli and {tool} (a build with the tests)")
    with tempfile.TemporaryDirectory(prefix="bench-sigrok-") as folder:
        capture = Path(folder) / "hour.vcd"
        start = time.perf_counter()
        subprocess.run([tool, "busy", capture, str(SECONDS)], check=True, timeout=DECODE_LIMIT)
        written = time.perf_counter() - start
        size = capture.stat().st_size
        start = time.perf_counter()
        done = subprocess.run(
            [sigrok_cli, "-i", capture, "-P", "uart:baudrate=1200:tx=TXD:rx=RXD,panel",
             "-A", "panel=pc-frame:panel-frame"],
            capture_output=True, text=True, timeout=DECODE_LIMIT,
            env=dict(os.environ, SIGROKDECODE_DIR=str(decoders)))
        took = time.perf_counter() - start
    if done.returncode != 0 or done.stderr:
        raise SystemExit(f"{WHO}: sigrok-cli ended with {done.returncode}: {done.stderr}")
    frames = len(done.stdout.splitlines())
    print_figures([
        figure("sigrok: an hour's capture at 100 kHz, its size", size / 2**20, "MiB"),
        figure("sigrok: the same, written by the capture tool", written, "s"),
        figure("sigrok: sigrok-cli decoding it through uart,panel", took, "s",
               "under the hour", took < SECONDS),
        figure("sigrok: frames decoded", frames, "frames", f"all {FRAMES}", frames == FRAMES),
    ], args.json)


if __name__ == "__main__":
    main()
