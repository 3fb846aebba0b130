"""The session that runs the real .COM files in DOSBox against panelsim, headless
under Xvfb (the session interface is in pykit.session).

What DOS printed comes from standard output redirected to a file inside DOS, the exit
status from an IF ERRORLEVEL ladder, the bytes on the line from panelsim's log.
"""

import os
from pathlib import Path

import dosbox
from pykit.panel import END_MARK, let_the_line_drain
from pykit.session import KEY_RETYPE, RUN_LIMIT, Session
from pykit.testkit import CaseFailed, expect, expect_soon, wait_until

PANELSIM_END_LIMIT = 10  # seconds for panelsim to read the line to its end once DOSBox is gone

# The monitors by their DOS names.
DOS_NAMES = {"panelmon": "PANELMON", "panelmon2": "PANELMN2"}


class DOSBoxSession(Session):
    line_end = b"\r\n"  # as DOS ends a line that a program prints

    def __init__(self, name, dos_dir, panelsim):
        super().__init__(name, "e2e")
        self.dos_dir = Path(dos_dir)
        self.panelsim = panelsim
        self.drive = dosbox.make_drive(self.dir / "c", self.dos_dir)
        self.display = None
        self.box = None

    def __exit__(self, kind, value, trace):
        try:
            return super().__exit__(kind, value, trace)
        finally:
            if self.display is not None:
                self.display.close()

    def start_panel(self, label, options=(), script="", cable=False):
        """panelsim on a free loopback port that DOSBox's nullmodem reaches; with cable,
        on the panel's end of a pty pair whose PC end DOSBox opens as directserial."""
        if not cable:
            panel = self.start_panelsim(self.panelsim, label, options, script)
            panel.serial = dosbox.nullmodem(panel.port)
            return panel
        pc_end, panel_end, socat = self.socat_pair(label)
        panel = self.start_panelsim(self.panelsim, label, options, script, device=panel_end)
        panel.pc_device, panel.cable = pc_end, socat
        panel.serial = dosbox.directserial(pc_end)
        return panel

    def run_dosbox(self, batch_lines, com1=None, com2=None, while_running=None,
                   limit=RUN_LIMIT, after_typing=None, ends_dosbox=False):
        """Runs the batch lines in DOSBox, and ends DOSBox once they are done and the
        line has had time to carry the last bytes a program left in its UART. With
        ends_dosbox, the batch file's EXIT ends it, and nothing waits for the line."""
        if self.display is None:
            self.display = dosbox.Display()
        dosbox.write_batch(self.drive, batch_lines)

        def serial(panel):
            return "disabled" if panel is None else panel.serial

        self.box = dosbox.DOSBox(self.display, self.drive, self.dir, serial(com1), serial(com2))
        box = self.box
        self.processes.append(box.process)
        if while_running is not None:
            while_running(box.process)
        if after_typing:
            self.type_to_end(after_typing, limit)
        if ends_dosbox:
            wait_until("the batch file to end DOSBox", lambda: not box.running(), limit)
            if box.process.returncode != 0:
                raise CaseFailed(f"DOSBox ended with status {box.process.returncode}")
            return
        wait_until("the batch file to finish in DOSBox",
                   lambda: box.done() or not box.running(), limit)
        if not box.running():
            raise CaseFailed(f"DOSBox ended early with status {box.process.returncode}")
        # The batch file's end comes long after a program's last byte has left the
        # emulated UART (its status ladder alone is 500 lines); this is the time for a
        # stray byte to show.
        let_the_line_drain()
        box.stop()

    def type_to_end(self, text, limit):
        """Types text, which ends the batch file (an exit typed at the prompt), and sees
        it do so; typed again after KEY_RETYPE seconds, within limit."""
        typed = 0
        while True:
            self.type_text(text)
            typed += 1
            try:
                wait_until(f"{text!r} typed {typed} times to end the batch file",
                           lambda: self.box.done() or not self.box.running(),
                           min(KEY_RETYPE, limit))
                return
            except CaseFailed:
                limit -= KEY_RETYPE
                if limit <= 0:
                    raise

    def run_monitor(self, program, com1=None, com2=None, while_running=None,
                    limit=RUN_LIMIT):
        """Runs a monitor in DOSBox under its DOS name: its status, from an ERRORLEVEL
        ladder, and what it printed, from standard output redirected to a file."""
        self.run_dosbox([f"{DOS_NAMES[program]} > C:\\OUT.TXT",
                         *dosbox.status_ladder(1, "C:\\ST.TXT")],
                        com1=com1, com2=com2, while_running=while_running, limit=limit)
        return self.dos_status("ST.TXT"), self.dos_file("OUT.TXT")

    def type_key(self, key="x"):
        """Presses a key in the DOSBox window."""
        self.box.press(key)

    def expect_sent(self, what, panel, wanted):
        """DOSBox has been ended and has closed the line. Over TCP panelsim then ends
        once it has read the line to its end, its log then whole; on a pty pair (whose
        far end socat keeps open) the end mark goes on the PC end DOSBox has let go."""
        if panel.pc_device is None:
            wait_until(f"panelsim {panel.log.stem} to end with the line closed",
                       lambda: panel.process.poll() is not None, PANELSIM_END_LIMIT)
            expect(what, panel.bytes_from_pc(), wanted, panel)
            return
        pc_end = os.open(panel.pc_device, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            os.write(pc_end, END_MARK)
        finally:
            os.close(pc_end)
        expect_soon(f"{what} (then the case's end mark)", panel.bytes_from_pc,
                    wanted + END_MARK, panel)

    def monitor_ended(self, process):
        """The batch file that runs the monitor has done, or DOSBox has ended."""
        return self.box.done() or not self.box.running()

    def type_text(self, text):
        """Types text into the DOSBox window, a line feed as Return."""
        self.box.type_text(text)

    def dos_file(self, name):
        return dosbox.dos_file(self.drive, name)

    def dos_status(self, name):
        return dosbox.dos_status(self.drive, name)
