#!/usr/bin/env python3
"""paneld's systemd units: systemd-analyze verify finds nothing to say of them, and the
service's exposure as systemd-analyze security rates it offline is 2.0 or less. The
units are the build's (BUILD/packaging/build-units, cmake/package.cmake): as an install
writes them, with the build's programs, so that verify finds them.

    unit_cases.py --units BUILD/packaging/build-units CASE
"""

import argparse
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from pykit.testkit import CaseFailed, cases_in, expect, run_cases

LIMIT = 60
EXPOSURE_MOST = 2.0
INSTANCE = "ttyUSB0"


def analyze(*args, folder):
    tool = shutil.which("systemd-analyze")
    if tool is None:
        raise CaseFailed("systemd-analyze is not there (Debian's systemd)")
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=LIMIT,
                          cwd=folder)


def units_in(folder, options):
    """The build's units, copied into folder."""
    for name in ("paneld@.service", "paneld@.socket"):
        shutil.copy(Path(options.units) / name, folder / name)
    return folder / f"paneld@{INSTANCE}.service", folder / f"paneld@{INSTANCE}.socket"


def case_units_verify(options):
    with tempfile.TemporaryDirectory(prefix="paneld-units-") as scratch:
        service, socket = units_in(Path(scratch), options)
        for unit in (service, socket):
            done = analyze("verify", "--man=no", str(unit), folder=scratch)
            expect(f"systemd-analyze verify {unit.name}", (done.returncode,
                   done.stdout + done.stderr), (0, ""))


def case_service_exposure_at_most_2(options):
    with tempfile.TemporaryDirectory(prefix="paneld-units-") as scratch:
        service, _ = units_in(Path(scratch), options)
        done = analyze("security", "--offline=true", str(service), folder=scratch)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
        if found is None:
            raise CaseFailed(f"no exposure level in:\n{done.stdout}{done.stderr}")
        exposure = float(found.group(1))
        print(f"exposure {exposure}")
        if exposure > EXPOSURE_MOST:
            raise CaseFailed(f"exposure {exposure} over {EXPOSURE_MOST}:\n{done.stdout}")


def run_case(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", required=True)
    case(parser.parse_args(args))


if __name__ == "__main__":
    run_cases(cases_in(globals()), run_case)
