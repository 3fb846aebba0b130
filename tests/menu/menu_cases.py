#!/usr/bin/env python3
"""panelmenu against paneld and panelsim over ptys: the sample appliance menu walked
with scripted presses and releases, a status display behind it, bad menu files, a
command that hangs, one with 1 MiB of output, the daemon restarted mid-menu, and
--device.

    menu_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim
                  --examples docs/examples CASE
"""

import argparse
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

from pykit.daemon_session import DaemonSession, connections, frames_of, memory_of
from pykit.panel import line_texts
from pykit.testkit import CaseFailed, cases_in, expect, expect_soon, run_cases, wait_until

ID = b"id 42"
LONG_MS = 600          # --long in the cases
SHORT_HOLD_MS = 40     # a short press: well under LONG_MS
LONG_HOLD_MS = 1100    # a long one: well over it
STEP_MS = 20000        # each scripted wait for a line
MENU_FILE_STATUS = 13
NO_DAEMON_STATUS = 14
GRACE_SLACK_S = 3      # a busy machine's lateness, well under another grace


def short(switch):
    return f"press {switch}\nsleep {SHORT_HOLD_MS}\nrelease {switch}"


def long(switch=0):
    return f"press {switch}\nsleep {LONG_HOLD_MS}\nrelease {switch}"


def line1(text):
    return f'wait write 1 "{text}" {STEP_MS}'


def script(*steps):
    return "\n".join(steps) + "\n"


def panel_lines(panel):
    return line_texts(panel.entries())


def line1_writes(panel):
    """The texts the panel was given for line 1, in order."""
    return [text for code, line, text in frames_of(panel.line.sent())[0]
            if code == 0x0C and line == 1]


# Stand-ins for the appliance's commands, found first on PATH: each adds its command line
# to calls.log; systemctl fails for one unit as a real one might.
FAKES = {
    "hostname": 'echo "hostname $*" >> "$CALLS"; echo "192.0.2.7"',
    "uptime": 'echo "uptime $*" >> "$CALLS"; echo "up 3 days"',
    "systemctl": ('echo "systemctl $*" >> "$CALLS"\n'
                  'case "$2" in paneld@*) echo "Job failed"; exit 3;; esac'),
}


class MenuSession(DaemonSession):
    def __init__(self, name, linux_dir, panelsim, examples):
        super().__init__(name, linux_dir, panelsim)
        self.examples = examples
        self.fakes = self.dir / "bin"
        self.fakes.mkdir()
        for name, body in FAKES.items():
            path = self.fakes / name
            path.write_text("#!/bin/sh\n" + body + "\n")
            path.chmod(0o755)
        self.calls = self.dir / "calls.log"

    def menu_file(self, text, name="test.menu"):
        """A menu file of the case, its user's alone (run as root, panelmenu takes no
        other), whatever the umask."""
        path = self.dir / name
        path.write_bytes(text.encode("latin-1") if isinstance(text, str) else text)
        path.chmod(0o644)
        return path

    def appliance(self):
        """The sample menu, copied: the checkout may be another user's."""
        return self.menu_file((self.examples / "appliance.menu").read_bytes(),
                              name="appliance.menu")

    def panelmenu(self, menu, daemon=None, args=(), device=None):
        where = (["--device", str(device)] if device else
                 ["--socket", str(daemon.socket_path)] if daemon else [])
        command = [str(self.linux_dir / "panelmenu"), *where, "--long", str(LONG_MS),
                   *args, str(menu)]
        env = dict(os.environ, PATH=f"{self.fakes}:{os.environ['PATH']}",
                   CALLS=str(self.calls))
        errors = open(self.dir / "panelmenu.stderr", "ab")
        return self.start(command, stdout=subprocess.DEVNULL, stderr=errors, env=env)

    def calls_made(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def menu_errors(self):
        path = self.dir / "panelmenu.stderr"
        return path.read_bytes() if path.exists() else b""

    def status_display(self, daemon):
        """A client that shows two lines and asks for nothing else, as a clock would."""
        client = self.client(daemon)
        client.expect(ID)
        client.send("0 status\n1 clock\n")
        client.sync()
        return client


def connected(program):
    """True once panelmenu holds a connected Unix socket (its connection to a daemon)."""
    if program.poll() is not None:
        raise CaseFailed(f"panelmenu ended with {program.returncode}")
    return connections(program) > 0


def go(session, daemon, program, listen=False):
    """Once the menu listens on the daemon: a client writes line 1 "go", which the
    script waits for before its first press; with listen, it hears every switch event
    from then on."""
    wait_until("panelmenu connected", lambda: connected(program), 10)
    client = session.client(daemon)
    client.expect(ID)
    client.send(("events all\n" if listen else "") + "1 go\n")
    client.sync()
    return client


GO = line1("go")


def script_done(session, panel, menu, limit=90):
    def finished():
        if menu.poll() is not None:
            raise CaseFailed(f"panelmenu ended with {menu.returncode}: "
                             f"{session.menu_errors()!r}")
        if panel.process.poll() is not None:
            raise CaseFailed(f"panelsim ended with {panel.process.returncode}: "
                             f"{panel.stderr.read_text()!r}\n{line1_writes(panel)}")
        return panel.has_event("script done")
    wait_until("panelsim's script to finish", finished, limit,
               seen=lambda: line1_writes(panel))


def case_walk_the_appliance_menu(session):
    """Every item of the sample menu visited: shows, runs, a failing run, a submenu and
    its way back by an item and by a long press, a confirmation declined, one given, the
    wrap to the first item, and a question left open until the idle time: not run, and
    the status display's lines back."""
    steps = [
        line1("clock"),
        short(0), line1("Address"),            # the first press brings the menu
        short(1), line1("192.0.2.7"),          # show: the command's first line
        short(0), line1("Address"),            # Sw0 leaves what is shown
        short(0), line1("Uptime"),
        short(1), line1("up 3 days"),
        long(), line1("Uptime"),               # a long press leaves it too
        short(0), line1("Services"),
        short(1), line1("Restart web"),        # into the submenu
        short(1), line1("ok"),
        short(0), line1("Restart web"),
        short(0), line1("Restart panel"),
        short(1), line1("status 3: Job failed"),
        short(0), line1("Restart panel"),
        short(0), line1("Back"),
        short(1), line1("Services"),           # back by its item, to where it was
        short(1), line1("Restart web"),
        long(), line1("Services"),             # and by a long press
        short(0), line1("Reboot"),
        short(1), line1("Sure? Sw1 yes"),
        short(0), line1("Reboot"),             # declined
        short(0), line1("Shut down"),
        short(1), line1("Sure? Sw1 yes"),
        short(1), line1("ok"),                 # confirmed
        short(0), line1("Shut down"),
        short(0), line1("Address"),            # the last item wraps to the first
        short(0), short(0), short(0), line1("Reboot"),
        short(1), line1("Sure? Sw1 yes"),
        line1("clock"),                        # the idle time: behind, unanswered
    ]
    panel = session.start_panel(script=script(*steps))
    daemon = session.paneld(panel.line.link)
    menu = session.panelmenu(session.appliance(), daemon, ["--idle", "5"])
    wait_until("panelmenu connected", lambda: connected(menu), 10)
    status = session.status_display(daemon)
    script_done(session, panel, menu)
    expect_soon("the status display's lines", lambda: panel_lines(panel),
                {0: b"status", 1: b"clock"}, panel)
    runs = [call for call in session.calls_made() if call.startswith("systemctl")]
    expect("the commands run", runs, ["systemctl restart web.service",
                                      "systemctl restart paneld@ttyUSB0.service",
                                      "systemctl poweroff"])
    expect("the shows' commands", sorted(set(session.calls_made()) - set(runs)),
           ["hostname -I", "uptime -p"])
    # Line 0 says where one is.
    lines0 = [text for code, line, text in frames_of(panel.line.sent())[0]
              if code == 0x0C and line == 0]
    for where in (b"Appliance", b"Services", b"Address", b"Reboot", b"Shut down"):
        if where not in lines0:
            raise CaseFailed(f"line 0 never showed {where!r}: {lines0}")
    # The front client hears the switches too (the daemon's rule): what matters is that
    # it is still there.
    status.sync()


def case_the_status_display_comes_back_after_the_idle_time(session):
    """Idle, the menu writes nothing and the status display is shown; in front, the
    status display's new lines wait; after the idle time they are back at once."""
    # The pause lets a menu that wrote while idle be seen doing so.
    panel = session.start_panel(script=script(
        line1("clock"), "sleep 500", short(1), line1("Address"),
        'wait write 1 "later" 20000'))
    daemon = session.paneld(panel.line.link)
    # The status display first: between equal priorities the daemon puts the last to
    # connect in front, so a menu that only lowered its priority would stay there.
    status = session.client(daemon)
    status.expect(ID)
    status.send("0 status\n1 soon\n")
    status.sync()
    menu = session.panelmenu(session.appliance(), daemon, ["--idle", "2"])
    wait_until("panelmenu connected", lambda: connected(menu), 10)
    status.send("1 clock\n")
    wait_until("the menu in front", lambda: panel_lines(panel).get(1) == b"Address", 20)
    shown = time.monotonic()
    status.send("1 later\n")
    status.sync()
    expect("the lines while the menu is in front", panel_lines(panel)[1], b"Address")
    script_done(session, panel, menu)
    behind = time.monotonic() - shown
    frames = panel.frames.read_text().splitlines()
    first_press = next(at for at, f in enumerate(frames) if "panel → switch state" in f)
    menu_lines = [at for at, f in enumerate(frames) if '"Appliance"' in f or '"Address"' in f]
    if not menu_lines or menu_lines[0] < first_press:
        raise CaseFailed("the menu wrote its lines before the first press:\n" +
                         "\n".join(frames))
    print(f"the status display back {behind:.2f} s after the menu came to the front")
    if not 1.5 < behind < 6:
        raise CaseFailed(f"the status display came back after {behind:.2f} s (idle 2 s)")
    expect("no command run", session.calls_made(), [])


def case_a_shown_item_goes_behind_and_a_long_press_at_the_top(session):
    """A shown item refreshed every second still goes behind after the idle time (its
    refreshes are no press); a long press at the top goes behind at once; a program
    that is not there is said so."""
    menu = session.menu_file(
        'title "Top"\n'
        'show "Tick" every 1 = echo tick\n'
        'run "Missing" = no-such-program-here\n')
    panel = session.start_panel(script=script(
        GO, short(0), line1("Tick"),
        short(1), line1("tick"),
        line1("go"),                           # behind after the idle time
        short(0), line1("Tick"),
        short(0), line1("Missing"),
        short(1), line1("cannot run: No such file or directory"),
        short(0), line1("Missing"),
        long(), line1("go")))                  # behind at once
    daemon = session.paneld(panel.line.link)
    program = session.panelmenu(menu, daemon, ["--idle", "3"])
    go(session, daemon, program)
    wait_until("the item shown", lambda: b"tick" in line1_writes(panel), 30)
    shown = time.monotonic()
    wait_until("the status back", lambda: line1_writes(panel).count(b"go") == 2, 20)
    behind = time.monotonic() - shown
    print(f"behind {behind:.2f} s after the item was shown (idle 3 s)")
    if behind > 6:
        raise CaseFailed(f"behind only after {behind:.2f} s")
    started = len(line1_writes(panel))
    script_done(session, panel, program)
    # Behind at once: the long press's "go" is the next write after "Missing", as soon
    # as the press is long, well before the idle time would have sent it there.
    expect("line 1 at the end", line1_writes(panel)[started:][-2:], [b"Missing", b"go"])
    times = {}
    for row in panel.frames.read_text().splitlines():
        for text in ("Missing", "go"):
            if f'write line 1 "{text}"' in row:
                times[text] = float(row.split()[0])
    took = times["go"] - times["Missing"]
    print(f"behind {took:.2f} s after the long press's item was drawn (--long {LONG_MS} ms)")
    if took > 2.0:
        raise CaseFailed(f"the long press at the top went behind after {took:.2f} s")


def case_the_unit_verifies(session):
    """panelmenu@.service, with the daemon's units beside it: systemd-analyze verify
    finds nothing to say."""
    tool = shutil.which("systemd-analyze")
    if tool is None:
        raise CaseFailed("systemd-analyze is not there (Debian's systemd)")
    # The build's units, naming its programs (cmake/package.cmake), beside build/linux/.
    units = Path(session.linux_dir).parent / "packaging/build-units"
    folder = session.dir / "units"
    folder.mkdir()
    for name in ("paneld@.service", "paneld@.socket", "panelmenu@.service"):
        shutil.copy(units / name, folder / name)
    done = subprocess.run([tool, "verify", "--man=no", "panelmenu@ttyUSB0.service"],
                          capture_output=True, text=True, timeout=60, cwd=folder)
    expect("systemd-analyze verify panelmenu@ttyUSB0.service",
           (done.returncode, done.stdout + done.stderr), (0, ""))


def case_a_command_that_hangs_is_ended(session):
    """A command over its limit that ignores SIGTERM is killed after the grace, with the
    process it started; presses meanwhile do nothing, not even after it."""
    pids = session.dir / "pids"
    menu = session.menu_file(
        'title "Hangs"\n'
        f'run "Stubborn" limit 1 shell = trap "" TERM; sleep 300 & echo $$ $! > {pids}; '
        'while :; do sleep 0.1; done\n'
        'run "Next" = true\n')
    panel = session.start_panel(script=script(
        GO, short(0), line1("Stubborn"),
        short(1), line1("running..."),
        short(0), short(0), short(1),          # dropped while it runs
        "press 0",                             # and one held past its end does nothing
        line1("over 1 s, ended"),
        "release 0",
        short(0), line1("Stubborn"),           # the press after the result: back to it
        short(0), line1("Next"),
        short(1), line1("ok")))
    daemon = session.paneld(panel.line.link)
    started = time.monotonic()
    program = session.panelmenu(menu, daemon)
    go(session, daemon, program)
    script_done(session, panel, program)
    took = time.monotonic() - started
    expect("line 1's texts", line1_writes(panel),
           [b"go", b"Stubborn", b"running...", b"over 1 s, ended", b"Stubborn", b"Next",
            b"running...", b"ok"])
    shell, sleeper = (int(p) for p in pids.read_text().split())
    for pid in (shell, sleeper):
        wait_until(f"process {pid} gone", lambda: not Path(f"/proc/{pid}").exists()
                   or "Z" in Path(f"/proc/{pid}/stat").read_text().split()[2], 5)
    # From "running..." to the result: the limit, then the grace, as the panel saw them.
    times = [float(row.split()[0]) for row in panel.frames.read_text().splitlines()
             if 'write line 1 "running..."' in row or 'write line 1 "over 1 s, ended"' in row]
    ended = times[1] - times[0]
    print(f"the walk took {took:.1f} s; the result {ended:.2f} s after \"running...\" "
          "(the limit 1 s, the grace 2 s)")
    if not 3 <= ended < 3 + GRACE_SLACK_S:
        raise CaseFailed(f"the result came {ended:.2f} s after \"running...\", not the "
                         "limit and the grace (3 s)")


def case_a_press_held_past_a_commands_end_does_nothing(session):
    """A short press that begins while a command runs and ends after it: dropped, not
    taken for a press on the result."""
    flag = session.dir / "flag"
    menu = session.menu_file(
        'title "Held"\n'
        f'run "Wait" shell = while [ ! -e {flag} ]; do sleep 0.02; done; echo finished\n'
        'run "Next" = true\n')
    panel = session.start_panel(script=script(
        GO, short(0), line1("Wait"),
        short(1), line1("running..."),
        "press 0", line1("ok: finished"), "release 0",
        short(1), line1("Wait"),               # the result left by this press alone
        short(0), line1("Next")))
    daemon = session.paneld(panel.line.link)
    program = session.panelmenu(menu, daemon)
    listener = go(session, daemon, program, listen=True)
    # The command ends once the daemon has told of the press.
    listener.until(b"pressed 1", limit=30)
    listener.until(b"pressed 0", limit=30)
    flag.write_text("")
    script_done(session, panel, program)
    expect("line 1's texts", line1_writes(panel),
           [b"go", b"Wait", b"running...", b"ok: finished", b"Wait", b"Next"])


def case_a_command_with_1_mib_of_output(session):
    """1 MiB of output: the first line shown, the rest read and dropped; a command that
    prints without end is ended at its limit; panelmenu's memory stays flat."""
    menu = session.menu_file(
        'title "Output"\n'
        'run "Flood" shell = (echo first line; head -c 1048576 /dev/zero) | tr "\\0" x\n'
        'run "Endless" limit 1 = yes endless\n')
    steps = [GO, short(0), line1("Flood")]
    for _ in range(5):
        steps += [short(1), line1("ok: first line"), short(0), line1("Flood")]
    steps += [short(0), line1("Endless"), short(1), line1("over 1 s, ended: endless")]
    panel = session.start_panel(script=script(*steps))
    daemon = session.paneld(panel.line.link)
    program = session.panelmenu(menu, daemon)
    go(session, daemon, program)
    wait_until("the first result", lambda: b"ok: first line" in line1_writes(panel), 30)
    before = memory_of(program)
    script_done(session, panel, program)
    after = memory_of(program)
    print(f"panelmenu's memory: {before} KiB after the first flood, {after} KiB at the end")
    if after - before > 256:
        raise CaseFailed(f"memory grew by {after - before} KiB")


def case_the_daemon_restarted_mid_menu(session):
    """paneld ends and starts again while the menu is in front: the menu connects again,
    its lines are drawn again, and it carries on where it was."""
    panel = session.start_panel(script=script(
        GO, short(0), line1("Address"), short(0), line1("Uptime"), short(0), line1("Services"),
        short(1), line1("Restart web"),
        line1("Restart web"),                  # drawn again by the new daemon
        short(0), line1("Restart panel")))
    daemon = session.paneld(panel.line.link)
    program = session.panelmenu(session.appliance(), daemon)
    go(session, daemon, program)
    wait_until("the submenu", lambda: b"Restart web" in line1_writes(panel), 30)
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(10)
    session.paneld(panel.line.link)
    script_done(session, panel, program)
    expect("panelmenu running", program.poll(), None)
    expect_soon("the lines", lambda: panel_lines(panel),
                {0: b"Services", 1: b"Restart panel"}, panel)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def case_a_daemon_with_no_room_is_asked_again_later(session):
    """A daemon that closes the menu's connection at once (16 clients there already) is
    asked again later and later, not in a loop; once there is room the menu works."""
    panel = session.start_panel(script=script(GO, short(0), line1("Address")))
    daemon = session.paneld(panel.line.link)
    others = [session.client(daemon) for _ in range(16)]
    for client in others:
        client.expect(ID)
    program = session.panelmenu(session.appliance(), daemon)
    time.sleep(0.5)
    before = cpu_seconds(program.pid)
    time.sleep(2)
    spent = cpu_seconds(program.pid) - before
    print(f"panelmenu's CPU over 2 s refused: {spent:.2f} s")
    if spent > 0.2:
        raise CaseFailed(f"panelmenu spent {spent:.2f} s of CPU over 2 s, refused")
    others.pop().close()
    wait_until("panelmenu connected", lambda: connected(program), 10)
    others.pop().close()
    # Room for go's client once the daemon has seen this one leave, not before.
    wait_until("the daemon to let a client go", lambda: connections(daemon) == 15, 10)
    go(session, daemon, program)
    script_done(session, panel, program)


def case_device_mode_holds_the_panel_itself(session):
    """--device: a daemon of its own; the menu works as over a socket, and SIGTERM ends
    both, the device given back."""
    # Idle, a menu with the panel to itself shows two empty lines.
    panel = session.start_panel(script=script('wait write 1 "" 20000', short(0),
                                              line1("Address"),
                                              short(1), line1("192.0.2.7")))
    program = session.panelmenu(session.appliance(),
                                device=panel.line.link)
    script_done(session, panel, program)
    program.send_signal(signal.SIGTERM)
    program.wait(10)
    expect("panelmenu's end", program.returncode, -signal.SIGTERM)
    fd = os.open(os.path.realpath(panel.line.link), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    wait_until("the device given back", lambda: try_lock(fd), 10)
    os.close(fd)


def try_lock(fd):
    import fcntl
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def case_a_wrong_socket_path_is_said_once(session):
    """A socket where no daemon listens: one line says what the menu waits for, and it
    waits on, quietly."""
    path = session.dir / "nowhere" / "paneld.sock"
    program = session.panelmenu(session.menu_file('run "A" = true\n'), args=["--socket",
                                                                           str(path)])
    wait_until("the line", lambda: session.menu_errors().count(b"\n") >= 1, 10)
    time.sleep(2.5)
    expect("panelmenu running", program.poll(), None)
    lines = session.menu_errors().decode("latin-1").splitlines()
    expect("the lines on standard error", lines,
           [f"panelmenu: {path}: no daemon listening; waiting for paneld there"])


def refusal_of(session, path):
    """(status, standard error) of panelmenu on the menu file at path, or a text that
    says it was taken: it did not end within 10 s."""
    try:
        result = subprocess.run([str(session.linux_dir / "panelmenu"), "--socket",
                                 str(session.dir / "none.sock"), str(path)],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        return "still running after 10 s"
    return (result.returncode, result.stderr.decode("latin-1"))


def case_what_is_not_a_plain_file_is_refused(session):
    """A FIFO with no writer, a folder and a device as the menu file: each refused at
    once, the program not held."""
    fifo = session.dir / "fifo.menu"
    os.mkfifo(fifo)
    folder = session.dir / "folder.menu"
    folder.mkdir()
    failures = []
    for path in (fifo, folder, Path("/dev/zero")):
        seen = refusal_of(session, path)
        want = (MENU_FILE_STATUS, f"panelmenu: {path}: cannot be read: not a plain file\n")
        if seen != want:
            failures.append(f"{path}: wanted {want!r}, saw {seen!r}")
    if failures:
        raise CaseFailed("\n".join(failures))


def case_run_as_root_the_menu_file_must_be_roots_alone(session):
    """Run as root, a menu file another user owns, or that others than root may write,
    is refused with the reason, before anything is run."""
    if os.geteuid() != 0:
        print("not root: nothing to check")
        return
    flag = session.dir / "ran"
    text = f'run "A" shell = touch {flag}\n'
    nobodys = session.menu_file(text, name="nobodys.menu")
    os.chown(nobodys, 65534, 65534)
    nobodys.chmod(0o666)
    writable = session.menu_file(text, name="writable.menu")
    writable.chmod(0o664)
    table = [
        (nobodys, "owned by uid 65534, not root: run as root, the menu must be root's alone"),
        (writable, "mode 0664 lets others than root write it: run as root, the menu must "
                   "be root's alone"),
    ]
    failures = []
    for path, why in table:
        seen = refusal_of(session, path)
        want = (MENU_FILE_STATUS, f"panelmenu: {path}: {why}\n")
        if seen != want:
            failures.append(f"{path.name}: wanted {want!r}, saw {seen!r}")
    if failures:
        raise CaseFailed("\n".join(failures))
    expect("a command run", flag.exists(), False)


def greet_and_close_server(path, greeting):
    """A Unix socket server that greets each client and closes it at once; its count of
    connections taken."""
    import socket as sockets
    import threading
    server = sockets.socket(sockets.AF_UNIX, sockets.SOCK_STREAM)
    server.bind(str(path))
    server.listen(16)
    server.settimeout(0.1)
    count = [0]
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                client, _ = server.accept()
            except sockets.timeout:
                continue
            count[0] += 1
            try:
                client.sendall(greeting)
            except OSError:
                pass
            client.close()
        server.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return count, stop, thread


def case_a_daemon_that_greets_and_closes_is_asked_again_later(session):
    """A server that greets and closes at once is asked again later and later, as one
    that refuses: a handful of connections in 3 s, not a loop."""
    path = session.dir / "greeter.sock"
    count, stop, thread = greet_and_close_server(path, b"id 42\n")
    try:
        program = session.panelmenu(session.menu_file('run "A" = true\n'),
                                    args=["--socket", str(path)])
        wait_until("the first connection", lambda: count[0] >= 1, 10)
        first = time.monotonic()
        time.sleep(3)
        taken = count[0]
        expect("panelmenu running", program.poll(), None)
    finally:
        stop.set()
        thread.join(5)
    print(f"{taken} connections in the {time.monotonic() - first:.1f} s after the first")
    # 50 ms, then 100, 200, 400, 800 and a second at the most: 7 in 3 s.
    if taken > 10:
        raise CaseFailed(f"{taken} connections in 3 s to a daemon that closes at once")


def own_paneld_of(program):
    """The pid of the paneld panelmenu started for --device, and its socket's path."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            words = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == program.pid and b"--socket" in words:
            return int(entry.name), words[words.index(b"--socket") + 1].decode()
    return None


def case_device_mode_leaves_no_folder_when_its_paneld_is_killed(session):
    """--device: its own paneld killed with SIGKILL (its socket left behind): the menu
    ends with status 14, and the private folder is gone with the socket in it."""
    panel = session.start_panel(script=script('wait write 1 "" 20000'))
    program = session.panelmenu(session.appliance(), device=panel.line.link)
    wait_until("panelmenu connected", lambda: connected(program), 10)
    daemon = own_paneld_of(program)
    if daemon is None:
        raise CaseFailed("no paneld of panelmenu's own")
    pid, socket_path = daemon
    folder = Path(socket_path).parent
    expect("the private folder", folder.is_dir(), True)
    os.kill(pid, signal.SIGKILL)
    program.wait(10)
    # paneld's own lines, if any, share the menu's standard error: the menu's is the last.
    expect("panelmenu's end", (program.returncode, session.menu_errors().splitlines()[-1:]),
           (NO_DAEMON_STATUS, [b"panelmenu: the paneld of --device ended"]))
    expect("the private folder left", folder.exists(), False)


# Bad menu files and the one line each gets: FILE stands for the file's path.
BAD_FILES = [
    (b"", "FILE: the file is empty: a menu needs an item"),
    (b"# only a comment\n\n   \n", "FILE: no item in the file: a menu needs one to run, "
     "confirm or show"),
    (b'title "Only a title"\nmenu "Sub"\n  back "Back"\nend\n',
     "FILE: no item in the file: a menu needs one to run, confirm or show"),
    (b'run "A" = true\nfrobnicate "B"\n',
     'FILE:2:1: "frobnicate" is no statement (title, menu, end, back, run, confirm, show)'),
    (b'run A = true\n', "FILE:1:5: a label in double quotes was expected"),
    (b'run "A = true\n', "FILE:1:5: the quote opened here is not closed on its line"),
    (b'run "A"= true\n', "FILE:1:8: a blank must follow the closing quote"),
    (b'run "a\\qb" = true\n',
     'FILE:1:7: \\q is no escape (\\", \\\\ or \\x and two hex digits)'),
    (b'run "' + b"x" * 256 + b'" = true\n',
     "FILE:1:5: a label holds at most 255 bytes, this one 256"),
    (b'run "two\\x0Alines" = true\n',
     "FILE:1:5: a label may not hold a carriage return or a line feed"),
    (b'run "A" true\n', 'FILE:1:9: "true" is no option (limit, every, shell) nor "="'),
    (b'run "A"\n', 'FILE:1:8: no "=" and command after the label'),
    (b'run "A" =   \n', 'FILE:1:13: no command after "="'),
    (b'run "A" limit 0 = true\n',
     'FILE:1:15: limit takes a whole number of seconds from 1 to 86400, not "0"'),
    (b'run "A" limit = true\n',
     'FILE:1:15: limit takes a whole number of seconds from 1 to 86400, not "="'),
    (b'run "A" every 5 = true\n', "FILE:1:9: every is for show items alone"),
    (b'show "A" limit 5 shell limit 6 = true\n', "FILE:1:24: limit is given twice"),
    (b'run "A" = echo a"b\n', "FILE:1:17: a quote inside a word (a quoted word begins with it)"),
    (b'run "A" = true\nend\n', 'FILE:2:1: "end" with no menu open'),
    (b'run "A" = true\nback "B"\n',
     'FILE:2:1: "back" is for a submenu: the top has no way back'),
    (b'run "A" = true\nmenu "Sub"\n  run "B" = true\n',
     'FILE:2:1: the menu "Sub" is not closed by "end"'),
    (b'run "A" = true\nmenu "Empty\\xFF"\nend\n',
     'FILE:3:1: the menu "Empty\\xFF" ends with no item in it'),
    (b'run "A" = true\ntitle "Late"\n', "FILE:2:1: the title comes once, before the first item"),
    (b'menu "Sub"\n  title "T"\n  run "A" = true\nend\n',
     "FILE:2:3: a submenu's title is its label: no title here"),
    (b'run "A" = true\nend extra\n', 'FILE:2:1: "end" with no menu open'),
    (b'menu "Sub"\n  run "A" = true\nend extra\n', "FILE:3:5: more after the statement's end"),
    (b'run "A" = true\n' + b"#" * 5000 + b"\n", "FILE:2:4097: a line holds at most 4096 bytes"),
]


def case_bad_menu_files_are_refused(session):
    """Each bad file gets one line naming it, the line and column, and why, and status 13
    before anything is shown; an unreadable one too."""
    failures = []
    for number, (text, wanted) in enumerate(BAD_FILES):
        path = session.menu_file(text, name=f"bad{number}.menu")
        result = subprocess.run([str(session.linux_dir / "panelmenu"), "--socket",
                                 str(session.dir / "none.sock"), str(path)],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        seen = (result.returncode, result.stderr.decode("latin-1"))
        want = (MENU_FILE_STATUS, f"panelmenu: {path}{wanted[4:]}\n")
        if seen != want:
            failures.append(f"{text[:60]!r}: wanted {want!r}, saw {seen!r}")
    missing = session.dir / "missing.menu"
    result = subprocess.run([str(session.linux_dir / "panelmenu"), "--socket",
                             str(session.dir / "none.sock"), str(missing)],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    if (result.returncode, result.stderr) != (
            MENU_FILE_STATUS, f"panelmenu: {missing}: cannot be read: No such file or "
            "directory\n".encode()):
        failures.append(f"a missing file: {result.returncode} {result.stderr!r}")
    if failures:
        raise CaseFailed("\n".join(failures))


def case_bad_options(session):
    menu = session.menu_file('run "A" = true\n')
    program = str(session.linux_dir / "panelmenu")
    table = [
        ([], "panelmenu: no menu file given (see --help)"),
        (["--long", "50", str(menu)],
         "panelmenu: --long takes milliseconds from 100 to 10000, not 50 (see --help)"),
        (["--idle", "x", str(menu)],
         "panelmenu: --idle takes seconds from 1 to 3600, not x (see --help)"),
        (["--socket", "a", "--device", "b", str(menu)],
         "panelmenu: --socket and --device exclude each other (see --help)"),
        (["--frob", str(menu)], "panelmenu: unknown option --frob (see --help)"),
        (["--socket", "/" + "s" * 108, str(menu)],
         "panelmenu: --socket takes a path of at most 107 bytes, not 109 (see --help)"),
        ([str(menu), str(menu)],
         f"panelmenu: one menu file is taken, not also {menu} (see --help)"),
    ]
    for args, wanted in table:
        result = subprocess.run([program, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=10)
        expect(f"panelmenu {args}", (result.returncode, result.stderr), (3, wanted + "\n"))


def run_case(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-dir", required=True)
    parser.add_argument("--panelsim", required=True)
    parser.add_argument("--examples", required=True)
    options = parser.parse_args(args)
    with MenuSession(case.__name__, Path(options.linux_dir), options.panelsim,
                     Path(options.examples)) as session:
        session.source = Path(options.examples).resolve().parents[1]
        case(session)


CASES = cases_in(globals())


if __name__ == "__main__":
    run_cases(CASES, run_case)
