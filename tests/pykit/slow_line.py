"""A serial line that takes the PC's bytes slowly, as a panel at 1200 bit/s does beside
a program that writes faster: two pty pairs, the PC's end (pc_device, for the program)
and the panel's (panel_device, for panelsim), and a thread that carries the bytes
between their masters. While slow, the PC's bytes cross a few at a time with a pause
between, so that the program's side of the line stays full and it waits in the middle
of a frame; after fast() they cross at once. The panel's bytes always cross at once.
Both far ends are held open here, so that a program's end never hangs the line up."""

import fcntl
import os
import select
import struct
import termios
import threading
import time
import tty

SLOW_BYTES = 16      # bytes from the PC carried at a time while slow
SLOW_PAUSE = 0.01    # seconds between them: about 1.6 KB/s, a slow wine writes faster
# What a pty's master holds for its reader at most (the PC's side holds 20 KiB more).
MASTER_HOLDS = 4095


class SlowLine:
    def __init__(self):
        self.pc_master, self.pc_far = os.openpty()
        self.panel_master, self.panel_far = os.openpty()
        for fd in (self.pc_far, self.panel_far):
            tty.setraw(fd)
        self.pc_device = os.ttyname(self.pc_far)
        self.panel_device = os.ttyname(self.panel_far)
        self.slow = True
        self.carried = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.carry, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stopping = True
        self.thread.join()
        for fd in (self.pc_master, self.pc_far, self.panel_master, self.panel_far):
            os.close(fd)
        return False

    def carry(self):
        while not self.stopping:
            ready, _, _ = select.select([self.pc_master, self.panel_master], [], [], 0.05)
            if self.panel_master in ready:
                os.write(self.pc_master, os.read(self.panel_master, 4096))
            if self.pc_master in ready:
                data = os.read(self.pc_master, SLOW_BYTES if self.slow else 4096)
                os.write(self.panel_master, data)
                self.carried += len(data)
                if self.slow:
                    time.sleep(SLOW_PAUSE)

    def fast(self):
        self.slow = False

    def waiting(self):
        """The PC's bytes that wait on the master to cross (at most MASTER_HOLDS)."""
        return struct.unpack("i", fcntl.ioctl(self.pc_master, termios.FIONREAD, b"\0" * 4))[0]

    def full(self):
        """The PC's side full, its writer waiting: the master holds all it takes and
        bytes have crossed slowly since (the PC's side fills in milliseconds, the slow
        crossing of these more than a second)."""
        return self.waiting() >= MASTER_HOLDS - SLOW_BYTES and self.carried >= 2048

    def quiet(self):
        """Every byte the PC wrote has crossed."""
        return self.waiting() == 0
