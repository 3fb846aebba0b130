#!/usr/bin/env python3
"""paneld against panelsim over ptys: clients sharing the panel, the adapter pulled out
and put back, the panel's power cycled, clients that misbehave, the end on SIGTERM, and
socket activation.

    daemon_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import array
import fcntl
import os
import pwd
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import tty
from pathlib import Path

from pykit.daemon_session import (Client, connections, expect_idle, frames_of, last_texts,
                                  memory_of, readied_then_drawn, run_case)
from pykit import manpages
from pykit.panel import Panel, line_texts
from pykit.testkit import (CaseFailed, cases_in, expect, expect_in, expect_soon,
                           run_cases, wait_until)

ID = b"id 42"
REPLUG_LIMIT = 2.0       # seconds from the new device to both lines redrawn
CHECK = 0.1              # --check for the power cycles
CHECK_DEFAULT = 5        # seconds between checks without --check
CLIENTS_MAX = 16
END_LIMIT = 10           # seconds for a daemon to end by itself or on a signal
TIOCGEXCL = 0x80045440   # whether a tty is held for one program alone


def panel_lines(panel):
    return line_texts(panel.entries())


def expect_whole_frames(data, what):
    """Every byte the daemon sent is part of a whole frame of the panel's protocol."""
    frames, tail = frames_of(data)
    expect(f"a frame cut short at the end of {what}", tail, b"")
    for code, line, _ in frames:
        if code not in (0x0C, 0x28, 0x0D, 0x00) or (code == 0x0C and line not in (0, 1)):
            raise CaseFailed(f"a frame of no command in {what}: {code:#x} {line}")


def case_three_clients_share_the_panel(session):
    """The front client is the highest priority among those that wrote a line; its lines
    are drawn at once when the front changes, the others' kept for later; switch events
    go to the front client and to those that asked for all."""
    script = "\n".join([
        'wait write 1 "go 0" 20000', "press 0", "release 0",
        'wait write 1 "go 1" 20000', "press 1", "release 1", ""])
    panel = session.start_panel(script=script)
    daemon = session.paneld(panel.line.link)
    a = session.client(daemon)
    a.expect(ID)
    a.send("priority 3\n0 A zero\n1 A one\n")
    a.sync()
    expect_soon("the lines of the only writer", lambda: panel_lines(panel),
                {0: b"A zero", 1: b"A one"}, panel)

    b = session.client(daemon)
    b.expect(ID)
    b.send("priority 5\n0 B zero\n")
    b.sync()
    # A line B never wrote is an empty one.
    expect_soon("B in front", lambda: panel_lines(panel), {0: b"B zero", 1: b""}, panel)

    c = session.client(daemon)
    c.expect(ID)
    c.send("events all\n")
    c.sync()
    a.send("0 A zero again\n")
    a.sync()
    expect("the lines while A is behind", panel_lines(panel), {0: b"B zero", 1: b""}, panel)

    b.send("1 go 0\n")
    b.expect(b"pressed 0")
    b.expect(b"released")
    c.expect(b"pressed 0")
    c.expect(b"released")

    # B lowers its priority under A's: A's kept lines are drawn.
    b.send("priority 1\n")
    expect_soon("A in front again", lambda: panel_lines(panel),
                {0: b"A zero again", 1: b"A one"}, panel)
    a.send("1 go 1\n")
    a.expect(b"pressed 1")
    a.expect(b"released")
    c.expect(b"pressed 1")
    c.expect(b"released")
    expect("what A was told meanwhile", a.sync(), [])
    expect("what B was told meanwhile", b.sync(), [])

    # The front client leaves: the next one's lines at once.
    b.send("priority 9\n")
    expect_soon("B in front", lambda: panel_lines(panel), {0: b"B zero", 1: b"go 0"}, panel)
    b.close()
    expect_soon("A in front once B has gone", lambda: panel_lines(panel),
                {0: b"A zero again", 1: b"go 1"}, panel)
    # Between equals, the last to connect.
    d = session.client(daemon)
    d.expect(ID)
    d.send("priority 3\n1 D one\n")
    expect_soon("D in front of A, its equal", lambda: panel_lines(panel),
                {0: b"", 1: b"D one"}, panel)
    expect_whole_frames(panel.line.sent(), "the run")


def case_the_next_client_is_drawn_when_the_front_leaves(session):
    """With --check 0 nothing but the clients wakes the daemon: when the front client
    closes, or is dropped for not reading its events, the next one's lines are drawn
    at once all the same."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, ["--check", "0"])
    behind = session.client(daemon)
    behind.expect(ID)
    behind.send("priority 5\n0 behind\n1 below\n")
    behind.sync()
    front = session.client(daemon)
    front.expect(ID)
    front.send("priority 9\n0 front\n1 line\n")
    front.sync()
    expect_soon("the front client's lines", lambda: panel_lines(panel),
                {0: b"front", 1: b"line"}, panel)
    front.close()
    expect_soon("the next client's lines once the front has closed",
                lambda: panel_lines(panel), {0: b"behind", 1: b"below"}, panel)

    sleeper = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sleeper.connect(str(daemon.socket_path))
    sleeper.sendall(b"priority 9\n0 sleeper\n1 reads nothing\n")
    expect_soon("the sleeper's lines", lambda: panel_lines(panel),
                {0: b"sleeper", 1: b"reads nothing"}, panel)
    pairs = b"S\x05\x00\x01S\x05\x00\x00" * 10
    deadline = time.monotonic() + 20
    while b"dropped" not in session.errors() and time.monotonic() < deadline:
        try:
            panel.line.from_panel(pairs)
        except BlockingIOError:
            pass
        time.sleep(0.005)
    expect_soon("the next client's lines once the front was dropped",
                lambda: panel_lines(panel), {0: b"behind", 1: b"below"}, panel)
    sleeper.close()


def case_no_switch_event_lost_to_the_checks(session):
    """240 presses and releases 40 ms apart (a switch frame takes 33 ms) while the daemon
    checks every second, so that nearly every check goes out while a switch frame comes
    in: each told once, in order, to a client that asked for all."""
    pairs = 120
    script = "\n".join(["wait ready 20000", "sleep 300"] +
                        ["press 0\nsleep 40\nrelease 0\nsleep 40"] * pairs + ["sleep 1000", ""])
    panel = session.start_panel(script=script)
    daemon = session.paneld(panel.line.link, ["--check", "1"])
    listener = session.client(daemon)
    listener.expect(ID)
    listener.send("events all\n")
    heard = [listener.line(limit=30) for _ in range(2 * pairs)]
    expect("the events", heard, [b"pressed 0", b"released"] * pairs)
    checks = sum(1 for code, _, _ in frames_of(panel.line.sent())[0] if code == 0x00) - 1
    print(f"{checks} checks during the presses")
    expect("checks during the presses", checks >= 5, True)


def case_bad_lines_are_told_to_their_client_alone(session):
    """An error line names the line and goes to the client that sent it; a text longer
    than a frame takes is cut at 255 bytes, as panelctl cuts."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    a, b = session.client(daemon), session.client(daemon)
    a.expect(ID)
    b.expect(ID)
    a.send("0 fine\nhello\n1x\npriority 100\npriority 7\n0 " + "y" * 300 + "\r\n")
    expect("A's answers", a.sync(), [
        b"error line 2: not a command (0 TEXT, 1 TEXT, priority N, events all|front, id, "
        b"sync, tell front), nothing sent",
        b"error line 3: no blank after the line's number 1, nothing sent",
        b"error line 4: a priority is a number from 0 to 99, nothing done"])
    expect("B's answers", b.sync(), [])
    # Line 1, never written, is left as the panel was readied.
    expect_soon("the long text cut", lambda: panel_lines(panel),
                {0: b"y" * 255}, panel)


def replug_run(session, times):
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    front, listener = session.client(daemon), session.client(daemon)
    front.expect(ID)
    listener.expect(ID)
    listener.send("events all\n")
    texts = [b"", b""]
    slowest = 0.0
    for turn in range(times):
        texts = [f"turn {turn} line 0".encode(), f"{turn} \x01\xff".encode("latin-1")]
        front.send(b"0 " + texts[0] + b"\n1 " + texts[1] + b"\n")
        if turn % 2 == 0:
            front.sync()
        panel.line.replug()
        plugged = time.monotonic()
        wait_until(f"both lines redrawn after replug {turn}",
                   lambda: readied_then_drawn(panel.line.sent(), texts), REPLUG_LIMIT + 3,
                   interval=0.01, seen=lambda: frames_of(panel.line.sent()))
        slowest = max(slowest, time.monotonic() - plugged)
        for client in (front, listener):
            client.until(b"panel gone")
            client.expect(b"panel back")
            client.expect(ID)
    if slowest > REPLUG_LIMIT:
        raise CaseFailed(f"the slowest redraw took {slowest:.2f} s")
    expect("the daemon still running", daemon.poll(), None)
    expect_soon("the panel's lines", lambda: panel_lines(panel),
                {0: texts[0], 1: texts[1]}, panel)
    # A plug pulled out may have taken a frame's tail with it; the last one was not.
    expect_whole_frames(panel.line.sent(), "the last plug")
    print(f"{times} replugs, the slowest redraw {slowest:.3f} s")


def case_replug_100_times(session):
    """The adapter pulled out and put back 100 times, the link pointed at a new pty each
    time: the clients stay connected and told, both lines redrawn within 2 s."""
    replug_run(session, 100)


def case_device_there_after_the_daemon(session):
    """A daemon started before the adapter is plugged in waits for it, its clients told
    the panel is gone, then back."""
    panel = session.start_panel()
    link = session.dir / "later"
    daemon = session.paneld(link)
    client = session.client(daemon)
    client.expect(b"panel gone")
    client.send("0 early\n")
    os.symlink(os.readlink(panel.line.link), link)
    client.expect(b"panel back", limit=5)
    client.expect(ID)
    expect_soon("the line written while the panel was away", lambda: panel_lines(panel),
                {0: b"early"}, panel)


def case_power_cycle_100_times(session):
    """The panel silent (its power off) and back 100 times with --check 1: told gone and
    back, both lines redrawn within the check period and a second."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, ["--check", str(CHECK)])
    client = session.client(daemon)
    client.expect(ID)
    slowest = 0.0
    for turn in range(100):
        texts = [f"cycle {turn}".encode(), b"power"]
        client.send(b"0 " + texts[0] + b"\n1 power\n")
        client.sync()
        panel.line.silent = True
        client.until(b"panel gone", limit=CHECK + 3)
        since = len(panel.line.sent())
        panel.line.silent = False
        back = time.monotonic()
        wait_until(f"both lines redrawn after power cycle {turn}",
                   lambda: readied_then_drawn(panel.line.sent()[since:], texts), CHECK + 4,
                   interval=0.01)
        slowest = max(slowest, time.monotonic() - back)
        client.expect(b"panel back")
        client.expect(ID)
    if slowest > CHECK + 1:
        raise CaseFailed(f"the slowest redraw took {slowest:.2f} s")
    expect_whole_frames(panel.line.sent(), "the run")
    print(f"100 power cycles, the slowest redraw {slowest:.3f} s")


def case_panelsims_own_power_cut(session):
    """panelsim's own power cut (both lines blank when it comes back) on its own pty: the
    daemon redraws the front client's lines, as panelsim itself shows them. (Its adapter
    pulled out leaves the link naming a pty that is gone for a while, whose name another
    case's pty may take meanwhile, and the daemon would take that one: the replugs are
    the cable's, which points the link at the new pty first.)"""
    link = session.dir / "adapter"
    script = "\n".join([
        "wait ready 20000", 'wait write 1 "second" 20000',
        "power off", "sleep 2500", "power on",
        'wait write 0 "first" 5000', 'wait write 1 "second" 5000', ""])
    panel = Panel(session.dir / "own")
    panel.script.write_text(script)
    with open(panel.stderr, "w") as errors:
        panel.process = session.start(
            [session.panelsim, "--headless", "--pty", str(link), "--log", str(panel.log),
             "--frames", str(panel.frames), "--time-limit", "120", "--script",
             str(panel.script)], stdout=subprocess.DEVNULL, stderr=errors)
    wait_until("panelsim's link", lambda: link.exists(), 10)
    daemon = session.paneld(link, ["--check", str(CHECK)])
    client = session.client(daemon)
    client.expect(ID)
    client.send("0 first\n1 second\n")
    panel.wait_script_done(limit=30)
    expect_soon("the lines after the power came back", lambda: panel_lines(panel),
                {0: b"first", 1: b"second"}, panel)
    expect("what the client was told", client.lines(), [b"panel gone", b"panel back", ID])


def case_no_checks_with_check_0(session):
    """--check 0 sends nothing but what the clients ask for (for longer than the default
    period, which a --check 0 taken for no --check would show)."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, ["--check", "0"])
    client = session.client(daemon)
    client.expect(ID)
    time.sleep(CHECK_DEFAULT + 0.5)
    expect("the frames of a quiet panel", [f[0] for f in frames_of(panel.line.sent())[0]],
           [0x28, 0x0D, 0x00])
    client.send("id\n")
    client.expect(ID)


# The page's example of a menu in front of the clock holds it for half a minute; the case
# shortens its sleep to EXAMPLE_SECONDS and looks at the panel EXAMPLE_LOOK seconds after
# the example's start, well before its end.
EXAMPLE_SECONDS = 5
EXAMPLE_LOOK = 2.5


def page_example(part):
    """The shell lines of paneld(8)'s EXAMPLES from the one that holds part to the first
    that does not end in a pipe, joined, as a reader types them."""
    page = Path(__file__).resolve().parents[2] / "docs/man/paneld.8"
    lines = [line.strip() for line in manpages.sections(manpages.render(page))["EXAMPLES"]]
    first = next(at for at, line in enumerate(lines) if part in line)
    last = next(at for at in range(first, len(lines)) if not lines[at].endswith("|"))
    return " ".join(lines[first:last + 1])


def case_the_pages_menu_example_stays_in_front(session):
    """paneld(8)'s menu in front of the clock through socat does what the page says: its
    lines stay in front until its sleep is over (here shortened), then the clock's come
    back."""
    example = page_example("printf 'priority")
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    clock = session.client(daemon)
    clock.expect(ID)
    clock.send("0 12:00:00\n1 clock\n")
    clock.sync()
    expect_soon("the clock", lambda: panel_lines(panel), {0: b"12:00:00", 1: b"clock"}, panel)
    command = (example.replace("/run/paneld/ttyUSB0.sock", str(daemon.socket_path))
               .replace("sleep 30", f"sleep {EXAMPLE_SECONDS}"))
    started = time.monotonic()
    shell = session.start(["sh", "-c", command], stdout=subprocess.DEVNULL)
    menu = {0: b"Menu", 1: b"<Sw0  Sw1>"}
    expect_soon("the menu", lambda: panel_lines(panel), menu, panel)
    time.sleep(max(0.0, started + EXAMPLE_LOOK - time.monotonic()))
    expect(f"the menu {EXAMPLE_LOOK} s on, its sleep not over", (shell.poll(), panel_lines(panel)),
           (None, menu))
    expect("the example's status", shell.wait(timeout=EXAMPLE_SECONDS + 10), 0)
    expect_soon("the clock again", lambda: panel_lines(panel),
                {0: b"12:00:00", 1: b"clock"}, panel)


def case_a_client_that_reads_nothing_is_dropped(session):
    """A client whose events pile up unread is dropped; the others go on."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    reader = session.client(daemon)
    reader.expect(ID)
    sleeper = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sleeper.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sleeper.connect(str(daemon.socket_path))
    sleeper.sendall(b"events all\n")
    # Presses and releases straight from the panel's side, far more than 4096 bytes of
    # events, until the daemon has had enough.
    pairs = b"S\x05\x00\x01S\x05\x00\x00" * 10
    deadline = time.monotonic() + 20
    while b"dropped" not in session.errors() and time.monotonic() < deadline:
        try:
            panel.line.from_panel(pairs)
        except BlockingIOError:
            pass
        time.sleep(0.005)
    reader.send("0 still here\n")
    # Its connection closed: what it can read ends.
    sleeper.settimeout(10)
    try:
        while sleeper.recv(65536):
            pass
    except ConnectionResetError:
        pass
    sleeper.close()
    reader.send("1 after\n")
    # In front once the sleeper has gone, it hears the presses still under way.
    expect("the reader's answers", [line for line in reader.sync()
                                    if line not in (b"pressed 0", b"released")], [])
    expect_soon("the reader's lines", lambda: panel_lines(panel),
                {0: b"still here", 1: b"after"}, panel)
    expect_in("the daemon's words", b"dropped", session.errors())


def case_a_client_that_reads_its_answers_late_is_held(session):
    """A client that sends 20000 bad lines before it reads a thing: its commands wait
    while their answers do, it is not dropped, the others go on meanwhile, and every
    answer comes, in order."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    reader = session.client(daemon)
    reader.expect(ID)
    writer = Client(daemon.socket_path)
    session.clients.append(writer)
    writer.expect(ID)
    count = 20000
    bad = b"not a command\n" * count
    sent = 0
    deadline = time.monotonic() + 20
    while sent < len(bad) and time.monotonic() < deadline:
        try:
            sent += writer.sock.send(bad[sent:sent + 65536])
        except BlockingIOError:
            break  # held: the daemon takes no more until it reads
    expect("held before all was sent", sent < len(bad), True)
    reader.send("0 still here\n")
    expect("the reader's answers", reader.sync(), [])
    expect_soon("the reader's line", lambda: panel_lines(panel), {0: b"still here"}, panel)
    # Now it reads, and sends the rest as the daemon takes it.
    heard = 0
    while time.monotonic() < deadline + 30 and heard < count:
        if sent < len(bad):
            try:
                sent += writer.sock.send(bad[sent:sent + 65536])
            except BlockingIOError:
                pass
        writer.take()
        lines = writer.buffer.split(b"\n")
        writer.buffer = lines.pop()
        for line in lines:
            heard += 1
            expect("an answer", line, f"error line {heard}: not a command (0 TEXT, 1 TEXT, "
                   "priority N, events all|front, id, sync, tell front), nothing sent".encode())
        time.sleep(0.001)
    expect("the answers heard", heard, count)
    expect("its answer to sync", writer.sync(), [])
    expect("the daemon's words", b"dropped" in session.errors(), False)


def case_one_client_over_the_most_is_refused(session):
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    clients = [session.client(daemon) for _ in range(CLIENTS_MAX)]
    for client in clients:
        client.expect(ID)
    extra = session.client(daemon)
    extra.expect(f"error too many clients (at most {CLIENTS_MAX})".encode())
    extra.ended()
    clients[0].close()
    # Room for the next once the daemon has seen one leave.
    wait_until("the daemon to let a client go", lambda: connections(daemon) == CLIENTS_MAX - 1,
               10)
    again = session.client(daemon)
    again.expect(ID)
    expect("the others' answers", clients[-1].sync(), [])


def case_floods_long_lines_and_comings_and_goings(session):
    """1 MiB command lines and clients that connect, flood and leave at random: whole
    frames only on the line, the front's lines at the end, memory flat."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    keeper = session.client(daemon)
    keeper.expect(ID)
    keeper.send("priority 50\n")
    rng = random.Random(30)

    def flood(rounds):
        for _ in range(rounds):
            client = Client(daemon.socket_path)
            lines = []
            for _ in range(rng.randrange(1, 40)):
                line = rng.choice("01")
                lines.append(f"{line} {'z' * rng.randrange(0, 300)}\n".encode())
            if rng.random() < 0.3:
                lines.append(b"0 " + b"m" * (1 << 20) + b"\n")
            if rng.random() < 0.3:
                lines.append(b"priority " + str(rng.randrange(0, 99)).encode() + b"\n")
            try:
                client.send(b"".join(lines))
            except OSError:
                pass
            if rng.random() < 0.5:
                client.close()  # gone at once, its answers unread
            else:
                client.take()
                client.close()

    keeper.send(b"0 " + b"k" * (1 << 20) + b"\n1 short\n")
    keeper.sync(limit=30)
    flood(20)
    before = memory_of(daemon)
    flood(200)
    keeper.send("0 last\n1 words\n")
    keeper.sync(limit=30)
    after = memory_of(daemon)
    expect_soon("the keeper's lines", lambda: panel_lines(panel),
                {0: b"last", 1: b"words"}, panel)
    expect_whole_frames(panel.line.sent(), "the flood")
    expect_in("a 1 MiB line cut", (0x0C, 0, b"k" * 255), frames_of(panel.line.sent())[0])
    print(f"memory: {before} KiB after 20 rounds, {after} KiB after 200 more")
    # A sanitizer's allocator keeps memory of its own: the bound is the daemon's.
    if after - before > 256 and not session.sanitized:
        raise CaseFailed(f"memory grew by {after - before} KiB over the flood")


def case_sigterm_during_a_long_frame(session):
    """SIGTERM while a long frame waits for a slow line: that frame finished and no other
    begun, the device given back, the socket removed, the clients' streams ended."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    client = session.client(daemon)
    client.expect(ID)
    client.sync()
    cable = panel.line
    cable.paused = True
    time.sleep(0.3)
    # More than the pty holds: the daemon is left in the middle of a frame.
    # (The daemon stops reading the client once the line is behind: the rest waits in a
    # thread of its own.)
    flood = "".join(f"{turn % 2} {chr(65 + turn % 26) * 255}\n" for turn in range(600))
    sender = threading.Thread(target=lambda: send_quietly(client, flood), daemon=True)
    sender.start()
    # Where the pty's room ends depends on how its buffers were filled: stopped, with
    # what it has written read out of the pty, the daemon is seen in the middle of a
    # frame, or let go on until it is.
    for _ in range(20):
        time.sleep(0.5)
        daemon.send_signal(signal.SIGSTOP)
        # Stopped before the pty is read: not woken by the room it gets, its poll() then
        # sees the signal that comes next.
        wait_until("the daemon stopped", lambda: process_state(daemon) == "T", 10)
        drain(cable)
        stopped_at = cable.sent()
        tail = frames_of(stopped_at)[1]
        if tail:
            break
        daemon.send_signal(signal.SIGCONT)
    else:
        raise CaseFailed("the daemon was never seen in the middle of a frame")
    daemon.send_signal(signal.SIGTERM)
    daemon.send_signal(signal.SIGCONT)
    daemon.wait(10)
    expect("paneld's end", daemon.returncode, -signal.SIGTERM)
    client.ended()
    expect("the socket", os.path.exists(daemon.socket_path), False)
    cable.paused = False
    # What the daemon left in the pty reaches the cable after its end.
    wait_until("the rest of the frame through the cable",
               lambda: not frames_of(cable.sent())[1], 10,
               seen=lambda: frames_of(cable.sent())[1][:8])
    time.sleep(0.2)
    expect_whole_frames(cable.sent(), "the run")
    # The frame it was in the middle of, finished, and nothing after it.
    after = cable.sent()[len(stopped_at) - len(tail):]
    expect("the frame in the middle at the signal, and after it", (
        after.startswith(tail), len(frames_of(after)[0])), (True, 1))
    # Given back: another program can have it for itself.
    device = os.path.realpath(panel.line.link)
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.close(fd)


def process_state(process):
    with open(f"/proc/{process.pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def drain(cable):
    """Reads what the pty holds into the cable's record, until nothing more comes (its
    writer stopped)."""
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 0.3:
        with cable.lock:
            try:
                data = os.read(cable.master, 65536)
            except (BlockingIOError, OSError):
                data = b""
            if data:
                cable.plugs[-1] += data
        if data:
            quiet_since = time.monotonic()
        else:
            time.sleep(0.01)


def send_quietly(client, text):
    try:
        client.sock.setblocking(True)
        client.sock.sendall(text.encode())
    except OSError:
        pass  # the daemon has ended meanwhile


def case_socket_activation(session):
    """Started by systemd-socket-activate on the first connection: it takes the socket
    it is handed, tells the first client the identifier once the panel answers, and
    leaves the socket to the manager at its end."""
    tool = shutil.which("systemd-socket-activate")
    if tool is None:
        raise CaseFailed("systemd-socket-activate is not there (Debian's systemd)")
    panel = session.start_panel()
    path = session.dir / "activated.sock"
    # The socket named as the unit names it: the daemon must leave the file it was handed.
    manager = session.start([tool, "-l", str(path), str(session.linux_dir / "paneld"),
                             "--device", panel.line.link, "--socket", str(path)],
                            stdout=subprocess.DEVNULL,
                            stderr=open(session.dir / "paneld.stderr", "ab"))
    wait_until("the socket", lambda: path.exists(), 10)
    client = Client(path)
    session.clients.append(client)
    client.expect(ID)
    client.send("0 activated\n")
    client.sync()
    expect_soon("the line", lambda: panel_lines(panel), {0: b"activated"}, panel)
    manager.send_signal(signal.SIGTERM)
    manager.wait(10)
    client.ended()
    expect("the handed socket left", path.exists(), True)


def point(link, target):
    """The link pointed at target at once (no moment without it)."""
    temporary = f"{link}.new"
    if os.path.lexists(temporary):
        os.unlink(temporary)
    os.symlink(target, temporary)
    os.replace(temporary, link)


def away_nothing(path):
    return path


def away_file(path):
    path.write_bytes(b"not a device\n")
    return path


def away_fifo(path):
    os.mkfifo(path)
    return path


def away_folder(path):
    path.mkdir()
    return path


def away_loop(path):
    os.symlink(path, path)
    return path


# What the device's link may name while the adapter is away.
AWAY = {"nothing": away_nothing, "a file": away_file, "a FIFO": away_fifo,
        "a folder": away_folder, "a link to itself": away_loop}


def expect_one_line_a_change(errors):
    """The daemon's log says a thing once: no line twice in a row."""
    lines = errors.decode("latin-1").splitlines()
    for before, after in zip(lines, lines[1:]):
        if before == after:
            raise CaseFailed(f"the log says {before!r} twice in a row:\n" + "\n".join(lines))


def case_no_busy_loop_while_the_device_is_away(session):
    """Started before its adapter, unplugged, or its link on a file, a FIFO, a folder, a
    loop or nothing: the daemon waits without a read or a tick to spare, says each change
    once, and takes the device as soon as the link names it again."""
    panel = session.start_panel()
    link = session.dir / "device"
    # A device that does not answer its readying in time (a busy machine) is tried again
    # at the next check: one a second, so that a slow answer costs a second, not five.
    daemon = session.paneld(link, ["--check", "1"])
    client = session.client(daemon)
    client.expect(b"panel gone")
    expect_idle(daemon, "started before its adapter")
    for name, make in AWAY.items():
        point(link, make(session.dir / f"away-{len(name)}-{name.split()[-1]}"))
        expect_idle(daemon, f"its link on {name}")
    point(link, os.readlink(panel.line.link))
    client.expect(b"panel back")
    client.expect(ID)
    # Unplugged: its pty hung up and gone (the link first pointed at nothing, so that
    # the pty's name, which another pty may take, is not waited for).
    point(link, session.dir / "unplugged")
    panel.line.pull_out()
    client.expect(b"panel gone")
    expect_idle(daemon, "unplugged")
    panel.line.plug_in()
    point(link, os.readlink(panel.line.link))
    client.expect(b"panel back")
    client.expect(ID)
    expect_one_line_a_change(session.errors())


def case_a_panel_that_never_answers_is_said_once(session):
    """A panel that cuts its answer short speaks but never answers: asked every period
    (--check 0.1); the log says so once, and the device is kept (it speaks: no stranger's
    silent pty)."""
    panel = session.start_panel(options=["--answer", "cut"])
    daemon = session.paneld(panel.line.link, ["--check", "0.1"])
    client = session.client(daemon)
    client.expect(b"panel gone")
    wait_until("a few periods of checks", lambda: len(frames_of(panel.line.sent())[0]) >= 6, 10)
    said = session.errors().decode("latin-1").splitlines()
    expect("what the log says", [line.split(": ", 2)[-1] for line in said],
           ["the panel did not answer; asking again every 0.1 s"])
    expect("the device still held", held_alone(os.path.realpath(panel.line.link)), True)


def limit_descriptors(most):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    return limit


def case_out_of_descriptors(session):
    """Under ulimit -n 16, 20 clients: the daemon does not spin on the ones it cannot
    take; each is greeted, or refused, or closed; and one leaving makes room."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, preexec_fn=limit_descriptors(16))
    # The panel readied first (a sanitizer's checks want a descriptor of their own).
    first = session.client(daemon)
    first.expect(ID)
    clients = [first] + [session.client(daemon) for _ in range(19)]
    greeted, refused = [first], 0
    for client in clients[1:]:
        line = client.line()
        if line == ID:
            greeted.append(client)
        elif line.startswith(b"error "):
            client.ended()
            refused += 1
        else:
            raise CaseFailed(f"a client was told {line!r}")
    print(f"{len(greeted)} clients greeted, {refused} refused")
    expect("some refused for want of descriptors", refused > 0, True)
    expect_idle(daemon, "out of descriptors")
    greeted[0].close()
    wait_until("the daemon to let a client go",
               lambda: connections(daemon) == len(greeted) - 1, 10)
    again = session.client(daemon)
    again.expect(ID)
    expect("the others' answers", greeted[-1].sync(), [])


def a_tty(session, speed=termios.B9600):
    """A pty of the case's own at speed, as a device that some program had left: its
    master and its side's path (both kept open for the case)."""
    master, side = os.openpty()
    tty.setraw(side)
    attributes = termios.tcgetattr(side)
    attributes[4] = attributes[5] = speed
    termios.tcsetattr(side, termios.TCSANOW, attributes)
    session.keep_open = getattr(session, "keep_open", []) + [master, side]
    return os.ttyname(side)


def expect_given_back(device, speed=termios.B9600):
    """The device as it was found: held by nobody, its speed as before."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        held = array.array("i", [0])
        fcntl.ioctl(fd, TIOCGEXCL, held)
        expect(f"{device} held for one program alone", held[0], 0)
        expect(f"the speed of {device}", termios.tcgetattr(fd)[4], speed)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(fd)


def listening(path, backlog=4):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(backlog)
    return server


def handed(session, device, args, fds, what):
    """paneld as a service manager starts it, handed fds descriptors from 3 on (what:
    a shell redirection for each)."""
    shell = f'LISTEN_PID=$$ LISTEN_FDS={fds} exec "$@" {what}'
    return subprocess.run(["sh", "-c", shell, "sh", str(session.linux_dir / "paneld"),
                           "--device", device, *args], capture_output=True,
                          timeout=END_LIMIT)


def early_end(session, device, args):
    return subprocess.run([str(session.linux_dir / "paneld"), "--device", device, *args],
                          capture_output=True, timeout=END_LIMIT)


def case_early_ends_give_the_device_back(session):
    """Every end before the loop (the socket's folder not there, a daemon answering on
    it, a path too long, a handed descriptor that is no socket, a device that is no tty)
    leaves the device as it was found and no socket behind."""
    folder = session.dir
    (folder / "file").write_text("x")
    answering = listening(folder / "answering.sock")
    rows = [
        ("the socket's folder not there", 12, lambda d: early_end(
            session, d, ["--socket", str(folder / "missing" / "p.sock")])),
        ("a daemon answers on the socket", 12, lambda d: early_end(
            session, d, ["--socket", str(folder / "answering.sock")])),
        ("the socket's path too long", 12, lambda d: early_end(
            session, d, ["--socket", str(folder / ("x" * 120))])),
        ("a handed descriptor that is no socket", 12, lambda d: handed(
            session, d, [], 1, f"3<{folder / 'file'}")),
        ("two descriptors handed", 12, lambda d: handed(
            session, d, [], 2, "3<&0 4<&0")),
    ]
    try:
        for what, status, run in rows:
            device = a_tty(session)
            done = run(device)
            expect(f"the status when {what}", (done.returncode, done.stderr.count(b"\n")),
                   (status, 1))
            expect_given_back(device)
        done = early_end(session, str(folder / "file"),
                         ["--socket", str(folder / "left.sock")])
        expect("the status of a device that is no tty", done.returncode, 5)
        expect("the socket left", (folder / "left.sock").exists(), False)
    finally:
        answering.close()


def case_a_stalled_daemon_on_the_socket(session):
    """A daemon that answers nothing (stopped, its backlog full) on the socket: a second
    one asks for a bounded while and ends with status 12, or at once on an ending
    signal, its device given back each time."""
    stalled = listening(session.dir / "stalled.sock", backlog=0)
    filling = []
    try:
        while True:
            waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            waiting.setblocking(False)
            filling.append(waiting)
            try:
                waiting.connect(str(session.dir / "stalled.sock"))
            except BlockingIOError:
                break
        args = ["--socket", str(session.dir / "stalled.sock")]
        device = a_tty(session)
        done = early_end(session, device, args)
        expect("the status on a stalled daemon's socket", done.returncode, 12)
        expect_in("the reason", b"in use", done.stderr)
        expect_given_back(device)

        device = a_tty(session)
        second = subprocess.Popen([str(session.linux_dir / "paneld"), "--device", device,
                                   *args], stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        second.send_signal(signal.SIGTERM)
        expect("the end on SIGTERM while it asks", second.wait(END_LIMIT), -signal.SIGTERM)
        expect_given_back(device)
    finally:
        for waiting in filling:
            waiting.close()
        stalled.close()


def case_options(session):
    """The options' values: the documented ones taken, the others refused with status 3
    and one line naming the option."""
    panel = session.start_panel()
    refused = [
        (["--check", "3601"], b"--check"), (["--check", "-1"], b"--check"),
        (["--check", "0.05"], b"--check"), (["--check", ".5"], b"--check"),
        (["--check", "1e3"], b"--check"), (["--check", "0.0001"], b"--check"),
        (["--check", ""], b"--check needs a value"), (["--check="], b"--check needs a value"),
        (["--socket", ""], b"--socket needs a value"), (["--socket="], b"--socket needs"),
        (["--device", ""], b"--device needs a value"), (["--device="], b"--device needs"),
        (["--checks", "1"], b"unknown option --checks"), (["ttyS0"], b"no operands"),
    ]
    for args, words in refused:
        done = subprocess.run([str(session.linux_dir / "paneld"), "--socket",
                               str(session.dir / "refused.sock"), *args],
                              capture_output=True, timeout=END_LIMIT)
        expect(f"paneld {args}", (done.returncode, done.stderr.count(b"\n")), (3, 1))
        expect_in(f"the words for {args}", words, done.stderr)
    for args in (["--check", "3600"], ["--check", "0"], ["--check", "0.5"],
                 ["--check=0.1"], ["--check", "2.25"]):
        daemon = session.paneld(panel.line.link, args)
        session.client(daemon).expect(ID)
        daemon.send_signal(signal.SIGTERM)
        expect(f"paneld {args} to its end", daemon.wait(END_LIMIT), -signal.SIGTERM)


def notifications(notify, until, limit):
    """The service manager's messages, as lines, until one is until (or limit)."""
    seen = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        notify.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            message = notify.recv(4096)
        except socket.timeout:
            break
        seen += message.decode().split("\n")
        if until in seen:
            return seen
    raise CaseFailed(f"no {until!r} in what paneld told the service manager: {seen!r}")


def case_tells_the_service_manager(session):
    """READY=1 once it listens, a STATUS= line for each change of what it is doing, the
    watchdog fed from the loop when it is asked for one, STOPPING=1 at its end."""
    panel = session.start_panel()
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(str(session.dir / "notify"))
    link = session.dir / "device"
    daemon = session.paneld(link, env={"NOTIFY_SOCKET": str(session.dir / "notify"),
                                       "WATCHDOG_USEC": "400000"})
    try:
        seen = notifications(notify, "READY=1", END_LIMIT)
        seen += notifications(notify, f"STATUS=waiting for {link}", 5)
        # Fed again and again from the loop (how often is the loop's: a busy machine may
        # make it late, which the manager's period allows for).
        started = time.monotonic()
        for _ in range(3):
            notifications(notify, "WATCHDOG=1", 10)
        print(f"the watchdog fed 3 times in {time.monotonic() - started:.2f} s "
              "(its period 0.4 s)")
        point(link, os.readlink(panel.line.link))
        notifications(notify, f"STATUS=panel 42 on {link}, 0 clients", 5)
        client = session.client(daemon)
        client.expect(ID)
        notifications(notify, f"STATUS=panel 42 on {link}, 1 client", 5)
        daemon.send_signal(signal.SIGTERM)
        notifications(notify, "STOPPING=1", 5)
        daemon.wait(END_LIMIT)
    finally:
        notify.close()


def held_alone(device):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        held = array.array("i", [0])
        fcntl.ioctl(fd, TIOCGEXCL, held)
        return held[0] != 0
    finally:
        os.close(fd)


def case_follows_its_link_and_lets_a_stranger_go(session):
    """The link moves to the panel's new pty while the old one is still there (another
    program's, say): the daemon follows it, even with --check 0. A device that never
    answers the readying (a stranger's pty) is given back, and the panel's taken again
    once the link names it."""
    panel = session.start_panel()
    link = session.dir / "device"
    first = os.readlink(panel.line.link)
    point(link, first)
    daemon = session.paneld(link, ["--check", "0"])
    client = session.client(daemon)
    client.expect(ID)
    texts = [b"follow", b"the link"]
    client.send(b"0 follow\n1 the link\n")
    client.sync()
    old = panel.line.master
    panel.line.plug_in()  # the old pty stays open, the panel behind the new one
    point(link, os.readlink(panel.line.link))
    client.until(b"panel back")
    client.expect(ID)
    wait_until("both lines redrawn on the new pty",
               lambda: readied_then_drawn(panel.line.sent(), texts), 5)
    expect("the old pty held", held_alone(first), False)
    panel.line.retire(old)

    master, side = os.openpty()
    stranger = os.ttyname(side)
    try:
        point(link, stranger)
        client.expect(b"panel gone")
        wait_until("the stranger's pty given back", lambda: not held_alone(stranger), 5)
        readying = b""
        while len(readying) < 6:
            readying += os.read(master, 64)
        expect("what the stranger was sent", readying[:6], b"\x4d\x28\x4d\x0d\x4d\x00")
        point(link, os.readlink(panel.line.link))
        client.expect(b"panel back")
        client.expect(ID)
    finally:
        os.close(side)
        os.close(master)
    expect_one_line_a_change(session.errors())


def case_socket_folder_by_hand(session):
    """paneld by hand without --socket: as root it makes /run/paneld (mode 0755) where it
    is not there and listens in it; a user who may not gets the reason and what to give."""
    panel = session.start_panel()
    name = f"edges-{os.getpid()}"
    link = session.dir / name
    point(link, os.readlink(panel.line.link))
    nobody = pwd.getpwnam("nobody")

    def as_nobody():
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)
    # A copy of its own that nobody may run: the build's folders may be closed to others
    # (a checkout in a private temporary folder).
    reachable = tempfile.mkdtemp(prefix="paneld-nobody-")
    try:
        os.chmod(reachable, 0o755)
        program = shutil.copy(session.linux_dir / "paneld", reachable)
        done = subprocess.run([program, "--device", "/dev/null/x"], capture_output=True,
                              timeout=END_LIMIT, preexec_fn=as_nobody)
    finally:
        shutil.rmtree(reachable)
    expect("the status of a user who may not make the socket", done.returncode, 12)
    expect_in("what to give", b"--socket", done.stderr)
    if os.geteuid() != 0:
        return
    daemon = session.paneld(link, socket_path="")
    try:
        session.client(daemon).expect(ID)
        expect("the folder's mode", oct(os.stat("/run/paneld").st_mode & 0o7777), "0o755")
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(END_LIMIT)
    expect("the socket left", os.path.exists(f"/run/paneld/{name}.sock"), False)



CASES = cases_in(globals())


if __name__ == "__main__":
    run_cases(CASES, run_case)
