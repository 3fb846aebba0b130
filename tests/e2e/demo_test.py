#!/usr/bin/env python3
"""The README's demo, run as a new user would, in a terminal made by tmux: the view
shows the identifier, a switch pressed in the view reaches line 1, q ends the monitor
with status 0, and paneltext's texts reach the panel; keys go to the demo's own DOSBox
window only; quitting early, Ctrl-C, bad texts and a broken build each end it with a
reason and a status of their own.

    demo_test.py SOURCE_DIR BUILD_DIR [CASE...]
"""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import dosbox
from pykit.session import KEY_LIMIT, KEY_RETYPE
from pykit.testkit import CaseFailed, cases_in, expect, expect_in, wait_until
from pykit.tmux import Tmux

LIMIT = 60
STRAY_KEY_WINDOW = 1   # seconds
KEY_TRIES = KEY_LIMIT // KEY_RETYPE


class Demo(Tmux):
    """scripts/demo in a terminal of 120 by 45, with the build given and no display but
    the one asked for; its temporary files under a folder of the test's own."""

    def __init__(self, source, build, texts, display=None, env=None, temp=None):
        self.temp = Path(temp or tempfile.mkdtemp(prefix="demo-test-"))
        settings = dict(PANEL_DEMO_NO_BUILD="1", PANEL_DEMO_BUILD_DIR=build, TERM="xterm",
                        TMPDIR=str(self.temp), DISPLAY=display or "")
        settings.update(env or {})
        super().__init__(f"cd {shlex.quote(source)} && scripts/demo {shlex.join(texts)}",
                         width=120, height=45,
                         env=settings)
        if display is None:
            self.env.pop("DISPLAY")
        # As a user's shell starts it: without the tests' helpers on the path.
        self.env.pop("PYTHONPATH", None)

    def left_running(self):
        """Processes still running with the demo's files in their command line."""
        return list(self.processes().values())

    def processes(self):
        """{pid: command line} of the processes with the demo's files in their command line."""
        found = {}
        for entry in Path("/proc").iterdir():
            try:
                line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
            except (OSError, ValueError):
                continue
            if entry.name.isdigit() and str(self.temp) in line:
                found[int(entry.name)] = line
        return found

    def close(self):
        super().close()
        shutil.rmtree(self.temp, ignore_errors=True)


def case_view_and_texts(source, build):
    with Demo(source, build, ["Hi & there", "a=b;c,d^e'f"]) as demo:
        demo.wait_for("| ID=A042", LIMIT)
        demo.wait_for('write line 1 "Sw  Release"', LIMIT)
        demo.keys("0")
        demo.wait_for("| Sw0 Pressed", LIMIT)
        demo.keys("0")
        demo.wait_for("switch state 0", LIMIT)
        demo.keys("q")
        demo.wait_for("panelmon ended with status 0", LIMIT)
        demo.wait_for('the panel shows on line 0: "Hi & there"', LIMIT)
        demo.wait_for("the panel shows on line 1: \"a=b;c,d^e'f\"", LIMIT)
        expect("demo status", demo.status(LIMIT), 0)
        expect("processes left", demo.left_running(), [])


def case_texts_go_as_their_bytes(source, build):
    """Texts are bytes to the panel: any the DOS batch file can carry are sent as the
    command line holds them (UTF-8 here), and shown by one rule, the rule they are
    counted by: printable ASCII as it is, every other byte as \\xNN."""
    with Demo(source, build, ["Preis \u20ac5 a\\ b", "h\u00e9llo \u65e5\u672c"]) as demo:
        demo.wait_for('write line 1 "Sw  Release"', LIMIT)
        demo.keys("q")
        demo.wait_for("panelmon ended with status 0", LIMIT)
        demo.wait_for('paneltext "Preis \\xE2\\x82\\xAC5 a\\ b" '
                      '"h\\xC3\\xA9llo \\xE6\\x97\\xA5\\xE6\\x9C\\xAC"', LIMIT)
        demo.wait_for('the panel shows on line 0: "Preis \\xE2\\x82\\xAC5 a\\ b"', LIMIT)
        demo.wait_for('the panel shows on line 1: "h\\xC3\\xA9llo '
                      '\\xE6\\x97\\xA5\\xE6\\x9C\\xAC"', LIMIT)
        expect("demo status", demo.status(LIMIT), 0)
        expect("processes left", demo.left_running(), [])


def case_a_key_in_the_dosbox_window_ends_the_monitor(source, build):
    """The monitor ends on a key typed in DOSBox's window as on one from the view's q:
    the view ends and the demo goes on with paneltext."""
    with dosbox.Display() as display, Demo(source, build, ["x"], display=display.name) as demo:
        demo.wait_for('write line 1 "Sw  Release"', LIMIT)
        dosbox_pids = [pid for pid, line in demo.processes().items() if "dosbox.conf" in line]
        expect("DOSBox processes", len(dosbox_pids), 1)
        window = dosbox.window_of(display, dosbox_pids[0])
        ended = "panelmon ended with status 0: a key typed in DOSBox's window ended it"
        for typed in range(1, KEY_TRIES + 1):
            dosbox.send_keys(display, window, ["key"], "Return")
            try:
                demo.wait_for(ended, KEY_RETYPE)
                break
            except CaseFailed:
                if typed == KEY_TRIES:
                    raise
        demo.wait_for('the panel shows on line 0: "x"', LIMIT)
        expect("demo status", demo.status(LIMIT), 0)
        expect("processes left", demo.left_running(), [])


def case_keys_go_to_its_own_window_only(source, build):
    """Another DOSBox window on the display, waiting for a key, gets none of the demo's."""
    with tempfile.TemporaryDirectory() as work, dosbox.Display() as display:
        drive = dosbox.make_drive(Path(work) / "c", Path(build) / "dos")
        dosbox.write_batch(drive, ["PAUSE", "ECHO key > C:\\KEY.TXT"])
        other = dosbox.DOSBox(display, drive, work)
        try:
            other.window()
            with Demo(source, build, ["x"], display=display.name) as demo:
                demo.wait_for('write line 1 "Sw  Release"', LIMIT)
                demo.keys("q")
                demo.wait_for("panelmon ended with status 0", LIMIT)
                expect("demo status", demo.status(LIMIT), 0)
            # A time for a stray key to show, not a wait for an event: on a busy machine a
            # stray key may show later, and is missed, never wrongly seen.
            time.sleep(STRAY_KEY_WINDOW)
            expect("keys in the other DOSBox window", other.dos_file("KEY.TXT"), None)
            expect("the other DOSBox", other.running(), True)
            # And it does take a key of its own: the window was waiting for one.
            for typed in range(1, KEY_TRIES + 1):
                other.press("space")
                try:
                    wait_until(f"the other DOSBox to take its key (typed {typed} times)",
                               lambda: other.dos_file("KEY.TXT"), KEY_RETYPE)
                    break
                except CaseFailed:
                    if typed == KEY_TRIES:
                        raise
        finally:
            other.stop()


def case_quit_before_the_monitor_started(source, build):
    with Demo(source, build, ["x"]) as demo:
        demo.wait_for("(q quits)", LIMIT)
        demo.keys("q")
        status = demo.status(LIMIT)
        screen = demo.screen()
        told = ('panelmon ended with status 1, "RS232 Communication Time out": the view was '
                'quit before' in screen or "panelmon did not run: the view was quit before "
                "DOSBox was started" in screen)
        if not told:
            raise CaseFailed(f"no reason given for the monitor's end:\n{screen}")
        expect("demo status", status, 1)
        expect("processes left", demo.left_running(), [])


def case_ctrl_c_stops_everything(source, build):
    with Demo(source, build, ["x"]) as demo:
        demo.wait_for('write line 1 "Sw  Release"', LIMIT)
        expect("DOSBox and Xvfb running", len(demo.left_running()) >= 2, True)
        demo.keys("C-c")
        expect("demo status", demo.status(LIMIT), 130)
        wait_until("the demo's processes to end", lambda: not demo.left_running(), 10)
        expect("the demo's files", list(demo.temp.iterdir()), [])


def case_dosbox_closed_during_the_view(source, build):
    with Demo(source, build, ["x"]) as demo:
        demo.wait_for('write line 1 "Sw  Release"', LIMIT)
        dosbox_pids = [pid for pid, line in demo.processes().items() if "dosbox.conf" in line]
        expect("DOSBox processes", len(dosbox_pids), 1)
        os.kill(dosbox_pids[0], signal.SIGTERM)  # as closing its window does
        expect("demo status", demo.status(LIMIT), 5)
        demo.wait_for("demo: DOSBox ended with status 0 before panelmon had ended; its files "
                      "are kept in", LIMIT)
        expect("processes left", demo.left_running(), [])


# What the demo's player loads, with the top of the tree on its path as the demo puts
# it, and tests/ too, as a developer's shell may have it.
PLAYER_LOADS = """
import runpy, sys
runpy.run_path(sys.argv[1])
print("\\n".join(m.__file__ for m in list(sys.modules.values())
                if getattr(m, "__file__", None)))
"""


def case_the_player_takes_nothing_from_tests(source, build):
    """The DOSBox driver is the demo's as much as the tests': the player loads it, and
    every other module it uses, from outside tests/, even with tests/ on its path."""
    run = subprocess.run([sys.executable, "-B", "-c", PLAYER_LOADS,
                          f"{source}/scripts/play_demo.py"],
                         capture_output=True, text=True, timeout=LIMIT,
                         env=dict(os.environ, PYTHONPATH=f"{source}/tests:{source}"))
    expect(f"the player's status as a module ({run.stderr.strip()!r})", run.returncode, 0)
    tests = Path(source).resolve() / "tests"
    from_tests = [f for f in run.stdout.splitlines() if Path(f).resolve().is_relative_to(tests)]
    expect("modules the player loads from tests/", from_tests, [])
    loaded = {Path(f).resolve().relative_to(Path(source).resolve()).as_posix()
              for f in run.stdout.splitlines()
              if Path(f).resolve().is_relative_to(Path(source).resolve())}
    expect_in("the player's modules", "dosbox/__init__.py", loaded)


# Texts the demo refuses before it builds anything: the status of a bad command line.
# Each refused text is shown as typed, by the demo's rule for bytes: in double quotes,
# printable ASCII as it is, every other byte as \xNN (not escaped a second time).
BAD_TEXTS = [
    (['a"b'], 'may not hold " < > | % or a control character, or end in \\: "a"b" ('),
    (["a<b"], 'may not hold " < > | % or a control character, or end in \\: "a<b" ('),
    (["50%"], ': "50%" ('),
    (["tab\there"], ': "tab\\x09here" ('),
    (["h\u00e9\x7f|"], ': "h\\xC3\\xA9\\x7F|" ('),
    (["C:\\"], 'or end in \\: "C:\\" ('),
    (["ends\\"], ': "ends\\" ('),
    ([""], "a text may not be empty"),
    (["a", "b", "c"], "give one or two texts, not 3"),
    (["x" * 60, "y" * 60], "the texts take 124 bytes with their quotes"),
    (["x" * 119], "the texts take 121 bytes with their quotes; at most 120"),
    (["\u00e9" * 60], "the texts take 122 bytes"),  # bytes are counted, not characters
    (["-x"], 'unknown option "-x"; a text that begins with - can follow --'),
    (["-\x1b"], 'unknown option "-\\x1B"; a text that begins with - can follow --'),
]


# Texts at the length the README allows: 120 bytes with their quotes, the blanks before
# them not counted. Their checks pass; the demo then wants a terminal.
ALLOWED_TEXTS = [["x" * 118], ["x" * 60, "y" * 56], ["\u00e9" * 59], ["\u20ac" * 38, "ab"]]


def case_bad_texts(source, build):
    for texts, part in BAD_TEXTS:
        run = subprocess.run([f"{source}/scripts/demo", *texts], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=LIMIT,
                             env=dict(os.environ, PANEL_DEMO_NO_BUILD="1"))
        expect(f"status for {texts}", run.returncode, 2)
        if part not in run.stderr or run.stderr.count("\n") != 1:
            raise CaseFailed(f"message for {texts}: {part!r} not in {run.stderr!r}")
    for texts in [["--", "-x"], *ALLOWED_TEXTS]:
        run = subprocess.run([f"{source}/scripts/demo", *texts], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=LIMIT)
        expect(f"status without a terminal, for {texts}", (run.returncode, run.stderr),
               (3, "demo: panelsim's view needs a terminal: run scripts/demo in one\n"))


FAKE_CMAKE = """#!/bin/sh
echo "$@" >> "$(dirname "$0")/calls"
case "$1" in
--build) echo "broken.cpp:1:1: error: a fault of the build"; exit 1 ;;
esac
[ -z "$CONFIGURE_FAILS" ] || { echo "CMake Error: a fault of the configuration"; exit 1; }
"""


def case_build_says_what_and_shows_its_errors(source, build):
    """With a cmake that fails, standing in for a broken tree: the demo says where it
    builds, keeps to its own folder, and shows the errors."""
    with tempfile.TemporaryDirectory() as work:
        bin_dir, build_dir = Path(work) / "bin", Path(work) / "build"
        bin_dir.mkdir()
        (bin_dir / "cmake").write_text(FAKE_CMAKE)
        (bin_dir / "cmake").chmod(0o755)
        path = f"{bin_dir}:{os.environ['PATH']}"
        for configure_fails, shown in (("", "broken.cpp:1:1: error: a fault of the build"),
                                       ("1", "CMake Error: a fault of the configuration")):
            with Demo(source, build, ["x"], env=dict(
                    PANEL_DEMO_NO_BUILD="", PANEL_DEMO_BUILD_DIR=str(build_dir), PATH=path,
                    CONFIGURE_FAILS=configure_fails)) as demo:
                expect("demo status", demo.status(LIMIT), 4)
                screen = demo.screen()
                for part in (f"demo: building panelsim and the DOS programs in {build_dir}/",
                             shown, "failed"):
                    if part not in screen:
                        raise CaseFailed(f"{part!r} not on the screen:\n{screen}")
        # It builds what it runs, not every target of the project.
        builds = [c for c in (bin_dir / "calls").read_text().splitlines()
                  if c.startswith("--build")]
        expect("its builds", builds, [f"--build {build_dir} --target panelsim dos_programs"])
        # A folder made before with another generator is built with the one it has.
        (bin_dir / "calls").unlink()
        (build_dir / "CMakeCache.txt").write_text("CMAKE_GENERATOR:INTERNAL=Unix Makefiles\n")
        with Demo(source, build, ["x"], env=dict(
                PANEL_DEMO_NO_BUILD="", PANEL_DEMO_BUILD_DIR=str(build_dir), PATH=path)) as demo:
            expect("demo status", demo.status(LIMIT), 4)
        configure = (bin_dir / "calls").read_text().splitlines()[0]
        expect(f"a generator asked for in {configure!r}", "-G" in configure.split(), False)


CASES = cases_in(globals())


def main():
    source, build, *names = sys.argv[1:]
    for name in names or sorted(CASES):
        try:
            CASES[name](source, build)
        except CaseFailed as failure:
            raise SystemExit(f"FAILED demo {name}: {failure}")
        print(f"passed demo {name}", flush=True)


if __name__ == "__main__":
    main()
