"""A bounded wait, and the failure it ends in: what DOSBox's set-up waits with (Xvfb
to answer, DOSBox's window to appear), and so what the demo and the tests wait with."""

import time
from pathlib import Path


class CaseFailed(Exception):
    """A wait that ran out, or a step that could not be made (Xvfb or DOSBox that would
    not start): the case fails with it, the demo says it and ends."""


def said_by(errors):
    """What a process said on standard error: errors is a path, a function that gives
    the text, or None."""
    if errors is None:
        return ""
    if callable(errors):
        text = errors()
    else:
        path = Path(errors)
        text = path.read_bytes() if path.exists() else b""
    if isinstance(text, bytes):
        text = text.decode(errors="replace")
    return text.strip()


def wait_until(what, predicate, limit, interval=0.05, seen=None, child=None, errors=None):
    """The first true value of predicate(), tried until limit seconds have gone by; the
    case fails then, saying what it waited for, for how long, and (seen: a function that
    describes the state) what it saw last. Every wait of a case is one of these: on the
    state it checks, bounded.

    child: the process (a Popen) whose work the state is: once it has ended without the
    state, the wait fails at once with its status and what it said on standard error
    (errors: a path, or a function that gives the text), not at the limit."""
    start = time.monotonic()
    deadline = start + limit
    while True:
        ended = child is not None and child.poll() is not None
        value = predicate()
        if value:
            return value
        if ended:
            said = said_by(errors)
            raise CaseFailed(f"{what}: the process ended with status {child.returncode} "
                             f"after {time.monotonic() - start:.1f} s without it"
                             + (f", saying: {said}" if said else ", saying nothing"))
        if time.monotonic() >= deadline:
            waited = time.monotonic() - start
            last = f"; saw {seen()!r}" if seen is not None else ""
            raise CaseFailed(f"waited {waited:.1f} s (limit {limit} s) for {what}{last}")
        time.sleep(interval)
