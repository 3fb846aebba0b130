"""The session that runs the native Linux programs (build/linux/) against panelsim,
every panel on the far end of a pty pair joined by socat whose PC end the program
opens with --device (the session interface is in pykit.session). Beyond the
interface, run() runs any of the programs with its standard files, signals and
descriptors set as a case asks, and checks that the terminal and every device come
back as they were.
"""

import fcntl
import os
import resource
import signal
import struct
import subprocess
import termios
from pathlib import Path

from pykit.panel import let_the_line_drain
from pykit.session import RUN_LIMIT, Session
from pykit.testkit import CaseFailed, expect

PROGRAM_LIMIT = 30           # seconds for one run of a program
TIOCGEXCL = 0x80045440       # _IOR('T', 0x40, int): is the tty held exclusively?
NOBODY = 65534
TERMINAL = object()          # in a run's arguments: the path of its terminal

# The port each monitor takes.
PORTS = {"panelmon": "com1", "panelmon2": "com2"}


def exclusive(fd):
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    except OSError:
        return False  # a pty whose other end has gone holds nothing any more


def settings(fd):
    try:
        return termios.tcgetattr(fd)
    except termios.error:
        return None  # likewise


def start_line(program, device):
    """What a monitor says on standard error when its keys come from a terminal."""
    return f"{program}: on {device}; any key ends it\n".encode()


def full_pipe():
    """A pipe that nobody reads and that takes nothing more: (read end, write end)."""
    unread, written = os.pipe()
    os.set_blocking(written, False)
    for size in (4096, 1):
        try:
            while True:
                os.write(written, b"x" * size)
        except BlockingIOError:
            pass
    os.set_blocking(written, True)
    return unread, written


class Run:
    """What one run of a program left: its status (a negative one for a signal), what it
    printed, and the path of its terminal (None if it had none)."""

    def __init__(self, status, out, err, terminal):
        self.status, self.out, self.err, self.terminal = status, out, err, terminal


class PtySession(Session):
    """A case's folder and processes, with every panel on the far end of a pty pair
    whose PC end the program opens. The session holds each PC end open itself, as a
    port is held that something else has open: a program that does not give the
    device back leaves it exclusive."""

    line_end = b"\n"

    def __init__(self, name, linux_dir, panelsim):
        super().__init__(name, "linux")
        self.linux_dir = Path(linux_dir)
        self.panelsim = panelsim
        self.held = {}       # PC end -> the descriptor the session holds
        self.key_end = None  # where a typed key goes: the terminal's master, or a pipe

    def __exit__(self, kind, value, trace):
        for fd in self.held.values():
            os.close(fd)
        return super().__exit__(kind, value, trace)

    def start_panel(self, label, options=(), script="", cable=False):
        """panelsim on the panel's end of a pty pair of its own; every panel is on one."""
        pc_end, panel_end, socat = self.socat_pair(label)
        panel = self.start_panelsim(self.panelsim, label, options, script, device=panel_end)
        panel.pc_device, panel.cable = pc_end, socat
        self.held[pc_end] = os.open(pc_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        return panel

    def device_settings(self):
        return {device: settings(fd) for device, fd in self.held.items()}

    def expect_devices_given_back(self, program, before):
        """Every device the session holds is neither left exclusive nor left changed."""
        for device, fd in self.held.items():
            if exclusive(fd):
                raise CaseFailed(f"{program} left {device} exclusive")
            after = settings(fd)
            if after is not None and before.get(device) is not None:
                expect(f"the settings of {device} after {program}", after, before[device])

    def run(self, program, args, stdin="terminal", while_running=None, unprivileged=False,
            limit=PROGRAM_LIMIT, stdout_pipe=None, typed_first="", ignored=(), closed=()):
        """Runs build/linux/PROGRAM with standard input a terminal (a pty), a pipe,
        or /dev/null; checks that the terminal and every device come back as they
        were. An argument TERMINAL is the terminal's path. unprivileged: as nobody when
        root, whom permissions and an exclusive hold do not stop. stdout_pipe: standard
        output a pipe that nobody reads, "closed" or "full". typed_first: keys typed
        before the program starts. ignored: signals ignored at start; closed: standard
        descriptors closed at start."""
        terminal = before = None
        if stdin == "terminal":
            self.key_end, terminal = os.openpty()
            before = termios.tcgetattr(terminal)
            source = os.dup(terminal)
        elif stdin == "pipe":
            source, self.key_end = os.pipe()
        else:
            source = os.open(os.devnull, os.O_RDONLY)
        terminal_path = os.ttyname(terminal) if terminal is not None else None
        args = [terminal_path if a is TERMINAL else a for a in args]
        command = [str(self.linux_dir / program), *args]
        if unprivileged and os.geteuid() == 0:
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       "--", *command]
        if typed_first:
            self.type_key(typed_first)

        def as_started():
            # No core files from the signals that dump one.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)
            for fd in closed:
                os.close(fd)

        devices_before = self.device_settings()
        out_path, err_path = self.dir / f"{program}.out", self.dir / f"{program}.err"
        unread = None
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            stdout = out
            if stdout_pipe == "closed":
                unread, stdout = os.pipe()
                os.close(unread)
                unread = None
            elif stdout_pipe == "full":
                unread, stdout = full_pipe()
            env = dict(os.environ)
            if ignored:
                # A sanitizer's runtime takes the fault signals over at start, ignored
                # or not; the program itself is to find them as it was given them.
                env["ASAN_OPTIONS"] = ":".join(filter(None, [
                    env.get("ASAN_OPTIONS"), "handle_segv=0:handle_sigbus=0:handle_sigfpe=0"]))
            process = subprocess.Popen(command, stdin=source, stdout=stdout, stderr=err,
                                       preexec_fn=as_started, env=env)
            if stdout_pipe:
                os.close(stdout)
        self.processes.append(process)
        os.close(source)
        try:
            if while_running is not None:
                while_running(process)
            try:
                status = process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                raise CaseFailed(f"{program} still running after {limit} s")
            if terminal is not None:
                expect(f"the terminal after {program}", termios.tcgetattr(terminal), before)
        finally:
            for fd in (terminal, self.key_end, unread):
                if fd is not None:
                    os.close(fd)
            self.key_end = None
        self.expect_devices_given_back(program, devices_before)
        let_the_line_drain()
        return Run(status, out_path.read_bytes(), err_path.read_bytes(), terminal_path)

    def type_key(self, key="x"):
        os.write(self.key_end, key.encode("latin-1"))

    def run_monitor(self, program, com1=None, com2=None, while_running=None,
                    limit=RUN_LIMIT):
        """Runs a monitor on its port's panel: its status and what it printed; on
        standard error it must say only how it ends."""
        panel = com1 if PORTS[program] == "com1" else com2
        run = self.run(program, ["--device", panel.pc_device], while_running=while_running,
                       limit=limit)
        expect(f"what {program} wrote on standard error", run.err,
               start_line(program, panel.pc_device))
        return run.status, run.out
