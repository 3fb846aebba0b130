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

DOSBOX_START_LIMIT = 30      # seconds for DOSBox to start and connect
RUN_LIMIT = 60               # seconds for one case's DOSBox session
LINE_DRAIN = 0.5             # seconds for the last bytes to cross after a program ends


class CaseFailed(Exception):
    pass


def wait_until(what, predicate, limit, interval=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise CaseFailed(f"timed out after {limit} s waiting for {what}")


class Session:
    """A working folder, an X display, and the processes of one case."""

    def __init__(self, name, dos_dir, panelsim):
        self.name = name
        self.dos_dir = Path(dos_dir)
        self.panelsim_path = panelsim
        self.dir = Path(tempfile.mkdtemp(prefix=f"e2e-{name}-"))
        self.drive = self.dir / "c"
        self.drive.mkdir()
        # The DOS disk's 8.3 names: PANELMON, PANELMN2, PANELTEX.
        for program in (self.dos_dir / "disk").glob("*.COM"):
            shutil.copy(program, self.drive / program.name)
        self.processes = []
        self.display = None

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
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                    "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise CaseFailed("Xvfb did not start")
        self.display = f":{number}"
        env = dict(os.environ, DISPLAY=self.display)
        wait_until("the X display to answer", lambda: subprocess.run(
            ["xdotool", "getdisplaygeometry"], env=env, capture_output=True,
            timeout=10).returncode == 0, 10)
        return self.display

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
            panel.serial = f"directserial realport:{os.path.relpath(pc_device, '/dev')}"
            return panel
        wait_until(f"panelsim {label} to listen",
                   lambda: panel.port_file.exists() and panel.port_file.read_text().strip(), 10)
        panel.port = int(panel.port_file.read_text())
        panel.serial = f"nullmodem server:127.0.0.1 port:{panel.port} transparent:1"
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
        batch = "\r\n".join(["@ECHO OFF", *batch_lines, ""])
        (self.drive / "RUN.BAT").write_bytes(batch.encode("latin-1"))

        def serial(panel):
            return "disabled" if panel is None else panel.serial

        conf = self.dir / "dosbox.conf"
        conf.write_text("\n".join([
            "[sdl]", "usescancodes=false",
            "[dosbox]", "machine=svga_s3",
            "[cpu]", "core=normal", "cycles=fixed 20000",
            "[mixer]", "nosound=true",
            "[speaker]", "pcspeaker=false", "tandy=off",
            "[serial]", f"serial1={serial(com1)}", f"serial2={serial(com2)}",
            "serial3=disabled", "serial4=disabled",
            "[autoexec]", f"mount c {self.drive}", "c:", "call RUN.BAT",
            "ECHO done > C:\\DONE.TXT", ""]))
        # DOSBox keeps its own settings under HOME: one of the case's own keeps runs apart.
        env = dict(os.environ, DISPLAY=self.display, SDL_AUDIODRIVER="dummy", HOME=str(self.dir))
        dosbox = self.start(["dosbox", "-conf", str(conf), "-noconsole"], env=env,
                            stdout=open(self.dir / "dosbox.log", "w"), stderr=subprocess.STDOUT)
        if while_running is not None:
            while_running(dosbox)
        if after_typing:
            time.sleep(LINE_DRAIN)
            self.type_text(after_typing)
        wait_until("the batch file to finish in DOSBox",
                   lambda: (self.drive / "DONE.TXT").exists() or dosbox.poll() is not None, limit)
        if dosbox.poll() is not None:
            raise CaseFailed(f"DOSBox ended early with status {dosbox.returncode}")
        time.sleep(LINE_DRAIN)
        dosbox.terminate()
        dosbox.wait(timeout=10)

    def type_key(self, key="x"):
        """Presses a key in the DOSBox window."""
        self.keyboard(["key", key])

    def type_text(self, text):
        """Types text into the DOSBox window, a line feed as Return."""
        lines = text.split("\n")
        for number, line in enumerate(lines):
            if line:
                self.keyboard(["type", "--delay", "40", line])
            if number + 1 < len(lines):
                self.keyboard(["key", "Return"])

    def keyboard(self, command):
        # There is no window manager: give the window the focus, then type through XTEST.
        env = dict(os.environ, DISPLAY=self.display)
        windows = wait_until("the DOSBox window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "DOSBox"], env=env, capture_output=True,
            text=True, timeout=10).stdout.split(), 20)
        subprocess.run(["xdotool", "windowfocus", windows[-1]], env=env, capture_output=True,
                       timeout=10)
        subprocess.run(["xdotool", *command], env=env, capture_output=True, timeout=60)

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


def status_ladder(run, result_file):
    """Batch lines that write the exit status of the line before into result_file."""
    lines = [f"IF ERRORLEVEL {n} GOTO S{run}_{n}" for n in range(255, 0, -1)]
    lines += [f"ECHO 0 > {result_file}", f"GOTO D{run}"]
    for n in range(255, 0, -1):
        lines += [f":S{run}_{n}", f"ECHO {n} > {result_file}", f"GOTO D{run}"]
    lines.append(f":D{run}")
    return lines


def write_line(line, text):
    """The bytes of one write-line frame."""
    data = text.encode("latin-1")
    return bytes([0x4D, 0x0C, line, len(data)]) + data


def command_frames(*texts):
    """The write-line frames of paneltext's texts, line 0 first."""
    return b"".join(write_line(line, text) for line, text in enumerate(texts))
