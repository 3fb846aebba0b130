#!/usr/bin/env python3
"""The README's demo, run as a new user would, in a terminal made by tmux: the view
shows the identifier, a switch pressed in the view reaches line 1, q ends the monitor
with status 0, and paneltext's texts reach the panel.

    demo_test.py SOURCE_DIR BUILD_DIR
"""

import os
import subprocess
import sys
import time

LIMIT = 60


def main():
    source, build = sys.argv[1], sys.argv[2]
    server = f"paneltools-demo-{os.getpid()}"
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "TMUX")}
    env.update(PANEL_DEMO_NO_BUILD="1", PANEL_DEMO_BUILD_DIR=build, TERM="xterm")

    def tmux(*args):
        return subprocess.run(["tmux", "-L", server, *args], env=env, capture_output=True,
                              text=True, timeout=10)

    def screen():
        return tmux("capture-pane", "-p", "-S", "-100").stdout

    def wait_for(text):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            if text in screen():
                return
            time.sleep(0.2)
        raise SystemExit(f"FAILED demo: {text!r} did not appear; the screen:\n{screen()}")

    tmux("new-session", "-d", "-x", "120", "-y", "45",
         f"cd {source} && scripts/demo 'Hi there' second; echo demo-exit=$?; sleep 600")
    try:
        wait_for("| ID=A042")
        wait_for('write line 1 "Sw  Release"')
        tmux("send-keys", "0")
        wait_for("| Sw0 Pressed")
        tmux("send-keys", "0")
        wait_for('switch state 0')
        tmux("send-keys", "q")
        wait_for("panelmon ended with status 0")
        wait_for('the panel shows on line 0: "Hi there"')
        wait_for('the panel shows on line 1: "second"')
        wait_for("demo-exit=0")
    finally:
        tmux("kill-server")
    print("passed demo")


if __name__ == "__main__":
    main()
