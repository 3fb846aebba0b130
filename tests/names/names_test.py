#!/usr/bin/env python3
"""The tests' names as ctest lists them: each a case's name, the same from build to build.
GoogleTest's parameterised tests are named by their case (a name generator), never by a
dump of their value's bytes, which may hold padding and change from build to build.

    names_test.py --build BUILD CASE
"""

import argparse
import re
import subprocess

from pykit.testkit import cases_in, expect, run_cases

LIMIT = 120


def listed(build):
    shown = subprocess.run(["ctest", "--test-dir", build, "-N"], capture_output=True,
                           text=True, timeout=LIMIT, stdin=subprocess.DEVNULL)
    expect("status of ctest -N", (shown.returncode, shown.stderr), (0, ""))
    return re.findall(r"^\s*Test\s+#\d+: (.*)$", shown.stdout, re.M)


def case_tests_are_named_by_their_case(options):
    names = listed(options.build)
    expect("tests listed", len(names) > 0, True)
    # A name is one word of letters, digits and . _ / - (no value printed after it, no
    # bytes, no index where a case's name belongs).
    bad = [name for name in names
           if not re.fullmatch(r"[\w./-]+", name) or re.search(r"/\d+$", name)]
    expect("tests named by a value or an index, not by their case", bad[:20], [])


CASES = cases_in(globals())


def run_case(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    case(parser.parse_args(args))


if __name__ == "__main__":
    run_cases(CASES, run_case)
