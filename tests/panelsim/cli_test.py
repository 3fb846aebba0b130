#!/usr/bin/env python3
"""panelsim as a user meets it: its messages and statuses, and the bytes it answers
with over TCP and over a pty, played against it by a small stand-in PC.

    cli_test.py PANELSIM CASE
"""

import json
import os
import pty
import shutil
import select
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

LIMIT = 15


class Panelsim:
    def __init__(self, path, *args, script=None):
        self.dir = Path(tempfile.mkdtemp(prefix="panelsim-test-"))
        self.log = self.dir / "log.jsonl"
        argv = [path, "--headless", "--log", str(self.log), "--time-limit", "30", *args]
        if script is not None:
            (self.dir / "script").write_text(script)
            argv += ["--script", str(self.dir / "script")]
        if "--device" not in args:
            argv += ["--port-file", str(self.dir / "port")]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)

    def port(self):
        deadline = time.monotonic() + LIMIT
        path = self.dir / "port"
        while time.monotonic() < deadline:
            if path.exists() and path.read_text().strip():
                return int(path.read_text())
            if self.process.poll() is not None:
                raise SystemExit(f"panelsim ended early: {self.process.stderr.read()}")
            time.sleep(0.02)
        raise SystemExit("panelsim did not listen")

    def finish(self):
        """Waits for panelsim to end; keeps its logged frames and removes its files."""
        try:
            self.process.wait(timeout=LIMIT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            lines = self.log.read_text().splitlines() if self.log.exists() else []
            self.logged = [json.loads(l) for l in lines if '"frame"' in l]
            shutil.rmtree(self.dir, ignore_errors=True)
        return self.process.returncode, self.process.stderr.read()

    def frames(self):
        return self.logged


def expect(what, seen, wanted):
    if seen != wanted:
        raise SystemExit(f"FAILED: {what}: wanted {wanted!r}, saw {seen!r}")


def expect_in(what, part, whole):
    if part not in whole:
        raise SystemExit(f"FAILED: {what}: {part!r} not in {whole!r}")


def read_exactly(read, count):
    data = b""
    deadline = time.monotonic() + LIMIT
    while len(data) < count and time.monotonic() < deadline:
        data += read(count - len(data))
    return data


def case_bad_option(path):
    run = subprocess.run([path, "--headless", "--answer", "maybe"], capture_output=True,
                         text=True, timeout=LIMIT)
    expect("status", run.returncode != 0, True)
    expect_in("message", "--answer", run.stderr + run.stdout)


def case_bad_script(path):
    sim = Panelsim(path, script="sleep 10\nswitch 300\n")
    status, errors = sim.finish()
    expect("status", status, 2)
    expect_in("message", "script line 2", errors)


def case_port_in_use(path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    run = subprocess.run([path, "--headless", "--port", str(port)], capture_output=True,
                         text=True, timeout=LIMIT)
    expect("status", run.returncode, 5)
    expect_in("message", f"cannot listen on 127.0.0.1:{port}", run.stderr)


def case_no_pc(path):
    sim = Panelsim(path, "--port", "0", "--connect-limit", "0.3")
    status, errors = sim.finish()
    expect("status", status, 6)
    expect_in("message", "no PC connected", errors)


def case_pc_goes_away(path):
    for script, message in (('wait write 1 "Sw  Release"\n', "went away before the script ended"),
                            (None, "the PC went away")):
        sim = Panelsim(path, "--port", "0", script=script)
        socket.create_connection(("127.0.0.1", sim.port()), timeout=LIMIT).close()
        status, errors = sim.finish()
        expect("status", status, 4)
        expect_in("message", message, errors)


def case_answers_over_tcp(path):
    sim = Panelsim(path, "--port", "0", "--id", "513", script="wait write 1\nswitch 2 9\n")
    pc = socket.create_connection(("127.0.0.1", sim.port()), timeout=LIMIT)
    pc.sendall(bytes([0x4D, 0x28, 0x4D, 0x0D, 0x4D, 0x00]))
    start = time.monotonic()
    reply = read_exactly(pc.recv, 4)
    took = time.monotonic() - start
    expect("identifier reply", reply, bytes([0x53, 0x01, 0x02, 0x01]))
    expect("paced at 1200 bit/s", took >= 3 * 0.008, True)
    pc.sendall(bytes([0x4D, 0x0C, 0x01, 0x02]) + b"hi")
    expect("switch event", read_exactly(pc.recv, 4), bytes([0x53, 0x05, 0x09, 0x02]))
    pc.close()
    status, _ = sim.finish()
    expect("status", status, 0)
    texts = [f["text"] for f in sim.frames()]
    expect("decoded frames", texts, [
        "PC → command 0x28", "PC → command 0x0D", "PC → get identifier",
        "panel → identifier 513", 'PC → write line 1 "hi"', "panel → switch state 2"])


def case_quit_sends_what_is_queued_first(path):
    sim = Panelsim(path, "--port", "0", script="switch 1\nraw 53 05 00 02 53 05 00 00\nquit\n")
    pc = socket.create_connection(("127.0.0.1", sim.port()), timeout=LIMIT)
    received = read_exactly(pc.recv, 12)
    status, _ = sim.finish()
    expect("bytes before the line closed", received,
           bytes([0x53, 0x05, 0x00, 0x01, 0x53, 0x05, 0x00, 0x02, 0x53, 0x05, 0x00, 0x00]))
    expect("status", status, 0)
    pc.close()


def case_answers_over_a_pty(path):
    master, slave = pty.openpty()
    tty.setraw(master)
    sim = Panelsim(path, "--device", os.ttyname(slave), "--answer", "cut", "--cut-after", "2",
                   script="wait write 0 \"x\"\nquit\n")
    os.close(slave)
    time.sleep(0.3)
    os.write(master, bytes([0x4D, 0x00]))

    def read(count):
        ready, _, _ = select.select([master], [], [], LIMIT)
        return os.read(master, count) if ready else b""

    expect("cut-off reply", read_exactly(read, 2), bytes([0x53, 0x01]))
    os.write(master, bytes([0x4D, 0x0C, 0x00, 0x01]) + b"x")
    status, errors = sim.finish()
    os.close(master)
    expect("status", (status, errors.count("went away")), (0, 0))


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print(";".join(sorted(CASES)))
    else:
        CASES[sys.argv[2]](sys.argv[1])
        print(f"passed {sys.argv[2]}")
