"""DOSBox for the DOS programs, as the end-to-end cases and scripts/demo run it: a
display (the user's, or a virtual one from Xvfb), a drive holding the programs under
their DOS names, a configuration whose serial ports reach panelsim, and DOSBox started
with it, given keys in its own window only, and ended by its pid.

Run as a program it plays the demo's two sessions (scripts/demo builds and checks the
texts first):

    dosbox.py demo BUILD_DIR PANELTEXT_COMMAND_TAIL
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from testkit import CaseFailed, wait_until

DISPLAY_LIMIT = 10     # seconds for Xvfb to start and answer
WINDOW_LIMIT = 20      # seconds for DOSBox's window to appear
STOP_LIMIT = 10        # seconds for a process to end once asked


def nullmodem(port):
    """DOSBox's setting for a serial port that reaches panelsim on a loopback port."""
    return f"nullmodem server:127.0.0.1 port:{port} transparent:1"


def directserial(pc_device):
    """DOSBox's setting for a serial port on a host device (or a pty standing in)."""
    return f"directserial realport:{os.path.relpath(pc_device, '/dev')}"


def xdotool(display, *args, timeout=10):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def end_process(process, limit=STOP_LIMIT):
    """Ends a process we started, by its pid: asked first, then killed."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=limit)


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


def status_ladder(run, result_file):
    """Batch lines that write the exit status of the line before into result_file."""
    lines = [f"IF ERRORLEVEL {n} GOTO S{run}_{n}" for n in range(255, 0, -1)]
    lines += [f"ECHO 0 > {result_file}", f"GOTO D{run}"]
    for n in range(255, 0, -1):
        lines += [f":S{run}_{n}", f"ECHO {n} > {result_file}", f"GOTO D{run}"]
    lines.append(f":D{run}")
    return lines


def write_batch(drive, lines):
    """RUN.BAT on the drive, which the configuration calls; DONE.TXT appears when it is done."""
    batch = "\r\n".join(["@ECHO OFF", *lines, ""])
    (Path(drive) / "RUN.BAT").write_bytes(batch.encode("latin-1"))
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
        def find():
            if not self.running():
                raise CaseFailed(f"DOSBox ended with status {self.process.returncode}")
            return xdotool(self.display.name, "search", "--pid", str(self.pid)).stdout.split()
        return wait_until("DOSBox's window", find, WINDOW_LIMIT)[-1]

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
        window = self.window()
        if self.display.shared:
            # The user's display: the keys are sent to this window alone, the focus stays.
            xdotool(self.display.name, *command, "--window", window, keys, timeout=60)
        else:
            # Our own display has no window manager: focus the window, type through XTEST.
            xdotool(self.display.name, "windowfocus", window)
            xdotool(self.display.name, *command, keys, timeout=60)

    def dos_file(self, name):
        path = self.drive / name.upper()
        return path.read_bytes() if path.exists() else None

    def stop(self):
        end_process(self.process)


# The demo's two sessions.

PORT_LIMIT = 15        # seconds for panelsim to listen
RUN_LIMIT = 20         # seconds for a program to end in DOSBox once it may
LINE_DRAIN = 0.5       # seconds for the last bytes to cross after a program ends
TIMEOUT_MESSAGE = "RS232 Communication Time out"

EXIT_OK, EXIT_PROGRAM, EXIT_DOSBOX, EXIT_PANELSIM = 0, 1, 5, 6
PANELSIM_PC_WENT_AWAY = 4


class DemoFailed(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Stopped(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def say(text):
    print(text, flush=True)


def read_status(box):
    text = box.dos_file("ST.TXT")
    return int(text) if text and text.strip().isdigit() else None


def wait_for_port(panelsim, port_file):
    def port():
        if panelsim.poll() is not None:
            raise DemoFailed(EXIT_PANELSIM, f"panelsim ended with status {panelsim.returncode}")
        text = port_file.read_text().strip() if port_file.exists() else ""
        return int(text) if text else None
    try:
        return wait_until("panelsim to listen", port, PORT_LIMIT)
    except CaseFailed as failure:
        raise DemoFailed(EXIT_PANELSIM, str(failure)) from None


def wait_for_batch(box, program):
    try:
        wait_until(f"{program} to end", lambda: box.done() or not box.running(), RUN_LIMIT)
    except CaseFailed:
        raise DemoFailed(EXIT_DOSBOX, f"{program} did not end within {RUN_LIMIT} s") from None
    if not box.done():
        raise DemoFailed(EXIT_DOSBOX, f"DOSBox ended with status {box.process.returncode} "
                                      f"before {program} had ended")


def why_the_monitor_timed_out(log):
    """What panelsim's log tells of a monitor that met a silent panel."""
    entries = [json.loads(line) for line in log.read_text().splitlines() if line] \
        if log.exists() else []
    if not any(e.get("event") == "connected" for e in entries):
        return "the view was quit before DOSBox had connected, so no panel answered"
    started = any(e.get("frame") == "write_line" and e.get("line") == 1 for e in entries)
    if not started:
        return "the view was quit before the monitor had the panel's identifier"
    return "the panel fell silent while a byte was due"


def demo_monitor(display, work, drive, panelsim_path, processes):
    """panelmon in DOSBox against panelsim's view in this terminal; its exit status."""
    write_batch(drive, ["PANELMON > C:\\OUT.TXT", *status_ladder(1, "C:\\ST.TXT")])
    port_file, log = work / "port", work / "monitor.jsonl"
    # The view takes this terminal; DOSBox connects once, when it starts, so it is
    # started as soon as panelsim listens.
    panelsim = subprocess.Popen([panelsim_path, "--port", "0", "--port-file", str(port_file),
                                 "--log", str(log)])
    processes.append(panelsim)
    box = None
    try:
        port = wait_for_port(panelsim, port_file)
        box = DOSBox(display, drive, work, serial1=nullmodem(port))
        processes.append(box.process)
    except DemoFailed:
        if panelsim.poll() != 0:
            raise
    # DOSBox going away (its window closed, say) ends the view too, with the reason.
    while panelsim.poll() is None:
        if box is not None and not box.running():
            end_process(panelsim)
            break
        time.sleep(0.1)
    if box is not None and panelsim.returncode == PANELSIM_PC_WENT_AWAY:
        # panelsim may see the line close before DOSBox has quite ended.
        try:
            box.process.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            pass
    if box is not None and not box.running() and not box.done():
        raise DemoFailed(EXIT_DOSBOX, f"DOSBox ended with status {box.process.returncode} "
                                      "before panelmon had ended")
    if panelsim.returncode < 0 and not (box is not None and box.done()):
        raise Stopped(-panelsim.returncode)
    if panelsim.returncode > 0 and not (box is not None and box.done()):
        raise DemoFailed(EXIT_PANELSIM, f"panelsim ended with status {panelsim.returncode}")
    if box is None:
        say("panelmon did not run: the view was quit before DOSBox was started")
        return None
    # Quitting the view ends the monitor: the ending key goes to DOSBox's window.
    if box.running() and not box.done():
        try:
            box.press("Return")
        except CaseFailed as failure:
            raise DemoFailed(EXIT_DOSBOX, f"cannot type into DOSBox: {failure}") from None
    wait_for_batch(box, "panelmon")
    status = read_status(box)
    box.stop()
    out = (box.dos_file("OUT.TXT") or b"").decode("latin-1").strip()
    if status == 1 and out == TIMEOUT_MESSAGE:
        say(f'panelmon ended with status 1, "{out}": {why_the_monitor_timed_out(log)}')
    elif status == 1:
        say(f"panelmon ended with status 1: {out or 'it printed nothing'}")
    else:
        say(f"panelmon ended with status {status}")
    return status


def demo_text(display, work, drive, panelsim_path, tail, processes):
    """paneltext in DOSBox with the texts given, against a headless panelsim."""
    say("")
    say(f"paneltext{tail}")
    write_batch(drive, [f"PANELTEX{tail}", *status_ladder(1, "C:\\ST.TXT")])
    port_file, frames = work / "port2", work / "text.frames"
    with open(work / "panelsim2.log", "w") as errors:
        panelsim = subprocess.Popen(
            [panelsim_path, "--headless", "--answer", "silent", "--port", "0", "--port-file",
             str(port_file), "--connect-limit", "20", "--time-limit", "30", "--frames",
             str(frames)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
    processes.append(panelsim)
    try:
        port = wait_for_port(panelsim, port_file)
    except DemoFailed as failure:
        raise DemoFailed(failure.status, f"{failure}: "
                         + (work / "panelsim2.log").read_text().strip()) from None
    box = DOSBox(display, drive, work, serial1=nullmodem(port))
    processes.append(box.process)
    wait_for_batch(box, "paneltext")
    time.sleep(LINE_DRAIN)
    box.stop()
    # With the PC gone panelsim ends and logs what the panel shows.
    try:
        panelsim.wait(timeout=STOP_LIMIT)
    except subprocess.TimeoutExpired:
        end_process(panelsim)
    text = frames.read_text() if frames.exists() else ""
    for line, shown in re.findall(r" -- line ([01]): (.*)", text):
        say(f"the panel shows on line {line}: {shown}")
    status = read_status(box)
    say(f"paneltext ended with status {status if status is not None else '?'}")
    return status


def demo(build, tail):
    build = Path(build).resolve()
    panelsim_path = str(build / "panelsim" / "panelsim")
    work = Path(tempfile.mkdtemp(prefix="paneltools-demo-"))
    drive = make_drive(work / "c", build / "dos")
    processes = []
    keep = False

    def stop(signum, frame):
        raise Stopped(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    signal.signal(signal.SIGINT, stop)
    ended_by = None
    status = EXIT_OK
    try:
        with Display(use_own=True) as display:
            monitor = demo_monitor(display, work, drive, panelsim_path, processes)
            text = demo_text(display, work, drive, panelsim_path, tail, processes)
            if monitor != 0 or text != 0:
                status = EXIT_PROGRAM
    except DemoFailed as failure:
        keep = True
        say(f"demo: {failure}; its files are kept in {work}")
        status = failure.status
    except (CaseFailed, OSError) as failure:
        # Xvfb or DOSBox that would not start, or their files.
        keep = True
        say(f"demo: {failure}; its files are kept in {work}")
        status = EXIT_DOSBOX
    except Stopped as stopped:
        ended_by = stopped.signum
    finally:
        # A second Ctrl-C would cut the clean-up short; it is bounded anyway.
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(signum, signal.SIG_IGN)
        for process in reversed(processes):
            end_process(process)
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    if ended_by is not None:
        signal.signal(ended_by, signal.SIG_DFL)
        os.kill(os.getpid(), ended_by)
    return status


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "demo":
        raise SystemExit(f"usage: {sys.argv[0]} demo BUILD_DIR PANELTEXT_COMMAND_TAIL")
    sys.exit(demo(sys.argv[2], sys.argv[3]))
