"""The programs' exit statuses: the one table of both native forms
(platform/native/statuses.tsv), the host programs' beyond it (daemon/statuses.tsv, the
same columns), and the words a program's --help gives each."""

import csv
import re
from pathlib import Path

from pykit.testkit import CaseFailed

SOURCE = Path(__file__).resolve().parents[2]
TABLE = "platform/native/statuses.tsv"
HOST_TABLE = "daemon/statuses.tsv"
# The table's columns: number, name, what failed, the words on Linux and on Windows ("-"
# where that form never ends with it).
COLUMNS = ["number", "name", "failed", "linux", "windows"]
NEVER = "-"
# The programs' own, which --help names first: done, and the panel's silence.
PROGRAMS_OWN = {0: "done", 1: "the panel did not answer"}


def table_rows(source=SOURCE, name=TABLE):
    """The table's rows, each a {column: text}; its comment lines skipped."""
    with open(Path(source) / name, newline="", encoding="utf-8") as table:
        lines = [line for line in table if line.strip() and not line.startswith("#")]
    reader = csv.DictReader(lines, delimiter="\t", quoting=csv.QUOTE_NONE, strict=True)
    if reader.fieldnames != COLUMNS:
        raise CaseFailed(f"the columns of {name}: {reader.fieldnames}, not {COLUMNS}")
    rows = list(reader)
    if not rows or any(None in row or None in row.values() for row in rows):
        raise CaseFailed(f"{name}: no rows, or a row without its {len(COLUMNS)} columns")
    return rows


def native_statuses(form, source=SOURCE):
    """{status: words} of the form's own statuses, from the table."""
    return {int(row["number"]): row[form] for row in table_rows(source)
            if row[form] != NEVER}


def linux_words(source=SOURCE):
    """{status: words on Linux} of both tables, the native forms' and the host programs'."""
    return {int(row["number"]): row["linux"]
            for name in (TABLE, HOST_TABLE) for row in table_rows(source, name)
            if row["linux"] != NEVER}


def help_statuses(text):
    """{status: words} from the "Exit status:" part of a native program's --help."""
    part = " ".join(text[text.index("Exit status:") + len("Exit status:"):].split())
    part = re.sub(r"the \w+:", "", part)
    return {int(n): words.strip() for n, words in re.findall(r"(\d+) ([^,;.]+)", part)}
