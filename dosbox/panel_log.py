"""What panelsim logged of a run, as the demo and the tests read it back: the entries of
its JSON log (one a line), the texts the PC's write-line frames left on the two lines,
and the moment a program has ended in which a stray byte may still be on its way."""

import json
import time
from pathlib import Path

# Seconds after a program's end for a byte that no case wants (one sent after the
# frames, say) to show in panelsim's log before the next step. The bytes a case wants
# are waited for (testkit.expect_soon); this is a time for the unwanted to show, which
# on a busy machine may be missed, never wrongly seen. A case's last look at a line
# (Session.expect_sent) misses none: it waits for the line's end mark (END_MARK).
LINE_DRAIN = 0.5


def let_the_line_drain():
    """A program has ended: a byte it should not have sent may still be on its way."""
    time.sleep(LINE_DRAIN)


def line_texts(entries):
    """{line: text bytes} as the PC's write-line frames in a log left the two lines."""
    data = bytes(e["byte"] for e in entries if e.get("from") == "pc" and "byte" in e)
    lines, at = {}, 0
    while at + 4 <= len(data):
        if data[at] == 0x4D and data[at + 1] == 0x0C and data[at + 2] in (0, 1):
            end = at + 4 + data[at + 3]
            lines[data[at + 2]] = data[at + 4:end]
            at = end
        else:
            at += 2 if data[at] == 0x4D else 1
    return lines


def read_log(path):
    """The entries of a panelsim JSON log; none when there is no file yet. A last line
    without its line feed is one panelsim is still writing (a reader may see a write in
    part): it is left for the next read."""
    path = Path(path)
    if not path.exists():
        return []
    whole = path.read_text().rpartition("\n")[0]
    return [json.loads(line) for line in whole.splitlines() if line]
