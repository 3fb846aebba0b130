#!/usr/bin/env python3
"""panelmqtt against Debian's real mosquitto on a free loopback port (a config of the
case's own, anonymous but for the TLS case, which makes its CA and certificates with
openssl and its password file with mosquitto_passwd), with panelsim and paneld over
ptys, and mosquitto_sub and mosquitto_pub on the other side: the discovery message, the
lines, the switches, the identifier, the will, the end, the broker, paneld and the panel
gone and back, the refusals, a burst of texts and a fleet of panels on one broker.

    mqtt_cases.py --linux-dir build/linux --panelsim build/panelsim/panelsim CASE
"""

import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

from dosbox.processes import end_process
from pykit import daemon_session
from pykit.daemon_session import (DaemonSession, connections, frames_of, memory_of,
                                  socket_inodes)
from pykit.panel import line_texts
from pykit.testkit import CaseFailed, cases_in, expect, expect_in, expect_soon, run_cases, wait_until

LIMIT = 15            # seconds for anything to come
LONG_MS = 600         # --long in the cases
SHORT_HOLD = 0.05     # seconds: a short press
LONG_HOLD = 1.0       # a long one
ID = "panel"
BASE = f"paneltools/{ID}"
DISCOVERY = f"homeassistant/device/paneltools_{ID}/config"
SWITCH_STATE = {0: 1, 1: 2}  # the panel's switch frame's state byte for Sw0, Sw1
STATUS_USAGE = 3
STATUS_REFUSED = 20
STATUS_PASSWORD_FILE = 21
STATUS_TLS = 22


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Subscriber:
    """mosquitto_sub on topics, every message as (retained, topic, payload) in order."""

    def __init__(self, session, topics, label):
        self.path = session.dir / f"sub-{label}.out"
        args = ["mosquitto_sub", *session.broker_args(), "-v", "-q", "1", "-F", "%r %t %p"]
        for topic in topics:
            args += ["-t", topic]
        self.out = open(self.path, "wb")
        self.process = session.start(args, stdout=self.out, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # its subscription made

    def messages(self):
        found = []
        for line in self.path.read_bytes().split(b"\n")[:-1]:
            retained, topic, payload = (line.split(b" ", 2) + [b""])[:3]
            found.append((retained == b"1", topic.decode(), payload))
        return found

    def on(self, topic):
        return [payload for _, t, payload in self.messages() if t == topic]

    def wait(self, topic, payload, count=1, limit=LIMIT):
        wait_until(f"{count} x {payload!r} on {topic}",
                   lambda: self.on(topic).count(payload) >= count, limit,
                   seen=lambda: self.messages()[-8:])

    def count(self, topic, payload):
        return self.on(topic).count(payload)

    def stop(self):
        end_process(self.process, 5)


class MqttSession(DaemonSession):
    def __init__(self, name, linux_dir, panelsim):
        super().__init__(name, linux_dir, panelsim)
        self.port = None
        self.broker = None
        self.broker_conf = ""
        self.tls = None      # the CA's path once the broker speaks TLS
        self.auth = None     # (user, password) for the case's own clients
        self.client_cert = None  # (certificate, key) for them, with TLS
        self.bridges = []

    # --- The broker ---

    def start_broker(self, extra="", port=None):
        self.port = port or self.port or free_port()
        self.broker_conf = extra or self.broker_conf
        conf = self.dir / "mosquitto.conf"
        # Started as root, mosquitto would become the user mosquitto, who may read
        # nothing in the case's folder.
        user = "user root\n" if os.geteuid() == 0 else ""
        conf.write_text(f"listener {self.port} 127.0.0.1\n{user}"
                        "persistence false\nlog_dest stderr\n"
                        "log_type all\nconnection_messages true\n"
                        + (self.broker_conf or "allow_anonymous true\n"))
        self.broker = self.start(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                 stderr=open(self.dir / "mosquitto.log", "ab"))
        wait_until("mosquitto to listen", lambda: self.broker.poll() is not None or
                   listening(self.port), LIMIT)
        if self.broker.poll() is not None:
            raise CaseFailed(f"mosquitto ended: {self.broker_log()}")
        return self.broker

    def stop_broker(self):
        end_process(self.broker, 5)

    def broker_log(self):
        path = self.dir / "mosquitto.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def broker_args(self):
        args = ["-h", "127.0.0.1", "-p", str(self.port)]
        if self.tls:
            args += ["--cafile", str(self.tls)]
            if not self.client_cert:
                self.auth = self.auth or ("watcher", "watcher-secret")
        if self.client_cert:
            args += ["--cert", str(self.client_cert[0]), "--key", str(self.client_cert[1])]
        if self.auth:
            args += ["-u", self.auth[0], "-P", self.auth[1]]
        return args

    def subscribe(self, *topics, label="all"):
        return Subscriber(self, topics or (f"{BASE}/#", DISCOVERY), label)

    def publish(self, topic, payload, retain=False):
        args = ["mosquitto_pub", *self.broker_args(), "-q", "1", "-t", topic]
        if retain:
            args.append("-r")
        if isinstance(payload, list):
            data = b"".join(p + b"\n" for p in payload)
            args.append("-l")
        else:
            data = payload
            args.append("-s")
        done = subprocess.run(args, input=data, capture_output=True, timeout=LIMIT)
        expect(f"mosquitto_pub {topic}", (done.returncode, done.stderr), (0, b""))

    # --- The bridge ---

    def bridge(self, daemon, args=(), label="bridge", broker=None, wait=True):
        command = [str(self.linux_dir / "panelmqtt"), "--socket", str(daemon.socket_path),
                   "--broker", broker or f"127.0.0.1:{self.port}", "--id", ID,
                   "--long", str(LONG_MS), *args]
        errors = self.dir / f"{label}.stderr"
        process = self.start(command, stdout=subprocess.DEVNULL, stderr=open(errors, "ab"))
        process.errors = errors
        self.bridges.append(process)
        if wait:
            wait_until("panelmqtt connected to the broker",
                       lambda: process.poll() is not None or b": connected" in errors.read_bytes(),
                       LIMIT)
            if process.poll() is not None:
                raise CaseFailed(f"panelmqtt ended with {process.returncode}: "
                                 f"{errors.read_bytes()!r}")
        return process

    def setup(self, bridge_args=(), check=("--check", "0")):
        """The broker, a panel, its paneld and the bridge, the panel there."""
        self.start_broker()
        panel = self.start_panel()
        daemon = self.paneld(panel.line.link, args=check)
        sub = self.subscribe()
        bridge = self.bridge(daemon, bridge_args)
        sub.wait(f"{BASE}/availability", b"online")
        self.daemon_of_setup = daemon
        return panel, daemon, bridge, sub


def said(process):
    return process.errors.read_bytes()


def ended_with(process, status, limit=LIMIT):
    wait_until("panelmqtt to end", lambda: process.poll() is not None, limit,
               seen=lambda: said(process))
    expect(f"panelmqtt's status ({said(process)!r})", process.returncode, status)
    lines = said(process).decode(errors="replace").splitlines()
    return lines


def panel_lines(panel):
    return line_texts(panel.entries())


def press(panel, sw, hold):
    panel.line.from_panel(bytes([0x53, 0x05, 0x00, SWITCH_STATE[sw]]))
    time.sleep(hold)
    panel.line.from_panel(bytes([0x53, 0x05, 0x00, 0x00]))


def line_writes(panel, line):
    return [text for code, n, text in frames_of(panel.line.sent())[0]
            if code == 0x0C and n == line]


# --- The cases ---

def case_discovery_retained_and_sent_again_on_birth(session):
    """The device message, retained, with every field Home Assistant requires for each
    platform; sent again at Home Assistant's birth message."""
    session.setup()
    late = session.subscribe(DISCOVERY, label="late")
    wait_until("the retained discovery", lambda: late.messages(), LIMIT)
    retained, topic, payload = late.messages()[0]
    expect("the discovery message retained", retained, True)
    message = json.loads(payload)
    expect("the device", {k: message["dev"][k] for k in ("ids", "name", "mdl", "sn")},
           {"ids": [f"paneltools_{ID}"], "name": f"Panel {ID}", "mdl": "panel", "sn": "42"})
    expect("the origin's fields", sorted(message["o"]), ["name", "sw", "url"])
    expect("the availability", message["availability_topic"], f"{BASE}/availability")
    platforms = sorted(c["p"] for c in message["cmps"].values())
    expect("the components", platforms, ["binary_sensor"] * 2 + ["device_automation"] * 4 +
           ["event"] * 2 + ["sensor"] + ["text"] * 2)
    required = {"text": ["command_topic"], "event": ["state_topic", "event_types"],
                "binary_sensor": ["state_topic"], "sensor": ["state_topic"],
                "device_automation": ["automation_type", "topic", "type", "subtype"]}
    for key, component in message["cmps"].items():
        wanted = required[component["p"]] + ([] if component["p"] == "device_automation"
                                             else ["unique_id"])
        expect(f"{key}'s required fields", [f for f in wanted if f not in component], [])
    started = time.monotonic()
    session.publish("homeassistant/status", b"online")
    late.wait(DISCOVERY, payload, count=2)
    print(f"the discovery again {time.monotonic() - started:.3f} s after the birth message")
    expect("the second, a live message", late.messages()[1][0], False)
    # A birth message the broker keeps (retained) comes again with each subscription
    # of a bridge that connects: that bridge sends its device once all the same.
    session.publish("homeassistant/status", b"online", retain=True)
    late.wait(DISCOVERY, payload, count=3)
    bridge = session.bridges[-1]
    bridge.send_signal(signal.SIGTERM)
    bridge.wait(LIMIT)
    again = session.bridge(session.daemon_of_setup, label="again")
    late.wait(DISCOVERY, payload, count=4)
    wait_until("the bridge's lines", lambda: b": connected" in said(again), LIMIT)
    time.sleep(1)
    expect("the device once from the new bridge", late.count(DISCOVERY, payload), 4)


PAGE = Path(__file__).resolve().parents[2] / "docs/man/panelmqtt.1"
ELIDED = "\u2026elided"


def page_discovery_example():
    """The discovery message the page shows (between .ft CR and .ft in its Home
    Assistant section), as JSON: each {...} a component left out."""
    text = PAGE.read_text()
    section = text.split(".SS Home Assistant", 1)[1].split(".SS ", 1)[0]
    example = section.split(".ft CR\n", 1)[1].split("\n.ft\n", 1)[0]
    example = example.replace("\\e", "\\").replace("{...}", json.dumps(ELIDED))
    return json.loads("".join(line.strip() for line in example.splitlines()))


def differences(shown, real, where="message"):
    """Where the page's example and the real message part: every key in the same
    order, every value alike but those left out."""
    if shown == ELIDED:
        return []
    if isinstance(shown, dict) and isinstance(real, dict):
        if list(shown) != list(real):
            return [f"{where}: keys {list(shown)} on the page, {list(real)} sent"]
        return [d for key in shown for d in differences(shown[key], real[key], f"{where}.{key}")]
    return [] if shown == real else [f"{where}: {shown!r} on the page, {real!r} sent"]


def case_discovery_example_on_the_page_is_what_is_sent(session):
    """panelmqtt(1)'s discovery example for --id hall, field by field and in order,
    against the message the program sends for --id hall, the version aside."""
    session.start_broker()
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, args=("--check", "0"))
    topic = "homeassistant/device/paneltools_hall/config"
    sub = session.subscribe(topic, label="discovery")
    bridge = session.bridge(daemon, ["--id", "hall"])
    wait_until("the device", lambda: any(json.loads(p)["dev"].get("sn") for p in sub.on(topic)),
               LIMIT, seen=sub.messages)
    real = json.loads(sub.on(topic)[-1])
    shown = page_discovery_example()
    expect("the page's placeholder for the version", shown["o"]["sw"], "@PROJECT_VERSION@")
    shown["o"]["sw"] = real["o"]["sw"]
    expect("the page's example against the message sent", differences(shown, real), [])
    elided = [key for key, value in shown["cmps"].items() if value == ELIDED]
    expect("the components left out are there", [k for k in elided if k not in real["cmps"]], [])
    del bridge


def case_texts_to_both_lines(session):
    """Each line's set topic draws it and its state topic tells it, retained; a payload
    over 255 bytes is cut (and said), and a line feed ends a text: the rest is no
    command to paneld."""
    panel, daemon, bridge, sub = session.setup()
    session.publish(f"{BASE}/line/0/set", b"Hello")
    session.publish(f"{BASE}/line/1/set", b"w\xc3\xb6rld")
    expect_soon("both lines", lambda: panel_lines(panel), {0: b"Hello", 1: b"w\xc3\xb6rld"},
                panel)
    sub.wait(f"{BASE}/line/0", b"Hello")
    sub.wait(f"{BASE}/line/1", b"w\xc3\xb6rld")
    session.publish(f"{BASE}/line/0/set", b"x" * 300)
    expect_soon("line 0 cut", lambda: panel_lines(panel).get(0), b"x" * 255, panel)
    expect_in("the cut said", b"a text of 300 bytes, cut to 255", said(bridge))
    session.publish(f"{BASE}/line/0/set", b"y" * 256)
    expect_soon("line 0 cut by a byte", lambda: panel_lines(panel).get(0), b"y" * 255, panel)
    expect_in("that cut said", b"a text of 256 bytes, cut to 255", said(bridge))
    # Bytes that are no UTF-8 and a NUL: bytes for the panel, told back as they are.
    raw = b"\xff\xfe caf\xe9 \x00 \x1b[2J"
    session.publish(f"{BASE}/line/0/set", raw)
    expect_soon("line 0 in bytes", lambda: panel_lines(panel).get(0), raw, panel)
    sub.wait(f"{BASE}/line/0", raw)
    expect("two cuts said", said(bridge).count(b"cut to 255"), 2)
    session.publish(f"{BASE}/line/0/set", b"first\n1 not a command")
    expect_soon("line 0", lambda: panel_lines(panel).get(0), b"first", panel)
    time.sleep(0.5)
    expect("line 1 untouched", panel_lines(panel).get(1), b"w\xc3\xb6rld")
    late = session.subscribe(f"{BASE}/line/+", label="late")
    wait_until("the retained lines", lambda: len(late.messages()) >= 2, LIMIT)
    expect("the retained lines", sorted(late.messages()),
           [(True, f"{BASE}/line/0", b"first"), (True, f"{BASE}/line/1", b"w\xc3\xb6rld")])


def case_short_and_long_presses_and_held_states(session):
    """A short press of Sw0 and a long one of Sw1: ON while held, OFF after, and the
    event at the release, on the switch's own topics."""
    panel, daemon, bridge, sub = session.setup()
    for sw in (0, 1):
        sub.wait(f"{BASE}/switch/{sw}/state", b"OFF")
    panel.line.from_panel(bytes([0x53, 0x05, 0x00, SWITCH_STATE[1]]))
    sub.wait(f"{BASE}/switch/1/state", b"ON")
    expect("no event while held", sub.on(f"{BASE}/switch/1/event"), [])
    time.sleep(LONG_HOLD)
    panel.line.from_panel(bytes([0x53, 0x05, 0x00, 0x00]))
    sub.wait(f"{BASE}/switch/1/event", b'{"event_type": "long_press"}')
    sub.wait(f"{BASE}/switch/1/state", b"OFF", count=2)
    press(panel, 0, SHORT_HOLD)
    sub.wait(f"{BASE}/switch/0/event", b'{"event_type": "press"}')
    sub.wait(f"{BASE}/switch/0/state", b"OFF", count=2)
    press(panel, 1, SHORT_HOLD)
    sub.wait(f"{BASE}/switch/1/event", b'{"event_type": "press"}')
    expect("Sw0's events", sub.on(f"{BASE}/switch/0/event"), [b'{"event_type": "press"}'])
    expect("Sw1's events", sub.on(f"{BASE}/switch/1/event"),
           [b'{"event_type": "long_press"}', b'{"event_type": "press"}'])


def case_identifier_retained(session):
    session.setup()
    late = session.subscribe(f"{BASE}/id", label="late")
    late.wait(f"{BASE}/id", b"42")
    expect("retained", late.messages()[0][0], True)


def case_another_panel_plugged_in_is_told(session):
    """Another panel on the adapter (another identifier): its identifier retained, the
    device sent again with it, the bridge's lines drawn on it."""
    panel, daemon, bridge, sub = session.setup()
    session.publish(f"{BASE}/line/0/set", b"still here")
    expect_soon("line 0", lambda: panel_lines(panel).get(0), b"still here", panel)
    other = session.start_panel("other", options=("--id", "4242"))
    # paneld follows its link to the other panel's cable once the first one's goes.
    temporary = f"{panel.line.link}.new"
    os.symlink(os.readlink(other.line.link), temporary)
    os.replace(temporary, panel.line.link)
    panel.line.pull_out()
    sub.wait(f"{BASE}/id", b"4242")
    devices = [json.loads(p) for p in sub.on(DISCOVERY)]
    wait_until("the device again", lambda: any(
        json.loads(p)["dev"].get("sn") == "4242" for p in sub.on(DISCOVERY)), LIMIT)
    expect("the device before", devices[0]["dev"]["sn"], "42")
    expect_soon("line 0 on the other panel", lambda: panel_lines(other).get(0), b"still here",
                other)


def case_last_will_on_kill_9(session):
    panel, daemon, bridge, sub = session.setup()
    offline = sub.count(f"{BASE}/availability", b"offline")
    os.kill(bridge.pid, signal.SIGKILL)
    bridge.wait(5)
    sub.wait(f"{BASE}/availability", b"offline", count=offline + 1)
    late = session.subscribe(f"{BASE}/availability", label="late")
    late.wait(f"{BASE}/availability", b"offline")
    wait_until("the broker's word for it", lambda: "closed its connection" in
               session.broker_log(), LIMIT, seen=session.broker_log)


def case_clean_end_on_sigterm(session):
    """SIGTERM: offline published, the connection closed with a DISCONNECT (the will not
    sent), paneld's connection closed, and the end SIGTERM gives."""
    panel, daemon, bridge, sub = session.setup()
    watcher = session.client(daemon)
    watcher.expect(b"id 42")
    expect_soon("paneld's clients", lambda: connections(daemon), 2)
    offline = sub.count(f"{BASE}/availability", b"offline")
    bridge.send_signal(signal.SIGTERM)
    bridge.wait(LIMIT)
    expect("panelmqtt's end", bridge.returncode, -signal.SIGTERM)
    sub.wait(f"{BASE}/availability", b"offline", count=offline + 1)
    clean = f"Client panelmqtt-{ID} disconnected."
    wait_until("the broker's word for a clean disconnection",
               lambda: clean in session.broker_log(), LIMIT, seen=session.broker_log)
    time.sleep(0.5)
    expect("offline once more, not the will too", sub.count(f"{BASE}/availability", b"offline"),
           offline + 1)
    log = session.broker_log()
    expect_in("a clean disconnection", clean, log)
    expect_soon("paneld's clients once it has gone", lambda: connections(daemon), 1)
    expect("no will", "will" in log.split(f"Client panelmqtt-{ID} disconnected.")[-1].lower(),
           False)


def case_broker_restarted(session):
    """The broker ended and started again (its retained messages lost with it): the
    bridge comes back, sends the device and every retained state once, and a text
    goes through again."""
    panel, daemon, bridge, sub = session.setup()
    session.publish(f"{BASE}/line/1/set", b"before")
    expect_soon("line 1", lambda: panel_lines(panel).get(1), b"before", panel)
    session.stop_broker()
    wait_until("the loss said", lambda: b"connection lost" in said(bridge), LIMIT)
    time.sleep(2)
    session.start_broker()
    wait_until("connected again", lambda: said(bridge).count(b": connected") >= 2, 15)
    again = session.subscribe(label="again")
    time.sleep(1.5)
    counts = {}
    for retained, topic, _ in again.messages():
        counts[topic] = counts.get(topic, 0) + 1
    expect("each retained topic once", counts,
           {DISCOVERY: 1, f"{BASE}/availability": 1, f"{BASE}/id": 1, f"{BASE}/line/1": 1,
            f"{BASE}/switch/0/state": 1, f"{BASE}/switch/1/state": 1})
    started = time.monotonic()
    session.publish(f"{BASE}/line/1/set", b"after")
    expect_soon("line 1 again", lambda: panel_lines(panel).get(1), b"after", panel)
    print(f"a text drawn {time.monotonic() - started:.3f} s after its publish")


KEEPALIVE = 5  # --keepalive in the keepalive case: the least it takes


def case_broker_that_stops_answering_is_noticed_within_the_keepalive(session):
    """--keepalive 5 and a broker that stops answering (SIGSTOP: its socket open, its
    pings unanswered): the loss said within about one and a half keepalives, the
    bridge back once the broker goes on (SIGCONT) or is started again, its
    availability online again each time."""
    panel, daemon, bridge, sub = session.setup(["--keepalive", str(KEEPALIVE)])
    for n, way in enumerate(("continued", "restarted")):
        session.publish(f"{BASE}/line/0/set", f"before {way}".encode())
        sub.wait(f"{BASE}/line/0", f"before {way}".encode())
        losses = said(bridge).count(b"connection lost")
        os.kill(session.broker.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        # A press while the broker does not answer: the bridge still thinks it there.
        press(panel, 0, SHORT_HOLD)
        wait_until("the loss said", lambda: said(bridge).count(b"connection lost") > losses,
                   4 * KEEPALIVE, seen=lambda: said(bridge))
        noticed = time.monotonic() - stopped
        print(f"a broker that stopped answering noticed after {noticed:.2f} s "
              f"(keepalive {KEEPALIVE} s)")
        if noticed > 1.5 * KEEPALIVE + 1.5:
            raise CaseFailed(f"noticed after {noticed:.2f} s, not within about 1.5 x "
                             f"{KEEPALIVE} s")
        if way == "continued":
            # The watcher's own connection outlives the stop (its keepalive is 60 s).
            os.kill(session.broker.pid, signal.SIGCONT)
            wait_until("connected again", lambda: said(bridge).count(b": connected") >= n + 2,
                       30, seen=lambda: said(bridge))
            time.sleep(1.5)
            # What the new connection carried, as the broker tells it: each state once,
            # and not the press made while it was stopped, seconds late (it went, or
            # not, with the connection given up).
            log = session.broker_log()
            new = log[log.rindex(f"as panelmqtt-{ID} "):]
            counts = {}
            for topic in re.findall(rf"Received PUBLISH from panelmqtt-{ID} "
                                    r"\(d\d, q\d, r\d, m\d+, '([^']*)'", new):
                counts[topic] = counts.get(topic, 0) + 1
            expect("nothing twice on the new connection",
                   {t: c for t, c in counts.items() if c > 1}, {})
            expect("no late press", [t for t in counts if t.endswith("/event")], [])
            expect("the availability at the end", sub.on(f"{BASE}/availability")[-1], b"online")
        sub.stop()
        if way == "restarted":
            os.kill(session.broker.pid, signal.SIGKILL)
            session.broker.wait(5)
            session.start_broker()
        wait_until("connected again", lambda: said(bridge).count(b": connected") >= n + 2,
                   30, seen=lambda: said(bridge))
        time.sleep(1)
        sub = session.subscribe(label=f"after-{way}")
        wait_until("the retained availability", lambda: sub.on(f"{BASE}/availability"),
                   LIMIT, seen=sub.messages)
        expect(f"availability once {way}", sub.on(f"{BASE}/availability"), [b"online"])
        session.publish(f"{BASE}/line/0/set", f"after {way}".encode())
        expect_soon(f"a text once {way}", lambda: panel_lines(panel).get(0),
                    f"after {way}".encode(), panel)


def case_broker_unreachable_at_start_is_waited_for(session):
    session.port = free_port()
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, args=("--check", "0"))
    bridge = session.bridge(daemon, wait=False)
    wait_until("the wait said", lambda: b"waiting for it" in said(bridge), LIMIT)
    expect_in("the broker named", f"broker 127.0.0.1:{session.port}".encode(), said(bridge))
    session.start_broker()
    wait_until("connected", lambda: b": connected" in said(bridge), 15)
    sub = session.subscribe()
    sub.wait(f"{BASE}/availability", b"online")


# A name server that never answers, on 127.0.0.1:53 of a network of the bridge's own.
BLACK_HOLE = """
import socket, sys, time
hole = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
hole.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").write("ready")
time.sleep(300)
"""


def bridge_in_own_network(session, daemon, label, name_server):
    """The bridge in a network and mount namespace of its own (unshare, as root): only
    its loopback, and a resolv.conf that names 127.0.0.1, where a name server that
    never answers listens if name_server says so; paneld's socket is a file and is
    reached all the same. Its pid and the name server's pid file."""
    resolv = session.dir / f"{label}.resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:20 attempts:1\n")
    hole_pid = session.dir / f"{label}.hole.pid"
    ready = session.dir / f"{label}.hole.ready"
    script = session.dir / f"{label}.hole.py"
    script.write_text(BLACK_HOLE)
    hole = (f"python3 {script} {ready} & echo $! > {hole_pid}; "
            f"for n in $(seq 100); do [ -s {ready} ] && break; sleep 0.1; done; "
            if name_server else "")
    command = " ".join([str(session.linux_dir / "panelmqtt"), "--socket", str(daemon.socket_path),
                        "--broker", "broker.slow.example:1883", "--id", ID])
    errors = session.dir / f"{label}.stderr"
    process = session.start(
        ["unshare", "--mount", "--net", "sh", "-c",
         f"ip link set lo up && mount --bind {resolv} /etc/resolv.conf && {hole}"
         f"exec {command}"],
        stdout=subprocess.DEVNULL, stderr=open(errors, "ab"))
    process.errors = errors
    return process, hole_pid


def clients_in(bridge, daemon):
    """paneld's clients whose sockets are of the bridge's network (paneld's end of a
    connection is made in the network of the client's)."""
    inodes = socket_inodes(daemon.pid)
    with open(f"/proc/{bridge.pid}/net/unix") as table:
        return sum(1 for row in table.read().splitlines()[1:]
                   if len(fields := row.split()) >= 7 and fields[5] == "03"
                   and fields[6] in inodes)


def case_broker_name_slow_or_bad_freezes_nothing(session):
    """The broker's name looked up beside the loop: one that does not resolve is a line
    and waited for; one whose name server never answers is said within 5 s and waited
    for, and the bridge meanwhile is paneld's client and ends at once on SIGTERM."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "--net", "true"],
                                           capture_output=True).returncode != 0:
        print("SKIPPED: no namespaces of its own for the bridge here (root and unshare)")
        return
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, args=("--check", "0"))
    for label, name_server, words in (
            ("bad", False, "not reachable (the name cannot be resolved): waiting for it"),
            ("slow", True, "its name has not resolved within 5 s: waiting for it")):
        bridge, hole_pid = bridge_in_own_network(session, daemon, label, name_server)
        try:
            started = time.monotonic()
            wait_until(f"{label}: the wait said", lambda: words.encode() in said(bridge), 12,
                       seen=lambda: said(bridge))
            print(f"{label}: said after {time.monotonic() - started:.2f} s")
            expect_soon(f"{label}: paneld's client", lambda: clients_in(bridge, daemon), 1)
            expect(f"{label}: still running", bridge.poll(), None)
            bridge.send_signal(signal.SIGTERM)
            stopped = time.monotonic()
            ended_with(bridge, -signal.SIGTERM, limit=3)
            print(f"{label}: ended {time.monotonic() - stopped:.2f} s after SIGTERM")
            expect(f"{label}: one line", len(said(bridge).splitlines()), 1)
        finally:
            if hole_pid.exists() and hole_pid.read_text().strip():
                try:
                    os.kill(int(hole_pid.read_text()), signal.SIGKILL)
                except ProcessLookupError:
                    pass


def case_broker_that_never_answers_is_tried_again(session):
    """A listener that takes the connection and never answers (no broker behind the
    port): after 10 s the bridge says so and tries again."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    session.port = listener.getsockname()[1]
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, args=("--check", "0"))
    bridge = session.bridge(daemon, wait=False)
    taken = []
    try:
        deadline = time.monotonic() + 30
        while len(taken) < 2 and time.monotonic() < deadline:
            listener.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                taken.append(listener.accept()[0])
            except socket.timeout:
                break
        expect("connections tried", len(taken), 2)
        expect_in("what it said", b"no answer within 10 s", said(bridge))
    finally:
        for connection in taken:
            connection.close()
        listener.close()


def case_paneld_not_there_at_start_is_waited_for(session):
    session.start_broker()
    panel = session.start_panel()

    class NoDaemonYet:
        socket_path = session.dir / "paneld.sock"
    sub = session.subscribe()
    bridge = session.bridge(NoDaemonYet)
    wait_until("the wait said", lambda: b"waiting for paneld" in said(bridge), LIMIT)
    sub.wait(f"{BASE}/availability", b"offline")
    session.paneld(panel.line.link, args=("--check", "0"))
    sub.wait(f"{BASE}/availability", b"online")
    expect("its lines, the wait said once", sorted(said(bridge).decode().splitlines()),
           sorted([f"panelmqtt: broker 127.0.0.1:{session.port}: connected",
                   f"panelmqtt: {NoDaemonYet.socket_path}: no daemon listening: "
                   "waiting for paneld"]))


CLIENTS_MAX = 16  # paneld's


def case_paneld_full_is_said_once_and_waited_out(session):
    """paneld refusing the bridge (as many clients as it takes): the refusal said once
    while it lasts, offline meanwhile; online once a client has gone."""
    session.start_broker()
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, args=("--check", "0"))
    others = [session.client(daemon) for _ in range(CLIENTS_MAX)]
    expect_soon("paneld full", lambda: connections(daemon), CLIENTS_MAX)
    sub = session.subscribe()
    bridge = session.bridge(daemon)
    sub.wait(f"{BASE}/availability", b"offline")
    wait_until("the refusal said", lambda: b"too many clients" in said(bridge), LIMIT,
               seen=lambda: said(bridge))
    time.sleep(6)  # paneld tried again every 2 s at most
    expect("the refusal said once", said(bridge).count(b"too many clients"), 1)
    others[0].close()
    session.clients.remove(others[0])
    sub.wait(f"{BASE}/availability", b"online")
    expect("still said once", said(bridge).count(b"too many clients"), 1)


def case_paneld_restarted(session):
    """paneld gone: offline; a text meanwhile is drawn once paneld is back."""
    panel, daemon, bridge, sub = session.setup()
    offline = sub.count(f"{BASE}/availability", b"offline")
    end_process(daemon, 5)
    sub.wait(f"{BASE}/availability", b"offline", count=offline + 1)
    session.publish(f"{BASE}/line/0/set", b"while away 1")
    session.publish(f"{BASE}/line/0/set", b"while away 2")
    time.sleep(0.3)
    session.paneld(panel.line.link, args=("--check", "0"))
    sub.wait(f"{BASE}/availability", b"online", count=2)
    expect_soon("the newest text", lambda: panel_lines(panel).get(0), b"while away 2", panel)
    sub.wait(f"{BASE}/line/0", b"while away 2")


def case_panel_away_and_back(session):
    """The panel silent (its power off; paneld's check finds it gone): offline; texts
    meanwhile, the newest drawn once the panel is back, online again. (Not the adapter
    pulled out: while its pty is away, its name may go to another case's pty, which
    this case's paneld would then take.)"""
    panel, daemon, bridge, sub = session.setup(check=("--check", "1"))
    offline = sub.count(f"{BASE}/availability", b"offline")
    panel.line.silent = True
    sub.wait(f"{BASE}/availability", b"offline", count=offline + 1)
    session.publish(f"{BASE}/line/1/set", b"old")
    session.publish(f"{BASE}/line/1/set", b"newest")
    time.sleep(0.5)
    panel.line.silent = False
    sub.wait(f"{BASE}/availability", b"online", count=2)
    expect_soon("the newest text", lambda: panel_lines(panel).get(1), b"newest", panel)
    expect("the older one never drawn", b"old" in line_writes(panel, 1), False)


def case_remove_takes_the_device_away(session):
    """--remove: the empty retained messages on the device's discovery topic and every
    retained state, then the end with 0; --no-discovery sends no device at all."""
    panel, daemon, bridge, sub = session.setup()
    bridge.send_signal(signal.SIGTERM)
    bridge.wait(LIMIT)
    before = session.subscribe(label="before")
    wait_until("the retained messages", lambda: len(before.messages()) >= 5, LIMIT)
    remover = session.bridge(daemon, ["--remove"], label="remove", wait=False)
    ended_with(remover, 0)
    after = session.subscribe(label="after")
    time.sleep(1)
    expect("retained messages after --remove", after.messages(), [])
    quiet = session.bridge(daemon, ["--no-discovery"], label="quiet")
    sub.wait(f"{BASE}/availability", b"online", count=2)
    time.sleep(0.5)
    expect("a discovery message with --no-discovery",
           [m for m in after.messages() if m[1] == DISCOVERY], [])
    expect("the bridge still says online", after.on(f"{BASE}/availability"), [b"online"])
    del quiet


def case_events_front_only_while_in_front(session):
    """--events front: no event while another client is in front; events again once it
    has gone."""
    panel, daemon, bridge, sub = session.setup(["--events", "front"])
    session.publish(f"{BASE}/line/0/set", b"bridge")
    expect_soon("the bridge's line", lambda: panel_lines(panel).get(0), b"bridge", panel)
    menu = session.client(daemon)
    menu.expect(b"id 42")
    menu.send("priority 10\n0 menu\n")
    menu.sync()
    press(panel, 0, SHORT_HOLD)
    menu.expect(b"pressed 0")
    menu.expect(b"released")
    time.sleep(0.5)
    expect("events behind the menu", sub.on(f"{BASE}/switch/0/event"), [])
    menu.close()
    session.clients.remove(menu)
    wait_until("the menu gone", lambda: connections(daemon) == 1, LIMIT)
    press(panel, 0, SHORT_HOLD)
    sub.wait(f"{BASE}/switch/0/event", b'{"event_type": "press"}')


def case_bad_starts_each_a_line_and_a_status(session):
    """Refused before any connection: each one line naming the option or the file and
    the reason, and its status."""
    session.port = free_port()
    socket_path = session.dir / "paneld.sock"
    open_file = session.dir / "open.password"
    open_file.write_text("secret\n")
    open_file.chmod(0o644)
    missing = session.dir / "missing.password"
    rows = [
        (["--id", "a/b"], STATUS_USAGE, "the id"),
        (["--socket", str(session.dir / "my panel.sock")], STATUS_USAGE, "--id"),
        (["--broker", "127.0.0.1:99999"], STATUS_USAGE, "1 to 65535"),
        (["--broker", "no host!"], STATUS_USAGE, "--broker"),
        (["--broker", "192.0.2.1", "--username", "u", "--password-file", str(open_file)],
         STATUS_USAGE, "in clear"),
        (["--username", "u", "--password-file", str(open_file)], STATUS_PASSWORD_FILE,
         "group or others may read it"),
        (["--username", "u", "--password-file", str(missing)], STATUS_PASSWORD_FILE,
         "cannot be read"),
        (["--username", "u", "--password-file", str(session.dir)], STATUS_PASSWORD_FILE,
         "not a plain file"),
        (["--tls-ca", str(missing)], STATUS_TLS, "--tls-ca"),
    ]
    for args, status, words in rows:
        command = [str(session.linux_dir / "panelmqtt"), "--socket", str(socket_path),
                   "--broker", f"127.0.0.1:{session.port}", *args]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=LIMIT)
        lines = done.stderr.decode(errors="replace").splitlines()
        expect(f"{args}: status and lines", (done.returncode, len(lines)), (status, 1))
        expect_in(f"{args}: the reason", words, lines[0])
        expect("no password in the line", "secret" in lines[0], False)


def make_tls(folder, names):
    """A CA, a server certificate for names (subjectAltName entries) signed by it, and a
    second CA that signed nothing here."""
    def openssl(*args):
        done = subprocess.run(["openssl", *args], cwd=folder, capture_output=True,
                              timeout=60)
        if done.returncode != 0:
            raise CaseFailed(f"openssl {args}: {done.stderr!r}")
    for ca in ("ca", "other-ca"):
        if not (folder / f"{ca}.pem").exists():
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN=test {ca}", "-keyout", f"{ca}.key", "-out", f"{ca}.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=broker",
            "-keyout", "server.key", "-out", "server.csr")
    (folder / "san.ext").write_text(f"subjectAltName={names}\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
    (folder / "server.key").chmod(0o644)


def password_file(session, users):
    """mosquitto_passwd's file of users {name: password}, for the broker's eyes."""
    passwords = session.dir / "passwd"
    for n, (user, password) in enumerate(users.items()):
        flags = ["-b", "-c"] if n == 0 else ["-b"]
        subprocess.run(["mosquitto_passwd", *flags, str(passwords), user, password],
                       check=True, capture_output=True, timeout=LIMIT)
    passwords.chmod(0o644)
    return passwords


def secret(session, name, text):
    path = session.dir / f"{name}.password"
    path.write_text(text + "\n")
    path.chmod(0o600)
    return path


def case_refused_for_no_permission(session):
    """A broker that takes no anonymous client and knows its users: no user at all, a
    user it does not know and a known user's wrong password are each refused at the
    CONNACK (not authorised, or a bad user name or password): one line naming the
    broker and the reason, status 20, and no second try."""
    passwords = password_file(session, {"hall": "right-secret", "watcher": "watcher-secret"})
    session.start_broker(f"allow_anonymous false\npassword_file {passwords}\n")
    session.auth = ("watcher", "watcher-secret")
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, args=("--check", "0"))
    rows = [
        ("anonymous", [], "not authorised"),
        ("stranger", ["--username", "stranger", "--password-file",
                      str(secret(session, "stranger", "some-secret"))], "(user stranger)"),
        ("wrong", ["--username", "hall", "--password-file",
                   str(secret(session, "wrong", "wrong-secret"))], "(user hall)"),
    ]
    for label, args, words in rows:
        tries = session.broker_log().count("New connection from")
        process = session.bridge(daemon, args, label=label, wait=False)
        lines = ended_with(process, STATUS_REFUSED)
        expect(f"{label}: one line", len(lines), 1)
        expect_in(f"{label}: the broker named",
                  f"broker 127.0.0.1:{session.port}: refused the connection", lines[0])
        expect_in(f"{label}: the reason", words, lines[0])
        expect(f"{label}: no password in the line", "secret" in lines[0], False)
        time.sleep(0.5)
        expect(f"{label}: tried once", session.broker_log().count("New connection from"),
               tries + 1)
    # The broker's own word for the first: no anonymous client.
    expect_in("the broker's reason", "not authorised", session.broker_log())
    # The right password, and the broker by its name (looked up beside the loop).
    good = session.bridge(daemon, ["--username", "hall", "--password-file",
                                   str(secret(session, "right", "right-secret"))],
                          broker=f"localhost:{session.port}")
    sub = session.subscribe()
    sub.wait(f"{BASE}/availability", b"online")
    del good


def case_tls_and_a_password(session):
    """A TLS broker with a password file: the right CA and password connect and carry a
    text; a wrong password, another CA, a certificate for another name: each one line
    and its status."""
    tls = session.dir / "tls"
    tls.mkdir()
    make_tls(tls, "IP:127.0.0.1")
    passwords = session.dir / "passwd"
    for user, password in (("hall", "right-secret"), ("watcher", "watcher-secret")):
        flags = ["-b", "-c"] if user == "hall" else ["-b"]
        subprocess.run(["mosquitto_passwd", *flags, str(passwords), user, password],
                       check=True, capture_output=True, timeout=LIMIT)
    passwords.chmod(0o644)
    conf = (f"allow_anonymous false\npassword_file {passwords}\n"
            f"cafile {tls / 'ca.pem'}\ncertfile {tls / 'server.pem'}\n"
            f"keyfile {tls / 'server.key'}\n")
    session.start_broker(conf)
    session.tls = tls / "ca.pem"
    right = session.dir / "right.password"
    right.write_text("right-secret\n")
    right.chmod(0o600)
    wrong = session.dir / "wrong.password"
    wrong.write_text("wrong-secret\n")
    wrong.chmod(0o600)
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, args=("--check", "0"))
    sub = session.subscribe()
    good = ["--tls-ca", str(tls / "ca.pem"), "--username", "hall", "--password-file",
            str(right)]
    bridge = session.bridge(daemon, good)
    sub.wait(f"{BASE}/availability", b"online")
    session.publish(f"{BASE}/line/0/set", b"over TLS")
    expect_soon("line 0", lambda: panel_lines(panel).get(0), b"over TLS", panel)
    expect("no password in its words", b"secret" in said(bridge), False)
    bridge.send_signal(signal.SIGTERM)
    bridge.wait(LIMIT)

    rows = [
        ("wrong", ["--tls-ca", str(tls / "ca.pem"), "--username", "hall", "--password-file",
                   str(wrong)], STATUS_REFUSED, "refused the connection"),
        ("other-ca", ["--tls-ca", str(tls / "other-ca.pem"), "--username", "hall",
                      "--password-file", str(right)], STATUS_TLS, "TLS handshake failed"),
    ]
    for label, args, status, words in rows:
        process = session.bridge(daemon, args, label=label, wait=False)
        lines = ended_with(process, status)
        expect(f"{label}: one line", len(lines), 1)
        expect_in(f"{label}: the broker named", f"broker 127.0.0.1:{session.port}", lines[0])
        expect_in(f"{label}: the reason", words, lines[0])
    # A certificate for another name than the broker's.
    session.stop_broker()
    make_tls(tls, "DNS:broker.example")
    session.start_broker()
    process = session.bridge(daemon, good, label="other-name", wait=False)
    lines = ended_with(process, STATUS_TLS)
    expect("other name: one line", len(lines), 1)
    expect_in("other name: the reason", "not for 127.0.0.1", lines[0])


def make_client_cert(folder, name, ca):
    """A client certificate and its key, signed by ca (ca.pem and ca.key in folder)."""
    for args in (["req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                  "-keyout", f"{name}.key", "-out", f"{name}.csr"],
                 ["x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey",
                  f"{ca}.key", "-CAcreateserial", "-days", "2", "-out", f"{name}.pem"]):
        done = subprocess.run(["openssl", *args], cwd=folder, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise CaseFailed(f"openssl {args}: {done.stderr!r}")
    (folder / f"{name}.key").chmod(0o600)
    return folder / f"{name}.pem", folder / f"{name}.key"


def case_tls_with_a_client_certificate(session):
    """A broker that requires a client certificate: --tls-cert and --tls-key signed by
    its CA connect and carry a text; none, one from another CA, and a key that is not
    the certificate's are each one line naming the broker or the file, and status 22."""
    tls = session.dir / "tls"
    tls.mkdir()
    make_tls(tls, "IP:127.0.0.1")
    cert, key = make_client_cert(tls, "bridge", "ca")
    stranger_cert, stranger_key = make_client_cert(tls, "stranger", "other-ca")
    session.client_cert = make_client_cert(tls, "watcher", "ca")
    session.start_broker(f"allow_anonymous true\nrequire_certificate true\n"
                         f"cafile {tls / 'ca.pem'}\ncertfile {tls / 'server.pem'}\n"
                         f"keyfile {tls / 'server.key'}\n")
    session.tls = tls / "ca.pem"
    panel = session.start_panel()
    daemon = session.paneld(panel.line.link, args=("--check", "0"))
    sub = session.subscribe()
    ca = ["--tls-ca", str(tls / "ca.pem")]
    bridge = session.bridge(daemon, [*ca, "--tls-cert", str(cert), "--tls-key", str(key)])
    sub.wait(f"{BASE}/availability", b"online")
    session.publish(f"{BASE}/line/0/set", b"certified")
    expect_soon("line 0", lambda: panel_lines(panel).get(0), b"certified", panel)
    bridge.send_signal(signal.SIGTERM)
    bridge.wait(LIMIT)
    rows = [
        ("none", ca, f"broker 127.0.0.1:{session.port}"),
        ("stranger", [*ca, "--tls-cert", str(stranger_cert), "--tls-key", str(stranger_key)],
         f"broker 127.0.0.1:{session.port}"),
        ("mismatched", [*ca, "--tls-cert", str(cert), "--tls-key", str(stranger_key)],
         "--tls-key"),
    ]
    for label, args, words in rows:
        process = session.bridge(daemon, args, label=label, wait=False)
        if label != "mismatched":
            # TLS 1.3 refuses a client's certificate after the handshake: on a busy
            # machine the broker's reset may come before its alert is read, and the try
            # is a connection lost, said once and tried again. Each try that reads the
            # alert ends the bridge.
            wait_until(f"{label}: the alert, or a try lost to the reset", lambda:
                       process.poll() is not None or b"waiting for it" in said(process), LIMIT,
                       seen=lambda: said(process))
            if process.poll() is None:
                print(f"{label}: {said(process).decode(errors='replace').strip()}")
                expect(f"{label}: one line", said(process).count(b"\n"), 1)
                end_process(process, 5)
                continue
        lines = ended_with(process, STATUS_TLS)
        print(f"{label}: {lines[-1]}")
        expect(f"{label}: one line", len(lines), 1)
        expect_in(f"{label}: named", words, lines[0])


def case_burst_of_100_texts(session):
    """100 texts in a burst, five times: the newest on the panel each time, far fewer
    drawn than sent, and the bridge's memory flat."""
    panel, daemon, bridge, sub = session.setup()
    sizes = []
    for burst in range(5):
        texts = [f"burst {burst} text {n}".encode() for n in range(100)]
        session.publish(f"{BASE}/line/0/set", texts)
        expect_soon(f"burst {burst}'s last", lambda: panel_lines(panel).get(0), texts[-1],
                    panel, limit=30)
        sizes.append(memory_of(bridge))
    drawn = line_writes(panel, 0)
    print(f"500 texts, {len(drawn)} drawn; memory {sizes} KiB")
    # Never an older text after a newer one.
    order = [tuple(int(word) for word in text.split()[1::2]) for text in drawn]
    expect("the texts drawn in the order sent", order, sorted(order))
    # The sanitizers' allocator keeps what is freed for a while.
    if sizes[-1] - sizes[0] > 512 and not session.sanitized:
        raise CaseFailed(f"the memory grew: {sizes} KiB")


FLEET = 20


def case_fleet_of_20_on_one_broker(session):
    """Twenty panels, each with paneld and a bridge, on one broker: every text on its
    own panel's line, every press of either switch on its own panel's topics, none
    crossed."""
    session.start_broker()
    fleet = []
    for n in range(FLEET):
        panel = session.start_panel(f"panel{n}")
        daemon = session.paneld(panel.line.link, args=("--check", "0"),
                                socket_path=session.dir / f"p{n}.sock")
        fleet.append((panel, daemon))
    sub = session.subscribe("paneltools/#", label="fleet")
    started = time.monotonic()
    for n, (panel, daemon) in enumerate(fleet):
        session.bridge(daemon, ["--id", f"p{n}"], label=f"bridge{n}")
    for n in range(FLEET):
        sub.wait(f"paneltools/p{n}/availability", b"online")
    print(f"{FLEET} bridges online {time.monotonic() - started:.2f} s after the first began")
    texts = {(n, line): f"line {line} of {n}".encode() for n in range(FLEET) for line in (0, 1)}
    for (n, line), text in texts.items():
        session.publish(f"paneltools/p{n}/line/{line}/set", text)
    for n, (panel, _) in enumerate(fleet):
        expect_soon(f"panel {n}'s lines", lambda: panel_lines(panel),
                    {0: texts[n, 0], 1: texts[n, 1]}, panel)
    for sw in (0, 1):
        for panel, _ in fleet:
            press(panel, sw, SHORT_HOLD)
    for n in range(FLEET):
        for sw in (0, 1):
            sub.wait(f"paneltools/p{n}/switch/{sw}/event", b'{"event_type": "press"}')
    time.sleep(0.5)
    events = [(t, p) for _, t, p in sub.messages() if t.endswith("/event")]
    expect("one event a switch, on its own topic", sorted(events),
           sorted((f"paneltools/p{n}/switch/{sw}/event", b'{"event_type": "press"}')
                  for n in range(FLEET) for sw in (0, 1)))
    for n, (panel, _) in enumerate(fleet):
        for line in (0, 1):
            expect(f"panel {n} drew only its own on line {line}", line_writes(panel, line),
                   [texts[n, line]])


def run_case(case, args):
    daemon_session.run_case(case, args, MqttSession)


if __name__ == "__main__":
    run_cases(cases_in(globals()), run_case)
