"""The session that runs the native Linux programs (build/linux/) against panelsim,
every panel on the far end of a pty pair joined by socat whose PC end the program
opens with --device (the session interface is in pykit.session). Beyond the
interface, run() runs any of the programs with its standard files, signals and
descriptors set as a case asks, and checks that the terminal and every device come
back as they were.
"""

import argparse
import fcntl
import os
import resource
import signal
import struct
import termios
from pathlib import Path

from pykit.panel import let_the_line_drain
from pykit.program_run import Input, Run, run_to_end
from pykit.session import RUN_LIMIT, Session
from pykit.testkit import CaseFailed, expect, wait_until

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


def terminal_set_for_keys(terminal):
    """Every key is a key (no line editing, no echo, no Ctrl-S/Ctrl-Q flow control),
    but Ctrl-C is still the interrupt."""
    iflag, _, _, lflag, *_ = termios.tcgetattr(terminal)
    return not lflag & (termios.ICANON | termios.ECHO) and not iflag & termios.IXON and \
        lflag & termios.ISIG



class PtySession(Session):
    """A case's folder and processes, with every panel on the far end of a pty pair
    whose PC end the program opens. The session holds each PC end open itself, as a
    port is held that something else has open: a program that does not give the
    device back leaves it exclusive."""

    line_end = b"\n"
    env = None  # the programs run in the tests' own environment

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

    def start_panel_on_line(self, label, line, options=()):
        """panelsim on the panel's end of a line of pykit.slow_line, with these options,
        the program's device its PC end (pykit.native_cases)."""
        panel = self.start_panelsim(self.panelsim, label, options, device=line.panel_device)
        panel.pc_device = line.pc_device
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

    def run_native_monitor(self, panel, **run):
        """panelmon on the panel's line (pykit.native_cases)."""
        return self.run("panelmon", ["--device", panel.pc_device], **run)

    def monitor_waits_for_keys(self, process, panel):
        """Until the monitor has set the terminal for keys and the panel's script has
        run (or the monitor has ended)."""
        wait_until("the terminal set for keys", lambda: process.poll() is not None or
                   terminal_set_for_keys(self.key_end), 10)
        panel.wait_script_done(unless=lambda: process.poll() is not None)

    interrupt_status = -signal.SIGINT  # Ctrl-C typed at the terminal

    def run_ctl_at_terminal(self, panel, while_running):
        """panelctl on the panel's line with standard input a terminal that is its
        controlling terminal (pykit.native_cases)."""
        return self.run("panelctl", ["--device", panel.pc_device], controlling=True,
                        while_running=while_running)

    def ctl_command(self, panel, args):
        """The command line of panelctl on the panel's line (pykit.native_cases)."""
        return self.command("panelctl", ["--device", panel.pc_device, *args])

    def command(self, program, args, unprivileged=False):
        """The command line that runs build/linux/PROGRAM; unprivileged: as nobody when
        root."""
        command = [str(self.linux_dir / program), *args]
        if unprivileged and os.geteuid() == 0:
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       "--", *command]
        return command

    def run(self, program, args, stdin="terminal", while_running=None, unprivileged=False,
            limit=PROGRAM_LIMIT, stdout_pipe=None, typed_first="", ignored=(), closed=(),
            stderr_pipe=None, controlling=False):
        """Runs build/linux/PROGRAM with standard input a terminal (a pty), a pipe,
        or /dev/null; checks that the terminal and every device are as they were at
        its end, before it is reaped. An argument TERMINAL is the terminal's path. unprivileged: as nobody when
        root, whom permissions and an exclusive hold do not stop. stdout_pipe, stderr_pipe:
        standard output or error a pipe that nobody reads, "closed" or "full".
        typed_first: keys typed before the program starts. ignored: signals ignored at
        start; closed: standard descriptors closed at start. controlling: the terminal
        is the program's controlling terminal, so that Ctrl-C typed there is its
        interrupt."""
        given = Input(stdin)
        self.key_end = given.key_end
        args = [given.path if a is TERMINAL else a for a in args]
        command = self.command(program, args, unprivileged)
        if typed_first:
            self.type_key(typed_first)

        def as_started():
            # No core files from the signals that dump one.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)
            for fd in closed:
                os.close(fd)
            if controlling:
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        env = dict(os.environ)
        if ignored:
            # A sanitizer's runtime takes the fault signals over at start, ignored
            # or not; the program itself is to find them as it was given them.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [
                env.get("ASAN_OPTIONS"), "handle_segv=0:handle_sigbus=0:handle_sigfpe=0"]))
        devices_before = self.device_settings()
        try:
            status, out, err = run_to_end(
                self.processes, self.dir, program, command, given, terminal_name="terminal",
                while_running=while_running, limit=limit, stdout_pipe=stdout_pipe,
                stderr_pipe=stderr_pipe, env=env, as_started=as_started,
                at_exit=lambda: self.expect_devices_given_back(program, devices_before))
        finally:
            if self.key_end is not None:
                os.close(self.key_end)
            self.key_end = None
        let_the_line_drain()
        return Run(status, out, err, given.path)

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


def run_case(case, args):
    """Runs one case of a Linux suite in a session of its own, from the suite's options:
    --linux-dir (the Linux programs), --panelsim, and --uart-queue (session.uart_queue:
    the transmit queue a program may be run over)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-dir", required=True)
    parser.add_argument("--panelsim", required=True)
    parser.add_argument("--uart-queue", help="tests/linux/uart_queue.cpp, built")
    options = parser.parse_args(args)
    with PtySession(case.__name__, options.linux_dir, options.panelsim) as session:
        session.uart_queue = options.uart_queue
        case(session)
