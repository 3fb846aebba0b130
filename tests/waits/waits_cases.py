#!/usr/bin/env python3
"""The suites' bounded waits: a wait on the work of a process that has ended fails at
once, with its status and what it said, not at its limit.

    waits_cases.py --panelsim BUILD/panelsim/panelsim CASE
"""

import argparse
import subprocess
import time

from pykit.session import PANELSIM_START_LIMIT, Workspace
from pykit.testkit import CaseFailed, cases_in, expect, expect_in, run_cases, wait_until

LIMIT = 30
# Well under any wait's limit: a wait that noticed the end at once.
AT_ONCE = 5


def failure_of(wait):
    """The failure wait() ends in, and how long it took."""
    start = time.monotonic()
    try:
        wait()
    except CaseFailed as failure:
        return str(failure), time.monotonic() - start
    raise CaseFailed("the wait did not fail")


def case_a_wait_on_an_ended_child_fails_at_once_with_its_stderr(options):
    with Workspace("ended-child", "waits") as space:
        errors = space.dir / "stderr"
        with open(errors, "w") as sink:
            child = space.start(["sh", "-c", "echo 'no such option' >&2; exit 3"],
                                stderr=sink)
        said, took = failure_of(lambda: wait_until("a file it never writes", lambda: False,
                                                   LIMIT, child=child, errors=errors))
        expect(f"seconds to fail ({said})", took < AT_ONCE, True)
        expect_in("the failure", "status 3", said)
        expect_in("the failure", "no such option", said)


def case_panelsim_that_ends_at_its_start_fails_the_start_at_once(options):
    """A panelsim that ends as it starts (here a bad option) fails the case's wait for
    it to listen at once, with panelsim's own words."""
    with Workspace("panelsim-start", "waits") as space:
        said, took = failure_of(lambda: space.start_panelsim(
            options.panelsim, "panel", ["--no-such-option"]))
        expect(f"seconds to fail ({said})", took < min(AT_ONCE, PANELSIM_START_LIMIT), True)
        expect_in("the failure", "--no-such-option", said)


CASES = cases_in(globals())


def run_case(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--panelsim", required=True)
    case(parser.parse_args(args))


if __name__ == "__main__":
    run_cases(CASES, run_case)
