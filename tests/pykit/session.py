"""The session interface: what the shared cases (pykit.shared_cases) ask of the
platform they run on, so that one case runs the DOS programs in DOSBox
(pykit.dosbox_session), the Linux programs on a pty (pykit.pty_session), the Windows
programs under wine (pykit.wine_session), or another form of them. A form of the
programs gets a session class of its own, derived from Session, that provides these
and nothing of the others':

    with SomeSession(name, program_dir, panelsim) as session:
        The case's folder and processes; leaving the block ends every process it
        started (by pid) and removes the folder, which is kept when the case failed
        or E2E_KEEP is set.
    session.line_end
        The bytes that end a line the programs print: b"\\r\\n" on DOS and Windows,
        b"\\n" on Linux.
    session.start_panel(label, options=(), script="", cable=False) -> Panel
        panelsim, headless, with these options and script, where the session's
        programs reach it. cable: on the far end of a serial line, as a real panel
        on a serial adapter (a session whose panels always are may ignore it).
        The Panel (pykit.panel) reads panelsim's log.
    session.run_monitor(program, com1=None, com2=None, while_running=None,
                        limit=RUN_LIMIT) -> (status, output)
        Runs the monitor "panelmon" (COM1) or "panelmon2" (COM2), with the panels
        com1 and com2 on those ports (None: nothing there), until it ends:
        its exit status (None if none could be read) and the bytes it printed on
        standard output. while_running(process), when given, is called once it has
        started; process.poll() is None while it runs. The run fails the case
        after limit seconds, or when the monitor says more than its own line on
        standard error where it has one.
    session.type_key(key="x")
        One key for the running monitor, as typed on its keyboard.
    session.expect_sent(what, panel, wanted)
        A case's last look at a line, once every program on it has ended: the PC
        sent the panel exactly wanted, nothing more. A byte that reaches panelsim's
        log late is seen all the same: the session ends the line with a known last
        write of its own (pykit.panel.END_MARK) and waits for wanted and then it, or
        (DOSBox over TCP) waits for panelsim to end once DOSBox has closed the line.
    session.monitor_ended(process)
        True once the monitor that process runs has ended (DOSBox runs on after it).
    session.type_key_to_end(process, key="x", limit=KEY_LIMIT)
        Types the key and waits until it has been seen to arrive: the monitor has
        ended. A key not taken within KEY_RETYPE seconds is typed again, within limit.

Workspace holds what every session shares: the folder, the processes, panelsim
started there, and a pty pair joined by socat.
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from dosbox.processes import end_processes
from pykit.panel import END_MARK, Panel
from pykit.testkit import CaseFailed, expect_soon, wait_until

RUN_LIMIT = 60               # seconds for one run of a monitor
CONNECT_LIMIT = 30           # seconds for panelsim to wait for the PC
PANELSIM_START_LIMIT = 10    # seconds for panelsim to listen or open its device
KEY_LIMIT = 40               # seconds for a typed key to end the monitor
# Seconds for one typed key to end the monitor before it is typed again: a key into a
# DOSBox window goes through the X server and DOSBox's event loop, which a loaded machine
# can keep from it; a second key after the monitor has gone is harmless.
KEY_RETYPE = 10


class Workspace:
    """A case's folder and the processes it started, all ended by pid at its end."""

    def __init__(self, name, prefix):
        self.name = name
        self.dir = Path(tempfile.mkdtemp(prefix=f"{prefix}-{name}-"))
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        end_processes(self.processes, limit=5)
        if kind is None and not os.environ.get("E2E_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"[{self.name}] files kept in {self.dir}")
        return False

    def start(self, args, **kwargs):
        """A process of the case, its standard input /dev/null."""
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    def start_panelsim(self, panelsim, label, options=(), script="", device=None):
        """panelsim, headless, on a free loopback port or on the device given; its log,
        frames, script and standard error in the case's folder."""
        panel = Panel(self.dir / label)
        panel.script.write_text(script)
        link = ["--device", device] if device else ["--port", "0", "--port-file",
                                                    str(panel.port_file)]
        args = [panelsim, "--headless", *link, "--log", str(panel.log),
                "--frames", str(panel.frames), "--time-limit", "600",
                "--connect-limit", str(CONNECT_LIMIT), "--script", str(panel.script),
                *options]
        with open(panel.stderr, "w") as errors:
            panel.process = self.start(args, stdout=subprocess.DEVNULL, stderr=errors)
        if device:
            # What reaches the device before panelsim has opened it is dropped then:
            # the program starts once the log tells of the device.
            wait_until(f"panelsim {label} to open {device}", lambda: panel.has_event("device"),
                       PANELSIM_START_LIMIT, child=panel.process, errors=panel.stderr)
            return panel
        wait_until(f"panelsim {label} to listen",
                   lambda: panel.port_file.exists() and panel.port_file.read_text().strip(),
                   PANELSIM_START_LIMIT, child=panel.process, errors=panel.stderr)
        panel.port = int(panel.port_file.read_text())
        return panel

    def socat_pair(self, label):
        """Two ptys joined by socat, standing in for a serial cable: (PC end, panel end),
        and the socat process, whose end is the cable pulled out."""
        pc_end, panel_end = self.dir / f"{label}-pc", self.dir / f"{label}-panel"
        cable = self.start(["socat", f"pty,raw,echo=0,link={pc_end}",
                            f"pty,raw,echo=0,link={panel_end}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("socat's ptys", lambda: pc_end.exists() and panel_end.exists(), 10,
                   child=cable)
        return os.path.realpath(pc_end), os.path.realpath(panel_end), cable


class Session(Workspace):
    """The interface above; a session class provides each of these."""

    line_end = b"\n"

    def start_panel(self, label, options=(), script="", cable=False):
        raise NotImplementedError

    def run_monitor(self, program, com1=None, com2=None, while_running=None,
                    limit=RUN_LIMIT):
        raise NotImplementedError

    def type_key(self, key="x"):
        raise NotImplementedError

    def expect_sent(self, what, panel, wanted):
        """For a session that holds the PC end of each panel's line (self.held): the
        end mark written there comes after every byte the programs wrote, so the log
        is whole once it holds the mark."""
        os.write(self.held[panel.pc_device], END_MARK)
        expect_soon(f"{what} (then the case's end mark)", panel.bytes_from_pc,
                    wanted + END_MARK, panel)

    def monitor_ended(self, process):
        return process.poll() is not None

    def wait_terminal_takes_lines(self, process):
        """Until a line typed at the program's terminal reaches the program as typed (or
        the program has ended). A program that reads its terminal itself takes them from
        its start."""

    def type_key_to_end(self, process, key="x", limit=KEY_LIMIT):
        typed = 0
        while True:
            self.type_key(key)
            typed += 1
            try:
                wait_until(f"the key {key!r} to end the monitor (typed {typed} times)",
                           lambda: self.monitor_ended(process), min(KEY_RETYPE, limit))
                return
            except CaseFailed:
                limit -= KEY_RETYPE
                if limit <= 0:
                    raise
                print(f"[{self.name}] the key {key!r} had not ended the monitor after "
                      f"{KEY_RETYPE} s: typed again")
