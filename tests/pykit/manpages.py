"""The manual pages as a reader sees them: rendered by groff as plain text, one line a
paragraph, and read back by section and by tagged item."""

import re
import subprocess
from pathlib import Path

# Wide enough that no paragraph is broken (and none hyphenated): one line each.
RENDER = ["groff", "-man", "-Tascii", "-P-cbou", "-rLL=4000n"]


def render(page):
    run = subprocess.run([*RENDER, str(page)], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        raise RuntimeError(f"groff failed on {page}: {run.stderr}")
    return run.stdout


def sections(text):
    """{heading: lines} of the rendered page; a subsection's heading (indented by three)
    starts a section of its own."""
    found, name = {}, None
    for line in text.splitlines():
        heading = re.match(r"^(?:   )?(\S.*?)\s*$", line)
        if heading and not line.startswith("    "):
            name = heading.group(1)
            found[name] = []
        elif name is not None:
            found[name].append(line)
    return found


def tagged_items(lines):
    """{number: text} of the tagged paragraphs whose tag is a number, as in EXIT STATUS."""
    items = {}
    for line in lines:
        item = re.match(r"^ {7}(\d+) +(\S.*?)\s*$", line)
        if item:
            items[int(item.group(1))] = item.group(2)
    return items


def statuses(page, section="EXIT STATUS"):
    """{status: meaning} from a section of a page."""
    return tagged_items(sections(render(Path(page))).get(section, []))
