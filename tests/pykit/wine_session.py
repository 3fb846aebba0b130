"""The session that runs the Windows programs (build/windows/*.exe) under wine against
panelsim, every panel on the far end of a pty pair joined by socat whose PC end COM1 or
COM2 leads to (pykit.wine maps them; the session interface is in pykit.session). The
monitors run on their default ports, as a user types them. Beyond the interface, run()
runs any of the programs with standard input a console, a pipe or NUL, and checks that
the console and every port come back as they were; run_batch() runs command lines in
wine's cmd.
"""

import fcntl
import os
import subprocess
import termios
from pathlib import Path

from pykit.panel import let_the_line_drain
from pykit.program_run import Input, Run, run_to_end
from pykit.session import RUN_LIMIT, Session
from pykit.testkit import CaseFailed, expect, wait_until
from pykit.wine import PORTS, Wine

PROGRAM_LIMIT = 30           # seconds for one run of a program
BATCH_LIMIT = 120            # seconds for a batch file in wine's cmd
CONSOLE_TAKEN_LIMIT = 20     # seconds for the console host to set the console's terminal up

# The port each monitor takes when none is named.
DEFAULT_PORTS = {"panelmon": "com1", "panelmon2": "com2"}

# The line settings a Windows port has (speed, size, parity, stop bits, flow control),
# which the session gives each PC end before a run and which must be there after it.
# Flags beyond these are wine's to translate, not the program's.
PORT_SPEED = termios.B9600
LINE_CFLAGS = termios.CSIZE | termios.CSTOPB | termios.PARENB | termios.PARODD | \
    termios.CRTSCTS
LINE_IFLAGS = termios.IXON | termios.IXOFF


def line_settings(fd):
    try:
        iflag, _, cflag, _, ispeed, ospeed, _ = termios.tcgetattr(fd)
    except termios.error:
        return None  # a pty whose other end has gone
    return (ispeed, ospeed, cflag & LINE_CFLAGS, iflag & LINE_IFLAGS)


def set_port_settings(fd):
    """9600 bit/s, 7 bits, even parity, two stop bits: none of it the panel's."""
    attributes = termios.tcgetattr(fd)
    attributes[2] = (attributes[2] & ~LINE_CFLAGS) | termios.CS7 | termios.PARENB | \
        termios.CSTOPB
    attributes[4] = attributes[5] = PORT_SPEED
    termios.tcsetattr(fd, termios.TCSANOW, attributes)


def start_line(program, port):
    """What a monitor says on standard error when its keys come from a console."""
    return f"{program}: on {port}; any key ends it\r\n".encode()


def windows_path(path):
    """A path of this machine as a Windows program under wine names it (drive Z:)."""
    return "Z:" + str(path).replace("/", "\\")


class WineSession(Session):
    """A case's folder and processes, with every panel on the far end of a pty pair whose
    PC end COM1 or COM2 leads to. As the pty session does, it holds each PC end open
    itself, and gives it settings of its own, so that a program that does not put the
    port's settings back is seen."""

    line_end = b"\r\n"

    def __init__(self, name, windows_dir, panelsim, wine_dir):
        super().__init__(name, "windows")
        self.windows_dir = Path(windows_dir)
        self.panelsim = panelsim
        self.wine = Wine(wine_dir)
        self.held = {}       # PC end -> the descriptor the session holds
        self.key_end = None  # where a typed key goes: the console's master, or a pipe
        self.console = None  # the console's terminal while a program runs on one
        if self.wine.server_pid() is None:
            raise CaseFailed("the suite's wine server is not running (see windows.setup)")
        # Arguments from here reach wine as UTF-8, whatever the machine's locale.
        self.env = dict(self.wine.env, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        for port in PORTS:
            self.point_port(port, None)

    def __exit__(self, kind, value, trace):
        for fd in self.held.values():
            os.close(fd)
        return super().__exit__(kind, value, trace)

    def point_port(self, port, device):
        """Leads COM1 or COM2 to device (a pty, a file, a folder), or to nothing."""
        self.wine.point_port(port, device if device is not None else self.dir / "no-panel")

    def check_ports(self):
        """No COM or LPT name of the prefix leads to a real port: every mapping but the
        suite's two is removed, and those two lead to a pty or to nothing that is a
        device."""
        removed = self.wine.remove_real_ports()
        if removed:
            print(f"[{self.name}] removed wine's mappings of real ports: {removed}")
        for port in PORTS:
            target = os.path.realpath(self.wine.port_link(port))
            if target.startswith("/dev/") and not target.startswith("/dev/pts/"):
                raise CaseFailed(f"{port.upper()} leads to {target}, no test pty")

    def start_panel(self, label, options=(), script="", cable=False):
        """panelsim on the panel's end of a pty pair of its own (every panel is on a
        line); a panel labelled com1 or com2 is where that port leads."""
        pc_end, panel_end, socat = self.socat_pair(label)
        panel = self.start_panelsim(self.panelsim, label, options, script, device=panel_end)
        panel.pc_device, panel.cable = pc_end, socat
        self.held[pc_end] = os.open(pc_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        set_port_settings(self.held[pc_end])
        panel.port = label if label in PORTS else None
        if label in PORTS:
            self.point_port(label, pc_end)
        return panel

    def start_panel_on_line(self, label, line, options=()):
        """panelsim on the panel's end of a line of pykit.slow_line, with these options,
        COM2 (label com2) or else COM1 led to its PC end (pykit.native_cases)."""
        panel = self.start_panelsim(self.panelsim, label, options, device=line.panel_device)
        panel.pc_device, panel.port = line.pc_device, label if label in PORTS else "com1"
        self.point_port(panel.port, line.pc_device)
        return panel

    def run_native_monitor(self, panel, **run):
        """panelmon on its default port, led to the panel's line (pykit.native_cases)."""
        self.point_port("com1", panel.pc_device)
        return self.run("panelmon", [], **run)

    def monitor_waits_for_keys(self, process, panel):
        """Until the panel's script has run (or the monitor has ended): the monitor has
        readied the panel and reads the console's keys."""
        wait_until("panelsim's script to finish", lambda: process.poll() is not None or
                   panel.has_event("script done"), 20)

    # Ctrl-C typed at the console: STATUS_CONTROL_C_EXIT (0xC000013A), whose low byte
    # wine hands to the process that started it.
    interrupt_status = 0xC000013A & 0xFF

    def run_ctl_at_terminal(self, panel, while_running):
        """panelctl on its default port, led to the panel's line, with standard input a
        console on a terminal that is its controlling terminal (pykit.native_cases)."""
        self.point_port("com1", panel.pc_device)
        return self.run("panelctl", [], controlling=True, while_running=while_running)

    def ctl_command(self, panel, args):
        """The command line of panelctl on the port that leads to the panel's line
        (pykit.native_cases), run in the session's environment."""
        self.check_ports()
        return ["wine", str(self.windows_dir / "panelctl.exe"), "--device", panel.port.upper(),
                *args]

    def device_settings(self):
        return {device: line_settings(fd) for device, fd in self.held.items()}

    def expect_devices_given_back(self, program, before):
        self.ports_given_back(program, before)

    def ports_given_back(self, program, before):
        for device, fd in self.held.items():
            after = line_settings(fd)
            if after is not None and before.get(device) is not None:
                expect(f"the line settings of {device} after {program}", after, before[device])

    def run(self, program, args, stdin="console", while_running=None, limit=PROGRAM_LIMIT,
            controlling=False, typed_first="", stdout_pipe=None, stderr_pipe=None):
        """Runs build/windows/PROGRAM.exe under wine with standard input a console (a
        pty, which wine makes the program's console), a pipe, or NUL; checks that every
        port has its settings back at the program's end, before it is reaped, and waits
        for the console's (its console host's to put back, after the program).
        controlling: the console is the program's terminal, so that Ctrl-C typed there
        is its interrupt. stdout_pipe, stderr_pipe: standard output or error a pipe that
        nobody reads, "closed" or "full"."""
        # A console is a pty that wine makes the program's console.
        given = Input("terminal" if stdin == "console" else stdin)
        self.key_end = given.key_end
        self.console = given.terminal
        if typed_first:
            self.type_key(typed_first)
        self.check_ports()
        command = ["wine", str(self.windows_dir / f"{program}.exe"), *args]

        def as_started():
            if controlling:
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        settings_before = {device: line_settings(fd) for device, fd in self.held.items()}
        try:
            status, out, err = run_to_end(
                self.processes, self.dir, program, command, given, terminal_name="console",
                while_running=while_running, limit=limit, stdout_pipe=stdout_pipe,
                stderr_pipe=stderr_pipe, env=self.env, as_started=as_started,
                at_exit=lambda: self.ports_given_back(program, settings_before),
                terminal_settles=True)
        finally:
            if self.key_end is not None:
                os.close(self.key_end)
            self.key_end = self.console = None
        let_the_line_drain()
        return Run(status, out, err, None)

    def wait_terminal_takes_lines(self, process):
        """Until the console host has the console's terminal as it reads it, raw (or the
        program has ended). Before that the terminal is as the case made it: its line
        discipline turns a typed carriage return into a line feed (ICRNL), which the
        console host then reads as Ctrl-J, not as Enter, and the typed line never ends.
        The program cannot tell (its first output can come first on a busy machine)."""
        wait_until("the console host to take the console's terminal", lambda:
                   process.poll() is not None or
                   not termios.tcgetattr(self.console)[0] & termios.ICRNL, CONSOLE_TAKEN_LIMIT,
                   interval=0.01)

    def type_key(self, key="x"):
        os.write(self.key_end, key.encode("latin-1"))

    def run_monitor(self, program, com1=None, com2=None, while_running=None,
                    limit=RUN_LIMIT):
        """Runs a monitor on its default port, COM1 and COM2 led to the panels' lines:
        its status and what it printed; on standard error it must say only how it
        ends."""
        for port, panel in (("com1", com1), ("com2", com2)):
            self.point_port(port, panel.pc_device if panel else None)
        run = self.run(program, [], while_running=while_running, limit=limit)
        expect(f"what {program} wrote on standard error", run.err,
               start_line(program, DEFAULT_PORTS[program].upper()))
        return run.status, run.out

    def run_batch(self, lines):
        """Runs the lines as a batch file in wine's cmd, which hands each command line
        to the program as it stands; what they printed, standard error too."""
        batch = self.dir / "runs.cmd"
        batch.write_bytes(("@echo off\r\n" + "\r\n".join(lines) + "\r\n").encode("ascii"))
        self.check_ports()
        done = subprocess.run(["wine", "cmd", "/c", windows_path(batch)], env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=BATCH_LIMIT)
        let_the_line_drain()
        return done.stdout
