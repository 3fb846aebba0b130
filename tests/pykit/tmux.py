"""A terminal of its own, made by a tmux server of its own, for a program that draws
on the screen: keys typed into it, and the screen as a user would see it."""

import itertools
import os
import re
import subprocess

from pykit.testkit import CaseFailed, wait_until


class Tmux:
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

    def rows(self):
        """The rows of the visible screen as they are drawn, none joined to the next."""
        return self.tmux("capture-pane", "-p").stdout.split("\n")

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
