"""The panel as the cases see it: the bytes of its frames, panelsim's scripts, and what
panelsim logged of a run (its JSON log, one entry a line, and its frames file)."""

from pathlib import Path

# panelsim's log read back, which the demo reads too.
from dosbox.panel_log import let_the_line_drain, line_texts, read_log  # noqa: F401
from pykit.testkit import wait_until

START = bytes([0x4D, 0x28, 0x4D, 0x0D, 0x4D, 0x00])   # the monitor's start-up
TEXT_START = bytes([0x4D, 0x0D])                         # paneltext's
TIMEOUT_TEXT = b"RS232 Communication Time out"
SW0, SW1, RELEASE = "Sw0 Pressed", "Sw1 Pressed", "Sw  Release"

READY_LIMIT = 20000   # ms for the monitor to reach its first "Sw  Release"


def write_line(line, text):
    """The bytes of one write-line frame; a text given as str is one byte a character."""
    data = text if isinstance(text, bytes) else text.encode("latin-1")
    return bytes([0x4D, 0x0C, line, len(data)]) + data


# A write the case makes itself on the PC's end of a line, once every program on it has
# ended: it comes after all that they sent, so a log that ends with it holds all of it,
# and a byte sent after their last frame (or left in the line's queue) shows before it.
END_MARK = write_line(0, "end of the runs")


def command_frames(*texts):
    """The write-line frames of paneltext's texts, line 0 first."""
    return b"".join(write_line(line, text) for line, text in enumerate(texts))


def monitor_bytes(id_text, *line1):
    """What a monitor sends: its start-up, the identifier line, then line 1's texts."""
    return START + write_line(0, id_text) + b"".join(write_line(1, t) for t in line1)


def after_start(*steps):
    """A panelsim script whose steps begin once the monitor has started: its first
    "Sw  Release" on line 1. A step may hold several lines."""
    lines = [f'wait write 1 "{RELEASE}" {READY_LIMIT}', *steps]
    return "\n".join(step.rstrip("\n") for step in lines if step) + "\n"


class Panel:
    """One panelsim of a case and its files, named after base."""

    def __init__(self, base):
        self.port_file = Path(f"{base}.port")
        self.log = Path(f"{base}.jsonl")
        self.frames = Path(f"{base}.frames")
        self.script = Path(f"{base}.script")
        self.stderr = Path(f"{base}.stderr")
        self.process = None
        self.port = None
        self.serial = None     # DOSBox's setting for the port this panel sits on
        self.pc_device = None  # the PC's end of its serial line, when it is on one
        self.cable = None      # the socat process that makes that line

    def entries(self):
        return read_log(self.log)

    def has_event(self, name):
        return any(e.get("event") == name for e in self.entries())

    def wait_script_done(self, limit=20, unless=None):
        """Until panelsim's script has run to its end, or unless() is true (the program
        ended, say)."""
        wait_until("panelsim's script to finish", lambda: (unless is not None and unless())
                   or self.has_event("script done"), limit)

    def bytes_from_pc(self):
        return bytes(e["byte"] for e in self.entries() if e.get("from") == "pc" and "byte" in e)

    def frames_from_pc(self):
        return [e["text"] for e in self.entries() if e.get("from") == "pc" and "frame" in e]

    def line1_texts(self):
        """The texts written to line 1, the start-up's "Sw  Release" first."""
        prefix = 'PC → write line 1 "'
        return [f[len(prefix):-1] for f in self.frames_from_pc() if f.startswith(prefix)]

    def describe(self):
        text = self.frames.read_text() if self.frames.exists() else "(no frames)"
        errors = self.stderr.read_text() if self.stderr.exists() else ""
        return f"--- panelsim frames ---\n{text}--- panelsim stderr ---\n{errors}"
