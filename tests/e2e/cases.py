#!/usr/bin/env python3
"""End-to-end cases: the real .COM files in DOSBox, the panel played by panelsim.

    cases.py --dos-dir build/dos --panelsim build/panelsim/panelsim CASE
"""

import argparse
import shutil

from harness import CaseFailed, Session, command_frames, status_ladder, wait_until, write_line
from testkit import cases_in, run_cases

START = bytes([0x4D, 0x28, 0x4D, 0x0D, 0x4D, 0x00])
TIMEOUT_TEXT = b"RS232 Communication Time out"
SW0, SW1, RELEASE = "Sw0 Pressed", "Sw1 Pressed", "Sw  Release"


def expect(what, seen, wanted, panel=None):
    if seen != wanted:
        detail = panel.describe() if panel else ""
        raise CaseFailed(f"{what}:\n  wanted {wanted!r}\n  saw    {seen!r}\n{detail}")


def run_monitor(session, program, panel, com1=None, com2=None, press_key=True, limit=60):
    """Runs the monitor once; types a key once panelsim's script is done. The session
    runs it (the .COM file in DOSBox here, the Linux program in tests/linux/)."""
    def key_after_script(process):
        if press_key:
            wait_until("panelsim's script to finish",
                       lambda: panel.has_event("script done") or process.poll() is not None, 40)
            session.type_key("x")

    return session.run_monitor(program, com1=com1, com2=com2, while_running=key_after_script,
                               limit=limit)


def timeout_message(session):
    """The time-out message as the session's system ends a line."""
    return TIMEOUT_TEXT + session.line_end


# Presses and releases from the panel's switches, each waited for on line 1.
EVENTS_SCRIPT = f"""
wait write 1 "{RELEASE}" 20000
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
"""


def case_monitor_events(session):
    session.start_xvfb()
    panel = session.start_panel("com1", ["--id", "42"], EVENTS_SCRIPT)
    status, out = run_monitor(session, "PANELMON", panel, com1=panel)
    wanted = START + write_line(0, "ID=A042         ") + b"".join(
        write_line(1, text) for text in (RELEASE, SW0, RELEASE, SW1, SW0, RELEASE))
    expect("bytes from the PC", panel.bytes_from_pc(), wanted, panel)
    expect("what the monitor printed", out, b"")
    expect("exit status", status, 0)


def case_monitor_silent_panel(session):
    session.start_xvfb()
    panel = session.start_panel("com1", ["--answer", "silent"])
    status, out = run_monitor(session, "PANELMON", panel, com1=panel, press_key=False)
    expect("bytes from the PC", panel.bytes_from_pc(), START, panel)
    expect("what the monitor printed", out, timeout_message(session))
    expect("exit status", status, 1)


def case_monitor_wrong_reply(session):
    session.start_xvfb()
    panel = session.start_panel("com1", ["--answer", "wrong", "--wrong-reply", "53 05 00 01"],
                                f'wait write 1 "{RELEASE}" 20000\n')
    status, out = run_monitor(session, "PANELMON", panel, com1=panel)
    wanted = START + write_line(0, "ID=A            ") + write_line(1, RELEASE)
    expect("bytes from the PC", panel.bytes_from_pc(), wanted, panel)
    expect("exit status", status, 0)


def case_monitor_stops_mid_frame(session):
    session.start_xvfb()
    panel = session.start_panel("com1", [],
                                f'wait write 1 "{RELEASE}" 20000\nsleep 200\nraw 53 05\n')
    status, out = run_monitor(session, "PANELMON", panel, com1=panel, press_key=False)
    expect("bytes from the PC", panel.bytes_from_pc(),
           START + write_line(0, "ID=A042         ") + write_line(1, RELEASE), panel)
    expect("what the monitor printed", out, timeout_message(session))
    expect("exit status", status, 1)


def case_monitor2_on_com2(session):
    session.start_xvfb()
    com1 = session.start_panel("com1", ["--id", "1"])
    com2 = session.start_panel("com2", ["--id", "7"],
                               f'wait write 1 "{RELEASE}" 20000\nsleep 200\npress 1\n'
                               f'wait write 1 "{SW1}"\n')
    status, out = run_monitor(session, "PANELMN2", com2, com1=com1, com2=com2)
    wanted = START + write_line(0, "ID=A007         ") + write_line(1, RELEASE) + write_line(1, SW1)
    expect("bytes on COM2", com2.bytes_from_pc(), wanted, com2)
    expect("bytes on COM1", com1.bytes_from_pc(), b"", com1)
    expect("exit status", status, 0)


def case_monitor_directserial_pty(session):
    """DOSBox's directserial, as with a real panel on a USB serial adapter; a pty pair
    stands in for the port and the cable."""
    session.start_xvfb()
    pc_end, panel_end = session.make_pty_pair()
    panel = session.start_panel("pty", ["--id", "999"], f'wait write 1 "{RELEASE}" 20000\n'
                                f'sleep 200\npress 0\nwait write 1 "{SW0}"\n',
                                device=panel_end, pc_device=pc_end)
    status, out = run_monitor(session, "PANELMON", panel, com1=panel)
    wanted = START + write_line(0, "ID=A999         ") + write_line(1, RELEASE) + write_line(1, SW0)
    expect("bytes from the PC", panel.bytes_from_pc(), wanted, panel)
    expect("exit status", status, 0)


def case_monitor_from_the_floppy_image(session):
    """PANELMON as a DOS user runs it: from the release's floppy image (build/dos/
    paneltls.img) mounted as A:, with no copy of it on C:."""
    session.start_xvfb()
    shutil.copy(session.dos_dir / "paneltls.img", session.drive / "PANELTLS.IMG")
    (session.drive / "PANELMON.COM").unlink()
    panel = session.start_panel("com1", ["--id", "5"], f'wait write 1 "{RELEASE}" 20000\n')

    def key_after_script(process):
        wait_until("panelsim's script to finish",
                   lambda: panel.has_event("script done") or process.poll() is not None, 40)
        session.type_key("x")

    session.run_dosbox(["IMGMOUNT A C:\\PANELTLS.IMG -t floppy", "A:",
                        "PANELMON > C:\\OUT.TXT", *status_ladder(1, "C:\\ST.TXT")],
                       com1=panel, while_running=key_after_script)
    wanted = START + write_line(0, "ID=A005         ") + write_line(1, RELEASE)
    expect("bytes from the PC", panel.bytes_from_pc(), wanted, panel)
    expect("what the monitor printed", session.dos_file("OUT.TXT"), b"")
    status = session.dos_file("ST.TXT")
    expect("exit status", int(status) if status else None, 0)


def line1_texts(panel):
    """The texts written to line 1, the start-up's "Sw  Release" first."""
    prefix = 'PC → write line 1 "'
    return [f[len(prefix):-1] for f in panel.frames_from_pc() if f.startswith(prefix)]


# Taps of a switch: a press and its release with the gap between them in ms; 0 puts the
# release frame right behind the press frame on the line.
TAPS = [(0, 0), (1, 0), (0, 40), (1, 80), (0, 120)]


def case_monitor_taps(session):
    session.start_xvfb()
    steps = [f'wait write 1 "{RELEASE}" 20000', "sleep 200"]
    wanted = [RELEASE]
    for switch, gap in TAPS:
        steps += [f"press {switch}", f"sleep {gap}", f"release {switch}", "sleep 600"]
        wanted += [SW0 if switch == 0 else SW1, RELEASE]
    panel = session.start_panel("com1", [], "\n".join(steps) + "\n")
    status, out = run_monitor(session, "PANELMON", panel, com1=panel)
    expect("line-1 writes", line1_texts(panel), wanted, panel)
    expect("exit status", status, 0)


# Frames back to back at the line's full rate, the states going round 1, 2, 0.
BURSTS = [4, 6]


def case_monitor_bursts(session):
    session.start_xvfb()
    steps = [f'wait write 1 "{RELEASE}" 20000', "sleep 200"]
    wanted = [RELEASE]
    for frames in BURSTS:
        for i in range(frames):
            state = (i + 1) % 3
            steps.append(f"switch {state}")
            wanted.append([RELEASE, SW0, SW1][state])
        steps.append("sleep 1500")
    panel = session.start_panel("com1", [], "\n".join(steps) + "\n")
    status, out = run_monitor(session, "PANELMON", panel, com1=panel)
    expect("line-1 writes", line1_texts(panel), wanted, panel)
    expect("exit status", status, 0)


SOAK_EVENTS = 1000


def soak_monitor_thousand_events(session):
    """A long run: every event is waited for on line 1 before the next is sent, so any
    loss or reordering stops the script. Then the panel falls silent mid-frame."""
    session.start_xvfb()
    states = [(1, SW0), (0, RELEASE), (2, SW1), (0, RELEASE)]
    steps = [f'wait write 1 "{RELEASE}" 20000', "sleep 200"]
    wanted = []
    for i in range(SOAK_EVENTS):
        state, text = states[i % len(states)]
        steps += [f"switch {state} {i % 256}", f'wait write 1 "{text}" 3000']
        wanted.append(text)
    steps.append("raw 53 05 00")
    panel = session.start_panel("com1", [], "\n".join(steps) + "\n")
    status, out = run_monitor(session, "PANELMON", panel, com1=panel, press_key=False,
                              limit=900)
    texts = [t for t in panel.frames_from_pc() if t.startswith("PC → write line 1")]
    expect("line-1 writes", texts[1:], [f'PC → write line 1 "{t}"' for t in wanted], panel)
    expect("what the monitor printed", out, timeout_message(session))
    expect("exit status", status, 1)


# Command lines for paneltext, as a batch file holds them, and what must go out.
TEXT_RUNS = [
    ("", b""),
    ("AB", command_frames("AB")),
    ("A B", command_frames("A", "B")),
    ("A B C", b""),
    ('"Hello world"', command_frames("Hello world")),
    ('"two words" second', command_frames("two words", "second")),
    ("ABCDEFGHIJKLMNOPQRST", command_frames("ABCDEFGHIJKLMNOPQRST")),
    ('say \\"hi\\"', command_frames("say", '"hi"')),
    ('"a\tb" \xe9t\xe9', command_frames("a\tb", "\xe9t\xe9")),
]


def case_paneltext_command_lines(session):
    session.start_xvfb()
    panel = session.start_panel("com1", ["--answer", "silent"])
    lines = []
    for run, (command_line, _) in enumerate(TEXT_RUNS, 1):
        # Typed as "paneltext": DOS cuts the name to PANELTEX.
        lines += [f"PANELTEXT {command_line} > C:\\OUT{run}.TXT",
                  *status_ladder(run, f"C:\\ST{run}.TXT")]
    session.run_dosbox(lines, com1=panel)
    wanted = b"".join(bytes([0x4D, 0x0D]) + frames for _, frames in TEXT_RUNS)
    expect("bytes from the PC", panel.bytes_from_pc(), wanted, panel)
    for run, (command_line, _) in enumerate(TEXT_RUNS, 1):
        status = session.dos_file(f"ST{run}.TXT")
        expect(f"status of PANELTEXT {command_line}", int(status) if status else None, 0)
        expect(f"output of PANELTEXT {command_line}", session.dos_file(f"OUT{run}.TXT"), b"")


# A PC without the program's port: no serial port at all, or COM1 only for PANELMN2.
# Each program says which port is missing and ends with status 4, before it sends.
NO_PORT_RUNS = [
    ("PANELMON", b"No serial port at COM1 (3F8h)\r\n"),
    ("PANELMN2", b"No serial port at COM2 (2F8h)\r\n"),
    ('PANELTEX "Hello" world', b"No serial port at COM1 (3F8h)\r\n"),
]


def case_programs_without_their_port(session):
    session.start_xvfb()
    com1 = session.start_panel("com1", ["--answer", "silent"])
    for label, com1_panel, runs in (("no serial port", None, NO_PORT_RUNS),
                                    ("COM1 only", com1, NO_PORT_RUNS[1:2])):
        lines = []
        for run, (command, _) in enumerate(runs, 1):
            lines += [f"{command} > C:\\OUT{run}.TXT", *status_ladder(run, f"C:\\ST{run}.TXT")]
        session.run_dosbox(lines, com1=com1_panel)
        for run, (command, message) in enumerate(runs, 1):
            status = session.dos_file(f"ST{run}.TXT")
            expect(f"status of {command} ({label})", int(status) if status else None, 4)
            expect(f"output of {command} ({label})", session.dos_file(f"OUT{run}.TXT"), message)
    expect("bytes on COM1", com1.bytes_from_pc(), b"", com1)


def case_argument_list_from_dos(session):
    """What the start-up makes of real DOS command tails: the program's path from the
    environment, then the texts. SHOWARGS is a test program that prints them."""
    session.start_xvfb()
    shutil.copy(session.dos_dir / "tests" / "showargs.com", session.drive / "SHOWARGS.COM")
    runs = [
        ("", []),
        ('  a  "b c"\tx""y \\"q\\"', ["a", "b c", "xy", '"q"']),
        ('ab"c d"e "" \xe9\xff', ["abc de", "\xe9\xff"]),
    ]
    lines = [f"SHOWARGS {tail} > C:\\ARGS{n}.TXT" for n, (tail, _) in enumerate(runs)]
    session.run_dosbox(lines)
    for n, (tail, texts) in enumerate(runs):
        wanted = "".join(f"[{t}]\r\n" for t in ["C:\\SHOWARGS.COM", *texts])
        expect(f"arguments of SHOWARGS {tail}", session.dos_file(f"ARGS{n}.TXT"),
               wanted.encode("latin-1"))


def case_paneltext_typed_at_the_prompt(session):
    """A command line typed at DOSBox's prompt, key by key, rather than read from a file."""
    session.start_xvfb()
    panel = session.start_panel("com1", ["--answer", "silent"])
    typed = 'paneltext "typed here" 2nd'

    def type_command(dosbox):
        wait_until("DOSBox to reach its prompt", lambda: session.dos_file("READY.TXT"), 30)
        session.type_text(typed + "\n")

    # The batch file hands over to an interactive shell; the EXIT typed after ends it.
    session.run_dosbox(["ECHO ready > C:\\READY.TXT", "COMMAND"], com1=panel,
                       while_running=type_command, after_typing="exit\n")
    expect("bytes from the PC", panel.bytes_from_pc(),
           bytes([0x4D, 0x0D]) + command_frames("typed here", "2nd"), panel)


CASES = cases_in(globals())
CASES["soak_monitor"] = soak_monitor_thousand_events

# The cases whose behaviour is the same for every form of the monitor; the others are
# DOS's own (the command tail split by DOS, typed at its prompt, the start-up's list).
# tests/linux/ runs these against the native Linux programs.
ANY_PLATFORM_CASES = [
    "monitor_events", "monitor_silent_panel", "monitor_wrong_reply",
    "monitor_stops_mid_frame", "monitor2_on_com2", "monitor_directserial_pty",
    "monitor_taps", "monitor_bursts", "soak_monitor",
]


def run(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--dos-dir", required=True)
    parser.add_argument("--panelsim", required=True)
    options = parser.parse_args(args)
    with Session(case.__name__, options.dos_dir, options.panelsim) as session:
        case(session)


if __name__ == "__main__":
    run_cases(CASES, run)
