"""The bounded waits (wait_until and CaseFailed from dosbox.waits, which DOSBox's set-up
and the demo share), one way to compare, and the list of cases that CTest reads.

A test script lists its cases with --list (CTest makes one test of each, see
cmake/python-cases.cmake) and runs one with

    script.py ARGS... CASE
"""

import sys
import time

# The bounded wait and its failure are DOSBox's set-up's too, which the demo shares.
from dosbox.waits import CaseFailed, wait_until  # noqa: F401 (the cases take them from here)


def wait_for_value(what, read, wanted, limit, panel=None, interval=0.05):
    """Until read() gives wanted, within limit seconds; else the case fails as expect
    does, with how long it waited. For a state that settles after the event that makes
    it (bytes crossing a line, a console's settings put back by another process)."""
    start = time.monotonic()
    deadline = start + limit
    while True:
        seen = read()
        if seen == wanted:
            return seen
        if time.monotonic() >= deadline:
            break
        time.sleep(interval)
    detail = f"\n{panel.describe()}" if panel is not None else ""
    raise CaseFailed(f"{what}, waited {time.monotonic() - start:.1f} s (limit {limit} s):\n"
                     f"  wanted {wanted!r}\n  saw    {seen!r}{detail}")


def expect(what, seen, wanted, panel=None):
    """seen must be wanted; else the case fails, with what panelsim saw when a panel
    is given."""
    if seen != wanted:
        detail = f"\n{panel.describe()}" if panel is not None else ""
        raise CaseFailed(f"{what}:\n  wanted {wanted!r}\n  saw    {seen!r}{detail}")


# Seconds for the bytes a program sent to reach panelsim's log, after the program (the
# pty pair's socat and panelsim itself may not have run since).
LINE_LIMIT = 10


def expect_soon(what, read, wanted, panel=None, limit=LINE_LIMIT):
    """read() must give wanted within limit seconds (what a program sent, as panelsim
    logs it); else the case fails as expect does."""
    wait_for_value(what, read, wanted, limit, panel)


def expect_in(what, part, whole):
    if part not in whole:
        raise CaseFailed(f"{what}: {part!r} not in {whole!r}")


def cases_in(namespace, prefix="case_"):
    """The functions of a module whose names begin with prefix, by the rest of their name."""
    return {name[len(prefix):]: value for name, value in namespace.items()
            if name.startswith(prefix) and callable(value)}


def run_cases(cases, run):
    """--list prints the case names; otherwise run(case, args) runs the case named last,
    with the arguments before it."""
    argv = sys.argv[1:]
    if argv == ["--list"]:
        print(";".join(sorted(cases)))
        return
    if not argv or argv[-1] not in cases:
        raise SystemExit(f"usage: {sys.argv[0]} ARGS... CASE, the case one of: "
                         + ", ".join(sorted(cases)))
    name = argv[-1]
    try:
        run(cases[name], argv[:-1])
    except CaseFailed as failure:
        print(f"FAILED {name}: {failure}")
        raise SystemExit(1)
    print(f"passed {name}")
