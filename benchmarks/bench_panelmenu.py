#!/usr/bin/env python3
"""Figures of panelmenu on paneld on a pty, in real time: a short press of Sw0 (its
release, which is when a short press counts) to the first byte of the new line 1 on the
line, and panelmenu's memory over those presses. The daemon sits on the tests' own cable
(pykit.daemon_session), so the switch frames are written straight into the daemon's side
and no line time is added: on a real line the release frame takes 33 ms to arrive, and
the goal is 2 ms past its end.
--json prints the figures as JSON.

    benchmarks/bench_panelmenu.py [--json] [BUILD_DIR]
"""

import os
import select
import subprocess
import sys
import time
from pathlib import Path

# The tests' helpers (tests/pykit) and the DOSBox driver they stand on (dosbox/, at
# the top).
TOP = Path(__file__).resolve().parent.parent
sys.path[0:0] = [str(TOP / "tests"), str(TOP)]

from pty_bench import print_figures, spread  # noqa: E402
from pykit.daemon_session import DaemonSession, memory_of  # noqa: E402

WHO = "bench_panelmenu"
PRESSES = 200
ITEMS = 7
PRESS = b"S\x05\x00\x01"     # Sw0 down
RELEASE = b"S\x05\x00\x00"   # both up
HOLD = 0.02                  # seconds between the press and its release: a short press


def read_frame(master, size):
    got = b""
    while len(got) < size and select.select([master], [], [], 5)[0]:
        got += os.read(master, size - len(got))
    return got


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    as_json = "--json" in sys.argv[1:]
    build = Path(args[0] if args else "build").resolve()
    figures = []
    with DaemonSession(WHO, build / "linux", str(build / "panelsim/panelsim")) as session:
        labels = [f"item {n}" for n in range(ITEMS)]
        menu = session.dir / "bench.menu"
        menu.write_text('title "Bench"\n' +
                        "".join(f'run "{label}" = true\n' for label in labels))
        panel = session.start_panel()
        daemon = session.paneld(panel.line.link, ["--check", "0"])
        status = session.client(daemon)
        status.expect(b"id 42")
        status.send("0 status\n1 clock\n")
        status.sync()
        program = session.start([str(build / "linux/panelmenu"), "--socket",
                                 str(daemon.socket_path), "--idle", "3600", str(menu)],
                                stdout=subprocess.DEVNULL)
        panel.line.hold()
        master = panel.line.master
        # Connected once a press brings it to the front: pressed until it does.
        deadline = time.monotonic() + 10
        while True:
            panel.line.from_panel(PRESS)
            time.sleep(HOLD)
            panel.line.from_panel(RELEASE)
            if select.select([master], [], [], 0.5)[0]:
                break
            if time.monotonic() > deadline or program.poll() is not None:
                raise SystemExit(f"{WHO}: the menu never came to the front")
        time.sleep(0.3)
        os.read(master, 65536)
        at = 0
        delays = []
        before = memory_of(program)
        for turn in range(PRESSES):
            at = (at + 1) % ITEMS
            panel.line.from_panel(PRESS)
            time.sleep(HOLD)
            panel.line.from_panel(RELEASE[:3])
            time.sleep(0.005)
            start = time.perf_counter()
            panel.line.from_panel(RELEASE[3:])
            if not select.select([master], [], [], 5)[0]:
                raise SystemExit(f"{WHO}: no frame for press {turn}")
            delays.append((time.perf_counter() - start) * 1000)
            text = labels[at].encode()
            frame = bytes([0x4D, 0x0C, 1, len(text)]) + text
            got = read_frame(master, len(frame))
            if got != frame:
                raise SystemExit(f"{WHO}: wanted the frame {frame!r}, saw {got!r}")
        after = memory_of(program)
        panel.line.release()
        worst = max(delays)
        figures += spread("menu: release frame's last byte -> first byte of the new line 1",
                          delays, goal="<= 2 ms + line time", met=worst <= 2.0)
        figures.append({"name": f"menu: memory growth over {PRESSES} presses",
                        "value": after - before, "unit": "KiB", "goal": "flat",
                        "met": after - before <= 64})
    print_figures(figures, as_json)


if __name__ == "__main__":
    main()
