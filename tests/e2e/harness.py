"""Runs the real .COM files in DOSBox against panelsim, headless under Xvfb.

Every process started here is ended by its pid when the case ends, and every wait
has a bound. What DOS printed comes from stdout redirected to a file inside DOS, the
exit status from an IF ERRORLEVEL ladder, the bytes on the line from panelsim's log.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import dosbox
from dosbox import status_ladder  # noqa: F401  (the cases take it from here)
from testkit import CaseFailed, wait_until

DOSBOX_START_LIMIT = 30      # seconds for DOSBox to start and connect
RUN_LIMIT = 60               # seconds for one case's DOSBox session
LINE_DRAIN = 0.5             # seconds for the last bytes to cross after a program ends


class Session:
    """A working folder, an X display, and the processes of one case."""

    def __init__(self, name, dos_dir, panelsim):
        self.name = name
        self.dos_dir = Path(dos_dir)
        self.panelsim_path = panelsim
        self.dir = Path(tempfile.mkdtemp(prefix=f"e2e-{name}-"))
        self.drive = dosbox.make_drive(self.dir / "c", self.dos_dir)
        self.processes = []
        self.display = None
        self.box = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)
        if self.display is not None:
            self.display.close()
        if kind is None and not os.environ.get("E2E_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"[{self.name}] files kept in {self.dir}")
        return False

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    def start_xvfb(self):
        self.display = dosbox.Display()
        return self.display.name

    def start_panel(self, label, options=(), script="", device=None, pc_device=None):
        """panelsim on a free loopback port, or on the panel's end of a serial line
        whose PC end DOSBox opens; returns a Panel to read its log from."""
        panel = Panel(self.dir / label)
        panel.script.write_text(script)
        link = ["--device", device] if device else ["--port", "0", "--port-file",
                                                    str(panel.port_file)]
        args = [self.panelsim_path, "--headless", *link, "--log", str(panel.log),
                "--frames", str(panel.frames), "--time-limit", "600",
                "--connect-limit", str(DOSBOX_START_LIMIT), "--script", str(panel.script),
                *options]
        panel.process = self.start(args, stdout=subprocess.DEVNULL,
                                   stderr=open(panel.stderr, "w"))
        if device:
            wait_until(f"panelsim {label} to open {device}", lambda: panel.log.exists(), 10)
            panel.serial = dosbox.directserial(pc_device)
            return panel
        wait_until(f"panelsim {label} to listen",
                   lambda: panel.port_file.exists() and panel.port_file.read_text().strip(), 10)
        panel.port = int(panel.port_file.read_text())
        panel.serial = dosbox.nullmodem(panel.port)
        return panel

    def make_pty_pair(self):
        """Two ptys joined by socat, standing in for a serial cable: (PC end, panel end)."""
        pc_end, panel_end = self.dir / "pty-pc", self.dir / "pty-panel"
        self.start(["socat", f"pty,raw,echo=0,link={pc_end}", f"pty,raw,echo=0,link={panel_end}"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("socat's ptys", lambda: pc_end.exists() and panel_end.exists(), 10)
        return os.path.realpath(pc_end), os.path.realpath(panel_end)

    def run_dosbox(self, batch_lines, com1=None, com2=None, while_running=None,
                   limit=RUN_LIMIT, after_typing=None):
        """Runs the batch lines in DOSBox, and ends DOSBox once they are done and the
        line has had time to carry the last bytes a program left in its UART."""
        dosbox.write_batch(self.drive, batch_lines)

        def serial(panel):
            return "disabled" if panel is None else panel.serial

        self.box = dosbox.DOSBox(self.display, self.drive, self.dir, serial(com1), serial(com2))
        box = self.box
        self.processes.append(box.process)
        if while_running is not None:
            while_running(box.process)
        if after_typing:
            time.sleep(LINE_DRAIN)
            self.type_text(after_typing)
        wait_until("the batch file to finish in DOSBox",
                   lambda: box.done() or not box.running(), limit)
        if not box.running():
            raise CaseFailed(f"DOSBox ended early with status {box.process.returncode}")
        time.sleep(LINE_DRAIN)
        box.stop()

    def type_key(self, key="x"):
        """Presses a key in the DOSBox window."""
        self.box.press(key)

    def type_text(self, text):
        """Types text into the DOSBox window, a line feed as Return."""
        self.box.type_text(text)

    def dos_file(self, name):
        path = self.drive / name.upper()
        return path.read_bytes() if path.exists() else None


class Panel:
    def __init__(self, base):
        self.port_file = Path(f"{base}.port")
        self.log = Path(f"{base}.jsonl")
        self.frames = Path(f"{base}.frames")
        self.script = Path(f"{base}.script")
        self.stderr = Path(f"{base}.stderr")
        self.process = None
        self.port = None
        self.serial = None  # DOSBox's setting for the port this panel sits on

    def entries(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines() if line]

    def has_event(self, name):
        return any(e.get("event") == name for e in self.entries())

    def bytes_from_pc(self):
        return bytes(e["byte"] for e in self.entries() if e.get("from") == "pc" and "byte" in e)

    def frames_from_pc(self):
        return [e["text"] for e in self.entries() if e.get("from") == "pc" and "frame" in e]

    def describe(self):
        text = self.frames.read_text() if self.frames.exists() else "(no frames)"
        errors = self.stderr.read_text() if self.stderr.exists() else ""
        return f"--- panelsim frames ---\n{text}--- panelsim stderr ---\n{errors}"


def write_line(line, text):
    """The bytes of one write-line frame."""
    data = text.encode("latin-1")
    return bytes([0x4D, 0x0C, line, len(data)]) + data


def command_frames(*texts):
    """The write-line frames of paneltext's texts, line 0 first."""
    return b"".join(write_line(line, text) for line, text in enumerate(texts))
