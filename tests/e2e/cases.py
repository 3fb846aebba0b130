#!/usr/bin/env python3
"""End-to-end cases: the real .COM files in DOSBox, the panel played by panelsim. The
monitor's cases are those every platform shares (pykit.shared_cases); the others here
are DOS's own: the command tail split by DOS, typed at its prompt, the start-up's
argument list, a PC without the program's port.

    cases.py --dos-dir build/dos --panelsim build/panelsim/panelsim CASE
"""

import argparse
import shutil

from dosbox import status_ladder
from pykit import shared_cases
from pykit.dosbox_session import DOSBoxSession
from pykit.panel import RELEASE, TEXT_START, after_start, command_frames, monitor_bytes
from pykit.shared_cases import PANELTEXT_TEXTS
from pykit.testkit import cases_in, expect, expect_soon, run_cases, wait_until


# Command lines for paneltext as a batch file holds them: the DOS column of the texts
# table.
TEXT_RUNS = [texts for texts in PANELTEXT_TEXTS if texts.dos_tail is not None]

PANELSIM_END_LIMIT = 10  # seconds for panelsim to read the line to its end once DOSBox is gone


def case_paneltext_command_lines(session):
    panel = session.start_panel("com1", ["--answer", "silent"])
    lines = []
    for run, texts in enumerate(TEXT_RUNS, 1):
        # Typed as "paneltext": DOS cuts the name to PANELTEX.
        lines += [f"PANELTEXT {texts.dos_tail} > C:\\OUT{run}.TXT",
                  *status_ladder(run, f"C:\\ST{run}.TXT")]
    session.run_dosbox(lines, com1=panel)
    wanted = b"".join(texts.frames() for texts in TEXT_RUNS)
    session.expect_sent("bytes from the PC", panel, wanted)
    for run, texts in enumerate(TEXT_RUNS, 1):
        expect(f"status of PANELTEXT {texts.dos_tail}", session.dos_status(f"ST{run}.TXT"), 0)
        expect(f"output of PANELTEXT {texts.dos_tail}", session.dos_file(f"OUT{run}.TXT"), b"")


def case_paneltext_then_exit(session):
    """A batch file whose next command, EXIT, ends DOSBox at once: PANELTEX ends only
    once its last byte has left the UART, so the panel gets every byte, run after run.
    panelsim ends when DOSBox closes the line, its log then complete."""
    wanted = TEXT_START + command_frames("Hello world", "second")
    for run in range(1, 4):
        panel = session.start_panel(f"com1-{run}", ["--answer", "silent"])
        session.run_dosbox(['PANELTEX "Hello world" second', "EXIT"], com1=panel,
                           ends_dosbox=True)
        wait_until("panelsim to end with the line closed",
                   lambda: panel.process.poll() is not None, PANELSIM_END_LIMIT)
        expect(f"bytes from the PC, run {run}", panel.bytes_from_pc(), wanted, panel)


# A PC without the program's port: no serial port at all, or COM1 only for PANELMN2.
# Each program says which port is missing and ends with status 4, before it sends.
NO_PORT_RUNS = [
    ("PANELMON", b"No serial port at COM1 (3F8h)\r\n"),
    ("PANELMN2", b"No serial port at COM2 (2F8h)\r\n"),
    ('PANELTEX "Hello" world', b"No serial port at COM1 (3F8h)\r\n"),
]


def case_programs_without_their_port(session):
    com1 = session.start_panel("com1", ["--answer", "silent"])
    for label, com1_panel, runs in (("no serial port", None, NO_PORT_RUNS),
                                    ("COM1 only", com1, NO_PORT_RUNS[1:2])):
        lines = []
        for run, (command, _) in enumerate(runs, 1):
            lines += [f"{command} > C:\\OUT{run}.TXT", *status_ladder(run, f"C:\\ST{run}.TXT")]
        session.run_dosbox(lines, com1=com1_panel)
        for run, (command, message) in enumerate(runs, 1):
            expect(f"status of {command} ({label})", session.dos_status(f"ST{run}.TXT"), 4)
            expect(f"output of {command} ({label})", session.dos_file(f"OUT{run}.TXT"), message)
    session.expect_sent("bytes on COM1", com1, b"")


def case_monitor_from_the_floppy_image(session):
    """PANELMON as a DOS user runs it: from the release's floppy image (build/dos/
    paneltls.img) mounted as A:, with no copy of it on C:."""
    shutil.copy(session.dos_dir / "paneltls.img", session.drive / "PANELTLS.IMG")
    (session.drive / "PANELMON.COM").unlink()
    panel = session.start_panel("com1", ["--id", "5"], after_start())

    def key_after_script(process):
        panel.wait_script_done(40, unless=lambda: session.monitor_ended(process))
        session.type_key_to_end(process, "x")

    session.run_dosbox(["IMGMOUNT A C:\\PANELTLS.IMG -t floppy", "A:",
                        "PANELMON > C:\\OUT.TXT", *status_ladder(1, "C:\\ST.TXT")],
                       com1=panel, while_running=key_after_script)
    session.expect_sent("bytes from the PC", panel, monitor_bytes("ID=A005         ", RELEASE))
    expect("what the monitor printed", session.dos_file("OUT.TXT"), b"")
    expect("exit status", session.dos_status("ST.TXT"), 0)


def case_argument_list_from_dos(session):
    """What the start-up makes of real DOS command tails: the program's path from the
    environment, then the texts. SHOWARGS is a test program that prints them."""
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
    panel = session.start_panel("com1", ["--answer", "silent"])
    typed = 'paneltext "typed here" 2nd'
    wanted = bytes([0x4D, 0x0D]) + command_frames("typed here", "2nd")

    def type_command(dosbox):
        wait_until("DOSBox to reach its prompt", lambda: session.dos_file("READY.TXT"), 30)
        session.type_text(typed + "\n")
        # The command line is seen to arrive: paneltext has written the texts.
        expect_soon("bytes from the PC", panel.bytes_from_pc, wanted, panel, limit=60)

    # The batch file hands over to an interactive shell; the EXIT typed after ends it.
    session.run_dosbox(["ECHO ready > C:\\READY.TXT", "COMMAND"], com1=panel,
                       while_running=type_command, after_typing="exit\n")
    session.expect_sent("bytes from the PC", panel, wanted)


CASES = dict(shared_cases.CASES)
CASES.update(cases_in(globals()))


def run(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--dos-dir", required=True)
    parser.add_argument("--panelsim", required=True)
    options = parser.parse_args(args)
    with DOSBoxSession(case.__name__, options.dos_dir, options.panelsim) as session:
        case(session)


if __name__ == "__main__":
    run_cases(CASES, run)
