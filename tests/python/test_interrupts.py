"""Ctrl-C and other signals reach long runs: the call ends with the exception
the signal handler raised, and a stream it interrupted is left as it was.
Run under the sanitizer build too (scripts/test.sh)."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _qev_vetra as qv
from interrupt_support import Interrupted, interrupt_after  # noqa: F401 (fixture)


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


LONG_RUNS = {
    "validate_dataframe": ("qv.validate_dataframe(data)", "data = frame(6, 0.0)"),
    "compare_drift": ("qv.compare_drift(train, test)", "train, test = frame(4, 0.0), frame(4, 0.5)"),
}


@pytest.mark.parametrize("name", sorted(LONG_RUNS))
def test_ctrl_c_stops_a_ten_million_row_run(name):
    call, setup = LONG_RUNS[name]
    script = textwrap.dedent(
        """
        import sys

        import numpy as np
        import _qev_vetra as qv

        n = 10_000_000
        rng = np.random.default_rng(7)

        def frame(n_cols, shift):
            return {
                f"c{j}": rng.normal(size=n) + shift if j % 2 else rng.integers(0, n, n)
                for j in range(n_cols)
            }

        SETUP
        # The profile hook tells whether the native call itself ended with the
        # exception, or returned and the interpreter raised it afterwards.
        events = []

        def hook(frame, event, arg):
            if event.startswith("c_") and getattr(arg, "__name__", "") == "NAME":
                events.append(event)

        print("ready", flush=True)
        sys.setprofile(hook)
        try:
            CALL
        except KeyboardInterrupt:
            sys.setprofile(None)
            print("KeyboardInterrupt", flush=True)
        else:
            sys.setprofile(None)
            print("completed", flush=True)
        print(" ".join(events), flush=True)
        """
    )
    script = script.replace("SETUP", setup).replace("CALL", call).replace("NAME", name)
    proc = subprocess.Popen(
        [sys.executable, "-c", script],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    try:
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        outcome = proc.stdout.readline()
        waited = time.monotonic() - sent
        events = proc.stdout.readline()
        assert proc.wait(timeout=120) == 0, proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
    # "completed" would mean the run ended before the signal: not a test of
    # interruption at all.
    assert outcome == "KeyboardInterrupt\n"
    assert events == "c_call c_exception\n"
    # Promptly is a few milliseconds; the bound only separates "stopped at
    # the next poll" from "ran to the end" on a loaded machine.
    assert waited < 2.0


def test_interrupted_into_report_leaves_the_stream_unfinalized(interrupt_after):
    rows = {"x": np.arange(400_000) % 977 * 0.5, "k": np.arange(400_000) % 1013}
    v = qv.StreamingValidator("s", {"sample_cap": 1_000_000})
    v.ingest_chunk(rows)
    with pytest.raises(Interrupted):
        interrupt_after(0.002)
        v.into_report()
    # Had the run not stopped, the validator would now be finalized.
    report = v.into_report()
    assert report.to_json() == qv.validate_dataframe(rows, label="s").to_json()


def test_interrupted_chunk_conversion_adds_no_rows(interrupt_after):
    v = qv.StreamingValidator("s", {"sample_cap": 10_000_000})
    v.ingest_chunk({"x": [0.5, 1.5]})
    chunk = {"x": [float(i % 97) for i in range(3_000_000)]}
    with pytest.raises(Interrupted):
        interrupt_after(0.002)
        v.ingest_chunk(chunk)
    assert v.into_report().n_rows == 2
