"""The daemon paneld against panelsim, as the daemon cases see it: panelsim on the far
end of a socat pty pair, and between the daemon and that pair a cable of the case's own
(Cable), a pty whose master the case holds and relays, which can be pulled out and
put back (the pty closed, a new one made and the link the daemon was given pointed at
it) or go silent both ways for a while (the panel's power off). The cable keeps every
byte the daemon sent, by plug, so that a case can tell what went out after a replug.
Clients (Client) speak the daemon's line protocol on its socket, every wait bounded.
"""

import argparse
import os
import select
import socket
import subprocess
import threading
import time
import tty
from pathlib import Path

from dosbox.processes import end_process
from pykit.session import Workspace
from pykit.testkit import CaseFailed, wait_until

START_LIMIT = 10     # seconds for the daemon to listen
LINE_LIMIT = 10      # seconds for an event line to come


def frames_of(data):
    """The PC's frames in bytes, in order, as (code, line, text) tuples, and what was left
    over: a tail that is no whole frame (b"" when the bytes end on a frame's end)."""
    frames, at = [], 0
    while at < len(data):
        if data[at] != 0x4D:
            return frames, data[at:]
        if at + 2 > len(data):
            return frames, data[at:]
        code = data[at + 1]
        if code != 0x0C:
            frames.append((code, None, None))
            at += 2
            continue
        if at + 4 > len(data) or at + 4 + data[at + 3] > len(data):
            return frames, data[at:]
        end = at + 4 + data[at + 3]
        frames.append((code, data[at + 2], data[at + 4:end]))
        at = end
    return frames, b""


def last_texts(data):
    """{line: text} as the frames in data left the two lines."""
    lines = {}
    for code, line, text in frames_of(data)[0]:
        if code == 0x0C:
            lines[line] = text
    return lines


READYING = [(0x28, None, None), (0x0D, None, None), (0x00, None, None)]


def readied_then_drawn(data, texts):
    """True when data holds the readying and after it write-line frames that leave both
    lines at texts."""
    frames, _ = frames_of(data)
    for at in range(len(frames) - 2):
        if frames[at:at + 3] == READYING:
            after = frames[at + 3:]
            lines = {}
            for code, line, text in after:
                if code == 0x0C:
                    lines[line] = text
            return lines == {0: texts[0], 1: texts[1]}
    return False


class Cable:
    """The daemon's end of the line: a pty of our own, its path behind a link, relayed
    to the panel's pty pair in a thread."""

    def __init__(self, link, panel_side):
        self.link = link
        self.panel_fd = os.open(panel_side, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.panel_fd)
        self.lock = threading.Lock()
        self.plugs = []          # bytes from the daemon, one bytearray a plug
        self.silent = False      # the panel's power off: nothing passes either way
        self.paused = False      # nothing is read from the daemon (a slow line)
        self.master = None
        self.arrived_at = None   # when the daemon's last bytes came (perf_counter)
        self.stopping = False
        self.retired = []        # masters unplugged, closed by the relay between its looks
        self.wake_r, self.wake_w = os.pipe()
        self.thread = None
        self.plug_in()
        self.thread = threading.Thread(target=self.relay, daemon=True)
        self.thread.start()

    def plug_in(self):
        master, slave = os.openpty()
        tty.setraw(master)
        name = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(master, False)
        with self.lock:
            self.master = master
            self.plugs.append(bytearray())
        temporary = f"{self.link}.new"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(name, temporary)
        os.replace(temporary, self.link)
        os.write(self.wake_w, b"x")

    def retire(self, master):
        """The master closed, by the relay: one closed while the relay's select() looks at
        it would fail there (EBADF), or look at another file that took its number."""
        if self.thread is None or not self.thread.is_alive():
            os.close(master)
            return
        with self.lock:
            self.retired.append(master)
        os.write(self.wake_w, b"x")
        wait_until("the relay to close the old pty", lambda: master not in self.retired, 10,
                   interval=0.002)

    def pull_out(self):
        """The adapter pulled out: its pty hung up and gone."""
        with self.lock:
            master, self.master = self.master, None
        if master is not None:
            self.retire(master)
        os.write(self.wake_w, b"x")

    def hold(self):
        """The relay reads nothing from the daemon until release(): its caller does."""
        self.paused = True
        os.write(self.wake_w, b"x")
        time.sleep(0.3)

    def release(self):
        self.paused = False
        os.write(self.wake_w, b"x")

    def from_panel(self, data):
        """Bytes as the panel sends them, straight to the daemon."""
        with self.lock:
            os.write(self.master, data)

    def replug(self):
        """Out and in again: the link points at the new pty before the old one goes, so
        that it never names a pty that is gone, whose name another pty may take (one of
        another case's, run beside this one)."""
        with self.lock:
            old = self.master
        self.plug_in()
        self.retire(old)

    def sent(self, plug=-1):
        with self.lock:
            return bytes(self.plugs[plug]) if self.plugs else b""

    def all_sent(self):
        with self.lock:
            return [bytes(p) for p in self.plugs]

    def relay(self):
        while not self.stopping:
            with self.lock:
                for old in self.retired:
                    os.close(old)
                self.retired.clear()
                master = self.master
            looks = [self.wake_r, self.panel_fd]
            if master is not None and not self.paused:
                looks.append(master)
            ready, _, _ = select.select(looks, [], [], 0.2)
            if self.wake_r in ready:
                os.read(self.wake_r, 64)
            if self.panel_fd in ready:
                try:
                    data = os.read(self.panel_fd, 4096)
                except BlockingIOError:
                    data = b""
                if data and master is not None and not self.silent:
                    try:
                        os.write(master, data)
                    except OSError:
                        pass
            if master is not None and master in ready:
                try:
                    data = os.read(master, 4096)
                except (BlockingIOError, OSError):
                    # EIO: no one has the daemon's side open yet (or any more).
                    time.sleep(0.01)
                    continue
                with self.lock:
                    if master is self.master and data:
                        self.plugs[-1] += data
                        self.arrived_at = time.perf_counter()
                if data and not self.silent:
                    os.write(self.panel_fd, data)

    def close(self):
        self.stopping = True
        os.write(self.wake_w, b"x")
        self.thread.join(5)
        for old in self.retired:
            os.close(old)
        self.retired.clear()
        self.pull_out()
        os.close(self.panel_fd)


class Client:
    """A client on the daemon's socket: lines sent, event lines read with a bound."""

    def __init__(self, path, read=True):
        # A full backlog (the daemon busy with the others) refuses for now: a blocking
        # client would wait there, and this one tries again as long.
        deadline = time.monotonic() + LINE_LIMIT
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(LINE_LIMIT)
            try:
                self.sock.connect(str(path))
                break
            except BlockingIOError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        self.sock.setblocking(False)
        self.buffer = b""
        self.closed = False
        self.died = lambda: None  # what ended that this client waits on, and its words

    def send(self, text):
        data = text if isinstance(text, bytes) else text.encode("latin-1")
        self.sock.setblocking(True)
        self.sock.settimeout(LINE_LIMIT)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def take(self):
        """What has come, without waiting."""
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return
            except ConnectionResetError:
                self.closed = True
                return
            if not data:
                self.closed = True
                return
            self.buffer += data

    def lines(self):
        self.take()
        return self.buffer.split(b"\n")[:-1]

    def line(self, limit=LINE_LIMIT):
        """The next event line."""
        def whole():
            self.take()
            if b"\n" in self.buffer or self.closed:
                return True
            if (ended := self.died()) is not None:
                # Nothing more can come: the case fails now, with the reason.
                raise CaseFailed(f"{ended}, while waiting for a line; had {self.buffer!r}")
            return False
        wait_until("an event line", whole, limit, interval=0.005,
                   seen=lambda: self.buffer)
        if b"\n" not in self.buffer:
            raise CaseFailed(f"the daemon closed the connection; had {self.buffer!r}")
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def expect(self, wanted, limit=LINE_LIMIT):
        seen = self.line(limit)
        if seen != wanted:
            raise CaseFailed(f"wanted the line {wanted!r}, saw {seen!r}; then {self.buffer!r}")

    def until(self, wanted, limit=LINE_LIMIT):
        """Reads lines until wanted: the lines before it."""
        before = []
        deadline = time.monotonic() + limit
        while True:
            line = self.line(max(0.01, deadline - time.monotonic()))
            if line == wanted:
                return before
            before.append(line)

    def sync(self, limit=LINE_LIMIT):
        self.send("sync\n")
        return self.until(b"synced", limit)

    def ended(self, limit=LINE_LIMIT):
        """True once the daemon has closed this connection."""
        def closed():
            self.take()
            return self.closed
        return wait_until("the connection closed", closed, limit, interval=0.01)

    def close(self):
        self.sock.close()


class DaemonSession(Workspace):
    """A case's folder, panelsim on a socat pair, the cable and the daemon."""

    def __init__(self, name, linux_dir, panelsim):
        super().__init__(name, "daemon")
        self.linux_dir = linux_dir
        self.panelsim = panelsim
        self.cables = []
        self.clients = []
        self.sanitized = False

    def __exit__(self, kind, value, trace):
        for client in self.clients:
            client.close()
        for process in reversed(self.processes):
            end_process(process, 5)
        for cable in self.cables:
            cable.close()
        return super().__exit__(kind, value, trace)

    def start_panel(self, label="panel", options=(), script=""):
        pc_end, panel_end, _ = self.socat_pair(label)
        panel = self.start_panelsim(self.panelsim, label, options, script, device=panel_end)
        cable = Cable(str(self.dir / f"{label}-line"), pc_end)
        self.cables.append(cable)
        panel.line = cable
        return panel

    def paneld(self, device, args=(), socket_path=None, wait=True, env=None, **popen):
        """paneld on device and the case's socket (socket_path "" for none: the
        default's), with env added to the environment and popen's arguments."""
        socket_path = self.dir / "paneld.sock" if socket_path is None else socket_path
        given = ["--socket", str(socket_path)] if socket_path != "" else []
        if socket_path == "":
            socket_path = "/run/paneld/" + os.path.basename(str(device)) + ".sock"
        command = [str(self.linux_dir / "paneld"), "--device", str(device), *given, *args]
        errors = open(self.dir / "paneld.stderr", "ab")
        extra_env = env
        # A sanitizer's quarantine holds freed memory back: the daemon's own use is what
        # a case measures.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "quarantine_size_mb=0"]))
        env.update(extra_env or {})
        process = self.start(command, stdout=subprocess.DEVNULL, stderr=errors, env=env,
                             **popen)
        process.socket_path = socket_path
        if wait:
            wait_until("paneld to listen", lambda: process.poll() is not None or
                       os.path.exists(socket_path), START_LIMIT)
            if process.poll() is not None:
                raise CaseFailed(f"paneld ended with {process.returncode}: "
                                 f"{self.errors()!r}")
        return process

    def errors(self):
        path = self.dir / "paneld.stderr"
        return path.read_bytes() if path.exists() else b""

    def client(self, process):
        client = Client(process.socket_path)
        client.died = lambda: self.ended_words(process)
        self.clients.append(client)
        return client

    def ended_words(self, daemon):
        """None while the daemon and the panels run; else which ended, and its words."""
        if daemon.poll() is not None:
            return f"paneld ended with {daemon.returncode}: {self.errors()!r}"
        for process in self.processes:
            if process.poll() is not None and process.args[0] == str(self.panelsim):
                errors = b""
                for path in self.dir.glob("*.stderr"):
                    if path.name != "paneld.stderr":
                        errors += path.read_bytes()
                return f"panelsim ended with {process.returncode}: {errors!r}"
        return None


def socket_inodes(pid):
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def connections(process):
    """How many connected Unix sockets the process holds (a daemon's: its clients)."""
    inodes = socket_inodes(process.pid)
    with open("/proc/net/unix") as table:
        return sum(1 for row in table.read().splitlines()[1:]
                   if len(fields := row.split()) >= 7 and fields[5] == "03"
                   and fields[6] in inodes)


def reads_and_cpu(process):
    """How many reads the process has made, and its processor time in seconds."""
    with open(f"/proc/{process.pid}/io") as io:
        reads = next(int(row.split()[1]) for row in io if row.startswith("syscr:"))
    with open(f"/proc/{process.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return reads, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Reads a second of a daemon with nothing to do: a few for what happens in /dev/pts/ (the
# folder of a pty's name, watched) as other programs come and go; a loop that spins makes
# hundreds of thousands.
IDLE_READS_MOST = 1000
IDLE_CPU_MOST = 0.2      # its processor time over that second (a loop that spins: ~1)


def expect_idle(process, what, seconds=1.0):
    """The process waits for something to happen: it reads (nearly) nothing and spends
    (nearly) no processor time for a while."""
    reads, cpu = reads_and_cpu(process)
    time.sleep(seconds)
    reads_after, cpu_after = reads_and_cpu(process)
    if reads_after - reads > IDLE_READS_MOST * seconds or cpu_after - cpu > IDLE_CPU_MOST:
        raise CaseFailed(f"{what}: {reads_after - reads} reads and {cpu_after - cpu:.2f} s of "
                         f"processor time in {seconds} s with nothing to do")


def memory_of(process):
    """The daemon's resident memory, in KiB."""
    with open(f"/proc/{process.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise CaseFailed("no VmRSS")


def run_case(case, args, session_class=None):
    """Runs one daemon case in a session of its own (a DaemonSession, or session_class
    for a suite's own kind of one): --linux-dir (paneld) and --panelsim."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-dir", required=True)
    parser.add_argument("--panelsim", required=True)
    parser.add_argument("--sanitized", action="store_true",
                        help="the programs are built with the sanitizers")
    options = parser.parse_args(args)
    session_class = session_class or DaemonSession
    with session_class(case.__name__, Path(options.linux_dir), options.panelsim) as session:
        session.sanitized = options.sanitized
        case(session)
