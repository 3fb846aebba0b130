"""One run of a program under test, as both the Linux and the Windows sessions make it:
standard input a terminal (a pty), a pipe or the null device, with an end that types keys
into it; standard output and error files, or pipes nobody reads; waited for within a limit, and the
terminal checked to be as it was."""

import os
import subprocess
import termios

from pykit.testkit import CaseFailed, expect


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


def run_to_end(processes, folder, program, command, given, *, terminal_name, while_running,
               limit, stdout_pipe, env, as_started, stderr_pipe=None):
    """Runs command with given (an Input) as standard input, standard output and error
    into folder/PROGRAM.out and .err (or stdout_pipe, stderr_pipe: a pipe nobody reads,
    "closed" or "full"); while_running(process) meanwhile. Returns its status and both
    outputs once it has ended within limit seconds, with the terminal (called
    terminal_name) as it was; closes the program's ends of the run (the key end is the
    caller's: a case may have closed it to end the input)."""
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
            while_running(process)
        try:
            status = process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise CaseFailed(f"{program} still running after {limit} s")
        if given.terminal is not None:
            expect(f"the {terminal_name} after {program}", termios.tcgetattr(given.terminal),
                   given.before)
    finally:
        for fd in (given.terminal, *unread):
            if fd is not None:
                os.close(fd)
    return status, out_path.read_bytes(), err_path.read_bytes()
