"""What the Python tests share: a bounded wait, and the list of cases that CTest reads.

A test script lists its cases with --list (CTest makes one test of each, see
cmake/python-cases.cmake) and runs one with

    script.py ARGS... CASE
"""

import itertools
import os
import re
import subprocess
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


class Tmux:
    """A terminal of its own, made by a tmux server of its own, for a program that draws
    on the screen: keys typed into it, and the screen as a user would see it."""

    servers = itertools.count()

    def __init__(self, command, width=80, height=24, env=None):
        self.server = f"paneltools-test-{os.getpid()}-{next(Tmux.servers)}"
        self.env = {k: v for k, v in os.environ.items() if k != "TMUX"}
        self.env.update(env or {})
        # The shell stays after the command, so its status and last screen can be read;
        # its trap keeps it there after a Ctrl-C, and leaves the command's SIGINT as it is.
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height),
                  f"trap : INT; {command}; echo status=$?; sleep 600")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.server, *args], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=10)

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def screen(self, history=100):
        return self.tmux("capture-pane", "-p", "-J", "-S", f"-{history}").stdout

    def wait_for(self, text, limit):
        try:
            wait_until(repr(text), lambda: text in self.screen(), limit, interval=0.1)
        except CaseFailed:
            raise CaseFailed(f"{text!r} did not appear; the screen:\n{self.screen()}") from None

    def status(self, limit):
        """The command's exit status, once it has ended."""
        found = wait_until("the command to end",
                           lambda: re.search(r"^status=(\d+)$", self.screen(), re.M), limit)
        return int(found.group(1))

    def close(self):
        self.tmux("kill-server")

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False
