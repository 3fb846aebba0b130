"""DOSBox driven for the DOS programs, by the demo (scripts/play_demo.py) and by the
end-to-end tests (tests/pykit, tests/e2e) alike: a display (the user's, or a virtual one
from Xvfb), a drive holding the programs under their DOS names, a batch file with its
exit statuses, a configuration whose serial ports reach panelsim, and DOSBox started
with it, given keys in its own window only, and ended by its pid.

It stands on its own beside the tests rather than inside them, so that the demo reaches
it with the top of the tree on its path and nothing of tests/. Its parts:

    dosbox            (this module) the display, the drive, the batch file, DOSBox
    dosbox.waits      a bounded wait on a state, and the failure it ends in
    dosbox.processes  ending a process we started, by its pid
    dosbox.panel_log  panelsim's log of a run read back: its entries, the lines' texts
"""

import os
import shutil
import subprocess
from pathlib import Path

from dosbox.processes import end_process
from dosbox.waits import CaseFailed, wait_until

DISPLAY_LIMIT = 10     # seconds for Xvfb to start and answer
WINDOW_LIMIT = 20      # seconds for DOSBox's window to appear


def nullmodem(port):
    """DOSBox's setting for a serial port that reaches panelsim on a loopback port. With
    txdelay:0 each byte goes to the socket as DOSBox's UART sends it: by default DOSBox
    gathers them for 12 ms, and drops what it holds when a batch file's EXIT ends it."""
    return f"nullmodem server:127.0.0.1 port:{port} transparent:1 txdelay:0"


def directserial(pc_device):
    """DOSBox's setting for a serial port on a host device (or a pty standing in)."""
    return f"directserial realport:{os.path.relpath(pc_device, '/dev')}"


def xdotool(display, *args, timeout=10):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


class Display:
    """An X display for DOSBox. With use_own (the demo), the user's display when it
    answers; otherwise, and when there is none, a virtual one of our own."""

    def __init__(self, use_own=False):
        self.xvfb = None
        self.name = os.environ.get("DISPLAY", "")
        self.shared = bool(use_own and self.name and self.answers())
        if not self.shared:
            self.start_xvfb()

    def answers(self):
        try:
            return xdotool(self.name, "getdisplaygeometry").returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    def start_xvfb(self):
        read_end, write_end = os.pipe()
        try:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                 "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        # Xvfb writes its display number once it is up; a closed pipe means it died.
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.close()
            raise CaseFailed("Xvfb did not start")
        self.name = f":{number}"
        wait_until("the X display to answer", self.answers, DISPLAY_LIMIT)

    def close(self):
        if self.xvfb is not None:
            end_process(self.xvfb)
            self.xvfb = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False


def make_drive(drive, dos_dir):
    """A folder for DOSBox's C: with the programs under their 8.3 DOS names (PANELMON,
    PANELMN2, PANELTEX) from build/dos/disk."""
    drive = Path(drive)
    drive.mkdir(parents=True, exist_ok=True)
    for program in (Path(dos_dir) / "disk").glob("*.COM"):
        shutil.copy(program, drive / program.name)
    return drive


def dos_file(drive, name):
    """The bytes of a file that DOS wrote on the drive, None if it wrote none."""
    path = Path(drive) / name.upper()
    return path.read_bytes() if path.exists() else None


def dos_status(drive, name):
    """The exit status that a status ladder wrote into the file name, None if none."""
    text = dos_file(drive, name)
    return int(text) if text and text.strip().isdigit() else None


def status_ladder(run, result_file):
    """Batch lines that write the exit status of the line before into result_file."""
    lines = [f"IF ERRORLEVEL {n} GOTO S{run}_{n}" for n in range(255, 0, -1)]
    lines += [f"ECHO 0 > {result_file}", f"GOTO D{run}"]
    for n in range(255, 0, -1):
        lines += [f":S{run}_{n}", f"ECHO {n} > {result_file}", f"GOTO D{run}"]
    lines.append(f":D{run}")
    return lines


def write_batch(drive, lines):
    """RUN.BAT on the drive, which the configuration calls; DONE.TXT appears when it is
    done. A line is text (one byte a character) or bytes, written as they are."""
    encoded = [line if isinstance(line, bytes) else line.encode("latin-1") for line in lines]
    (Path(drive) / "RUN.BAT").write_bytes(b"\r\n".join([b"@ECHO OFF", *encoded, b""]))
    (Path(drive) / "DONE.TXT").unlink(missing_ok=True)


def write_config(path, drive, serial1="disabled", serial2="disabled"):
    Path(path).write_text("\n".join([
        "[sdl]", "usescancodes=false",
        "[dosbox]", "machine=svga_s3",
        "[cpu]", "core=normal", "cycles=fixed 20000",
        "[mixer]", "nosound=true",
        "[speaker]", "pcspeaker=false", "tandy=off",
        "[serial]", f"serial1={serial1}", f"serial2={serial2}",
        "serial3=disabled", "serial4=disabled",
        "[autoexec]", f'mount c "{drive}"', "c:", "call RUN.BAT",
        "ECHO done > C:\\DONE.TXT", ""]))


class DOSBox:
    """One DOSBox process on a display, running the drive's RUN.BAT."""

    def __init__(self, display, drive, work, serial1="disabled", serial2="disabled"):
        self.display = display
        self.drive = Path(drive)
        work = Path(work)
        conf = work / "dosbox.conf"
        write_config(conf, self.drive, serial1, serial2)
        self.log = work / "dosbox.log"
        # DOSBox keeps its own settings under HOME: a folder of our own keeps runs apart,
        # and the user's own settings untouched. The X authority stays the user's.
        home = work / "home"
        home.mkdir(exist_ok=True)
        env = dict(os.environ, DISPLAY=display.name, SDL_AUDIODRIVER="dummy", HOME=str(home))
        authority = Path.home() / ".Xauthority"
        if "XAUTHORITY" not in env and authority.exists():
            env["XAUTHORITY"] = str(authority)
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(["dosbox", "-conf", str(conf), "-noconsole"],
                                            env=env, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)
        self.pid = self.process.pid

    def running(self):
        return self.process.poll() is None

    def done(self):
        """True once RUN.BAT has finished."""
        return (self.drive / "DONE.TXT").exists()

    def window(self):
        """Its own window, found by its pid: other DOSBox windows on the display are not it."""
        return window_of(self.display, self.pid, self.process)

    def press(self, key):
        """Presses one key in DOSBox's window."""
        self.keyboard(["key"], key)

    def type_text(self, text):
        """Types text into DOSBox's window, a line feed as Return."""
        lines = text.split("\n")
        for number, line in enumerate(lines):
            if line:
                self.keyboard(["type", "--delay", "40"], line)
            if number + 1 < len(lines):
                self.keyboard(["key"], "Return")

    def keyboard(self, command, keys):
        send_keys(self.display, self.window(), command, keys)

    def dos_file(self, name):
        return dos_file(self.drive, name)

    def dos_status(self, name):
        return dos_status(self.drive, name)

    def stop(self):
        end_process(self.process)


def window_of(display, pid, process=None):
    """The window of the DOSBox with this pid on the display, once it has one; process,
    when it is ours, tells whether it still runs."""
    def find():
        if process is not None and process.poll() is not None:
            raise CaseFailed(f"DOSBox ended with status {process.returncode}")
        return xdotool(display.name, "search", "--pid", str(pid)).stdout.split()
    return wait_until("DOSBox's window", find, WINDOW_LIMIT)[-1]


def send_keys(display, window, command, keys):
    """xdotool's key or type command, into that window alone."""
    if display.shared:
        # The user's display: the keys are sent to this window alone, the focus stays.
        xdotool(display.name, *command, "--window", window, keys, timeout=60)
    else:
        # Our own display has no window manager: focus the window, type through XTEST.
        xdotool(display.name, "windowfocus", window)
        xdotool(display.name, *command, keys, timeout=60)
