#!/usr/bin/env python3
"""Figures of paneld on a pty, in real time: a switch event to a client's line, a
client's command to its first byte on the line, idle CPU with three clients, memory per
client, and a replug to both lines redrawn. The daemon sits on the tests' own cable
(pykit.daemon_session: a pty the benchmark holds the master of, relayed to panelsim), so
switch frames are written straight into the daemon's side and no line time is added
(on a real line a switch frame takes 33 ms and a frame of n bytes 8.3 ms a byte).
--json prints the figures as JSON.

    benchmarks/bench_paneld.py [--json] [BUILD_DIR]
"""

import os
import select
import sys
import time
from pathlib import Path

# The tests' helpers (tests/pykit) and the DOSBox driver they stand on (dosbox/, at
# the top).
TOP = Path(__file__).resolve().parent.parent
sys.path[0:0] = [str(TOP / "tests"), str(TOP)]

from pty_bench import idle_cpu_percent, print_figures, spread  # noqa: E402
from pykit.daemon_session import (DaemonSession, readied_then_drawn,  # noqa: E402
                                  memory_of)

WHO = "bench_paneld"
EVENTS = 200
COMMANDS = 200
REPLUGS = 100
IDLE_SECONDS = 10
CLIENTS_FOR_MEMORY = 16
SWITCH = {0: b"S\x05\x00\x00", 1: b"S\x05\x00\x01", 2: b"S\x05\x00\x02"}
EVENT_LINE = {0: b"released", 1: b"pressed 0", 2: b"pressed 1"}


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    as_json = "--json" in sys.argv[1:]
    build = Path(args[0] if args else "build").resolve()
    figures = []
    with DaemonSession(WHO, build / "linux", str(build / "panelsim/panelsim")) as session:
        panel = session.start_panel()
        daemon = session.paneld(panel.line.link, ["--check", "0"])
        clients = [session.client(daemon) for _ in range(3)]
        for client in clients:
            client.expect(b"id 42")
        front = clients[0]
        front.send("0 front\n")
        front.sync()

        # Idle: three clients connected, nothing happening.
        idle = idle_cpu_percent([daemon.pid], IDLE_SECONDS)
        figures.append({"name": "idle with three clients, --check 0: CPU", "value": round(idle, 3),
                        "unit": "% of a core", "goal": "0.00 %", "met": idle < 0.005})

        # Switch events: frame's last byte written -> the front client's line there.
        latencies = []
        states = [1, 0, 2, 0]
        for turn in range(EVENTS):
            state = states[turn % len(states)]
            panel.line.from_panel(SWITCH[state][:3])
            time.sleep(0.01)
            start = time.perf_counter()
            panel.line.from_panel(SWITCH[state][3:])
            if not select.select([front.sock], [], [], 5)[0]:
                raise SystemExit(f"{WHO}: no event line for frame {turn}")
            latencies.append((time.perf_counter() - start) * 1000)
            line = front.line()
            if line != EVENT_LINE[state]:
                raise SystemExit(f"{WHO}: wanted {EVENT_LINE[state]!r}, saw {line!r}")
        worst = max(latencies)
        figures += spread("event: switch frame's last byte -> the event line at the front client",
                          latencies, goal="<= 2 ms + line time", met=worst <= 2.0)

        # A command -> its frame's first byte at the cable's master, read here with the
        # relay held.
        panel.line.hold()
        master = panel.line.master
        delays = []
        for turn in range(COMMANDS):
            text = f"text {turn:05d}".encode()
            start = time.perf_counter()
            front.send(f"{turn % 2} ".encode() + text + b"\n")
            if not select.select([master], [], [], 5)[0]:
                raise SystemExit(f"{WHO}: no frame for command {turn}")
            delays.append((time.perf_counter() - start) * 1000)
            frame = bytes([0x4D, 0x0C, turn % 2, len(text)]) + text
            got = b""
            while len(got) < len(frame) and select.select([master], [], [], 5)[0]:
                got += os.read(master, len(frame) - len(got))
            if got != frame:
                raise SystemExit(f"{WHO}: wanted the frame {frame!r}, saw {got!r}")
        panel.line.release()
        figures += spread("command: written by a client -> first byte of its frame on the line",
                          delays)

        # Memory per client.
        base = memory_of(daemon)
        more = [session.client(daemon) for _ in range(CLIENTS_FOR_MEMORY - 3)]
        for client in more:
            client.expect(b"id 42")
            client.send("0 a line of some length for this client\n1 and another one\n")
            client.sync()
        per = (memory_of(daemon) - base) / len(more)
        figures.append({"name": f"memory per client ({len(more)} more, each with two lines)",
                        "value": round(per, 1), "unit": "KiB", "goal": "", "met": True})
        for client in more:
            client.close()

        # Replug -> both lines redrawn.
        front.send("0 front\n1 its other line\n")
        front.sync()
        texts = [b"front", b"its other line"]
        redraws = []
        for turn in range(REPLUGS):
            panel.line.replug()
            start = time.perf_counter()
            deadline = time.monotonic() + 10
            while not readied_then_drawn(panel.line.sent(), texts):
                if time.monotonic() > deadline:
                    raise SystemExit(f"{WHO}: no redraw after replug {turn}")
                time.sleep(0.001)
            redraws.append((time.perf_counter() - start) * 1000)
            front.until(b"id 42")
        figures += spread("replug: new pty behind the link -> both lines redrawn", redraws,
                          goal="<= 2000 ms", met=max(redraws) <= 2000)
    print_figures(figures, as_json)


if __name__ == "__main__":
    main()
