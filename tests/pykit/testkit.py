"""A bounded wait, one way to compare, and the list of cases that CTest reads.

A test script lists its cases with --list (CTest makes one test of each, see
cmake/python-cases.cmake) and runs one with

    script.py ARGS... CASE
"""

import sys
import time


class CaseFailed(Exception):
    pass


def wait_until(what, predicate, limit, interval=0.05):
    """The first true value of predicate(), tried until limit seconds have gone by."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise CaseFailed(f"timed out after {limit} s waiting for {what}")
        time.sleep(interval)


def expect(what, seen, wanted, panel=None):
    """seen must be wanted; else the case fails, with what panelsim saw when a panel
    is given."""
    if seen != wanted:
        detail = f"\n{panel.describe()}" if panel is not None else ""
        raise CaseFailed(f"{what}:\n  wanted {wanted!r}\n  saw    {seen!r}{detail}")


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
