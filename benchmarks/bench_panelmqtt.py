#!/usr/bin/env python3
"""Figures of panelmqtt on a real mosquitto (loopback) and paneld on a pty, in real time:
a publish (a line written to a running mosquitto_pub -l) to the first byte of its frame
on the line, and a release frame's last byte to the event's line at a running
mosquitto_sub, median and worst of 200 each; the bridge's CPU while idle with the broker
connected, and its memory; and a fleet of 20 panels (panelsim, paneld and panelmqtt each)
on one broker: a text and a press for each, each panel's own, none crossed, with CPU and
memory per bridge. The daemon sits on the tests' own cable (pykit.daemon_session): the
switch frames go straight into the daemon's side and no line time is added.
--json prints the figures as JSON.

    benchmarks/bench_panelmqtt.py [--json] [BUILD_DIR]
"""

import os
import select
import subprocess
import sys
import time
from pathlib import Path

# The tests' helpers (tests/pykit, tests/mqtt) and the DOSBox driver they stand on
# (dosbox/, at the top).
TOP = Path(__file__).resolve().parent.parent
sys.path[0:0] = [str(TOP / "tests"), str(TOP / "tests" / "mqtt"), str(TOP)]

from pty_bench import cpu_seconds, idle_cpu_percent, print_figures, spread  # noqa: E402
from pykit.daemon_session import memory_of  # noqa: E402
from mqtt_cases import BASE, MqttSession, panel_lines  # noqa: E402

WHO = "bench_panelmqtt"
SAMPLES = 200
IDLE_SECONDS = 10
FLEET = 20
PRESS = b"S\x05\x00\x01"     # Sw0 down
RELEASE = b"S\x05\x00\x00"   # both up
HOLD = 0.02
LIMIT = 5


def lines_of(process):
    """A reader of a child's standard output, line by line, with a bound."""
    buffer = b""

    def next_line():
        nonlocal buffer
        deadline = time.monotonic() + LIMIT
        while b"\n" not in buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
                raise SystemExit(f"{WHO}: no line from {process.args[0]}")
            data = os.read(process.stdout.fileno(), 65536)
            if not data:
                raise SystemExit(f"{WHO}: {process.args[0]} ended")
            buffer += data
        line, buffer = buffer.split(b"\n", 1)
        return line
    return next_line


def one_bridge(session, figures):
    panel, daemon, bridge, _ = session.setup()
    idle = idle_cpu_percent([bridge.pid], IDLE_SECONDS)
    figures.append({"name": "mqtt: idle, the broker connected: CPU", "value": round(idle, 3),
                    "unit": "% of a core", "goal": "0.00 %", "met": idle < 0.005})
    publisher = subprocess.Popen(["mosquitto_pub", *session.broker_args(), "-q", "1", "-l",
                                  "-t", f"{BASE}/line/1/set"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL)
    session.processes.append(publisher)
    subscriber = session.start(["mosquitto_sub", *session.broker_args(), "-q", "1",
                                "-t", f"{BASE}/switch/0/event"], stdout=subprocess.PIPE)
    event_line = lines_of(subscriber)
    time.sleep(0.5)
    panel.line.hold()
    master = panel.line.master
    before = memory_of(bridge)
    delays = []
    for turn in range(SAMPLES):
        text = f"text {turn}".encode()
        start = time.perf_counter()
        publisher.stdin.write(text + b"\n")
        publisher.stdin.flush()
        if not select.select([master], [], [], LIMIT)[0]:
            raise SystemExit(f"{WHO}: no frame for text {turn}")
        delays.append((time.perf_counter() - start) * 1000)
        frame = bytes([0x4D, 0x0C, 1, len(text)]) + text
        got = b""
        while len(got) < len(frame) and select.select([master], [], [], LIMIT)[0]:
            got += os.read(master, len(frame) - len(got))
        if got != frame:
            raise SystemExit(f"{WHO}: wanted {frame!r}, saw {got!r}")
        time.sleep(0.01)  # paneld's sync answered, the bridge ready for the next
    figures += spread("mqtt: a publish -> the first byte of its line on the line", delays,
                      goal="<= 5 ms + line time", met=max(delays) <= 5.0)
    # The first event on the topic, apart: the broker's and the subscriber's first message
    # there takes some milliseconds more, once.
    delays = []
    for turn in range(SAMPLES + 1):
        panel.line.from_panel(PRESS)
        time.sleep(HOLD)
        panel.line.from_panel(RELEASE[:3])
        time.sleep(0.005)
        start = time.perf_counter()
        panel.line.from_panel(RELEASE[3:])
        line = event_line()
        delays.append((time.perf_counter() - start) * 1000)
        if line != b'{"event_type": "press"}':
            raise SystemExit(f"{WHO}: wanted the press, saw {line!r}")
    first = delays.pop(0)
    figures.append({"name": "mqtt: the first event on the topic, the same way", "value": first,
                    "unit": "ms", "goal": "", "met": True})
    figures += spread("mqtt: a release frame's last byte -> the event at a subscriber",
                      delays, goal="<= 5 ms + line time", met=max(delays) <= 5.0)
    after = memory_of(bridge)
    panel.line.release()
    figures.append({"name": f"mqtt: the bridge's memory after {SAMPLES} texts and presses",
                    "value": after, "unit": "KiB", "goal": "", "met": True})
    figures.append({"name": f"mqtt: its growth over {SAMPLES} texts and presses",
                    "value": after - before, "unit": "KiB", "goal": "flat",
                    "met": after - before <= 64})
    publisher.stdin.close()


def fleet(session, figures):
    session.start_broker()
    panels = []
    for n in range(FLEET):
        panel = session.start_panel(f"panel{n}")
        daemon = session.paneld(panel.line.link, args=("--check", "0"),
                                socket_path=session.dir / f"p{n}.sock")
        panels.append((panel, daemon))
    sub = session.subscribe("paneltools/+/switch/+/event", label="fleet")
    bridges = [session.bridge(daemon, ["--id", f"p{n}"], label=f"bridge{n}")
               for n, (_, daemon) in enumerate(panels)]
    time.sleep(1)
    before = {b.pid: cpu_seconds(b.pid) for b in bridges}
    start = time.monotonic()
    for n in range(FLEET):
        session.publish(f"paneltools/p{n}/line/0/set", f"I am {n}".encode())
    for n, (panel, _) in enumerate(panels):
        deadline = time.monotonic() + 15
        while panel_lines(panel).get(0) != f"I am {n}".encode():
            if time.monotonic() > deadline:
                raise SystemExit(f"{WHO}: panel {n} never showed its text")
            time.sleep(0.05)
    for panel, _ in panels:
        panel.line.from_panel(PRESS)
        time.sleep(HOLD)
        panel.line.from_panel(RELEASE)
    deadline = time.monotonic() + 15
    while len(sub.messages()) < FLEET and time.monotonic() < deadline:
        time.sleep(0.05)
    events = sorted(t for _, t, _ in sub.messages())
    wanted = sorted(f"paneltools/p{n}/switch/0/event" for n in range(FLEET))
    if events != wanted:
        raise SystemExit(f"{WHO}: the fleet's events crossed or went missing: {events}")
    seconds = time.monotonic() - start
    used = [cpu_seconds(b.pid) - before[b.pid] for b in bridges]
    memory = [memory_of(b) for b in bridges]
    figures.append({"name": f"mqtt fleet of {FLEET}: a text and a press each, CPU per bridge "
                    "(mean)", "value": round(1000 * sum(used) / FLEET, 3), "unit": "ms",
                    "goal": "", "met": True})
    figures.append({"name": f"mqtt fleet of {FLEET}: the round's time", "value": seconds,
                    "unit": "s", "goal": "", "met": True})
    idle = idle_cpu_percent([b.pid for b in bridges], IDLE_SECONDS) / FLEET
    figures.append({"name": f"mqtt fleet of {FLEET}: idle CPU per bridge", "value": round(idle, 4),
                    "unit": "% of a core", "goal": "0.00 %", "met": idle < 0.005})
    figures.append({"name": f"mqtt fleet of {FLEET}: memory per bridge (largest)",
                    "value": max(memory), "unit": "KiB", "goal": "", "met": True})


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    as_json = "--json" in sys.argv[1:]
    build = Path(args[0] if args else "build").resolve()
    figures = []
    with MqttSession(WHO, build / "linux", str(build / "panelsim/panelsim")) as session:
        one_bridge(session, figures)
    with MqttSession(WHO + "_fleet", build / "linux", str(build / "panelsim/panelsim")) as session:
        fleet(session, figures)
    print_figures(figures, as_json)


if __name__ == "__main__":
    main()
