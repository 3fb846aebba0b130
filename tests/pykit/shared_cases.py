"""The cases whose behaviour is the same for every form of the monitor, written
against the session interface (pykit.session): tests/e2e/ runs them with the .COM
files in DOSBox, tests/linux/ with the Linux programs. And paneltext's texts, as each
platform hands them over, in one table.

A case is case_NAME(session) (soak cases soak_NAME); CASES has them all by name.
"""

from pykit.panel import (RELEASE, START, SW0, SW1, TIMEOUT_TEXT, after_start, command_frames,
                         monitor_bytes)
from pykit.testkit import cases_in, expect, expect_soon

KEY_AFTER_SCRIPT_LIMIT = 40  # seconds for panelsim's script before the key is typed


def run_monitor(session, program, panel, com1=None, com2=None, press_key=True, limit=60):
    """Runs the monitor once; types a key once panelsim's script is done, and sees it
    end the monitor."""
    def key_after_script(process):
        if press_key:
            panel.wait_script_done(KEY_AFTER_SCRIPT_LIMIT,
                                   unless=lambda: session.monitor_ended(process))
            if not session.monitor_ended(process):
                session.type_key_to_end(process, "x")

    return session.run_monitor(program, com1=com1, com2=com2, while_running=key_after_script,
                               limit=limit)


def timeout_message(session):
    """The time-out message as the session's system ends a line."""
    return TIMEOUT_TEXT + session.line_end


# Presses and releases from the panel's switches, each waited for on line 1.
EVENTS_SCRIPT = after_start(f"""
sleep 200
press 0
wait write 1 "{SW0}"
release 0
wait write 1 "{RELEASE}"
press 1
wait write 1 "{SW1}"
raw 11 4D FF          # stray bytes: dropped
switch 7              # no state of the protocol: nothing written
sleep 300
switch 1 99           # the data byte carries nothing
wait write 1 "{SW0}"
switch 0
wait write 1 "{RELEASE}"
""".strip("\n"))


def case_monitor_events(session):
    panel = session.start_panel("com1", ["--id", "42"], EVENTS_SCRIPT)
    status, out = run_monitor(session, "panelmon", panel, com1=panel)
    wanted = monitor_bytes("ID=A042         ", RELEASE, SW0, RELEASE, SW1, SW0, RELEASE)
    expect_soon("bytes from the PC", panel.bytes_from_pc, wanted, panel)
    expect("what the monitor printed", out, b"")
    expect("exit status", status, 0)


# Panels that leave the monitor waiting, and its time-out: panelsim's options and script,
# and what the PC sent before it gave up (the time-out message on standard output, status
# 1): a panel that never answers the identifier request, and one that falls silent in the
# middle of a switch frame.
TIME_OUTS = {
    "silent_panel": (["--answer", "silent"], "", START),
    "stops_mid_frame": ([], after_start("sleep 200", "raw 53 05"),
                        monitor_bytes("ID=A042         ", RELEASE)),
}


def monitor_times_out(session, name):
    options, script, wanted = TIME_OUTS[name]
    panel = session.start_panel("com1", options, script)
    status, out = run_monitor(session, "panelmon", panel, com1=panel, press_key=False)
    session.expect_sent("bytes from the PC", panel, wanted)
    expect("what the monitor printed", out, timeout_message(session))
    expect("exit status", status, 1)


def case_monitor_silent_panel(session):
    monitor_times_out(session, "silent_panel")


def case_monitor_stops_mid_frame(session):
    monitor_times_out(session, "stops_mid_frame")


def case_monitor_wrong_reply(session):
    panel = session.start_panel("com1", ["--answer", "wrong", "--wrong-reply", "53 05 00 01"],
                                after_start())
    status, out = run_monitor(session, "panelmon", panel, com1=panel)
    session.expect_sent("bytes from the PC", panel, monitor_bytes("ID=A            ", RELEASE))
    expect("what the monitor printed", out, b"")
    expect("exit status", status, 0)


def case_monitor2_on_com2(session):
    com1 = session.start_panel("com1", ["--id", "1"])
    com2 = session.start_panel("com2", ["--id", "7"],
                               after_start("sleep 200", "press 1", f'wait write 1 "{SW1}"'))
    status, out = run_monitor(session, "panelmon2", com2, com1=com1, com2=com2)
    session.expect_sent("bytes on COM2", com2, monitor_bytes("ID=A007         ", RELEASE, SW1))
    session.expect_sent("bytes on COM1", com1, b"")
    expect("exit status", status, 0)


def case_monitor_directserial_pty(session):
    """On a serial line, as with a real panel on a USB serial adapter (DOSBox's
    directserial); a pty pair stands in for the port and the cable."""
    panel = session.start_panel("pty", ["--id", "999"],
                                after_start("sleep 200", "press 0", f'wait write 1 "{SW0}"'),
                                cable=True)
    status, out = run_monitor(session, "panelmon", panel, com1=panel)
    session.expect_sent("bytes from the PC", panel, monitor_bytes("ID=A999         ", RELEASE, SW0))
    expect("what the monitor printed", out, b"")
    expect("exit status", status, 0)


def taps(*presses):
    """Taps of a switch, (switch, ms): a press and its release with that gap between
    them; 0 puts the release frame right behind the press frame on the line."""
    steps, texts = [], []
    for switch, gap in presses:
        steps += [f"press {switch}", f"sleep {gap}", f"release {switch}", "sleep 600"]
        texts += [SW0 if switch == 0 else SW1, RELEASE]
    return steps, texts


def bursts(*counts):
    """Bursts of that many frames back to back at the line's full rate, the states
    going round 1, 2, 0."""
    steps, texts = [], []
    for frames in counts:
        for i in range(frames):
            state = (i + 1) % 3
            steps.append(f"switch {state}")
            texts.append([RELEASE, SW0, SW1][state])
        steps.append("sleep 1500")
    return steps, texts


# Switch events close together, each of which line 1 must show: panelsim's steps and
# line 1's texts after the start-up's "Sw  Release".
FAST_EVENTS = {
    "taps": taps((0, 0), (1, 0), (0, 40), (1, 80), (0, 120)),
    "bursts": bursts(4, 6),
}


def monitor_follows(session, name):
    steps, texts = FAST_EVENTS[name]
    panel = session.start_panel("com1", [], after_start("sleep 200", *steps))
    status, out = run_monitor(session, "panelmon", panel, com1=panel)
    expect_soon("line-1 writes", panel.line1_texts, [RELEASE, *texts], panel)
    expect("what the monitor printed", out, b"")
    expect("exit status", status, 0)


def case_monitor_taps(session):
    monitor_follows(session, "taps")


def case_monitor_bursts(session):
    monitor_follows(session, "bursts")


SOAK_EVENTS = 1000


def soak_monitor_thousand_events(session):
    """A long run: every event is waited for on line 1 before the next is sent, so any
    loss or reordering stops the script. Then the panel falls silent mid-frame."""
    states = [(1, SW0), (0, RELEASE), (2, SW1), (0, RELEASE)]
    steps = ["sleep 200"]
    wanted = []
    for i in range(SOAK_EVENTS):
        state, text = states[i % len(states)]
        steps += [f"switch {state} {i % 256}", f'wait write 1 "{text}" 3000']
        wanted.append(text)
    steps.append("raw 53 05 00")
    panel = session.start_panel("com1", [], after_start(*steps))
    status, out = run_monitor(session, "panelmon", panel, com1=panel, press_key=False,
                              limit=900)
    expect_soon("line-1 writes", lambda: [t for t in panel.frames_from_pc()
                                          if t.startswith("PC → write line 1")][1:],
                [f'PC → write line 1 "{t}"' for t in wanted], panel)
    expect("what the monitor printed", out, timeout_message(session))
    expect("exit status", status, 1)


CASES = cases_in(globals())
CASES["soak_monitor"] = soak_monitor_thousand_events


class Texts:
    """One row of PANELTEXT_TEXTS: paneltext's texts as a DOS batch file's command tail
    holds them (None: no DOS form of it), as the Linux shell hands them over in its
    argument list (None: likewise), as a Windows batch file's command line holds them,
    split by Windows' rules (None: likewise), and the texts that go to the panel: one
    for line 0, two for lines 0 and 1, none for none or three and more."""

    def __init__(self, dos_tail, argv, windows_line, sent):
        self.dos_tail, self.argv, self.windows_line, self.sent = dos_tail, argv, windows_line, sent

    def frames(self):
        """What paneltext sends for them."""
        return bytes([0x4D, 0x0D]) + command_frames(*self.sent)

    def __repr__(self):
        return f"Texts({self.dos_tail!r}, {self.argv!r}, {self.windows_line!r})"


LONG_TEXT = "".join(chr(ord("a") + i % 26) for i in range(300))
PANELTEXT_TEXTS = [Texts(*row) for row in [
    # DOS command tail       Linux argument list           Windows command line     the texts sent
    ("",                     [],                           "",                      []),
    ("AB",                   ["AB"],                       "AB",                    ["AB"]),
    ("A B",                  ["A", "B"],                   "A B",                   ["A", "B"]),
    ("A B C",                ["A", "B", "C"],              "A B C",                 []),
    ('"Hello world"',        ["Hello world"],              '"Hello world"',         ["Hello world"]),
    ('"two words" second',   ["two words", "second"],      '"two words" second',    ["two words", "second"]),
    ("ABCDEFGHIJKLMNOPQRST", ["ABCDEFGHIJKLMNOPQRST"],     "ABCDEFGHIJKLMNOPQRST",  ["ABCDEFGHIJKLMNOPQRST"]),
    ('say \\"hi\\"',         ["say", '"hi"'],              'say \\"hi\\"',          ["say", '"hi"']),
    # a Windows batch file's bytes beyond ASCII are read in the console's code page:
    # Windows' texts beyond ASCII are tests/windows/'s own
    ('"a\tb" \xe9t\xe9',     ["a\tb", "\xe9t\xe9"],        None,                    ["a\tb", "\xe9t\xe9"]),
    # Windows: quotes join within a word, "" is an empty text, 2n backslashes before a
    # quote are n, backslashes elsewhere are themselves, a quote left open runs to the end
    (None,                   None,                         'ab"c d"e',              ["abc de"]),
    (None,                   ["", ""],                     '"" ""',                 ["", ""]),
    (None,                   None,                         'C:\\dir\\ "D:\\a b\\\\"',  ["C:\\dir\\", "D:\\a b\\"]),
    (None,                   None,                         'a\\\\\\"b',              ['a\\"b']),
    (None,                   None,                         '"open to the end',      ["open to the end"]),
    (None,                   ["-"],                        "-",                     ["-"]),
    (None,                   ["--", "--device", "-x"],     "-- --device -x",        ["--device", "-x"]),
    (None,                   ["--", "--"],                 "-- --",                 ["--"]),
    # a frame's length byte counts to 255
    (None,                   [LONG_TEXT],                  LONG_TEXT,               [LONG_TEXT[:255]]),
    # options may follow the texts; PC stands for the device
    (None,                   ["first", "--device", "PC"],  "first --device PC",     ["first"]),
]]
