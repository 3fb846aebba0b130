"""What the real-time benchmarks share: the monitor readied on a pty whose master end
the benchmark plays as the panel, the reaction's measurement, the CPU a process used, and
the figures' form (a name, a value, a unit, a goal and whether it was met)."""

import json
import os
import select
import statistics
import time
from pathlib import Path

IDLE_SECONDS = 5
REACTIONS = 200
EVENT_GAP = 0.02            # seconds between a frame's first three bytes and its last
START = bytes([0x4D, 0x28, 0x4D, 0x0D, 0x4D, 0x00])
ID_REPLY = bytes([0x53, 0x01, 0x00, 0x2A])
LINE_FRAME = {0: 4 + 16, 1: 4 + 11}   # write-line frames: the identifier line, line 1
IDLE_GOAL_PERCENT = 1.0
REACTION_GOAL_MS = 2.0


def read_exactly(fd, count, limit, who):
    """count bytes from the monitor, each read within limit seconds; who names the
    benchmark in the message when they do not come."""
    data = b""
    deadline = time.monotonic() + limit
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit(f"{who}: the monitor sent {data!r}, wanted {count} bytes")
        data += os.read(fd, count - len(data))
    return data


def ready(master, limit, who, answer=True):
    """Reads the monitor's start-up frames; answers the identifier request unless told
    not to and reads the two line frames. Returns the moment the request was read."""
    read_exactly(master, len(START), limit, who)
    id_sent = time.perf_counter()
    if answer:
        os.write(master, ID_REPLY)
        read_exactly(master, LINE_FRAME[0] + LINE_FRAME[1], limit, who)
    return id_sent


def reactions_ms(master, limit, who):
    """From writing a switch frame's last byte to the first byte of the line-1 frame,
    REACTIONS times, sorted."""
    times = []
    for i in range(REACTIONS):
        os.write(master, bytes([0x53, 0x05, 0x00]))
        time.sleep(EVENT_GAP)
        before = time.perf_counter()
        os.write(master, bytes([1 + i % 2]))
        if not select.select([master], [], [], limit)[0]:
            raise SystemExit(f"{who}: no line-1 frame after a switch event")
        times.append((time.perf_counter() - before) * 1000)
        read_exactly(master, LINE_FRAME[1], limit, who)
    return sorted(times)


def cpu_seconds(pid):
    """Time on a CPU: to the nanosecond from schedstat where the kernel keeps it, else
    utime + stime in clock ticks."""
    schedstat = Path(f"/proc/{pid}/schedstat")
    if schedstat.exists():
        return int(schedstat.read_text().split()[0]) / 1e9
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def figure(name, value, unit, goal="", met=True):
    return {"name": name, "value": value, "unit": unit, "goal": goal, "met": met}


def reaction_figures(who, times):
    """Median, 99th percentile and worst of sorted reaction times, the worst against
    its goal; who names the monitor ("Linux monitor")."""
    worst = times[-1]
    return [
        figure(f"{who} reaction, pty: median", statistics.median(times), "ms"),
        figure(f"{who} reaction, pty: 99th percentile", times[int(0.99 * len(times)) - 1], "ms"),
        figure(f"{who} reaction, pty: worst of {len(times)}", worst, "ms",
               f"<= {REACTION_GOAL_MS} ms + line time", worst <= REACTION_GOAL_MS),
    ]


def print_figures(figures, as_json):
    if as_json:
        print(json.dumps(figures, indent=2))
        return
    for f in figures:
        goal = ("goal met: " if f["met"] else "GOAL MISSED: ") + f["goal"] if f["goal"] else ""
        print(f"{f['name']:<58} {f['value']:>12.3f} {f['unit']:<10} {goal}")
