"""Memory exhaustion raises MemoryError instead of killing the interpreter,
and a builder or stream whose call ran out of memory is left as it was.

Each case runs in a child process whose address space is capped a little
above what it already uses (the same as `ulimit -v`), so the machine running
the tests never comes near its own limit. The cap does not work under
AddressSanitizer, whose shadow memory needs far more address space."""

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import os
    import resource
    import sys

    import numpy as np
    import _qev_vetra as qv

    MiB = 2**20


    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024


    def cap_memory(headroom):
        limit = vm_size() + headroom
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))


    def uncap_memory():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


    def check_memory_error(call):
        try:
            call()
        except MemoryError:
            print("MemoryError")
        else:
            print("returned")


    # 1 GiB of float64 behind a sparse file: mapped, never read before a copy.
    mapped = np.memmap(
        os.path.join(sys.argv[1], "big.bin"), dtype=np.float64, mode="w+", shape=(2**27,)
    )
    """
)

CASES = {
    "validate_dataframe: copying a memory map": """
        cap_memory(256 * MiB)
        check_memory_error(lambda: qv.validate_dataframe({"a": mapped}))
    """,
    # The column converts; the engine's own working copies do not fit.
    "validate_dataframe: inside the engine": """
        data = {"a": np.arange(2**24, dtype=np.float64)}
        cap_memory(160 * MiB)
        check_memory_error(lambda: qv.validate_dataframe(data))
    """,
    "compare_drift": """
        cap_memory(256 * MiB)
        check_memory_error(lambda: qv.compare_drift({"a": mapped}, {"a": mapped}))
    """,
    "validate_and_compare": """
        cap_memory(256 * MiB)
        check_memory_error(lambda: qv.validate_and_compare({"a": mapped}, {"a": np.ones(3)}))
    """,
    "causal_guardrail": """
        data = {"a": np.arange(2**24, dtype=np.float64), "b": np.arange(2**24)}
        cap_memory(300 * MiB)
        check_memory_error(lambda: qv.causal_guardrail(data))
    """,
    "detect_temporal_issues": """
        cap_memory(256 * MiB)
        check_memory_error(lambda: qv.detect_temporal_issues({"t": mapped}, "t"))
    """,
    "StreamingValidator.ingest_chunk keeps the stream": """
        v = qv.StreamingValidator("s", {"sample_cap": 2**30})
        v.ingest_chunk({"a": np.arange(5.0)})
        cap_memory(256 * MiB)
        check_memory_error(lambda: v.ingest_chunk({"a": mapped}))
        uncap_memory()
        print(v.into_report().to_json() == qv.validate_dataframe({"a": np.arange(5.0)}, "s").to_json())
    """,
    "StreamingValidator.into_report keeps the stream": """
        rows = {"a": np.arange(2**23, dtype=np.float64)}
        v = qv.StreamingValidator("s", {"sample_cap": 2**30})
        v.ingest_chunk(rows)
        cap_memory(32 * MiB)
        check_memory_error(lambda: v.into_report())
        uncap_memory()
        print(v.into_report().to_json() == qv.validate_dataframe(rows, "s").to_json())
    """,
    "LineageBuilder keeps its graph": """
        def build():
            b = qv.LineageBuilder("run")
            return b, b.add_impression("users.csv", columns=["id"])
        b, root = build()
        wide = "c" * MiB
        cap_memory(64 * MiB)
        check_memory_error(lambda: b.add_impression("wide", columns=[wide] * 256))
        check_memory_error(
            lambda: b.add_idea("many", "op", [root], params={str(k): wide for k in range(256)})
        )
        uncap_memory()
        print(b.finish().emit_text() == build()[0].finish().emit_text())
    """,
}

EXPECTED = {
    "StreamingValidator.ingest_chunk keeps the stream": "MemoryError\nTrue\n",
    "StreamingValidator.into_report keeps the stream": "MemoryError\nTrue\n",
    "LineageBuilder keeps its graph": "MemoryError\nMemoryError\nTrue\n",
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_memory_exhaustion_raises_memory_error(name, tmp_path):
    script = PRELUDE + textwrap.dedent(CASES[name])
    proc = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=600,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
    )
    # An abort shows as a negative return code (the signal) and no output.
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == EXPECTED.get(name, "MemoryError\n"), proc.stderr
