#!/usr/bin/env python3
"""The panel's protocol decoder through sigrok-cli's uart,panel stack, on captures of
real runs: panelsim's --capture of the Linux programs on a pty pair (and of a stand-in
PC writing bytes onto the pair's PC end), and the capture tool's of the DOS monitor on
the simulated PC and of characters laid out by hand at given times and rates.

    decoder_cases.py --sigrok-cli P --decoders DIR --capture-tool P --linux-dir DIR \\
        --panelsim P CASE
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

from pykit.panel import (RELEASE, SW0, SW1, TEXT_START, after_start, command_frames,
                         monitor_bytes)
from pykit.pty_session import PtySession
from pykit.testkit import CaseFailed, cases_in, expect, expect_soon, run_cases, wait_until

DECODE_LIMIT = 60    # seconds for sigrok-cli on one capture
STOP_LIMIT = 15      # seconds for panelsim to end once told to
# The quiet line kept in a capture after the PC's last byte: more than the PC's
# time-out of 0.9 s, so that a frame left unfinished shows as cut short.
QUIET_TAIL = 1.2

# What the cases read: the frames both ways and the warnings; the timing row apart.
FRAMES_AND_WARNINGS = "pc-frame:panel-frame:stray:cut:framing"
TIMING = "pause:duration"

ID_LINE = "ID=A042         "

SOURCE = Path(__file__).resolve().parents[2]
# The line as the tests have it (HACKING's "change the rate"): a byte of 8N1 takes 10 bits
# at 1200 bit/s; the capture's ticks are 10 us.
BIT_NANOS = 1e9 / 1200
FRAME_MS = 2 * 10 * BIT_NANOS / 1e6      # a command frame, 16.7 ms
TICK_NANOS = 10_000
# The programs' pause between the ready's two commands.
READY_PAUSE_MS = 100
# How late panelsim may read what a program hands over on a pty, on a busy machine.
PTY_LATE_MS = 30


READY = ["command 0x28", "command 0x0D", "get identifier"]


def monitor_start(id_text=ID_LINE):
    return READY, [f'write line 0 "{id_text}" (16 bytes)', f'write line 1 "{RELEASE}" (11 bytes)']


def monitor_frames(id_text=ID_LINE, *texts):
    """The PC's frames of a monitor's run: its start, then line 1's texts."""
    return READY + monitor_start(id_text)[1] + [line1(t) for t in texts]


def line1(text):
    return f'write line 1 "{text}" (11 bytes)'


class Decoding:
    """The tools of the suite, and one case's pty session."""

    def __init__(self, options, session):
        self.options = options
        self.session = session

    def decode(self, capture, classes=FRAMES_AND_WARNINGS):
        """The annotations sigrok-cli prints for the capture, in order, without the
        decoder's name."""
        env = dict(os.environ, SIGROKDECODE_DIR=self.options.decoders)
        run = subprocess.run(
            [self.options.sigrok_cli, "-i", str(capture),
             "-P", "uart:baudrate=1200:tx=TXD:rx=RXD,panel", "-A", f"panel={classes}"],
            capture_output=True, text=True, timeout=DECODE_LIMIT, env=env)
        # The decoder's Python errors go to standard error, and sigrok-cli goes on.
        expect(f"sigrok-cli's status and errors on {capture.name}",
               (run.returncode, run.stderr), (0, ""))
        lines = run.stdout.splitlines()
        prefix = "panel-1: "
        for line in lines:
            if not line.startswith(prefix):
                raise CaseFailed(f"an annotation line not from the decoder: {line!r}")
        return [line[len(prefix):] for line in lines]

    def rows(self, capture):
        """The PC's frames, the panel's and the warnings, each row in order: over a pty
        the order between the two directions depends on how soon each program ran."""
        return tuple(self.decode(capture, classes) for classes in
                     ("pc-frame", "panel-frame", "stray:cut:framing"))

    def tool(self, *args):
        capture = self.session.dir / "tool.vcd"
        run = subprocess.run([self.options.capture_tool, args[0], str(capture), *args[1:]],
                             capture_output=True, text=True, timeout=DECODE_LIMIT)
        expect("the capture tool's status and errors", (run.returncode, run.stderr), (0, ""))
        return capture

    def line(self, *items):
        """A capture of characters laid out by hand (capture_tool.cpp's items)."""
        return self.tool("line", *items)

    def panel(self, label, options=(), script=""):
        """panelsim on a pty pair, writing its capture; (panel, capture path)."""
        capture = self.session.dir / f"{label}.vcd"
        panel = self.session.start_panel(label, ["--capture", str(capture), *options], script)
        return panel, capture

    def stop(self, panel, pc_bytes):
        """Once panelsim has logged what the PC sent, and the line has been quiet a
        while, ends panelsim as a user would (SIGTERM), which finishes its capture."""
        expect_soon("the bytes the PC sent", panel.bytes_from_pc, pc_bytes, panel)
        time.sleep(QUIET_TAIL)
        panel.process.send_signal(signal.SIGTERM)
        panel.process.wait(timeout=STOP_LIMIT)
        expect("panelsim's end", panel.process.returncode, -signal.SIGTERM, panel)

    def monitor(self, panel, status=0, by_key=True):
        """Runs the Linux monitor on the panel: by_key, a key ends it once the panel's
        script has played; else it ends by itself."""
        def end_it(process):
            self.session.monitor_waits_for_keys(process, panel)
            if process.poll() is None:
                self.session.type_key_to_end(process)

        status_seen, _ = self.session.run_monitor(
            "panelmon", com1=panel, while_running=end_it if by_key else None)
        expect("the monitor's status", status_seen, status, panel)

    def pc_writes(self, panel, data):
        """A stand-in PC's bytes, written onto the PC end of the panel's pty pair."""
        os.write(self.session.held[panel.pc_device], data)

    def text_writer(self, panel, *texts):
        run = self.session.run("paneltext", ["--device", panel.pc_device, *texts],
                               stdin="/dev/null")
        expect("paneltext's status", run.status, 0, panel)


def case_monitor_start_and_switch_events(d):
    panel, capture = d.panel("monitor", script=after_start(
        "press 0", f'wait write 1 "{SW0}"', "release 0", f'wait write 1 "{RELEASE}"',
        "switch 7 9", "press 1", f'wait write 1 "{SW1}"'))
    d.monitor(panel)
    d.stop(panel, monitor_bytes(ID_LINE, RELEASE, SW0, RELEASE, SW1))
    # Each of the panel's frames answers one of the PC's, or the other way round: the
    # capture lays each after what it answers, whatever the pty's pace.
    ready, lines = monitor_start()
    expect("annotations", d.decode(capture), ready + ["identifier 42"] + lines + [
        "switch: Sw0 pressed", line1(SW0),
        "switch: released", line1(RELEASE),
        "switch: state 7 (no state) (data byte 0x09)",
        "switch: Sw1 pressed", line1(SW1)])


def pause_of(timing):
    """The milliseconds of the timing row's pause (its one entry)."""
    pauses = [m for entry in timing if (m := re.fullmatch(r"pause (\d+\.\d) ms", entry))]
    expect(f"one pause in the timing row {timing}", len(pauses), 1)
    return float(pauses[0].group(1))


def case_linux_monitor_pause_as_the_guide_shows_it(d):
    """The Linux monitor's pause after command 0x28 in panelsim's capture of a pty run
    (panelsim(1)'s example): its tenth of a second, counted in hundredths (9 to 10 of
    them whole), less the frame's time on the line; a busy machine may make it longer.
    docs/SIGROK.md's figures are such pauses."""
    least, most = READY_PAUSE_MS * 0.9 - FRAME_MS, READY_PAUSE_MS - FRAME_MS
    guide = (SOURCE / "docs/SIGROK.md").read_text()
    shown = [float(n) for n in re.findall(r"`pause (\d+\.\d) ms`", guide)]
    expect(f"docs/SIGROK.md's pauses {shown} from {least:.1f} to {most:.1f} ms",
           bool(shown) and all(least <= n <= most for n in shown), True)
    panel, capture = d.panel("monitor")
    d.monitor(panel)
    d.stop(panel, monitor_bytes(ID_LINE, RELEASE))
    # panelsim lays each frame from when it read it, which a busy machine may make late
    # by some ms, either frame; and it may hold the monitor's pause back far longer.
    pause = pause_of(d.decode(capture, TIMING))
    expect(f"the pause ({pause} ms) from {least - PTY_LATE_MS:.1f} to {most + 500:.1f} ms",
           least - PTY_LATE_MS <= pause <= most + 500, True)


def case_pause_from_the_frames_end(d):
    """The pause runs from the end of command 0x28 to the PC's next byte: at 10 ms, the
    frame ends 16.7 ms later; the next byte at 150 ms."""
    capture = d.line("txd", "@10", "4D", "28", "@150", "4D", "0D", "end@400")
    expect("the timing row", d.decode(capture, TIMING),
           ["frame 16.7 ms", f"pause {150 - 10 - FRAME_MS:.1f} ms", "frame 16.7 ms"])


def vcd_changes(path):
    """[(tick, wire name, level)] of a VCD file, in order."""
    codes, tick, changes = {}, 0, []
    for line in Path(path).read_text().splitlines():
        var = re.match(r"\$var wire 1 (\S+) (\w+) \$end", line)
        if var:
            codes[var.group(1)] = var.group(2)
        elif line.startswith("#"):
            tick = int(line[1:])
        elif line[:1] in "01" and line[1:] in codes:
            changes.append((tick, codes[line[1:]], int(line[0])))
    return codes, changes


def case_capture_stamps_each_edge_at_its_nearest_tick(d):
    """The capture's stamps: each edge of a character at its start plus its bits' times,
    rounded to the nearest tick of 10 us (a third of a tick off, rounded down, shows on
    every other edge at 1200 bit/s)."""
    value, start_ms = 0x4D, 10
    _, changes = vcd_changes(d.line("txd", f"@{start_ms}", f"{value:02X}", "end@30"))
    levels = [0] + [(value >> bit) & 1 for bit in range(8)] + [1]
    wanted, level = [], 1
    for bit, high in enumerate(levels):
        if high != level:
            at = start_ms * 1e6 + round(bit * BIT_NANOS)
            wanted.append((int(at / TICK_NANOS + 0.5), "TXD", high))
            level = high
    expect("the edges of 0x4D at 10 ms", [c for c in changes if c[0] > 0], wanted)


def case_text_writers_two_lines_and_bytes_by_the_rule(d):
    # A text holds both leads ('M' 0x4D, 'S' 0x53) as text; the backslash and the
    # quote are escaped, as is every byte outside printable ASCII.
    texts = [("Hello", "world"), ("SMS 4D", 'M\\"\xe9')]
    for number, (first, second) in enumerate(texts):
        panel, capture = d.panel(f"text{number}")
        d.text_writer(panel, first, second)
        d.stop(panel, TEXT_START + command_frames(first.encode(), second.encode()))
        expect(f"annotations of {first!r} {second!r}", d.rows(capture)[0], [
            "command 0x0D",
            f'write line 0 "{first}" ({len(first.encode())} bytes)',
            'write line 1 "%s" (%d bytes)' % (
                "".join(c if " " <= c < "\x7f" and c not in '\\"' else f"\\x{b:02X}"
                        for c, b in ((chr(b), b) for b in second.encode())),
                len(second.encode()))])


def case_identifier_holding_lead_bytes(d):
    # 0x534D: both data bytes are leads, read as data.
    panel, capture = d.panel("lead-id", ["--id", str(0x534D)], after_start())
    d.monitor(panel)
    d.stop(panel, monitor_bytes("ID=A21325       ", RELEASE))
    expect("annotations", d.rows(capture),
           (monitor_frames("ID=A21325       "), ["identifier 21325"], []))


def case_wrong_answers_to_the_identifier_request(d):
    # The monitor takes either for no identifier and goes on with the template's line.
    answers = [
        ("53 05 00 00", ["switch: released"], []),
        ("41 53 07 01 02", ["reply type 0x07: 01 02"], ["panel: 1 byte fits no frame: 41"]),
    ]
    for number, (reply, frames, warnings) in enumerate(answers):
        panel, capture = d.panel(f"wrong{number}", ["--answer", "wrong", "--wrong-reply", reply],
                                 after_start())
        d.monitor(panel)
        d.stop(panel, monitor_bytes("ID=A            ", RELEASE))
        expect(f"annotations of the reply {reply}", d.rows(capture),
               (monitor_frames("ID=A            "), frames, warnings))


def case_stray_bytes_before_a_lead(d):
    panel, capture = d.panel("stray-panel", script=after_start(
        "raw 01 02 03 53 05 00 01", f'wait write 1 "{SW0}"'))
    d.monitor(panel)
    d.stop(panel, monitor_bytes(ID_LINE, RELEASE, SW0))
    expect("the panel's stray bytes", d.rows(capture), (
        monitor_frames(ID_LINE, SW0), ["identifier 42", "switch: Sw0 pressed"],
        ["panel: 3 bytes fit no frame: 01 02 03"]))

    panel, capture = d.panel("stray-pc")
    wait_until("panelsim to hold its device", lambda: panel.has_event("connected"), 10)
    d.pc_writes(panel, bytes([0x00, 0x0D, 0x4D, 0x0D]))
    d.stop(panel, bytes([0x00, 0x0D, 0x4D, 0x0D]))
    expect("the PC's stray bytes", d.rows(capture),
           (["command 0x0D"], [], ["PC: 2 bytes fit no frame: 00 0D"]))


def case_frames_cut_short_on_the_line(d):
    # The identifier's reply stops after two bytes: the monitor times out.
    panel, capture = d.panel("cut-reply", ["--answer", "cut", "--cut-after", "2"])
    d.monitor(panel, status=1, by_key=False)
    d.stop(panel, bytes([0x4D, 0x28, 0x4D, 0x0D, 0x4D, 0x00]))
    expect("a reply cut short", d.rows(capture), (READY, [], [
        "panel: frame cut short: 53 01, 2 of 4 bytes, then nothing for over 0.9 s"]))

    # A second lead where the type belongs; the monitor drops both leads with the type
    # after them, and the bytes after those, so that it answers only the next frame.
    panel, capture = d.panel("two-leads", script=after_start(
        "raw 53 53 05 00 02 53 05 00 01", f'wait write 1 "{SW0}"'))
    d.monitor(panel)
    d.stop(panel, monitor_bytes(ID_LINE, RELEASE, SW0))
    expect("a lead after a lead", d.rows(capture), (
        monitor_frames(ID_LINE, SW0),
        ["identifier 42", "switch: Sw1 pressed", "switch: Sw0 pressed"],
        ["panel: frame cut short: 53, then a new lead"]))

    # A PC whose text frame stops short, and which starts again after its time-out.
    panel, capture = d.panel("cut-text")
    wait_until("panelsim to hold its device", lambda: panel.has_event("connected"), 10)
    first = bytes([0x4D, 0x0C, 0x01, 0x05]) + b"ab"
    d.pc_writes(panel, first)
    expect_soon("the first part", panel.bytes_from_pc, first, panel)
    time.sleep(QUIET_TAIL)
    d.pc_writes(panel, bytes([0x4D, 0x0D]))
    d.stop(panel, first + bytes([0x4D, 0x0D]))
    expect("a text frame cut short", d.rows(capture), (["command 0x0D"], [], [
        "PC: frame cut short: 4D 0C 01 05 61 62, 6 of 9 bytes, then nothing for over 0.9 s"]))


def case_gaps_either_side_of_the_time_out(d):
    # "ab" to line 0: the 'b' ends 0.87 s or 0.91 s after the 'a' (which ends at
    # 51.7 ms). A frame at the capture's end is cut short by the quiet line alone.
    head = ["txd", "@10", "4D", "0C", "00", "02", "61"]
    gaps = [
        ("913", ['write line 0 "ab" (2 bytes)']),
        ("953", ["PC: frame cut short: 4D 0C 00 02 61, 5 of 6 bytes, then nothing for over "
                 "0.9 s", "PC: 1 byte fits no frame: 62"]),
    ]
    for start, seen in gaps:
        expect(f"a byte at {start} ms", d.decode(d.line(*head, f"@{start}", "62", "end@3000")),
               seen)
    expect("a frame at the end", d.decode(d.line("rxd", "@10", "53", "05", "end@1500")),
           ["panel: frame cut short: 53 05, 2 of 4 bytes, then nothing for over 0.9 s"])
    expect("a frame just before the end", d.decode(d.line("rxd", "@10", "53", "05", "end@500")),
           [])


def case_wrong_rates_make_framing_errors(d):
    # Each worked out bit by bit as a UART samples them, in the middle of each of its
    # bit times from the falling edge that starts a character.
    rates = [
        # At twice the rate: the reader's first sample falls where the first data bit
        # begins (a start bit too short), and later ones where stop bits are not.
        (["rxd", "rate=2400", "@10", "53", "01", "00", "2A", "end@300"],
         ["panel: false start bit", "panel: framing error: byte 0x00 without its stop bit",
          "panel: 2 bytes fit no frame: 00 F8"]),
        # At half the rate, 0x4D reads as 0xE6 and 0x98, and 0x00 holds the line low past
        # a whole character: a byte without its stop bit, then a break.
        (["txd", "rate=600", "@10", "4D", "00", "end@300"],
         ["PC: framing error: byte 0x00 without its stop bit",
          "PC: 3 bytes fit no frame: E6 98 00", "PC: break (the line held low)"]),
        # A lead at twice the rate, then a whole frame at the right one.
        (["txd", "rate=2400", "@10", "4D", "rate=1200", "@100", "4D", "00", "end@300"],
         ["PC: false start bit", "PC: false start bit", "PC: 1 byte fits no frame: FE",
          "get identifier"]),
    ]
    for items, seen in rates:
        expect(f"annotations of {' '.join(items)}", d.decode(d.line(*items)), seen)


def case_dos_monitor_on_the_simulated_pc(d):
    # The real monitor's main flow and its 8250's byte times: three switch events, then
    # a key.
    capture = d.tool("monitor")
    ready, lines = monitor_start()
    expect("annotations", d.decode(capture), ready + ["identifier 42"] + lines + [
        "switch: Sw0 pressed", line1(SW0), "switch: released", line1(RELEASE),
        "switch: Sw1 pressed", line1(SW1)])
    timing = d.decode(capture, TIMING)
    pause = re.fullmatch(r"pause (\d+\.\d) ms", timing[1])
    expect("the timing row's first entries", (timing[0], bool(pause)),
           ("frame 16.7 ms", True))
    # pause_hundredths(10) on the 18.2 Hz clock: 45 to 115 ms.
    expect(f"the pause ({timing[1]})", 45 <= float(pause.group(1)) <= 115, True)
    # Twenty bytes back to back: the identifier line's frame.
    expect("the identifier line's duration", "frame 166.7 ms" in timing, True)


def main():
    cases = cases_in(globals())

    def run(case, args):
        parser = argparse.ArgumentParser()
        for name in ("--sigrok-cli", "--decoders", "--capture-tool", "--linux-dir",
                     "--panelsim"):
            parser.add_argument(name, required=True)
        options = parser.parse_args(args)
        with PtySession(case.__name__, options.linux_dir, options.panelsim) as session:
            case(Decoding(options, session))

    run_cases(cases, run)


if __name__ == "__main__":
    sys.exit(main())
