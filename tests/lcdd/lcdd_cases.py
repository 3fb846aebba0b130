#!/usr/bin/env python3
"""panellcdd against paneld and panelsim over ptys, with LCDproc's own clients: Debian's
lcdproc and a Perl IO::LCDproc client drawn on the panel, a session played to Debian's
LCDd (its text driver) and to panellcdd alike with the same answers and the same steady
screens, the switches as LCDproc keys, replugs, power cycles and a paneld restart with a
client connected, a client that reads nothing, the most clients, 1 MiB of junk, the end.

    lcdd_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

from pykit import daemon_session
from pykit.daemon_session import DaemonSession, frames_of, memory_of
from pykit.panel import line_texts
from pykit.testkit import CaseFailed, cases_in, expect, expect_soon, run_cases, wait_until

LIMIT = 20          # seconds for a screen to reach the panel
WIDTH = 16
CONNECT = (f"connect LCDproc 0.5.9 protocol 0.3 lcd wid {WIDTH} hgt 2 "
           "cellwid 5 cellhgt 8").encode()


def free_port():
    """A loopback port nobody holds now (the case's own, beside other cases)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def panel_lines(panel):
    return line_texts(panel.entries())


def row(text):
    return text.ljust(WIDTH).encode("latin-1")


class LcdClient:
    """A client of LCDd's protocol on TCP: lines sent, lines read with a bound."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.sock.setblocking(False)
        self.buffer = b""
        self.closed = False

    def send(self, text):
        data = text if isinstance(text, bytes) else text.encode("latin-1")
        self.sock.setblocking(True)
        self.sock.settimeout(10)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def take(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return
            except (ConnectionResetError, BrokenPipeError):
                self.closed = True
                return
            if not data:
                self.closed = True
                return
            self.buffer += data

    def line(self, limit=10):
        def whole():
            self.take()
            return b"\n" in self.buffer or self.closed
        wait_until("a line from the server", whole, limit, interval=0.005,
                   seen=lambda: self.buffer)
        if b"\n" not in self.buffer:
            raise CaseFailed(f"the server closed the connection; had {self.buffer!r}")
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def until(self, wanted, limit=10):
        before = []
        deadline = time.monotonic() + limit
        while True:
            line = self.line(max(0.01, deadline - time.monotonic()))
            if line == wanted:
                return before
            before.append(line)

    def ask(self, text, answers=1, limit=10):
        """Sends one command and reads its answer lines (listen and ignore aside)."""
        self.send(text + "\n")
        got = []
        while len(got) < answers:
            line = self.line(limit)
            if not (line.startswith(b"listen ") or line.startswith(b"ignore ")):
                got.append(line)
        return got

    def ended(self, limit=10):
        def closed():
            self.take()
            return self.closed
        return wait_until("the connection closed", closed, limit, interval=0.01)

    def close(self):
        self.sock.close()


class LcddSession(DaemonSession):
    def __init__(self, name, linux_dir, panelsim):
        super().__init__(name, linux_dir, panelsim)
        self.lcd_clients = []

    def __exit__(self, kind, value, trace):
        for client in self.lcd_clients:
            client.close()
        return super().__exit__(kind, value, trace)

    def panellcdd(self, daemon, args=(), port=None, wait=True):
        port = port or free_port()
        command = [str(self.linux_dir / "panellcdd"), "--socket", str(daemon.socket_path),
                   "--listen", f"127.0.0.1:{port}", *args]
        errors = open(self.dir / "panellcdd.stderr", "ab")
        process = self.start(command, stdout=subprocess.DEVNULL, stderr=errors)
        process.port = port
        if wait:
            def listening():
                if process.poll() is not None:
                    raise CaseFailed(f"panellcdd ended with {process.returncode}: "
                                     f"{self.lcdd_errors()!r}")
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False
            wait_until("panellcdd to listen", listening, 10)
        return process

    def lcdd_errors(self):
        path = self.dir / "panellcdd.stderr"
        return path.read_bytes() if path.exists() else b""

    def lcd_client(self, process, hello=True):
        client = LcdClient(process.port)
        self.lcd_clients.append(client)
        if hello:
            client.send("hello\n")
            expect("hello's answer", client.line(), CONNECT)
        return client

    def setup(self, script="", lcdd_args=()):
        panel = self.start_panel(script=script)
        daemon = self.paneld(panel.line.link)
        lcdd = self.panellcdd(daemon, lcdd_args)
        return panel, daemon, lcdd


def two_rows(client, first, second, screen="s"):
    """A screen of two strings on a client, its answers read."""
    for command in [f"screen_add {screen}", f"screen_set {screen} -heartbeat off",
                    f"widget_add {screen} a string", f"widget_add {screen} b string",
                    f"widget_set {screen} a 1 1 {{{first}}}",
                    f"widget_set {screen} b 1 2 {{{second}}}"]:
        expect(command, client.ask(command), [b"success"])


def case_a_screen_of_two_strings_on_the_panel(session):
    panel, daemon, lcdd = session.setup()
    client = session.lcd_client(lcdd)
    two_rows(client, "Hello", "LCDproc world")
    expect_soon("the panel", lambda: panel_lines(panel),
                {0: row("Hello"), 1: row("LCDproc world")}, panel, LIMIT)
    # A change of one row sends that row alone.
    before = len(frames_of(panel.line.sent())[0])
    expect("set", client.ask("widget_set s b 1 2 {changed}"), [b"success"])
    expect_soon("the panel", lambda: panel_lines(panel),
                {0: row("Hello"), 1: row("changed")}, panel, LIMIT)
    time.sleep(0.5)
    after = frames_of(panel.line.sent())[0][before:]
    expect("the frames sent for one row", [(c, l) for c, l, _ in after], [(0x0C, 1)])
    # Fifty changes of a row at once: the newest goes, not fifty frames.
    before = len(frames_of(panel.line.sent())[0])
    client.send("".join(f"widget_set s a 1 1 {{value {n}}}\n" for n in range(50)))
    expect("fifty answers", client.until(b"success", 10) == [] and
           all(client.line() == b"success" for _ in range(49)), True)
    expect_soon("the newest", lambda: panel_lines(panel),
                {0: row("value 49"), 1: row("changed")}, panel, LIMIT)
    time.sleep(0.5)
    rows0 = [t for c, l, t in frames_of(panel.line.sent())[0][before:] if c == 0x0C]
    if len(rows0) > 3:
        raise CaseFailed(f"{len(rows0)} frames for fifty changes: {rows0!r}")


def case_debians_lcdproc_client_with_several_screens(session):
    lcdproc = shutil.which("lcdproc")
    if not lcdproc:
        raise CaseFailed("lcdproc is not installed (scripts/install-deps)")
    panel, daemon, lcdd = session.setup()
    config = session.dir / "lcdproc.conf"
    config.write_text("[lcdproc]\nServer=127.0.0.1\nPort=%d\nForeground=yes\n" % lcdd.port)
    client = session.start([lcdproc, "-c", str(config), "-s", "127.0.0.1", "-p",
                            str(lcdd.port), "-f", "C", "M", "U"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def written(pattern):
        texts = [t for c, l, t in frames_of(panel.line.sent())[0] if c == 0x0C]
        return any(re.search(pattern, text) for text in texts)
    wait_until("lcdproc's CPU screen", lambda: written(rb"CPU"), LIMIT)
    # Its screens rotate (WaitTime, 4 s by default): the memory and uptime screens too.
    wait_until("lcdproc's memory screen", lambda: written(rb"\d+\.\d+[GMk] "), LIMIT)
    wait_until("lcdproc's uptime screen", lambda: written(rb"\d+d \d\d:\d\d:\d\d"), LIMIT)
    expect("lcdproc running", client.poll(), None)


PERL_CLIENT = r"""
use IO::LCDproc;
my $client = IO::LCDproc::Client->new(name => "perltest", host => "127.0.0.1",
                                      port => $ARGV[0]);
my $screen = IO::LCDproc::Screen->new(name => "perlscreen", client => $client);
my $title = IO::LCDproc::Widget->new(name => "t", type => "string", xPos => 1, yPos => 1,
                                     data => "Perl here");
my $line = IO::LCDproc::Widget->new(name => "l", type => "string", xPos => 1, yPos => 2,
                                    data => "IO::LCDproc");
$client->add($screen);
$screen->add($title, $line);
$client->connect() or die "cannot connect";
$client->initialize();
$title->set(data => "Perl here");
$line->set(data => "IO::LCDproc");
print "set\n";
$| = 1;
sleep 60;
"""


def case_a_perl_io_lcdproc_client(session):
    panel, daemon, lcdd = session.setup()
    script = session.dir / "client.pl"
    script.write_text(PERL_CLIENT)
    output = session.dir / "perl.out"
    client = session.start(["perl", str(script), str(lcdd.port)],
                           stdout=open(output, "wb"), stderr=subprocess.STDOUT)
    def drawn():
        if client.poll() is not None:
            raise CaseFailed(f"the Perl client ended: {output.read_bytes()!r}")
        lines = panel_lines(panel)
        return lines.get(0, b"").startswith(b"Perl here") and \
            lines.get(1, b"").startswith(b"IO::LCDproc")
    wait_until("the Perl client's screen", drawn, LIMIT)


def case_sharing_with_a_client_of_paneld(session):
    """panellcdd's priority at paneld follows the class on show (info 20, foreground 30,
    alert 40): a client of paneld's own at 25 is in front of info screens and behind
    foreground ones; with nothing on show panellcdd leaves the panel to it."""
    panel, daemon, lcdd = session.setup()
    native = session.client(daemon)
    native.expect(b"id 42")
    native.send("priority 25\n0 native\n1 client\n")
    native.sync()
    client = session.lcd_client(lcdd)
    two_rows(client, "an LCDproc", "screen")
    theirs = {0: b"native", 1: b"client"}
    ours = {0: row("an LCDproc"), 1: row("screen")}
    time.sleep(1.0)
    expect_soon("info behind the native client", lambda: panel_lines(panel), theirs, panel,
                LIMIT)
    expect("foreground", client.ask("screen_set s -priority foreground"), [b"success"])
    expect_soon("foreground in front", lambda: panel_lines(panel), ours, panel, LIMIT)
    expect("hidden", client.ask("screen_set s -priority hidden"), [b"success"])
    expect_soon("nothing on show: the native client", lambda: panel_lines(panel), theirs,
                panel, LIMIT)
    expect("alert", client.ask("screen_set s -priority alert"), [b"success"])
    expect_soon("an alert in front", lambda: panel_lines(panel), ours, panel, LIMIT)


def case_a_native_client_in_front_is_told_as_ignore(session):
    """A client of paneld's own at a higher priority than the screen on show: once it
    writes a line the LCDproc client is told ignore; once it leaves, listen, and its
    screen is drawn again."""
    panel, daemon, lcdd = session.setup()
    client = session.lcd_client(lcdd)
    two_rows(client, "an LCDproc", "screen")
    ours = {0: row("an LCDproc"), 1: row("screen")}
    expect_soon("the LCDproc screen", lambda: panel_lines(panel), ours, panel, LIMIT)
    client.take()
    client.buffer = b""
    native = session.client(daemon)
    native.expect(b"id 42")
    native.send("priority 25\n")
    native.sync()
    time.sleep(0.5)
    client.take()
    expect("told while the native client has written nothing", client.buffer, b"")
    native.send("0 native\n1 client\n")
    native.sync()
    expect("the native client in front", client.line(LIMIT), b"ignore s")
    expect_soon("the native client's lines", lambda: panel_lines(panel),
                {0: b"native", 1: b"client"}, panel, LIMIT)
    native.close()
    expect("panellcdd in front again", client.line(LIMIT), b"listen s")
    expect_soon("the LCDproc screen drawn again", lambda: panel_lines(panel), ours, panel,
                LIMIT)
    time.sleep(0.5)
    client.take()
    expect("told once each", client.buffer, b"")


def case_keys_from_the_switches(session):
    """A short Sw0 is Down, a short Sw1 Enter, a long Sw0 Up, a long Sw1 Escape; a shared
    key goes to the client whose screen is on, an exclusive one to its holder always, and
    Escape (the menu key, which no client reserves) opens the server's menu."""
    script = "\n".join([
        'wait write 1 "keys            " 20000',
        "press 0", "sleep 40", "release 0",
        "sleep 300", "press 1", "sleep 40", "release 1",
        "sleep 300", "press 0", "sleep 1300", "release 0",
        "sleep 300", "press 1", "sleep 1300", "release 1",
    ]) + "\n"
    panel, daemon, lcdd = session.setup(script=script, lcdd_args=["--long", "1000"])
    shown = session.lcd_client(lcdd)
    other = session.lcd_client(lcdd)
    expect("keys", shown.ask("client_add_key Down Enter"), [b"success"])
    expect("keys", other.ask("client_add_key -exclusively Up"), [b"success"])
    expect("the menu key", other.ask("client_add_key Escape", answers=2),
           [b'huh? Could not reserve key "Escape"', b"success"])
    expect("Down for the other", other.ask("client_add_key Down"), [b"success"])
    two_rows(shown, "waiting", "keys")
    wanted = [b"key Down", b"key Enter"]
    got = []
    while len(got) < 2:
        line = shown.line(LIMIT)
        if line.startswith(b"key "):
            got.append(line)
    expect("the keys of the client on show", got, wanted)
    expect("the exclusive key", other.until(b"key Up", LIMIT), [])
    shown.until(b"ignore s", LIMIT)  # Escape opened the menu
    other.take()
    expect("nothing more for the other", [l for l in other.buffer.split(b"\n") if l], [])


LCDEXEC_CONF = """[lcdexec]
Address=127.0.0.1
Port={port}
Foreground=true
ReportToSyslog=false
DisplayName=appliance
[MainMenu]
Entry=Run
Entry=Sub
[Run]
DisplayName="Make it"
Exec="touch {done}"
[Sub]
DisplayName="More"
Entry=Other
[Other]
DisplayName="Other"
Exec="true"
"""


def tcp_connections_to(port):
    """How many established TCP connections there are to a loopback port."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            for fields in (r.split() for r in rows.read().splitlines()[1:]):
                if fields[3] == "01" and int(fields[2].split(":")[1], 16) == port:
                    count += 1
    return count


def case_lcdexec_menu_walked_with_the_switches(session):
    """lcdexec's menu of its own, walked with panelsim's presses: a long Sw1 (Escape)
    opens the menu, a short Sw1 (Enter) goes into lcdexec's menu and runs its first
    command."""
    lcdexec = shutil.which("lcdexec")
    if not lcdexec:
        raise CaseFailed("lcdexec is not installed (scripts/install-deps)")
    script = "\n".join([
        'wait write 1 "ready           " 20000',
        "press 1", "sleep 1300", "release 1",
        'wait write 0 "Main menu       " 20000',
        "sleep 200", "press 1", "sleep 40", "release 1",
        'wait write 0 "appliance       " 20000',
        "sleep 200", "press 1", "sleep 40", "release 1",
    ]) + "\n"
    panel, daemon, lcdd = session.setup(script=script)
    done = session.dir / "done"
    config = session.dir / "lcdexec.conf"
    config.write_text(LCDEXEC_CONF.format(port=lcdd.port, done=done))
    menu = session.start([lcdexec, "-c", str(config), "-f"], stdout=subprocess.DEVNULL,
                         stderr=open(session.dir / "lcdexec.stderr", "ab"))
    wait_until("lcdexec connected", lambda: tcp_connections_to(lcdd.port) >= 1, 10)
    time.sleep(1.0)   # its menu's lines told
    client = session.lcd_client(lcdd)
    two_rows(client, "status", "ready")
    wait_until("lcdexec's command run", lambda: done.exists(), 40)
    expect("lcdexec running", menu.poll(), None)
    # The menu shut on the command's run (its result quit): the status screen is back.
    expect_soon("the panel", lambda: panel_lines(panel),
                {0: row("status"), 1: row("ready")}, panel, LIMIT)


def drawn_since(panel, since, wanted):
    """True once the rows written after the first since bytes of the current plug leave
    the panel at wanted."""
    rows = {line: text for code, line, text in frames_of(panel.line.sent()[since:])[0]
            if code == 0x0C}
    return wanted.items() <= rows.items()


def case_replugs_power_cycles_and_a_paneld_restart(session):
    """With Debian's lcdproc and a client of the case's own connected: 20 replugs, 20
    power cycles and a restart of paneld, the screen in front drawn again after each, no
    client told anything of it, both still connected."""
    lcdproc = shutil.which("lcdproc")
    if not lcdproc:
        raise CaseFailed("lcdproc is not installed (scripts/install-deps)")
    check = 1
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, ["--check", str(check)])
    lcdd = session.panellcdd(daemon)
    config = session.dir / "lcdproc.conf"
    config.write_text("[lcdproc]\nForeground=yes\n")
    feeder = session.start([lcdproc, "-c", str(config), "-s", "127.0.0.1", "-p",
                            str(lcdd.port), "-f", "C", "M", "U"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = session.lcd_client(lcdd)
    two_rows(client, "through", "it all")
    expect("in front", client.ask("screen_set s -priority alert"), [b"success"])
    wanted = {0: row("through"), 1: row("it all")}
    expect_soon("the panel", lambda: panel_lines(panel), wanted, panel, LIMIT)
    for turn in range(20):
        panel.line.replug()
        wait_until(f"drawn again after replug {turn}", lambda: drawn_since(panel, 0, wanted),
                   LIMIT, interval=0.01)
    # A client of paneld's own that writes nothing hears the panel go and come back.
    watcher = session.client(daemon)
    watcher.expect(b"id 42")
    for turn in range(20):
        panel.line.silent = True
        watcher.until(b"panel gone", limit=check + 5)
        since = len(panel.line.sent())
        panel.line.silent = False
        watcher.until(b"panel back", limit=check + 5)
        wait_until(f"drawn again after power cycle {turn}",
                   lambda: drawn_since(panel, since, wanted), LIMIT, interval=0.01)
    # paneld ends and starts again: panellcdd connects again and draws the screen.
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(10)
    panel.line.replug()
    daemon = session.paneld(panel.line.link)
    wait_until("drawn by the new paneld", lambda: drawn_since(panel, 0, wanted), LIMIT)
    expect("the client still connected, told nothing of it", client.ask("noop"),
           [b"noop complete"])
    client.take()
    expect("nothing else for the client", [l for l in client.buffer.split(b"\n") if l], [])
    expect("lcdproc running", feeder.poll(), None)
    expect("panellcdd running", lcdd.poll(), None)
    expect("no half frame on the last plug", frames_of(panel.line.sent())[1], b"")


def case_a_client_that_reads_nothing_is_dropped(session):
    panel, daemon, lcdd = session.setup()
    good = session.lcd_client(lcdd)
    two_rows(good, "still", "here")
    deaf = LcdClient(lcdd.port)
    session.lcd_clients.append(deaf)
    deaf.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # Answers it never reads: noop's, a megabyte of them and more.
    flood = b"hello\n" + b"noop\n" * 300000
    deaf.sock.setblocking(True)
    deaf.sock.settimeout(30)
    try:
        deaf.sock.sendall(flood)
    except OSError:
        pass
    expect("the reader's answer", good.ask("noop", limit=20), [b"noop complete"])
    wait_until("the deaf client dropped", lambda: b"reads nothing" in session.lcdd_errors(),
               LIMIT)
    expect("the panel", panel_lines(panel), {0: row("still"), 1: row("here")})


def case_a_megabyte_of_junk_and_the_most_clients(session):
    panel, daemon, lcdd = session.setup(lcdd_args=["--clients", "4"])
    good = session.lcd_client(lcdd)
    two_rows(good, "unmoved", "by junk")
    junk = LcdClient(lcdd.port)
    session.lcd_clients.append(junk)
    data = bytes((i * 7919) % 256 for i in range(1 << 20))
    junk.sock.setblocking(True)
    junk.sock.settimeout(30)
    try:
        junk.sock.sendall(data)
    except OSError:
        pass
    expect("the good client's answer", good.ask("noop", limit=20), [b"noop complete"])
    expect("the panel", panel_lines(panel), {0: row("unmoved"), 1: row("by junk")})
    # A line over the bound is answered once and dropped whole; the next one is read.
    expect("a line too long", good.ask("widget_set s a 1 1 {" + "x" * 20000 + "}"),
           [b"huh? Command line too long (at most 8192 bytes)"])
    expect("the next line", good.ask("noop"), [b"noop complete"])
    expect("the panel", panel_lines(panel), {0: row("unmoved"), 1: row("by junk")})
    # Four at most: the fifth is refused with huh? and closed.
    third = session.lcd_client(lcdd)
    fourth = session.lcd_client(lcdd)
    fifth = LcdClient(lcdd.port)
    session.lcd_clients.append(fifth)
    expect("the fifth", fifth.line(), b"huh? Too many clients (at most 4)")
    fifth.ended()
    del third, fourth


def case_32_clients_an_endless_line_and_1000_connections(session):
    """By default 32 clients, the 33rd refused; a megabyte with no line feed is one huh?
    and leaves the others as they were; bye ends a client there, what follows unread;
    a thousand connections opened and closed leave panellcdd's memory where it was."""
    panel, daemon, lcdd = session.setup()
    good = session.lcd_client(lcdd)
    two_rows(good, "unmoved", "by it all")
    endless = session.lcd_client(lcdd)
    endless.sock.setblocking(True)
    endless.sock.settimeout(30)
    endless.sock.sendall(b"widget_set s a 1 1 {" + b"y" * (1 << 20))
    endless.sock.setblocking(False)
    expect("the good client's answer", good.ask("noop", limit=20), [b"noop complete"])
    endless.send("}\nnoop\n")
    expect("the endless line, answered once", endless.line(),
           b"huh? Command line too long (at most 8192 bytes)")
    expect("then the next line", endless.line(), b"noop complete")
    # bye amid a send: what came before is answered, what comes after is not read.
    quitter = session.lcd_client(lcdd)
    quitter.send("screen_add q\nbye\nnoop\n")
    expect("before bye", quitter.line(), b"success")
    quitter.ended()
    expect("nothing after bye", quitter.buffer, b"")
    # The most clients: 32 with the two above.
    others = [session.lcd_client(lcdd, hello=False) for _ in range(30)]
    for other in others:
        expect("one of 32", other.ask("noop"), [b"huh? Function returned error \"noop\""])
    last = LcdClient(lcdd.port)
    session.lcd_clients.append(last)
    expect("the 33rd", last.line(), b"huh? Too many clients (at most 32)")
    last.ended()
    for other in others:
        other.close()
    session.lcd_clients = [c for c in session.lcd_clients if c not in others]
    expect("the good client's answer", good.ask("noop"), [b"noop complete"])

    def cycles(count):
        for _ in range(count):
            client = LcdClient(lcdd.port)
            client.send("hello\nscreen_add x\nwidget_add x w string\n")
            client.close()
        expect("still answering", good.ask("noop", limit=20), [b"noop complete"])

    cycles(100)
    before = memory_of(lcdd)
    cycles(1000)
    after = memory_of(lcdd)
    print(f"panellcdd: {before} KiB after 100 connections, {after} KiB after 1100")
    # The sanitizers' allocator keeps what is freed for a while.
    if after - before > 256 and not session.sanitized:
        raise CaseFailed(f"panellcdd grew from {before} KiB to {after} KiB over 1000 "
                         "connections")
    expect("the panel", panel_lines(panel), {0: row("unmoved"), 1: row("by it all")})


def case_priorities_10_and_45_at_paneld(session):
    """background is 10 at paneld, behind a native client at 15 and info (20) in front of
    it; input is 45, in front of a native client at 42 and alert (40) behind it."""
    panel, daemon, lcdd = session.setup()
    native = session.client(daemon)
    native.expect(b"id 42")
    native.send("priority 15\n0 native\n1 client\n")
    native.sync()
    client = session.lcd_client(lcdd)
    two_rows(client, "an LCDproc", "screen")
    theirs = {0: b"native", 1: b"client"}
    ours = {0: row("an LCDproc"), 1: row("screen")}
    expect("background", client.ask("screen_set s -priority background"), [b"success"])
    expect_soon("background behind 15", lambda: panel_lines(panel), theirs, panel, LIMIT)
    expect("info", client.ask("screen_set s -priority info"), [b"success"])
    expect_soon("info in front of 15", lambda: panel_lines(panel), ours, panel, LIMIT)
    native.send("priority 42\n")
    native.sync()
    expect("alert", client.ask("screen_set s -priority alert"), [b"success"])
    expect_soon("alert behind 42", lambda: panel_lines(panel), theirs, panel, LIMIT)
    expect("input", client.ask("screen_set s -priority input"), [b"success"])
    expect_soon("input in front of 42", lambda: panel_lines(panel), ours, panel, LIMIT)


def case_sigterm_closes_clients_and_listeners(session):
    panel, daemon, lcdd = session.setup()
    client = session.lcd_client(lcdd)
    two_rows(client, "ending", "soon")
    expect_soon("the panel", lambda: panel_lines(panel),
                {0: row("ending"), 1: row("soon")}, panel, LIMIT)
    lcdd.send_signal(signal.SIGTERM)
    expect("panellcdd's status", lcdd.wait(10), 0)
    client.ended()
    try:
        socket.create_connection(("127.0.0.1", lcdd.port), timeout=1).close()
        raise CaseFailed("still listening after the end")
    except OSError:
        pass
    # The panel was left on whole frames.
    expect("no half frame", frames_of(panel.line.sent())[1], b"")


def case_a_taken_address_the_goodbye_and_ipv6(session):
    """Of the addresses to listen on, one taken is a message and the others serve (IPv6
    too); none left is status 16. At its end the LCDd.conf's GoodBye lines are the last
    rows written."""
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    taken = held.getsockname()[1]
    try:
        panel = session.start_panel()
        daemon = session.paneld(panel.line.link)
        config = session.dir / "LCDd.conf"
        config.write_text('[server]\nDriver=text\nGoodBye="See you"\nGoodBye="soon"\n')
        six = free_port()
        lcdd = session.panellcdd(daemon, ["--config", str(config),
                                          "--listen", f"127.0.0.1:{taken}",
                                          "--listen", f"[::1]:{six}"])
        wait_until("the message", lambda: f"cannot listen on 127.0.0.1:{taken}".encode()
                   in session.lcdd_errors(), 10)
        client = LcdClient(six, host="::1")
        session.lcd_clients.append(client)
        client.send("hello\n")
        expect("hello on IPv6", client.line(), CONNECT)
        two_rows(client, "over", "IPv6")
        expect_soon("the panel", lambda: panel_lines(panel),
                    {0: row("over"), 1: row("IPv6")}, panel, LIMIT)
        lcdd.send_signal(signal.SIGTERM)
        expect("panellcdd's status", lcdd.wait(10), 0)
        expect_soon("the goodbye", lambda: panel_lines(panel),
                    {0: row("See you"), 1: row("soon")}, panel, LIMIT)
        alone = subprocess.run([str(session.linux_dir / "panellcdd"), "--socket",
                                str(daemon.socket_path), "--listen", f"127.0.0.1:{taken}"],
                               capture_output=True, text=True, timeout=10)
        expect("none to listen on", (alone.returncode, alone.stderr.splitlines()[-1]),
               (16, "panellcdd: no address to listen on"))
    finally:
        held.close()


def case_bad_options_and_configs(session):
    program = str(session.linux_dir / "panellcdd")
    bad_conf = session.dir / "bad.conf"
    bad_conf.write_text("[server]\nDriver=curses\nWaitTime=never\n")
    table = [
        (["--width", "3"], 3, "panellcdd: --width is a number from 8 to 40, not 3"),
        (["--listen", "13666"], 3, "panellcdd: --listen takes ADDR:PORT ([ADDR]:PORT for "
         "IPv6), not 13666"),
        (["--keys", "Down,Enter"], 3, "panellcdd: --keys takes four key names, K0,K1,L0,L1, "
         "not Down,Enter"),
        (["--frob"], 3, "panellcdd: unknown option --frob"),
        (["--config", str(bad_conf)], 15,
         f"panellcdd: {bad_conf}:3: WaitTime is a number of seconds above 0, up to 3600"),
        (["--config", str(session.dir / "none.conf")], 15,
         f"panellcdd: {session.dir / 'none.conf'}: cannot be read"),
    ]
    for args, status, wanted in table:
        result = subprocess.run([program, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=10)
        expect(f"panellcdd {args}", (result.returncode, result.stderr.splitlines()[:1]),
               (status, [wanted]))



LCDD_CONF = """[server]
DriverPath=/usr/lib/x86_64-linux-gnu/lcdproc/
Driver=text
Bind=127.0.0.1
Port={port}
ReportToSyslog=no
ReportLevel=0
Foreground=yes
WaitTime=5
ServerScreen=no
Heartbeat=off
[menu]
MenuKey=Escape
[text]
Size={width}x2
"""

# One client's session, line by line: every command with good and bad arguments. (Not
# info, whose answer names the server; not a widget placed -in a widget that is no
# frame, which ends LCDd 0.5.9.)
SESSION = """screen_add a
foo
hello
client_set -name x
client_set -name
client_set -foo x
client_set name x
client_set -name a -name b
screen_add a
screen_add a
screen_add
screen_add b c
screen_set a -name "hi there"
screen_set a -priority foreground
screen_set a -priority 5
screen_set a -priority bogus
screen_set a -priority
screen_set a -priority 0
screen_set a -duration 16
screen_set a -duration x
screen_set a -heartbeat bad
screen_set a -heartbeat
screen_set a -backlight blink
screen_set a -backlight bad
screen_set a -cursor bad
screen_set a -cursor_x 2
screen_set a -cursor_y 9
screen_set a -wid 16
screen_set a -bogus 1
screen_set a
screen_set zz -name x
screen_set a -name
screen_set a -name x -priority 2 -duration 8
screen_set a name x
widget_add a w1 string
widget_add a w1 string
widget_add a w2 bogus
widget_add a w2
widget_add zz w2 string
widget_add a w3 string -in f
widget_add a f frame
widget_add a w3 string -in f
widget_add a w4 string -in
widget_set a w1 1 1 "hello"
widget_set a w1 1 1
widget_set a w1 x 1 hi
widget_set a zz 1 1 hi
widget_set zz w1 1 1 hi
widget_set a w1 1 1 hi extra
widget_set a w1 1 1 {hi there}
widget_set a w1 1 1 "a\\"b"
widget_set a w1 1 1 "unterminated
widget_set a w1 1 1 {a{b}
widget_set a w1 1 1 ab"cd"ef
widget_set a w1 -3 1 hi
widget_set a w1 +3 1 hi
widget_set a w1 3x 1x hi
widget_add a t title
widget_set a t
widget_set a t a b
widget_add a h hbar
widget_set a h 1 2
widget_add a i icon
widget_set a i 1 1 BOGUS
widget_add a s scroller
widget_set a s 1 1 16 2 x 8 "abc"
widget_set a s 1 1 16 2 h 8
widget_add a n num
widget_set a n 1 x
widget_set a n 1 -1
widget_set a n 1 11
widget_set a n 1 5x
widget_set a n -1 5
widget_set a h -1 2 5
widget_set a i 1 -1 STOP
widget_set a s 1 1 -16 2 h 1 abc
widget_set a f -1 1 16 2 16 4 v 8
widget_set a f 1 1 16 2 x 4 v 8
widget_set a f 1 1 16 2 16 4 q 8
widget_set a f 1 1 16 2 16 4 v
widget_del a w1
widget_del a w1
widget_del a
widget_del zz a
widget_del a n
widget_del a s
widget_del a i
widget_del a h
widget_del a t
widget_del a f
noop
backlight on
backlight bad
backlight
output on
output
output x
sleep
client_add_key Up
client_add_key -shared Down
client_add_key -exclusively Enter
client_add_key -bad Enter
client_add_key
client_del_key Up
client_add_key -exclusively Down
client_add_key Escape
client_add_key Up Up
client_del_key Up
client_add_key -exclusively Up
client_del_key
menu_add_item "" m1 menu "Hello"
menu_add_item "" a1 action "Act"
menu_add_item "" a1 action "Act"
menu_add_item "" c1 checkbox "Chk" -value on
menu_add_item "" x1 bogus "X"
menu_add_item "zz" x2 action "X"
menu_add_item m1 x3 action "X"
menu_add_item m1 x5
menu_add_item "" c2 checkbox "C2" -value bad
menu_add_item "" c3 checkbox "C3" -bogus 1
menu_add_item "" o1 action "A" -value 1
menu_add_item "" o2 action "A" -menu_result bogus
menu_add_item "" o3 checkbox "C" -allow_gray yes
menu_add_item "" o4 checkbox "C" -allow_gray true -value gray
menu_add_item "" o5 slider "S" -stepsize 5x -value " +5" -minvalue -5
menu_add_item "" o6 numeric "N" -stepsize 2
menu_add_item "" o7 alpha "L" -allow_caps FALSE -maxlength x
menu_add_item "" o8 ip "I" -v6 1 -maxlength 4
menu_add_item "" o9 ring "R" -value 1x -maxvalue 1
menu_add_item "" o10 action "A" -next _close_ -prev x
menu_add_item "" o11 menu "M" -next _quit_ -is_hidden maybe
menu_set_item "" a1 -text "New"
menu_set_item "" zz -text "New"
menu_set_item "" a1
menu_del_item "" a1
menu_del_item "" a1
menu_goto zz
menu_set_main _main_
menu_del_item zz c1
hello extra
sleep x
widget_add a w4 string -in f extra
screen_set a -priority 64x
menu_set_main zz
screen_set a -priority foreground
"""

# Steady screens, each put in front in turn: what LCDd's text driver drew and what the
# panel shows must be the same.
SCREENS = [
    ["screen_set {s} -wid 3 -hgt 1",
     "widget_add {s} a string", "widget_set {s} a 1 1 {{Load 0.42}}",
     "widget_add {s} b hbar", "widget_set {s} b 1 2 37", "widget_add {s} c string",
     "widget_set {s} c 12 2 {{clipped off}}"],
    ["widget_add {s} t title", "widget_set {s} t {{Disk}}", "widget_add {s} v vbar",
     "widget_set {s} v 1 2 13", "widget_add {s} i icon", "widget_set {s} i 3 2 ARROW_UP",
     "widget_add {s} j icon", "widget_set {s} j 5 2 STOP", "widget_add {s} k icon",
     "widget_set {s} k 8 2 CHECKBOX_ON"],
    ["widget_add {s} n num", "widget_set {s} n 1 8", "widget_add {s} m num",
     "widget_set {s} m 4 10", "widget_add {s} o num", "widget_set {s} o 5 2",
     "widget_add {s} p string", "widget_set {s} p 9 1 {{big}}"],
    ["widget_add {s} f frame", "widget_set {s} f 2 1 7 2 6 2 v 8",
     "widget_add {s} x string -in f", "widget_set {s} x 1 2 {{in a frame}}",
     "widget_add {s} y hbar", "widget_set {s} y 10 1 100"],
]


def lcdd_frames(path, width):
    """The text driver's frames in its output, each as its rows."""
    text = path.read_bytes().decode("latin-1")
    border = "+" + "-" * width + "+\n"
    frames = []
    for chunk in text.split(border):
        rows = [r[1:-1] for r in chunk.split("\n") if r.startswith("|") and r.endswith("|")]
        if len(rows) == 2:
            frames.append(rows)
    return frames


def answers(client, command, greeted=True):
    """The lines a command brings, read till a noop's answer after it; listen and ignore
    apart. Before hello every command has one answer, and noop is no marker."""
    if not greeted:
        client.send(command + "\n")
        return [client.line(10)], []
    client.send(command + "\nnoop\n")
    got, notices = [], []
    while True:
        line = client.line(10)
        if line == b"noop complete":
            break
        (notices if line.startswith((b"listen ", b"ignore ")) else got).append(line)
    return got, notices


def case_the_same_session_as_debians_lcdd(session):
    lcdd_program = shutil.which("LCDd") or "/usr/sbin/LCDd"
    if not os.path.exists(lcdd_program):
        raise CaseFailed("LCDd is not installed (scripts/install-deps)")
    lcdd_port = free_port()
    config = session.dir / "LCDd.conf"
    config.write_text(LCDD_CONF.format(port=lcdd_port, width=WIDTH))
    drawn = session.dir / "lcdd.frames"
    theirs = session.start(["stdbuf", "-o0", lcdd_program, "-c", str(config), "-f"],
                           stdout=open(drawn, "wb"), stderr=subprocess.DEVNULL)
    theirs.port = lcdd_port

    def listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until("LCDd to listen", lambda: theirs.poll() is None and listening(lcdd_port), 10)
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    ours = session.panellcdd(daemon, ["--config", str(config)])

    reference = LcdClient(lcdd_port)
    mine = LcdClient(ours.port)
    session.lcd_clients += [reference, mine]
    greeted = False
    for command in SESSION.splitlines():
        if command == "hello":
            greeted = True
            reference.send("hello\n")
            mine.send("hello\n")
            expect("hello", mine.line(), reference.line())
            continue
        try:
            theirs_said, _ = answers(reference, command, greeted)
        except CaseFailed as failure:
            raise CaseFailed(f"LCDd on {command!r}: {failure}")
        try:
            ours_said, _ = answers(mine, command, greeted)
        except CaseFailed as failure:
            raise CaseFailed(f"panellcdd on {command!r}: {failure}")
        # Each success and each huh? as LCDd's; the text after huh? is ours.
        kinds = [[a if not a.startswith(b"huh?") else b"huh?" for a in said]
                 for said in (theirs_said, ours_said)]
        expect(f"the answers to {command!r} (LCDd said {theirs_said!r})", kinds[1], kinds[0])
        if command.startswith("menu_goto") or command.startswith("sleep"):
            expect(f"the answers to {command!r}", ours_said, theirs_said)

    for number, widgets in enumerate(SCREENS):
        screen = f"d{number}"
        for command in [f"screen_add {screen}", f"screen_set {screen} -heartbeat off",
                        *[w.format(s=screen) for w in widgets],
                        f"screen_set {screen} -priority alert"]:
            theirs_said, _ = answers(reference, command)
            ours_said, _ = answers(mine, command)
            expect(f"the answers to {command!r}", ours_said, theirs_said)
        if number:
            for client in (reference, mine):
                answers(client, f"screen_set d{number - 1} -priority hidden")
        time.sleep(1.0)
        frames = lcdd_frames(drawn, WIDTH)
        if not frames:
            raise CaseFailed("LCDd drew nothing")
        wanted = {0: frames[-1][0].encode("latin-1"), 1: frames[-1][1].encode("latin-1")}
        expect_soon(f"screen {screen} on the panel as LCDd drew it",
                    lambda: panel_lines(panel), wanted, panel, LIMIT)
    # LCDd and panellcdd end the session with the same screen: the last whole pair of
    # rows the panel was given is LCDd's last frame.
    lines = {}
    for code, line, text in frames_of(panel.line.sent())[0]:
        if code == 0x0C:
            lines[line] = text
    last = lcdd_frames(drawn, WIDTH)[-1]
    expect("the last screen", (lines.get(0), lines.get(1)),
           (last[0].encode("latin-1"), last[1].encode("latin-1")))


def case_socket_activation(session):
    """Started by systemd-socket-activate on the first connection: it takes the socket
    it is handed (and listens on nothing of its own), and leaves it to the manager at its
    end."""
    tool = shutil.which("systemd-socket-activate")
    if tool is None:
        raise CaseFailed("systemd-socket-activate is not there (Debian's systemd)")
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link)
    port = free_port()
    manager = session.start([tool, "-l", f"127.0.0.1:{port}",
                             str(session.linux_dir / "panellcdd"), "--socket",
                             str(daemon.socket_path)],
                            stdout=subprocess.DEVNULL,
                            stderr=open(session.dir / "panellcdd.stderr", "ab"))
    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until("the socket", listening, 10)
    manager.port = port
    client = session.lcd_client(manager)
    two_rows(client, "activated", "by its socket")
    expect_soon("the panel", lambda: panel_lines(panel),
                {0: row("activated"), 1: row("by its socket")}, panel, LIMIT)
    manager.send_signal(signal.SIGTERM)
    manager.wait(10)
    client.ended()


def run_case(case, args):
    daemon_session.run_case(case, args, LcddSession)


CASES = cases_in(globals())


if __name__ == "__main__":
    run_cases(CASES, run_case)
