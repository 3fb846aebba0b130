#!/usr/bin/env python3
"""Figures of panellcdd on paneld on a pty, in real time: a widget_set to the first byte
of its row's frame on the line, panellcdd's CPU with Debian's lcdproc connected, its
memory per client, and a replug to the screen drawn again. The daemon sits on the tests'
own cable (pykit.daemon_session): for the first figure the benchmark reads the daemon's
side itself, so no line time is added (a row's frame takes 0.17 s on a real line).
--json prints the figures as JSON; --cpu-seconds N sets how long lcdproc runs (60).

    benchmarks/bench_panellcdd.py [--json] [--cpu-seconds N] [BUILD_DIR]
"""

import os
import select
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path[0:0] = [str(TOP / "tests"), str(TOP), str(TOP / "tests" / "lcdd")]

from pty_bench import print_figures, spread  # noqa: E402
from pykit.daemon_session import DaemonSession, frames_of, memory_of  # noqa: E402
from lcdd_cases import LcdClient, free_port  # noqa: E402

WHO = "bench_panellcdd"
SETS = 200
CLIENTS = 30
WIDGETS = 10


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_lcdd(session, build, daemon):
    port = free_port()
    program = session.start([str(build / "linux/panellcdd"), "--socket",
                             str(daemon.socket_path), "--listen", f"127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline or program.poll() is not None:
                raise SystemExit(f"{WHO}: panellcdd does not listen")
            time.sleep(0.05)
    program.port = port
    return program


def ask(client, line):
    client.send(line + "\n")
    while True:
        got = client.line()
        if not got.startswith((b"listen", b"ignore")):
            return got


def screen(client, name, rows=2):
    for line in [f"screen_add {name}", f"screen_set {name} -heartbeat off"]:
        ask(client, line)
    for n in range(rows):
        ask(client, f"widget_add {name} w{n} string")
        ask(client, f"widget_set {name} w{n} 1 {1 + n % 2} {{row {n}}}")


def read_frame(master, size):
    got = b""
    while len(got) < size and select.select([master], [], [], 5)[0]:
        got += os.read(master, size - len(got))
    return got


def main():
    args = sys.argv[1:]
    as_json = "--json" in args
    args = [a for a in args if a != "--json"]
    cpu_for = 60
    if "--cpu-seconds" in args:
        at = args.index("--cpu-seconds")
        cpu_for = int(args[at + 1])
        del args[at:at + 2]
    build = Path(args[0] if args else "build").resolve()
    figures = []
    with DaemonSession(WHO, build / "linux", str(build / "panelsim/panelsim")) as session:
        panel = session.start_panel()
        daemon = session.paneld(panel.line.link, ["--check", "0"])
        lcdd = start_lcdd(session, build, daemon)
        client = LcdClient(lcdd.port)
        ask(client, "hello")
        screen(client, "s")
        time.sleep(1.0)
        panel.line.hold()
        master = panel.line.master
        while select.select([master], [], [], 0.5)[0]:
            os.read(master, 65536)
        delays = []
        for turn in range(SETS):
            text = f"value {turn:05d}".ljust(16).encode()
            client.send(f"widget_set s w0 1 1 {{value {turn:05d}}}\n")
            start = time.perf_counter()
            if not select.select([master], [], [], 5)[0]:
                raise SystemExit(f"{WHO}: no frame for widget_set {turn}")
            delays.append((time.perf_counter() - start) * 1000)
            frame = bytes([0x4D, 0x0C, 0, len(text)]) + text
            got = read_frame(master, len(frame))
            if got != frame:
                raise SystemExit(f"{WHO}: wanted the frame {frame!r}, saw {got!r}")
            if client.line() != b"success":
                raise SystemExit(f"{WHO}: widget_set {turn} not answered success")
            time.sleep(0.01)
        panel.line.release()
        figures += spread("widget_set sent -> first byte of its row's frame", delays,
                          goal="<= 2 ms + line time", met=max(delays) <= 2.0)

        # Memory per client: CLIENTS more, each with a screen of WIDGETS strings.
        before = memory_of(lcdd)
        others = []
        for n in range(CLIENTS):
            other = LcdClient(lcdd.port)
            ask(other, "hello")
            screen(other, f"c{n}", WIDGETS)
            others.append(other)
        after = memory_of(lcdd)
        figures.append({"name": f"memory per client with a screen of {WIDGETS} widgets",
                        "value": round((after - before) / CLIENTS, 1), "unit": "KiB",
                        "goal": "", "met": True})
        for other in others:
            other.close()
        time.sleep(0.5)

        # A replug: the cable's new pty to the screen's rows written on it.
        ask(client, "screen_set s -priority alert")
        time.sleep(1.0)
        plug = len(panel.line.all_sent())
        start = time.perf_counter()
        panel.line.replug()
        deadline = time.monotonic() + 20
        while True:
            sent = panel.line.all_sent()
            if len(sent) > plug:
                rows = {l: t for c, l, t in frames_of(sent[-1])[0] if c == 0x0C}
                if rows.get(0, b"").startswith(b"value") and rows.get(1, b"").startswith(b"row 1"):
                    break
            if time.monotonic() > deadline:
                raise SystemExit(f"{WHO}: the screen was not drawn again after the replug")
            time.sleep(0.005)
        figures.append({"name": "replug -> the screen's two rows written again",
                        "value": round((time.perf_counter() - start) * 1000, 1), "unit": "ms",
                        "goal": "", "met": True})
        client.close()

        # CPU with lcdproc's five screens connected.
        lcdproc = shutil.which("lcdproc")
        if lcdproc:
            config = session.dir / "lcdproc.conf"
            config.write_text("[lcdproc]\nForeground=yes\n")
            feeder = session.start([lcdproc, "-c", str(config), "-s", "127.0.0.1", "-p",
                                    str(lcdd.port), "-f", "C", "M", "L", "U", "T"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(2)
            memory_start = memory_of(lcdd)
            used = cpu_seconds(lcdd.pid)
            time.sleep(cpu_for)
            used = cpu_seconds(lcdd.pid) - used
            share = 100 * used / cpu_for
            figures.append({"name": f"CPU with lcdproc C M L U T, {cpu_for} s",
                            "value": round(share, 3), "unit": "% of a core",
                            "goal": "<= 0.5 %", "met": share <= 0.5})
            figures.append({"name": f"memory growth with lcdproc, {cpu_for} s",
                            "value": memory_of(lcdd) - memory_start, "unit": "KiB",
                            "goal": "flat", "met": memory_of(lcdd) - memory_start <= 64})
            feeder.terminate()
            feeder.wait(10)
    print_figures(figures, as_json)


if __name__ == "__main__":
    main()
