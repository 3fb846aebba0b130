#!/usr/bin/env python3
"""The Windows suite's wine (pykit.wine): made before the cases, ended after them, and
a test program run in it.

    wine_suite.py setup DIR      # the prefix, the port mapping, the server
    wine_suite.py cleanup DIR    # ends the server and what it started, by their pids
    wine_suite.py run DIR PROGRAM.exe [ARGS...]   # its status
"""

import subprocess
import sys

from pykit.wine import RUN_LIMIT, Wine


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("setup", "cleanup", "run") or \
            (sys.argv[1] == "run") != (len(sys.argv) > 3):
        raise SystemExit(f"usage: {sys.argv[0]} setup|cleanup DIR, or run DIR PROGRAM [ARGS]")
    wine = Wine(sys.argv[2])
    if sys.argv[1] == "setup":
        print(wine.setup())
    elif sys.argv[1] == "cleanup":
        wine.end_all()
    else:
        if wine.server_pid() is None:
            raise SystemExit("the suite's wine server is not running (see windows.setup)")
        wine.remove_real_ports()
        done = subprocess.run(["wine", *sys.argv[3:]], env=wine.env, stdin=subprocess.DEVNULL,
                              timeout=RUN_LIMIT)
        raise SystemExit(done.returncode)


if __name__ == "__main__":
    main()
