"""A wine of its own for the Windows programs: a fresh prefix in a folder of the build,
one persistent wine server for as long as it is wanted (a test suite, a benchmark), and
COM1 and COM2 mapped by the registry to two links that a case points at a fresh pty.
tests/windows/wine_suite.py makes and ends the suite's (CTest's windows.setup and
windows.cleanup).

Wine gives every real serial device of the machine a COM number of its own (here the
machine's console, /dev/ttyS0, would be one): those mappings are removed, and checked
again before each run, so that no test can ever reach a real port.
"""

import os
import signal
import subprocess
import time
from pathlib import Path

START_LIMIT = 120          # seconds for wineboot to make the prefix
RUN_LIMIT = 30             # seconds for one wine command of the set-up
END_LIMIT = 10             # seconds for the server to end once told
SETUP_TRIES = 3
PORTS = ("com1", "com2")


class SetupFailed(Exception):
    pass


class Wine:
    def __init__(self, folder):
        self.folder = Path(folder).resolve()
        self.prefix = self.folder / "prefix"
        self.ports = self.folder / "ports"
        self.pid_file = self.folder / "wineserver.pid"
        self.env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            # No Mono or Gecko installer, no menu entries, and no device drivers for
            # USB and HID, whose helper would keep a core busy.
            "WINEDLLOVERRIDES":
                "mscoree,mshtml=;winemenubuilder.exe=d;winebus.sys,wineusb.sys,winehid.sys=d",
        })

    def port_link(self, port):
        return self.ports / port

    def run(self, *args, limit=RUN_LIMIT):
        # What it says goes to a file: the services a first program starts keep running
        # with its standard files, and would hold a pipe open.
        log = self.folder / "set-up.log"
        with open(log, "ab") as out:
            done = subprocess.run(list(args), env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=out, timeout=limit)
        if done.returncode != 0:
            said = log.read_bytes()[-500:].decode(errors="replace")
            raise SetupFailed(f"{' '.join(args)}: status {done.returncode}, {said!r}")

    # --- the server ---

    def server_pid(self):
        """The pid of the suite's server, if it runs."""
        try:
            pid = int(self.pid_file.read_text())
        except (OSError, ValueError):
            return None
        return pid if self.owned(pid) else None

    def owned(self, pid):
        """Whether pid is a process of this prefix (its environment names it)."""
        try:
            environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        except OSError:
            return False
        return f"WINEPREFIX={self.prefix}".encode() in environ

    def processes(self):
        """Every process of this prefix: the server and the services it started."""
        found = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit() and int(entry.name) != os.getpid() and \
                    self.owned(int(entry.name)):
                found.append(int(entry.name))
        return found

    def end_all(self):
        """Ends the server and every process of this prefix, by pid; bounded."""
        pids = self.processes()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + END_LIMIT
            while time.monotonic() < deadline:
                pids = [pid for pid in pids if Path(f"/proc/{pid}").exists() and
                        not zombie(pid)]
                if not pids:
                    break
                time.sleep(0.05)
            if not pids:
                break
        self.pid_file.unlink(missing_ok=True)

    def start_server(self):
        # In the foreground of a session of its own, so that its pid is the one kept
        # and no terminal or test's pipe is tied to it.
        server = subprocess.Popen(["wineserver", "--foreground", "--persistent"], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.pid_file.write_text(str(server.pid))

    # --- the ports ---

    def remove_real_ports(self):
        """Removes every COM or LPT mapping of the prefix that does not lead to one of
        the suite's port links; returns what was removed."""
        removed = []
        devices = self.prefix / "dosdevices"
        for entry in devices.iterdir():
            name = entry.name.lower()
            if not (name.startswith("com") or name.startswith("lpt")):
                continue
            target = os.readlink(entry) if entry.is_symlink() else None
            if target is None or Path(target) not in [self.port_link(p) for p in PORTS]:
                entry.unlink()
                removed.append(f"{entry.name} -> {target}")
        return removed

    def point_port(self, port, device):
        """Points the port's link (COM1 or COM2) at device, a pty or anything else."""
        link = self.port_link(port)
        fresh = link.with_name(f".{port}.new")
        fresh.unlink(missing_ok=True)
        fresh.symlink_to(device)
        os.replace(fresh, link)

    def setup(self):
        """Makes the prefix, maps COM1 and COM2 and starts the server; a summary. Tried
        again from the start when a step fails (a busy machine can make one miss)."""
        failures = []
        for _ in range(SETUP_TRIES):
            try:
                return self.setup_once()
            except (SetupFailed, subprocess.TimeoutExpired) as failure:
                failures.append(str(failure))
                print(f"wine set-up failed, tried again: {failure}")
                self.end_all()
        raise SystemExit("wine could not be set up: " + "; ".join(failures))

    def setup_once(self):
        self.end_all()
        subprocess.run(["rm", "-rf", str(self.prefix), str(self.ports)], check=True)
        self.ports.mkdir(parents=True)
        for port in PORTS:
            self.point_port(port, self.folder / "no-panel-yet")
        self.run("wineboot", "-i", limit=START_LIMIT)
        for port in PORTS:
            self.run("wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", port.upper(),
                     "/t", "REG_SZ", "/d", str(self.port_link(port)), "/f")
        # The mapping is read when the server starts: the server is let end by itself,
        # the registry saved, and started for good.
        self.run("wineserver", "--wait", limit=START_LIMIT)
        self.end_all()
        self.start_server()
        # The services start with the first program; here, so that no case's pipes are
        # held by them. A program that came before the server listened started a server
        # of its own, and ours has ended: then it is tried again.
        self.run("wine", "cmd", "/c", "exit")
        removed = self.remove_real_ports()
        mapped = {p: os.readlink(self.prefix / "dosdevices" / p)
                  for p in PORTS if (self.prefix / "dosdevices" / p).is_symlink()}
        if set(mapped) != set(PORTS) or self.server_pid() is None:
            raise SetupFailed(f"wine did not map COM1 and COM2 to the suite's links: {mapped}, "
                              f"or its server ended ({self.server_pid()})")
        return f"wine server {self.server_pid()}; removed {removed or 'nothing'}; mapped {mapped}"


def zombie(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True
