"""A bounded wait, and the failure it ends in: what DOSBox's set-up waits with (Xvfb
to answer, DOSBox's window to appear), and so what the demo and the tests wait with."""

import time


class CaseFailed(Exception):
    """A wait that ran out, or a step that could not be made (Xvfb or DOSBox that would
    not start): the case fails with it, the demo says it and ends."""


def wait_until(what, predicate, limit, interval=0.05, seen=None):
    """The first true value of predicate(), tried until limit seconds have gone by; the
    case fails then, saying what it waited for, for how long, and (seen: a function that
    describes the state) what it saw last. Every wait of a case is one of these: on the
    state it checks, bounded."""
    start = time.monotonic()
    deadline = start + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            waited = time.monotonic() - start
            last = f"; saw {seen()!r}" if seen is not None else ""
            raise CaseFailed(f"waited {waited:.1f} s (limit {limit} s) for {what}{last}")
        time.sleep(interval)
