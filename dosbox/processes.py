"""Ending the processes we started, each by its own pid (other programs of the same
name on the machine are not ours): asked first, then killed."""

import subprocess

STOP_LIMIT = 10        # seconds for a process to end once asked


def end_process(process, limit=STOP_LIMIT):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=limit)


def end_processes(processes, limit=STOP_LIMIT):
    """Ends them all, the last started first; all are asked before any is waited for."""
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()
    for process in reversed(processes):
        end_process(process, limit)
