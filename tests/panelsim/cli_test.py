#!/usr/bin/env python3
"""panelsim as a user meets it: its messages and statuses, and the bytes it answers
with over TCP and over a pty, played against it by a small stand-in PC.

    cli_test.py PANELSIM CASE
"""

import json
import os
import pty
import re
import shutil
import select
import shlex
import signal
import socket
import subprocess
import tempfile
import time
import tty
from pathlib import Path

from pykit.testkit import CaseFailed, cases_in, expect, expect_in, run_cases, wait_until
from pykit.tmux import Tmux
from pykit import manpages

PAGE = Path(__file__).resolve().parents[2] / "docs" / "man" / "panelsim.1"

LIMIT = 15


class Panelsim:
    def __init__(self, path, *args, script=None):
        self.dir = Path(tempfile.mkdtemp(prefix="panelsim-test-"))
        self.log = self.dir / "log.jsonl"
        argv = [path, "--headless", "--log", str(self.log), "--time-limit", "30", *args]
        if script is not None:
            (self.dir / "script").write_text(script)
            argv += ["--script", str(self.dir / "script")]
        if "--device" not in args and "--pty" not in args:
            argv += ["--port-file", str(self.dir / "port")]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)

    def wait_for(self, what, predicate, interval=0.05):
        """wait_until on this panelsim's work: its end without it fails at once, with
        what it said."""
        return wait_until(what, predicate, LIMIT, interval=interval, child=self.process,
                          errors=self.process.stderr.read)

    def port(self):
        path = self.dir / "port"

        def listening():
            if self.process.poll() is not None:
                raise CaseFailed(f"panelsim ended early: {self.process.stderr.read()}")
            return path.exists() and path.read_text().strip()
        return int(wait_until("panelsim to listen", listening, LIMIT, interval=0.02))

    def finish(self):
        """Waits for panelsim to end; keeps its logged frames and removes its files."""
        try:
            self.process.wait(timeout=LIMIT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.log_lines = self.log_text().splitlines()
            self.logged = [json.loads(l) for l in self.log_lines if '"frame"' in l]
            shutil.rmtree(self.dir, ignore_errors=True)
        return self.process.returncode, self.process.stderr.read()

    def frames(self):
        return self.logged

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""


def told(errors):
    """What panelsim said on standard error but that it waits for the PC."""
    return "".join(line for line in errors.splitlines(keepends=True)
                   if not line.startswith("panelsim: waiting for the PC on 127.0.0.1:"))


def read_exactly(read, count):
    """count bytes from read(), as they come."""
    data = bytearray()

    def enough():
        if len(data) < count:
            data.extend(read(count - len(data)))
        return len(data) >= count
    wait_until(f"{count} bytes", enough, LIMIT, interval=0.01)
    return bytes(data)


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
                            (None, "the PC closed the line")):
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
    # A lower bound only: four bytes at 1200 bit/s are three character times apart.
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
    # Bytes written before panelsim has the device would wait for it there; it logs
    # "connected" once it has opened and set it.
    sim.wait_for("panelsim to open the pty", lambda: '"connected"' in sim.log_text())
    os.write(master, bytes([0x4D, 0x00]))

    def read(count):
        ready, _, _ = select.select([master], [], [], LIMIT)
        return os.read(master, count) if ready else b""

    expect("cut-off reply", read_exactly(read, 2), bytes([0x53, 0x01]))
    os.write(master, bytes([0x4D, 0x0C, 0x00, 0x01]) + b"x")
    status, errors = sim.finish()
    os.close(master)
    expect("status", (status, errors.count("went away")), (0, 0))
    expect_in("first line", "panelsim: the panel answers on '", errors)


def case_bytes_waiting_on_the_device_are_no_part_of_the_run(path):
    """What a run before left in the device (a pty pair keeps it) is dropped when
    panelsim opens it: only what the PC sends after the device event counts."""
    master, slave = pty.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    os.write(master, bytes([0x4D, 0x00, 0x4D, 0x0C, 0x00, 5]) + b"stale")
    sim = Panelsim(path, "--device", os.ttyname(slave), script='wait write 0\nquit\n')
    sim.wait_for("panelsim to open the pty", lambda: '"device"' in sim.log_text())
    os.write(master, bytes([0x4D, 0x0C, 0x00, 5]) + b"fresh")
    status, errors = sim.finish()
    os.close(slave)
    os.close(master)
    expect("status", status, 0)
    expect("frames of the run", [f["text"] for f in sim.frames()],
           ['PC → write line 0 "fresh"'])


def open_link(link):
    """The PC's end of panelsim's own pty, through the link, raw and non-blocking."""
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def new_link(link, before):
    """The link's inode once it is another link than `before` (None: any link)."""
    def changed():
        try:
            inode = os.lstat(link).st_ino
        except FileNotFoundError:
            return None
        return inode if inode != before else None
    return wait_until("the link to name a new pty", changed, LIMIT, interval=0.005)


def pty_descriptors(pid):
    """What panelsim holds open of ptys: the master (ptmx) and the slaves."""
    held = []
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:
            continue
        if target == "/dev/ptmx" or target.startswith("/dev/pts/"):
            held.append(target)
    return sorted(held)


def hung_up(fd):
    """True once the PC's end has been hung up: its poll says so, and a read ends."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    events = poller.poll(LIMIT * 1000)
    if not events or not events[0][1] & select.POLLHUP:
        return False
    try:
        return os.read(fd, 64) == b""
    except OSError:  # EIO, as some kernels give
        return True


def case_replugs_are_seen_through_the_link(path):
    """100 times the adapter pulled out and put back: each time the PC's end is hung up
    and the link names a new pty, which answers; panelsim holds no more descriptors at
    the end than after the first, and no more ptys than one."""
    replugs = 100
    with tempfile.TemporaryDirectory() as folder:
        link = Path(folder) / "panel"
        script = "".join(f'wait write 0 "{i}"\nunplug\nplug\n' for i in range(replugs))
        sim = Panelsim(path, "--pty", str(link), script=script + "wait ready\nquit\n")
        inode, descriptors = None, None
        for i in range(replugs + 1):
            inode = new_link(link, inode)
            fd = open_link(link)
            held = pty_descriptors(sim.process.pid)
            expect(f"replug {i}: ptys held", (len(held), "/dev/ptmx" in held), (2, True))
            count = len(os.listdir(f"/proc/{sim.process.pid}/fd"))
            descriptors = descriptors or count
            expect(f"replug {i}: descriptors", count, descriptors)
            if i == replugs:
                break
            os.write(fd, bytes([0x4D, 0x0C, 0x00, len(str(i))]) + str(i).encode())
            expect(f"replug {i}: the PC's end hung up", hung_up(fd), True)
            os.close(fd)
        os.write(fd, bytes([0x4D, 0x00]))
        expect("the last pty answers", read_exactly(lambda n: read_some(fd, n), 4),
               bytes([0x53, 0x01, 0x00, 42]))
        status, errors = sim.finish()
        os.close(fd)
        expect("status", (status, errors.count("\n")), (0, 1))
        expect("the link after the run", os.path.lexists(link), False)
        events = [e["event"] for e in map(json.loads, sim.log_lines) if "event" in e]
        expect("unplugs and plugs logged", (events.count("unplugged"), events.count("plugged in")),
               (replugs, replugs))


def case_the_link_replaces_a_link_only(path):
    """A file or a folder where the link goes is left as it is (status 5); a stale link is
    replaced, and removed at the end of the run."""
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        (folder / "file").write_text("keep\n")
        (folder / "dir").mkdir()
        for name, part in (("file", "cannot make the link '{}': a file that is no symbolic link"),
                           ("dir", "cannot make the link '{}': a file that is no symbolic link"),
                           ("none/x", "cannot make the link '{}': No such file or directory")):
            link = folder / name
            run = run_panelsim(path, ["--headless", "--pty", str(link), "--time-limit", "5"])
            expect(f"{name}: status", run.returncode, STATUS["the port or device could not be opened"])
            expect_one_clear_line(name, run.stderr, part.format(link))
        expect("the file", (folder / "file").read_text(), "keep\n")
        stale = folder / "stale"
        stale.symlink_to("/dev/null")
        run = run_panelsim(path, ["--headless", "--pty", str(stale), "--time-limit", "0.3"])
        expect("a stale link: status", run.returncode, STATUS["the time limit ran out"])
        expect_in("a stale link: replaced", f"'{stale}' (/dev/pts/", run.stderr.decode())
        expect("files left", sorted(p.name for p in folder.iterdir()), ["dir", "file"])


def read_some(fd, count):
    ready, _, _ = select.select([fd], [], [], LIMIT)
    return os.read(fd, count) if ready else b""


def case_a_power_cycle_silences_the_panel_and_blanks_its_lines(path):
    """With its power off, the panel answers no identifier request and takes no frame;
    back on, it answers again, both lines blank."""
    with tempfile.TemporaryDirectory() as folder:
        link = Path(folder) / "panel"
        sim = Panelsim(path, "--pty", str(link), script='wait write 1 "y"\npower off\n'
                       'sleep 3000\npower on\nwait ready\nquit\n')
        new_link(link, None)
        fd = open_link(link)
        os.write(fd, bytes([0x4D, 0x0C, 0x00, 1]) + b"x" + bytes([0x4D, 0x0C, 0x01, 1]) + b"y")
        sim.wait_for("the power to go off", lambda: '"power off"' in sim.log_text())
        os.write(fd, bytes([0x4D, 0x00, 0x4D, 0x0C, 0x00, 1]) + b"z")

        def entries():
            return [json.loads(l) for l in sim.log_text().splitlines()]

        def after(name, log):
            return log[next(i for i, e in enumerate(log) if e.get("event") == name) + 1:]

        sim.wait_for("panelsim to read the request", lambda: len(
            [e for e in after("power off", entries()) if e.get("from") == "pc"]) >= 7)
        sim.wait_for("the power to come back", lambda: '"power on"' in sim.log_text())
        log = entries()
        off = after("power off", log)
        off = off[:next(i for i, e in enumerate(off) if e.get("event") == "power on")]
        expect("while off: the request came, and nothing was made of it",
               [(e.get("from"), "frame" in e) for e in off], [("pc", False)] * 7)
        try:
            expect("while off: bytes to the PC", os.read(fd, 64), b"")
        except BlockingIOError:
            pass
        os.write(fd, bytes([0x4D, 0x00]))
        expect("back on: the answer", read_exactly(lambda n: read_some(fd, n), 4),
               bytes([0x53, 0x01, 0x00, 42]))
        status, _ = sim.finish()
        os.close(fd)
        expect("status", status, 0)
        lines = {e["event"]: e["detail"] for e in map(json.loads, sim.log_lines)
                 if e.get("event", "").startswith("line ")}
        expect("the lines after the power came back", lines, {"line 0": '""', "line 1": '""'})


# What the tests expect of each status, by the words of its entry in the manual page.
STATUS = {
    "done": 0, "a bad command line": 1, "a bad script": 2, "a script wait ran out": 3,
    "the PC went away": 4, "the port or device could not be opened": 5,
    "no PC connected": 6, "the time limit ran out": 7, "a file could not be read or written": 8,
    "no terminal for the view": 9,
}


def run_panelsim(path, args, limit=LIMIT, **kwargs):
    return subprocess.run([path, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=limit, **kwargs)


def expect_one_clear_line(what, stderr, part):
    """One line that begins with panelsim's name, says `part`, and holds no raw control
    byte however hostile the input."""
    expect(f"{what}: one line", stderr.count(b"\n"), 1)
    line = stderr.decode("utf-8", "replace").rstrip("\n")
    expect_in(f"{what}: the message", part, line)
    expect(f"{what}: begins with the program's name", line.startswith("panelsim: "), True)
    expect(f"{what}: control bytes in {line!r}", re.search(r"[\x00-\x1f\x7f]", line), None)
    expect(f"{what}: short enough to read ({len(line)} bytes)", len(line) < 300, True)


# Options a user may get wrong: the status of a bad command line and a part of the message.
BAD_OPTIONS = [
    (["--answer", "wrong", "--wrong-reply", "zz"], "--wrong-reply 'zz': 'zz' is no hex byte"),
    (["--answer", "wrong", "--wrong-reply", "53 zz"], "--wrong-reply '53 zz': 'zz' is no hex"),
    (["--answer", "wrong", "--wrong-reply", "1" * 25], "is no hex byte (00 to FF)"),
    (["--answer", "wrong", "--wrong-reply", "0x53"], "'0x53' is no hex byte"),
    (["--answer", "wrong", "--wrong-reply", ""], "give 1 to 4096 hex bytes"),
    (["--wrong-reply", "53 05 00 00"], "--wrong-reply goes with --answer wrong"),
    (["--cut-after", "1"], "--cut-after goes with --answer cut"),
    (["--answer", "cut", "--cut-after", "4"], "--cut-after '4': not a whole number from 0 to 3"),
    (["--answer", "maybe"], "--answer 'maybe': not one of identifier, wrong, silent, cut"),
    (["--connect-limit", "0"], "--connect-limit '0': not a number of seconds above 0, at most 86400"),
    (["--connect-limit", "nan"], "--connect-limit 'nan': not a number of seconds"),
    (["--connect-limit", "1e300"], "--connect-limit '1e300': not a number of seconds"),
    (["--connect-limit", "inf"], "--connect-limit 'inf'"),
    (["--connect-limit", "-1"], "--connect-limit '-1'"),
    (["--connect-limit", "5s"], "--connect-limit '5s'"),
    (["--time-limit", "nan"], "--time-limit 'nan': not a number of seconds from 0 (never)"),
    (["--time-limit", "-0.5"], "--time-limit '-0.5'"),
    (["--time-limit", "86401"], "--time-limit '86401'"),
    (["--port", "abc"], "--port 'abc': not a whole number from 0 to 65535"),
    (["--port", "65536"], "--port '65536'"),
    (["--port", "-1"], "--port '-1'"),
    (["--port", ""], "--port '': not a whole number"),
    (["--port", "5555", "--port", "5556"], "--port is given 2 times; give it once"),
    (["--id", "65536"], "--id '65536': not a whole number from 0 to 65535"),
    (["--id", "4.2"], "--id '4.2'"),
    (["--id", "42abc"], "--id '42abc'"),
    (["--port", "1", "--device", "/dev/null"], "--port and --device exclude each other"),
    (["--device", "/dev/null", "--port-file", "p"], "--port-file goes with TCP"),
    (["--device", ""], "--device '': give the path"),
    (["--log", ""], "--log '': give a file name"),
    (["--log", "same.jsonl", "--frames", "./same.jsonl"], "--log and --frames name the same file"),
    (["--script", "/etc/hostname", "--log", "/etc/hostname"], "name the same file"),
    (["--capture", ""], "--capture '': give a file name"),
    (["--frames", "run.vcd", "--capture", "./run.vcd"], "--frames and --capture name the same file"),
    (["--pty", "link", "--port", "1"], "--pty and --port exclude each other"),
    (["--pty", "link", "--device", "/dev/null"], "--pty and --device exclude each other"),
    (["--pty", "link", "--port-file", "p"], "--port-file goes with TCP, not with --pty"),
    (["--pty", ""], "--pty '': give the path of the link to make"),
    (["--pty", "same", "--log", "./same"], "--log and --pty name the same file"),
    (["--bogus"], "unknown option '--bogus'"),
    (["extra"], "unexpected argument 'extra'; panelsim takes options only"),
    (["--answer"], "--answer"),
    (["--port", "\x1b[2J\x07"], "--port '\\x1B[2J\\x07'"),
    (["--id", "9" * 100_000], "...' (100000 bytes): not a whole number"),
    (["--answer", "\u202e\ufefft\u00e9"], "'\\xE2\\x80\\xAE\\xEF\\xBB\\xBFt\u00e9'"),
]


def case_bad_options_each_give_one_clear_line(path):
    with tempfile.TemporaryDirectory() as folder:
        for args in BAD_OPTIONS:
            args, part = args
            run = run_panelsim(path, ["--headless", *args], cwd=folder)
            expect(f"status of {args[:4]}", run.returncode, STATUS["a bad command line"])
            expect_one_clear_line(f"{args[:4]}", run.stderr, part)
            expect(f"nothing made by {args[:4]}", os.listdir(folder), [])


def case_help_lists_the_defaults_and_statuses(path):
    run = run_panelsim(path, ["--help"])
    expect("status", run.returncode, 0)
    text = run.stdout.decode()
    for default in ("default 5555", "default 42", "(default 60)", "default 0: never",
                    "(default 2)", 'default "53 05 00 00"'):
        expect_in("--help", default, text)
    expect("the statuses in --help and in the page", help_statuses(text), page_statuses())
    # An installed panelsim comes with its page, not its source.
    expect_in("--help", "(see panelsim(1))", text)
    expect("source files named in --help", re.findall(r"[\w/]+\.(?:h|cpp)\b", text), [])


def help_statuses(text):
    """{status: text} from the Statuses part of --help."""
    part = text[text.index("Statuses:"):].splitlines()[1:]
    rows, number = {}, None
    for line in part:
        found = re.match(r"\s+(\d+)\s+(.*)", line)
        if found:
            number = int(found.group(1))
            rows[number] = found.group(2)
        elif number is not None and line.strip() and line.startswith("     "):
            rows[number] += " " + line.strip()
        else:
            number = None
    return rows


def page_statuses():
    """{status: text} from the EXIT STATUS of panelsim's manual page."""
    return manpages.statuses(PAGE)


def case_statuses_the_tests_use_are_the_pages(path):
    rows = page_statuses()
    expect("statuses in the page", sorted(rows), sorted(STATUS.values()))
    for words, number in STATUS.items():
        expect_in(f"the page's entry for status {number}", words, rows.get(number, ""))


def case_file_errors_name_the_file_and_the_reason(path):
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        fifo = folder / "fifo"
        os.mkfifo(fifo)
        (folder / "script").write_text("sleep 1\n")
        cases = [
            (["--port-file", "/nonexistent/p"],
             "cannot write the port file '/nonexistent/p': No such file or directory"),
            (["--port-file", str(folder)], "Is a directory"),
            (["--log", "/nonexistent/x"],
             "cannot write the log '/nonexistent/x': No such file or directory"),
            (["--log", str(folder)], f"cannot write the log '{folder}': Is a directory"),
            (["--log", str(fifo)], "No such device or address"),  # a pipe nobody reads
            (["--log", "/dev/full"], "cannot write the log '/dev/full': No space left on device"),
            (["--frames", "/dev/full"], "No space left on device"),
            (["--capture", "/nonexistent/c.vcd"],
             "cannot write the capture '/nonexistent/c.vcd': No such file or directory"),
            (["--capture", str(folder)], f"cannot write the capture '{folder}': Is a directory"),
            # Found as the capture is finished: the run's end is its end.
            (["--capture", "/dev/full"],
             "cannot write the capture '/dev/full': No space left on device"),
            (["--script", "/nonexistent"],
             "cannot read the script '/nonexistent': No such file or directory"),
            (["--script", str(folder)], "Is a directory"),
        ]
        if os.geteuid() != 0:  # root may write anywhere
            locked = folder / "locked"
            locked.mkdir(mode=0o500)
            cases.append((["--log", str(locked / "x")], "Permission denied"))
        for args, part in cases:
            run = run_panelsim(path, ["--headless", "--port", "0", "--connect-limit", "0.3",
                                      *args])
            expect(f"status of {args}", run.returncode, STATUS["a file could not be read or written"])
            # Apart from the line that it waits for the PC: a capture's error comes at the end.
            errors = b"".join(line for line in run.stderr.splitlines(keepends=True)
                              if not line.startswith(b"panelsim: waiting for the PC"))
            expect_one_clear_line(f"{args}", errors, part)
        expect("files left", sorted(p.name for p in folder.iterdir()), ["fifo", "script"])


def write_script(folder, name, content):
    script = Path(folder) / name
    script.write_bytes(content if isinstance(content, bytes) else content.encode())
    return script


# Scripts that cannot be played: the status of a bad script and a part of the message.
BAD_SCRIPTS = [
    ('wait write 0 "unclosed\n', "script line 1: the text 'unclosed' has no closing quote"),
    ("sleep 1\nwait write 7\n", "script line 2: '7' is not a number from 0 to 1"),
    ("sleep " + "9" * 60000 + "\n", "...' (60000 bytes) is not a number"),
    ("x" * (1 << 20) + "\n", "script line 1: longer than 65536 bytes"),
    (b"sleep 1\n\x00\x01\x1b[31m\xff\n", "script line 2: unknown step '\\x00\\x01\\x1B[31m\\xFF'"),
    (b"\xef\xbb\xbfsleep 1\n", "unknown step '\\xEF\\xBB\\xBFsleep'"),
    ('wait write 0 "a\\q"\n', "script line 1, column 16: a backslash before 'q' is no escape"),
    ("sleep 1\nunplug\n", "script line 2: 'unplug' needs a line of panelsim's own, an adapter "
     "to pull out: give --pty LINK"),
]


def case_bad_scripts_each_give_one_clear_line(path):
    with tempfile.TemporaryDirectory() as folder:
        for number, (content, part) in enumerate(BAD_SCRIPTS):
            script = write_script(folder, f"bad{number}", content)
            run = run_panelsim(path, ["--headless", "--connect-limit", "0.3", "--script",
                                      str(script)])
            expect(f"status of script {number}", run.returncode, STATUS["a bad script"])
            expect_one_clear_line(f"script {number}", run.stderr, f"'{script}': ")
            expect_one_clear_line(f"script {number}", run.stderr, part)
        # Read as it comes, an endless file is cut off rather than read for ever.
        run = run_panelsim(path, ["--headless", "--script", "/dev/zero"])
        expect("status of /dev/zero", run.returncode, STATUS["a bad script"])
        expect_one_clear_line("/dev/zero", run.stderr, "longer than 65536 bytes")


def holds_open(pid, file):
    """True once the process has the file open."""
    folder = Path(f"/proc/{pid}/fd")
    try:
        return any(os.readlink(fd) == str(file) for fd in folder.iterdir())
    except (FileNotFoundError, ProcessLookupError):  # an fd closed meanwhile
        return False


def case_a_script_that_waits_is_read_within_the_limits(path):
    """A script that is a pipe nobody writes holds the run no longer than the time
    limit or a signal; one that is written, in pieces, is read to its end."""
    with tempfile.TemporaryDirectory() as folder:
        fifo = Path(folder) / "steps"
        os.mkfifo(fifo)
        started = time.monotonic()
        run = run_panelsim(path, ["--headless", "--port", "0", "--script", str(fifo),
                                  "--time-limit", "0.5"])
        took = time.monotonic() - started
        expect("status at the time limit", run.returncode, STATUS["the time limit ran out"])
        expect_one_clear_line("at the time limit", run.stderr,
                              f"stopped at the time limit of 0.5 s while reading the script "
                              f"'{fifo}'")
        expect(f"ended after 0.5 s, not {took:.1f} s", 0.4 < took < 5, True)

        for signum in (signal.SIGTERM, signal.SIGINT):
            sim = subprocess.Popen([path, "--headless", "--port", "0", "--script", str(fifo)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
            try:
                wait_until("panelsim to open the script", lambda: holds_open(sim.pid, fifo),
                           LIMIT, interval=0.02, child=sim, errors=sim.stderr.read)
                sim.send_signal(signum)
                status = sim.wait(timeout=LIMIT)
            finally:
                if sim.poll() is None:
                    sim.kill()
                    sim.wait()
            name = signal.Signals(signum).name
            expect(f"{name}: status", status, -signum)
            expect_one_clear_line(f"{name}", sim.stderr.read(),
                                  f"ended by {name} while reading the script '{fifo}'")

        sim = subprocess.Popen([path, "--headless", "--port", "0", "--script", str(fifo)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        try:
            def writer():
                try:
                    return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:  # no reader yet
                    return None
            fd = wait_until("panelsim to open the script", writer, LIMIT, interval=0.02,
                            child=sim, errors=sim.stderr.read)
            os.write(fd, b"sleep 1\n")
            os.write(fd, b"switch 300\n")
            os.close(fd)
            status = sim.wait(timeout=LIMIT)
        finally:
            if sim.poll() is None:
                sim.kill()
                sim.wait()
        expect("a written pipe: status", status, STATUS["a bad script"])
        expect_one_clear_line("a written pipe", sim.stderr.read(), "script line 2: '300'")


def case_a_large_script_takes_memory_in_proportion(path):
    """The steps of a script are held in a few times its size: here the most steps a
    script can hold (16 MiB of "quit" lines), each in far fewer bytes than the 8 times
    its line this bounds (about 4.5 times in all, and well under 8 with AddressSanitizer
    once its quarantine of freed memory is left out)."""
    with tempfile.TemporaryDirectory() as folder:
        script = Path(folder) / "steps"
        script.write_bytes(b"quit\n" * ((16 << 20) // 5))
        size = script.stat().st_size
        env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [
            os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"])))
        sim = subprocess.Popen([path, "--headless", "--port", "0", "--connect-limit", "0.2",
                                "--script", str(script)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        ended = {}

        def gone():
            pid, status, usage = os.wait4(sim.pid, os.WNOHANG)
            if pid:
                sim.returncode = os.waitstatus_to_exitcode(status)
                ended["peak"] = usage.ru_maxrss * 1024  # kilobytes on Linux
            return pid != 0
        try:
            wait_until("panelsim to end", gone, LIMIT * 4, interval=0.05)
        finally:
            if not ended:
                sim.kill()
                sim.wait()
        expect("status: read and accepted, then no PC", sim.returncode,
               STATUS["no PC connected"])
        expect(f"peak memory {ended['peak'] / size:.1f} times the script's size",
               ended["peak"] < 8 * size, True)


def case_quoted_text_holds_a_hash(path):
    sim = Panelsim(path, "--port", "0", script='wait write 0 "a#b"   # the text holds #\nquit\n')
    pc = socket.create_connection(("127.0.0.1", sim.port()), timeout=LIMIT)
    pc.sendall(bytes([0x4D, 0x0C, 0x00, 0x01]) + b"a")  # "a" alone is not it
    pc.sendall(bytes([0x4D, 0x0C, 0x00, 0x03]) + b"a#b")
    status, errors = sim.finish()
    pc.close()
    expect("status", (status, told(errors)), (0, ""))


def case_no_terminal_for_the_view(path):
    run = run_panelsim(path, ["--port", "0"])
    expect("status", run.returncode, STATUS["no terminal for the view"])
    expect_one_clear_line("stdin not a terminal", run.stderr,
                          "the view needs a terminal, and standard input is none; "
                          "give --headless")
    with view(path, "--port", "0", env="TERM=no-such-terminal") as terminal:
        status = terminal.status(LIMIT)
        expect("status with an unknown TERM", status, STATUS["no terminal for the view"])
        expect_in("message", "panelsim: the view cannot drive the terminal type "
                  "'no-such-terminal'; give --headless", terminal.screen())


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def case_restarts_on_the_same_port_at_once(path):
    port = free_port()
    for run in range(2):
        # panelsim closes the line first (its script quits), which leaves the port in
        # TIME_WAIT on its side.
        sim = Panelsim(path, "--port", str(port), script="switch 1\nquit\n")
        started = time.monotonic()
        expect(f"run {run}: port", sim.port(), port)
        # Listening at once, not after the port's TIME_WAIT (a minute): a second holds
        # for a start on any machine here, loaded too.
        expect(f"run {run}: listening within a second", time.monotonic() - started < 1, True)
        pc = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        expect(f"run {run}: switch event", read_exactly(pc.recv, 4), bytes([0x53, 5, 0, 1]))
        status, errors = sim.finish()
        expect(f"run {run}: status", (status, told(errors)), (0, ""))
        pc.close()


def case_a_second_pc_is_turned_away(path):
    sim = Panelsim(path, "--port", "0", script="wait write 1 \"x\"\nquit\n")
    port = sim.port()
    first = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    sim.wait_for("panelsim to take the PC", lambda: '"connected"' in sim.log_text())
    try:
        socket.create_connection(("127.0.0.1", port), timeout=LIMIT).close()
        raise CaseFailed("a second connection was taken and left waiting")
    except ConnectionRefusedError:
        pass
    first.sendall(bytes([0x4D, 0x0C, 0x01, 0x01]) + b"x")
    status, _ = sim.finish()
    first.close()
    expect("status", status, 0)


def case_appends_to_the_files_it_is_given(path):
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        out, log, frames = folder / "run.log", folder / "log.jsonl", folder / "frames.txt"
        for file in (out, log, frames):
            file.write_text("old line\n")
        for run in range(2):
            # As a shell's `>> run.log 2>&1` hands them over: one file, appended to.
            with open(out, "ab") as output:
                sim = subprocess.Popen([path, "--headless", "--port", "0", "--connect-limit", "0.3"],
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=output)
                expect(f"run {run}: status", sim.wait(timeout=LIMIT), STATUS["no PC connected"])
            run_panelsim(path, ["--headless", "--port", "0", "--connect-limit", "0.2", "--log",
                                str(log), "--frames", str(frames)])
        lines = out.read_text().splitlines()
        expect("run.log keeps what it held", lines[0], "old line")
        expect("run.log: both runs, each line whole",
               [re.sub(r"\d[\d.:]*", "N", l.strip()) for l in lines[1:]],
               ["N  -- listening: N", "panelsim: waiting for the PC on N",
                "N  -- no connection", "panelsim: no PC connected within N s"] * 2)
        expect("log.jsonl keeps what it held", log.read_text().splitlines()[0], "old line")
        events = [json.loads(l)["event"] for l in log.read_text().splitlines()[1:]]
        expect("log.jsonl: both runs", events, ["listening", "no connection"] * 2)
        expect("frames.txt: both runs", len(frames.read_text().splitlines()), 5)


def case_port_file_holds_the_port_alone(path):
    with tempfile.TemporaryDirectory() as folder:
        port_file = Path(folder) / "port"
        port_file.write_text("a longer text that was there before\n")
        sim = subprocess.Popen([path, "--headless", "--port", "0", "--port-file", str(port_file),
                                "--connect-limit", "0.5"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until("the port file", lambda: port_file.read_text().strip().isdigit(), LIMIT,
                   child=sim, errors=sim.stderr.read)
        port = int(port_file.read_text())
        socket.create_connection(("127.0.0.1", port), timeout=LIMIT).close()
        sim.wait(timeout=LIMIT)
        expect("port file", port_file.read_text(), f"{port}\n")
        expect("files in the folder", os.listdir(folder), ["port"])
        # A device is written in place.
        run = run_panelsim(path, ["--headless", "--port", "0", "--port-file", "/dev/stdout",
                                  "--frames", "/dev/null", "--connect-limit", "0.2"])
        expect("port on standard output", run.stdout.decode().strip().isdigit(), True)


def case_closed_standard_output_takes_nothing_of_the_line(path):
    """With standard output closed, the socket must not take its number and carry the
    frames' text to the PC."""
    with tempfile.TemporaryDirectory() as folder:
        port_file = Path(folder) / "port"
        sim = subprocess.Popen([path, "--headless", "--port", "0", "--port-file", str(port_file),
                                "--script", "/dev/null", "--time-limit", "5"],
                               stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=lambda: os.close(1))
        port = int(wait_until("the port file", lambda: port_file.exists() and
                              port_file.read_text().strip(), LIMIT, child=sim))
        pc = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        pc.sendall(bytes([0x4D, 0x28]))
        pc.settimeout(0.5)
        try:
            received = pc.recv(256)
        except socket.timeout:
            received = b""
        pc.close()
        expect("bytes to the PC", received, b"")
        expect("status", sim.wait(timeout=LIMIT), 0)


def case_time_limit_also_runs_while_waiting_for_the_pc(path):
    started = time.monotonic()
    run = run_panelsim(path, ["--headless", "--port", "0", "--connect-limit", "30",
                              "--time-limit", "0.5"])
    took = time.monotonic() - started
    expect("status", run.returncode, STATUS["the time limit ran out"])
    expect_in("message", b"stopped at the time limit of 0.5 s; no PC had connected", run.stderr)
    # The limit is kept while waiting, not after the 30 s connect limit: the 5 s above
    # it are for a start and an end on a loaded machine.
    expect(f"ended after 0.5 s, not {took:.1f} s", 0.4 < took < 5, True)


def case_signals_end_it_as_signals(path):
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        sim = Panelsim(path, "--port", "0")
        sim.port()
        sim.process.send_signal(signum)
        status, errors = sim.finish()
        name = signal.Signals(signum).name
        expect(f"{name} while waiting: status", status, -signum)
        expect(f"{name} while waiting: message", told(errors),
               f"panelsim: ended by {name} while waiting for the PC\n")
    # Mid-frame, the frame on its way is finished first, and no more: in a raw step of
    # 200 switch frames (6.7 s of the line), the end comes at the next frame's start.
    frames = b"".join(bytes([0x53, 5, 0, 1 + i % 2]) for i in range(200))
    sim = Panelsim(path, "--port", "0", script="raw " + frames.hex(" ") + "\n")
    pc = socket.create_connection(("127.0.0.1", sim.port()), timeout=LIMIT)
    first = read_exactly(pc.recv, 10)
    sim.process.send_signal(signal.SIGTERM)
    rest = b""
    while chunk := pc.recv(64):
        rest += chunk
    status, errors = sim.finish()
    pc.close()
    received = first + rest
    expect(f"whole frames, not the whole step, before the line closed ({len(received)} bytes)",
           (len(received) % 4, len(received) < len(frames), received == frames[:len(received)]),
           (0, True, True))
    expect("status", (status, told(errors)), (-signal.SIGTERM, "panelsim: ended by SIGTERM\n"))


def view(path, *args, env="", width=80, height=24):
    """panelsim with its view, in a terminal of 80 by 24 unless told."""
    return Tmux(f"{env} {shlex.quote(path)} {shlex.join(args)}", env={"TERM": "xterm"},
                width=width, height=height)


def case_view_keys_send_one_frame_each(path):
    with tempfile.TemporaryDirectory() as folder, \
            view(path, "--port", "0", "--port-file", f"{folder}/port") as terminal:
        terminal.wait_for("waiting for the PC on 127.0.0.1:", LIMIT)
        terminal.wait_for("(q quits)", LIMIT)
        port = int(wait_until("the port", lambda: Path(f"{folder}/port").read_text().strip(),
                              LIMIT))
        pc = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        terminal.wait_for("-- connected", LIMIT)

        def frames_after(keys, count):
            terminal.keys(keys)
            data = read_exactly(pc.recv, 4 * count)
            pc.settimeout(0.4)  # and nothing more
            try:
                data += pc.recv(64)
            except socket.timeout:
                pass
            pc.settimeout(LIMIT)
            return [data[i + 3] for i in range(0, len(data), 4)]

        # Each key one switch event. Both down is told as Sw0: the protocol has no
        # state for the two together.
        expect("r with no switch down", frames_after("r", 0), [])
        expect("1", frames_after("1", 1), [2])
        expect("r", frames_after("r", 1), [0])
        expect("r again", frames_after("r", 0), [])
        expect("1 then 0", frames_after("10", 2), [2, 1])
        terminal.wait_for("Sw0 [pressed]   Sw1 [pressed]", LIMIT)
        expect("0 lets Sw0 go", frames_after("0", 1), [2])
        expect("r with Sw1 down", frames_after("r", 1), [0])
        terminal.keys("q")
        expect("status", terminal.status(LIMIT), 0)
        pc.close()
        # Once the view has closed, nothing of it is left on the screen.
        expect("the screen after the view", terminal.screen().split(), ["status=0"])


def case_view_keys_cut_the_power_and_pull_the_adapter(path):
    with tempfile.TemporaryDirectory() as folder, \
            view(path, "--pty", f"{folder}/panel", "--log", f"{folder}/log") as terminal:
        link = Path(folder) / "panel"
        terminal.wait_for("u unplug/plug, q quit", LIMIT)
        inode = new_link(link, None)
        fd = open_link(link)
        os.write(fd, bytes([0x4D, 0x0C, 0x00, 2]) + b"hi")
        terminal.wait_for("| hi ", LIMIT)
        terminal.keys("p")
        terminal.wait_for("answers with identifier, power off", LIMIT)
        expect("the lines while the power is off (dark)", "| hi " in terminal.screen(), False)
        terminal.keys("p")
        terminal.wait_for("the panel's power is back", LIMIT)
        expect("the lines once the power is back", "| hi " in terminal.screen(), False)
        terminal.keys("u")
        expect("u: the PC's end hung up", hung_up(fd), True)
        os.close(fd)
        terminal.wait_for("the adapter is out", LIMIT)
        terminal.keys("u")
        new_link(link, inode)
        fd = open_link(link)
        os.write(fd, bytes([0x4D, 0x00]))
        expect("u again: the new pty answers", read_exactly(lambda n: read_some(fd, n), 4),
               bytes([0x53, 0x01, 0x00, 42]))
        terminal.keys("q")
        expect("status", terminal.status(LIMIT), 0)
        os.close(fd)


def case_view_quits_before_a_pc_connects(path):
    with view(path, "--port", "0") as terminal:
        terminal.wait_for("(q quits)", LIMIT)
        terminal.keys("q")
        expect("status", terminal.status(LIMIT), 0)
        expect("the screen after the view", terminal.screen().split(), ["status=0"])


def case_view_fits_a_narrow_terminal(path):
    """At 30 by 8 every line of the view is cut at the terminal's edge: none runs on
    into the next, where the status would be drawn over it."""
    with tempfile.TemporaryDirectory() as folder, \
            view(path, "--port", "0", "--port-file", f"{folder}/port", width=30,
                 height=8) as terminal:
        port = int(wait_until("the port", lambda: Path(f"{folder}/port").exists() and
                              Path(f"{folder}/port").read_text().strip(), LIMIT))
        pc = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        terminal.wait_for("connected", LIMIT)
        rows = [row.rstrip() for row in terminal.rows()]
        expect("the view's rows", rows[:8], [
            "panel   identifier 42, answers with identifier"[:30], "+" + "-" * 22 + "+",
            "|" + " " * 22 + "|", "|" + " " * 22 + "|", "+" + "-" * 22 + "+",
            "Sw0 [       ]   Sw1 [       ]",
            "keys: 0 / 1 press or release a switch, r release both, q quit"[:30], "connected"])
        terminal.keys("q")
        expect("status", terminal.status(LIMIT), 0)
        pc.close()


CASES = cases_in(globals())

if __name__ == "__main__":
    run_cases(CASES, lambda case, args: case(*args))
