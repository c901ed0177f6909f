"""A fixture that interrupts a call from a Python signal handler, as Ctrl-C does."""

import signal

import pytest


class Interrupted(Exception):
    pass


@pytest.fixture
def interrupt_after():
    """Arms SIGALRM to raise Interrupted from its Python handler.

    Arm it inside the `pytest.raises` block: under load the alarm can fire
    before a block entered afterwards has started.
    """

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)
