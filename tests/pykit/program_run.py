"""One run of a program under test, as both the Linux and the Windows sessions make it:
standard input a terminal (a pty), a pipe or the null device, with an end that types keys
into it; standard output and error files, or pipes nobody reads; waited for within a limit,
and the terminal and devices checked to be as they were.

What a program gives back it gives back before it is gone: the checks are made the moment
it has ended and before it is reaped (waitid with WNOWAIT), while it is a zombie, so that a
program whose terminal or device came back only after its end (from a process left behind,
say) is seen. The one exception is a Windows console under wine: its pty's settings are
the console host's (conhost), which puts them back by itself once the program has left the
console, after the program's end (docs/WINDOWS.md); those are waited for, bounded."""

import os
import select
import subprocess
import termios
import time

from pykit.testkit import CaseFailed, expect, wait_for_value

# Seconds for wine's console host to put its pty's settings back after the program
# has gone (it does so within milliseconds on an idle machine, and ends once its last
# program has); a bound for a loaded one, not a figure.
CONSOLE_SETTLE_LIMIT = 20


def full_pipe():
    """A pipe that nobody reads and that takes nothing more: (read end, write end)."""
    unread, written = os.pipe()
    os.set_blocking(written, False)
    for size in (4096, 1):
        try:
            while True:
                os.write(written, b"x" * size)
        except BlockingIOError:
            pass
    os.set_blocking(written, True)
    return unread, written


class Run:
    """What one run of a program left: its status (a negative one for a signal), what it
    printed, and the path of its terminal (None if it had none)."""

    def __init__(self, status, out, err, terminal):
        self.status, self.out, self.err, self.terminal = status, out, err, terminal


class Input:
    """Standard input for one run: kind "terminal" a new pty (its settings kept to compare
    after), "pipe", or anything else the null device. key_end is where a typed key goes
    (None for the null device); source is the program's end; path the terminal's path."""

    def __init__(self, kind):
        self.terminal = self.before = self.key_end = self.path = None
        if kind == "terminal":
            self.key_end, self.terminal = os.openpty()
            self.before = termios.tcgetattr(self.terminal)
            self.path = os.ttyname(self.terminal)
            self.source = os.dup(self.terminal)
        elif kind == "pipe":
            self.source, self.key_end = os.pipe()
        else:
            self.source = os.open(os.devnull, os.O_RDONLY)


def unread_pipe(kind):
    """A pipe that nobody reads, "closed" (its read end closed) or "full": (read end or
    None, write end)."""
    if kind == "full":
        return full_pipe()
    unread, written = os.pipe()
    os.close(unread)
    return None, written


def exited_unreaped(process):
    """True once process has ended; it is left unreaped (a zombie), so that what it left
    can be looked at as it was at its end."""
    return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def wait_for_end(program, process, limit):
    """Until process has ended, within limit seconds, woken the moment it ends (its pidfd
    becomes readable) and leaving it unreaped."""
    pidfd = os.pidfd_open(process.pid)
    try:
        start = time.monotonic()
        while not exited_unreaped(process):
            left = start + limit - time.monotonic()
            if left <= 0:
                raise CaseFailed(f"waited {time.monotonic() - start:.1f} s (limit {limit} s) "
                                 f"for {program} to end; it still runs")
            select.select([pidfd], [], [], left)
    finally:
        os.close(pidfd)


class Unreaped:
    """The running program as a case's while_running sees it: poll() and send_signal()
    as a Popen's, but a program that has ended is not reaped by them (a Popen's are), so
    that what it gave back is still looked at the moment it ended."""

    def __init__(self, process):
        self.pid = process.pid

    def poll(self):
        info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is None:
            return None
        return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status

    def send_signal(self, number):
        if self.poll() is None:
            os.kill(self.pid, number)


def run_to_end(processes, folder, program, command, given, *, terminal_name, while_running,
               limit, stdout_pipe, env, as_started, stderr_pipe=None, at_exit=None,
               terminal_settles=False):
    """Runs command with given (an Input) as standard input, standard output and error
    into folder/PROGRAM.out and .err (or stdout_pipe, stderr_pipe: a pipe nobody reads,
    "closed" or "full"); while_running(Unreaped(process)) meanwhile. Returns its status and
    both outputs once it has ended within limit seconds. At its end, before it is reaped,
    at_exit() checks what it was to give back, and the terminal (called terminal_name)
    must be as it was; terminal_settles: the terminal is another process's to put back
    after the program's end (wine's console host), and is waited for. Closes the
    program's ends of the run (the key end is the caller's: a case may have closed it to
    end the input)."""
    out_path, err_path = folder / f"{program}.out", folder / f"{program}.err"
    unread = []
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        outputs = [out, err]
        for at, kind in enumerate((stdout_pipe, stderr_pipe)):
            if kind:
                reader, outputs[at] = unread_pipe(kind)
                unread.append(reader)
        process = subprocess.Popen(command, stdin=given.source, stdout=outputs[0],
                                   stderr=outputs[1], preexec_fn=as_started, env=env)
        for output, kind in zip(outputs, (stdout_pipe, stderr_pipe)):
            if kind:
                os.close(output)
    processes.append(process)
    os.close(given.source)
    try:
        if while_running is not None:
            while_running(Unreaped(process))
        wait_for_end(program, process, limit)
        try:
            if at_exit is not None:
                at_exit()
            if given.terminal is not None and not terminal_settles:
                expect(f"the {terminal_name} at the end of {program}",
                       termios.tcgetattr(given.terminal), given.before)
        finally:
            status = process.wait()
        if given.terminal is not None and terminal_settles:
            wait_for_value(f"the {terminal_name} after {program}",
                           lambda: termios.tcgetattr(given.terminal), given.before,
                           CONSOLE_SETTLE_LIMIT, interval=0.01)
    finally:
        for fd in (given.terminal, *unread):
            if fd is not None:
                os.close(fd)
    return status, out_path.read_bytes(), err_path.read_bytes()
