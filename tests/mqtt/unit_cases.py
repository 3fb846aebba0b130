#!/usr/bin/env python3
"""panelmqtt's systemd unit: systemd-analyze verify finds nothing to say of it (beside
paneld's units it wants), and its exposure as systemd-analyze security rates it offline
is 2.0 or less, with the network families it needs and no others. The service's program
is the build's, so that verify finds it.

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
    """The units as the build writes them, naming its own programs (cmake/package.cmake:
    BUILD/packaging/build-units), in folder."""
    for name in ("panelmqtt@.service", "paneld@.service", "paneld@.socket"):
        shutil.copy(Path(options.units) / name, folder / name)
    return folder / f"panelmqtt@{INSTANCE}.service"


def case_unit_verifies(options):
    with tempfile.TemporaryDirectory(prefix="panelmqtt-units-") as scratch:
        service = units_in(Path(scratch), options)
        done = analyze("verify", "--man=no", str(service), folder=scratch)
        expect(f"systemd-analyze verify {service.name}", (done.returncode,
               done.stdout + done.stderr), (0, ""))


def case_unit_exposure_at_most_2(options):
    with tempfile.TemporaryDirectory(prefix="panelmqtt-units-") as scratch:
        service = units_in(Path(scratch), options)
        done = analyze("security", "--offline=true", str(service), folder=scratch)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
        if found is None:
            raise CaseFailed(f"no exposure level in:\n{done.stdout}{done.stderr}")
        exposure = float(found.group(1))
        print(f"exposure {exposure}")
        if exposure > EXPOSURE_MOST:
            raise CaseFailed(f"exposure {exposure} over {EXPOSURE_MOST}:\n{done.stdout}")
        text = service.with_name("panelmqtt@.service").read_text()
        families = re.findall(r"(?m)^RestrictAddressFamilies=(.*)$", text)
        expect("the address families", families, ["AF_UNIX AF_INET AF_INET6"])


def run_case(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", required=True)
    case(parser.parse_args(args))


if __name__ == "__main__":
    run_cases(cases_in(globals()), run_case)
