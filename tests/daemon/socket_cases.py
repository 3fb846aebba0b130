#!/usr/bin/env python3
"""panelctl --socket's own: each status it ends with and the message with it, the user's
own syncs answered, --follow after the end of input, the first lines while the panel is
away, and --reconnect across a restart of paneld; against paneld and panelsim (the
daemon cases' session, pykit.daemon_session).

    socket_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from pykit.daemon_session import frames_of, run_case
from pykit.native_cases import Lines
from pykit.panel import line_texts
from pykit.testkit import CaseFailed, cases_in, expect, expect_soon, run_cases, wait_until

ID = b"id 42"
RUN_LIMIT = 20           # seconds for a panelctl run to end
CLIENTS_MAX = 16
NOBODY = 65534


def panel_lines(panel):
    return line_texts(panel.entries())


def panelctl(session, path, args=(), stdin=subprocess.PIPE, user=None):
    """panelctl --socket PATH, its standard error into the case's folder (read with
    errors())."""
    command = [str(session.linux_dir / "panelctl"), "--socket", str(path), *args]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                   *command]
    errors = open(session.dir / "panelctl.stderr", "wb")
    process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE, stderr=errors)
    session.processes.append(process)
    return process


def errors(session):
    return (session.dir / "panelctl.stderr").read_bytes().decode("latin-1")


def ended(process, limit=RUN_LIMIT):
    try:
        return process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        raise CaseFailed(f"panelctl still runs after {limit} s")


def still_runs(process, seconds):
    time.sleep(seconds)
    if process.poll() is not None:
        raise CaseFailed(f"panelctl ended with {process.returncode}")


def run_to_end(session, path, data=b"0 x\n", args=(), user=None):
    process = panelctl(session, path, args, user=user)
    try:
        out, _ = process.communicate(data, timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise CaseFailed(f"panelctl still runs after {RUN_LIMIT} s: {errors(session)!r}")
    return process.returncode, out, errors(session)


# ---- the options ----

# (the arguments, the message after "panelctl: "): each status 3, before any connection.
BAD_OPTIONS = [
    (["--socket"], "--socket needs the path of paneld's socket (see --help)"),
    (["--socket="], "--socket needs the path of paneld's socket (see --help)"),
    (["--reconnect"], "--reconnect goes with --socket PATH (see --help)"),
    (["--device", "/dev/null", "--reconnect"], "--reconnect goes with --socket PATH (see --help)"),
    (["--socket", "S", "--device", "/dev/null"],
     "--device and --socket are two ways to the panel: give one (see --help)"),
    (["--device=/dev/null", "--socket=S"],
     "--device and --socket are two ways to the panel: give one (see --help)"),
    (["--socket", "S", "--bogus"], "unknown option --bogus (see --help)"),
    (["--socket", "S", "operand"], "no operands are taken: operand (see --help)"),
    (["--socket", "S", "--", "operand"], "no operands are taken: operand (see --help)"),
]


def case_bad_options(session):
    """A bad option with --socket: status 3 and its one message, nothing connected."""
    failures = []
    for args in BAD_OPTIONS:
        argv, words = args
        argv = [str(session.dir / "none.sock") if a == "S" else a for a in argv]
        argv = [a.replace("=S", f"={session.dir / 'none.sock'}") for a in argv]
        process = subprocess.run([str(session.linux_dir / "panelctl"), *argv],
                                 stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=RUN_LIMIT)
        got = (process.returncode, process.stdout, process.stderr.decode("latin-1"))
        wanted = (3, b"", f"panelctl: {words}\n")
        if got != wanted:
            failures.append(f"{argv}: wanted {wanted!r}, got {got!r}")
    if failures:
        raise CaseFailed("\n  ".join(failures))


# ---- the statuses without a daemon: what the path leads to ----

def listening(path, backlog):
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    held.bind(str(path))
    held.listen(backlog)
    return held


def full_backlog(folder):
    """A listener that takes nobody, its backlog full."""
    path = folder / "busy.sock"
    held = [listening(path, 0)]
    for _ in range(8):
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        filler.setblocking(False)
        held.append(filler)
        try:
            filler.connect(str(path))
        except BlockingIOError:
            return path, held
    raise CaseFailed("the backlog never filled")


def left_behind(folder):
    path = folder / "left.sock"
    listening(path, 1).close()
    return path, []


def regular_file(folder):
    path = folder / "file"
    path.write_text("not a socket\n")
    return path, []


def a_folder(folder):
    path = folder / "dir"
    path.mkdir()
    return path, []


# (name, what makes the path, the status, the message after "panelctl: PATH: ")
STATUS_ROWS = [
    ("no file", lambda folder: (folder / "none.sock", []), 4, "no daemon listening"),
    ("no folder", lambda folder: (folder / "none" / "s.sock", []), 4, "no daemon listening"),
    ("a socket left behind", left_behind, 4, "no daemon listening"),
    ("a path too long", lambda folder: (folder / ("s" * 120), []), 4,
     "the socket's path is too long"),
    ("a regular file", regular_file, 5, "not a socket"),
    ("a folder", a_folder, 5, "not a socket"),
    ("/dev/null", lambda folder: (type(folder)("/dev/null"), []), 5, "not a socket"),
    ("a full backlog", full_backlog, 6, "the daemon takes no more connections for now"),
]


def case_socket_statuses(session):
    """Each way to fail before the daemon speaks: its status and its one message, which
    names the path once."""
    failures = []
    for name, make, status, words in STATUS_ROWS:
        path, held = make(session.dir)
        try:
            got = run_to_end(session, path)
        except CaseFailed as failure:
            got = str(failure)
        finally:
            for item in held:
                item.close()
        # A path is cut for a message after 120 bytes, with its size.
        shown = str(path)
        if len(shown) > 120:
            shown = f"{shown[:120]}... ({len(shown)} bytes)"
        wanted = (status, b"", f"panelctl: {shown}: {words}\n")
        if got != wanted:
            failures.append(f"{name}: wanted {wanted!r}, got {got!r}")
    if failures:
        raise CaseFailed("\n  ".join(failures))


def case_no_permission_on_the_socket(session):
    """Not allowed to connect (not in the socket's group): status 7 and its hint."""
    folder = tempfile.mkdtemp(prefix="paneld-socket-")
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "closed.sock")
        held = listening(path, 1)
        os.chmod(path, 0o000 if os.geteuid() != 0 else 0o660)
        user = NOBODY if os.geteuid() == 0 else None
        if user is not None and not shutil.which("setpriv"):
            raise CaseFailed("setpriv is not there (util-linux)")
        program = session.linux_dir / "panelctl"
        if user is not None and not os.access(program, os.X_OK, effective_ids=False):
            raise CaseFailed(f"{program} is no program")
        got = run_to_end(session, path, user=user)
        held.close()
        expect("status and message", got, (7, b"", f"panelctl: {path}: permission denied "
                                           "(is the user in the socket's group?)\n"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---- over a daemon ----

def case_one_client_over_the_most_keeps_the_daemons_reason(session):
    """The client over the daemon's most: status 6 and the daemon's own reason."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    clients = [session.client(daemon) for _ in range(CLIENTS_MAX)]
    for client in clients:
        client.expect(ID)
    got = run_to_end(session, daemon.socket_path)
    expect("status and message", got,
           (6, b"", f"panelctl: {daemon.socket_path}: too many clients (at most 16)\n"))
    # With --reconnect it waits for room, and says so once.
    process = panelctl(session, daemon.socket_path, ["--reconnect"])
    still_runs(process, 1.5)
    expect("the message", errors(session),
           f"panelctl: {daemon.socket_path}: too many clients (at most 16); connecting again\n")
    clients[0].close()
    events = Lines(process.stdout, b"\n")
    expect("the first line once there is room", events.next(), ID)
    process.stdin.close()
    expect("status", ended(process), 0)


def case_the_daemon_ends_the_connection(session):
    """paneld ended while panelctl runs: status 9 and what happened."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    process = panelctl(session, daemon.socket_path)
    events = Lines(process.stdout, b"\n")
    expect("the first line", events.next(), ID)
    daemon.send_signal(signal.SIGTERM)
    expect("status", ended(process), 9)
    expect("message", errors(session),
           f"panelctl: {daemon.socket_path}: the daemon ended the connection\n")


def case_the_users_own_syncs_are_answered(session):
    """A sync of the user's own is answered with its synced line, in order; more of them
    than the daemon holds waiting at once, all answered; the end's own sync is not told."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    got = run_to_end(session, daemon.socket_path, b"0 one\nsync\n1 two\nsync\n")
    expect("status, events, errors", got, (0, ID + b"\nsynced\nsynced\n", ""))
    expect_soon("the lines", lambda: panel_lines(panel), {0: b"one", 1: b"two"}, panel)
    pairs = 100
    data = b"".join(b"%d p%d\nsync\n" % (turn % 2, turn) for turn in range(pairs))
    got = run_to_end(session, daemon.socket_path, data)
    expect("status, events, errors", got, (0, ID + b"\n" + b"synced\n" * pairs, ""))


def case_follow_goes_on_after_the_end_of_input(session):
    """--follow: the end of input does not end it; the events after it still come."""
    script = "\n".join(['wait write 1 "go" 20000', "press 0", "release 0", ""])
    panel = session.start_panel(script=script)
    daemon = session.paneld(panel.line.link)
    process = panelctl(session, daemon.socket_path, ["--follow"])
    events = Lines(process.stdout, b"\n")
    expect("the first line", events.next(), ID)
    process.stdin.write(b"events all\nsync\n")
    process.stdin.close()
    expect("the user's sync", events.next(), b"synced")
    still_runs(process, 1)
    other = session.client(daemon)
    other.expect(ID)
    other.send("1 go\n")
    expect("an event after the end of input", events.next(), b"pressed 0")
    expect("the next", events.next(), b"released")
    expect("errors", errors(session), "")
    still_runs(process, 0)


def case_the_first_lines_while_the_panel_is_away(session):
    """Connected while the panel is away: "panel gone" first, "panel back" and the
    identifier when it comes; the end of input waits for it, then status 0."""
    panel = session.start_panel()
    panel.line.silent = True
    daemon = session.paneld(panel.line.link, ["--check", "1"])
    process = panelctl(session, daemon.socket_path)
    events = Lines(process.stdout, b"\n")
    expect("the first line", events.next(), b"panel gone")
    process.stdin.write(b"0 while away\n")
    process.stdin.close()
    still_runs(process, 1.5)
    panel.line.silent = False
    expect("when the panel comes", events.next(), b"panel back")
    expect("then", events.next(), ID)
    expect("status", ended(process), 0)
    expect("errors", errors(session), "")
    expect_soon("the line", lambda: panel_lines(panel).get(0), b"while away", panel)


def case_reconnect_across_a_restart(session):
    """--reconnect: a restart of paneld is "panel gone", then "panel back" and the
    identifier; the priority, the events and the lines' texts go to the new daemon, so
    the script keeps its place in front (a priority the daemon refused is not sent
    again); a bad line after it is told by its own number."""
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, ["--check", "1"])
    process = panelctl(session, daemon.socket_path, ["--reconnect"])
    events = Lines(process.stdout, b"\n")
    expect("the first line", events.next(), ID)
    # A priority the daemon refuses changes nothing, on the next daemon too.
    process.stdin.write(b"priority 5\npriority 100\nevents all\n0 script\n1 lines\nsync\n")
    process.stdin.flush()
    expect("the sync", events.next(), b"synced")
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(10)
    expect("when the daemon has gone", events.next(), b"panel gone")
    still_runs(process, 1)
    daemon = session.paneld(panel.line.link, ["--check", "1"])
    expect("when it is back", events.next(), b"panel back")
    expect("then", events.next(), ID)
    expect_soon("the script's lines again", lambda: panel_lines(panel),
                {0: b"script", 1: b"lines"}, panel)
    other = session.client(daemon)
    other.expect(ID)
    other.send("priority 3\n0 behind\n")
    other.sync()
    process.stdin.write(b"bogus\n1 after\n")
    process.stdin.close()
    expect("status", ended(process), 0)
    # In front to its end: its last line went out before the other's lines, which are
    # drawn once it has gone.
    expect_soon("the other's lines once the script has gone", lambda: panel_lines(panel),
                {0: b"behind", 1: b""}, panel)
    writes = [f for f in panel.frames_from_pc() if f.startswith("PC → write line")]
    expect("the script's last line before the other's lines",
           writes.index('PC → write line 1 "after"') < writes.index('PC → write line 0 "behind"'),
           True)
    expect("messages", errors(session),
           "panelctl: line 2: a priority is a number from 0 to 99, nothing done\n"
           f"panelctl: {daemon.socket_path}: the daemon ended the connection; connecting "
           "again\npanelctl: line 7: not a command (0 TEXT, 1 TEXT, priority N, events "
           "all|front, id, sync, tell front), nothing sent\n")


def case_reconnect_waits_for_the_daemon(session):
    """--reconnect before paneld has started: one line that says what it waits for, then
    the identifier once the daemon is there."""
    panel = session.start_panel()
    path = session.dir / "later.sock"
    process = panelctl(session, path, ["--reconnect"])
    still_runs(process, 1)
    expect("the message", errors(session),
           f"panelctl: {path}: no daemon listening; waiting for the daemon\n")
    session.paneld(panel.line.link, socket_path=path)
    events = Lines(process.stdout, b"\n")
    expect("the first line", events.next(), ID)
    process.stdin.write(b"0 at last\n")
    process.stdin.close()
    expect("status", ended(process), 0)
    expect_soon("the line", lambda: panel_lines(panel).get(0), b"at last", panel)


CASES = cases_in(globals())

if __name__ == "__main__":
    run_cases(CASES, run_case)
