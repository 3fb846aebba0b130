"""The native programs' exit statuses: the one table of both forms
(platform/native/statuses.h), and the words a program's --help gives each."""

import re
from pathlib import Path

from pykit.testkit import CaseFailed

SOURCE = Path(__file__).resolve().parents[2]
# A row: number, name, whether the device failed, the words on Linux and on Windows
# (nullptr where that form never ends with it).
ROW = re.compile(r'ROW\((\d+), (STATUS_\w+), (\w+), ("[^"]*"|nullptr), ("[^"]*"|nullptr)\)')
COLUMNS = {"linux": 3, "windows": 4}
# The programs' own, which --help names first: done, and the panel's silence.
PROGRAMS_OWN = {0: "done", 1: "the panel did not answer"}


def native_statuses(form, source=SOURCE):
    """{status: words} of the form's own statuses, from the table."""
    table = (Path(source) / "platform/native/statuses.h").read_text()
    rows = ROW.findall(table)
    if not rows:
        raise CaseFailed("no rows found in platform/native/statuses.h")
    column = COLUMNS[form]
    return {int(row[0]): row[column].strip('"') for row in rows if row[column] != "nullptr"}


def help_statuses(text):
    """{status: words} from the "Exit status:" part of a native program's --help."""
    part = " ".join(text[text.index("Exit status:") + len("Exit status:"):].split())
    part = re.sub(r"the \w+:", "", part)
    return {int(n): words.strip() for n, words in re.findall(r"(\d+) ([^,;.]+)", part)}
