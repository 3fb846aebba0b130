"""What the real-time benchmarks share: a program readied on a pty whose master end the
benchmark plays as the panel, switch events timed to the program's answer, the CPU a
process used, and the figures' form (a name, a value, a unit, a goal and whether it was
met)."""

import argparse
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
SWITCH_FRAME_HEAD = bytes([0x53, 0x05, 0x00])   # a switch frame but its state byte
SWITCH_NONE, SWITCH_SW0, SWITCH_SW1 = 0, 1, 2


def read_exactly(fd, count, limit, who):
    """count bytes from the program, each read within limit seconds; who names the
    benchmark in the message when they do not come."""
    data = b""
    deadline = time.monotonic() + limit
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit(f"{who}: the program sent {data!r}, wanted {count} bytes")
        data += os.read(fd, count - len(data))
    return data


def readable_at(fd, limit, failure):
    """The moment fd has something to read, within limit seconds; failure is the message
    when it has not."""
    if not select.select([fd], [], [], limit)[0]:
        raise SystemExit(failure)
    return time.perf_counter()


def ready(master, limit, who, answer=True, then=LINE_FRAME[0] + LINE_FRAME[1]):
    """Reads the program's start-up frames; answers the identifier request unless told
    not to and reads the then bytes that follow the answer (the monitor's two line
    frames). Returns the moment the request was read."""
    read_exactly(master, len(START), limit, who)
    id_sent = time.perf_counter()
    if answer:
        os.write(master, ID_REPLY)
        read_exactly(master, then, limit, who)
    return id_sent


def switch_reactions_ms(master, states, answered, count=REACTIONS):
    """count switch frames, their states taken from states in turn: from writing each
    frame's last byte to answered(state), which waits for the program's answer, takes it
    whole and returns the moment it was there to read. Sorted."""
    times = []
    for i in range(count):
        state = states[i % len(states)]
        os.write(master, SWITCH_FRAME_HEAD)
        time.sleep(EVENT_GAP)
        before = time.perf_counter()
        os.write(master, bytes([state]))
        times.append((answered(state) - before) * 1000)
    return sorted(times)


def reactions_ms(master, limit, who):
    """From writing a switch frame's last byte to the first byte of the monitor's line-1
    frame, REACTIONS times, Sw0 and Sw1 in turn, sorted."""
    def answered(_):
        at = readable_at(master, limit, f"{who}: no line-1 frame after a switch event")
        read_exactly(master, LINE_FRAME[1], limit, who)
        return at
    return switch_reactions_ms(master, (SWITCH_SW0, SWITCH_SW1), answered)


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


def spread(name, samples, unit="ms", goal="", met=True):
    """The median and the worst of samples, the worst against its goal."""
    samples = sorted(samples)
    return [figure(f"{name}, median of {len(samples)}", round(statistics.median(samples), 3), unit),
            figure(f"{name}, worst of {len(samples)}", round(samples[-1], 3), unit, goal, met)]


def time_figures(name, times, goal_ms=None):
    """Median, 99th percentile and worst of sorted times in milliseconds, the worst
    against its goal (goal_ms plus the line time) where there is one."""
    worst = times[-1]
    goal = ("", True) if goal_ms is None else (f"<= {goal_ms} ms + line time",
                                               worst <= goal_ms)
    return [
        figure(f"{name}: median", statistics.median(times), "ms"),
        figure(f"{name}: 99th percentile", times[int(0.99 * len(times)) - 1], "ms"),
        figure(f"{name}: worst of {len(times)}", worst, "ms", *goal),
    ]


def reaction_figures(who, times):
    """The reaction's figures; who names the monitor ("Linux monitor")."""
    return time_figures(f"{who} reaction, pty", times, REACTION_GOAL_MS)


def idle_cpu_percent(pids, seconds=IDLE_SECONDS):
    """The CPU the processes used together while they waited, in percent of a core, over
    seconds after a moment to settle."""
    time.sleep(0.2)
    before, start = sum(cpu_seconds(pid) for pid in pids), time.monotonic()
    time.sleep(seconds)
    used = sum(cpu_seconds(pid) for pid in pids) - before
    return 100 * used / (time.monotonic() - start)


def arguments(program_option):
    """A benchmark's command line: --json, the program to measure (program_option, such
    as --panelsim; None: the build's) and the build folder (default build)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    parser.add_argument(program_option, metavar="PATH", help="the program to measure")
    parser.add_argument("build", nargs="?", default="build", type=Path)
    return parser.parse_args()


def print_figures(figures, as_json):
    if as_json:
        print(json.dumps(figures, indent=2))
        return
    for f in figures:
        goal = ("goal met: " if f["met"] else "GOAL MISSED: ") + f["goal"] if f["goal"] else ""
        print(f"{f['name']:<58} {f['value']:>12.3f} {f['unit']:<10} {goal}")
