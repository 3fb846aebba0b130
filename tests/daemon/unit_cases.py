#!/usr/bin/env python3
"""The host programs' systemd units: systemd-analyze verify finds nothing to say of them,
and each service's exposure as systemd-analyze security rates it offline is 2.0 or less;
what a unit may reach (the address families, the addresses it listens on) is what its
program needs. The units are the build's (BUILD/packaging/build-units,
cmake/package.cmake): as an install writes them, with the build's programs, so that
verify finds them, each beside the others that it names.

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

# Each program's units as systemd takes them (a template's as its instance), the service
# first.
UNITS = {
    "paneld": [f"paneld@{INSTANCE}.service", f"paneld@{INSTANCE}.socket"],
    "panelmenu": [f"panelmenu@{INSTANCE}.service"],
    "panellcdd": ["panellcdd.service", "panellcdd.socket"],
    "panelmqtt": [f"panelmqtt@{INSTANCE}.service"],
}
# The menu runs its file's commands as root (a service restarted, a reboot): its service
# cannot be closed in as the others are.
CLOSED_IN = ["paneld", "panellcdd", "panelmqtt"]


def analyze(*args, folder):
    tool = shutil.which("systemd-analyze")
    if tool is None:
        raise CaseFailed("systemd-analyze is not there (Debian's systemd)")
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=LIMIT,
                          cwd=folder)


def units_in(folder, options):
    """The build's units, copied into folder; that folder."""
    for unit in Path(options.units).iterdir():
        shutil.copy(unit, folder / unit.name)
    return folder


def unit_text(options, name):
    """A unit's text as the build wrote it (a template's by its template's name)."""
    return (Path(options.units) / re.sub(r"@[^.]+\.", "@.", name)).read_text()


def case_units_verify(options):
    with tempfile.TemporaryDirectory(prefix="paneltools-units-") as scratch:
        folder = units_in(Path(scratch), options)
        for units in UNITS.values():
            for unit in units:
                done = analyze("verify", "--man=no", unit, folder=folder)
                expect(f"systemd-analyze verify {unit}", (done.returncode,
                       done.stdout + done.stderr), (0, ""))


def case_services_exposure_at_most_2(options):
    with tempfile.TemporaryDirectory(prefix="paneltools-units-") as scratch:
        folder = units_in(Path(scratch), options)
        for program in CLOSED_IN:
            service = UNITS[program][0]
            done = analyze("security", "--offline=true", service, folder=folder)
            found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
            if found is None:
                raise CaseFailed(f"{service}: no exposure level in:\n{done.stdout}{done.stderr}")
            exposure = float(found.group(1))
            print(f"{service}: exposure {exposure}")
            if exposure > EXPOSURE_MOST:
                raise CaseFailed(f"{service}: exposure {exposure} over {EXPOSURE_MOST}:\n"
                                 f"{done.stdout}")


def case_what_each_unit_may_reach(options):
    """The MQTT bridge the network families it needs and no others; the LCDd server's
    socket on the loopback addresses alone (the protocol has no authentication)."""
    families = re.findall(r"(?m)^RestrictAddressFamilies=(.*)$",
                          unit_text(options, UNITS["panelmqtt"][0]))
    expect("the MQTT bridge's address families", families, ["AF_UNIX AF_INET AF_INET6"])
    listens = re.findall(r"(?m)^ListenStream=(.*)$", unit_text(options, "panellcdd.socket"))
    expect("the LCDd server's socket's addresses", listens, ["127.0.0.1:13666", "[::1]:13666"])


def run_case(case, args):
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", required=True)
    case(parser.parse_args(args))


if __name__ == "__main__":
    run_cases(cases_in(globals()), run_case)
