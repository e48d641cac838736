"""Every benchmark script runs to its end at its smallest size in a process
that may use a single CPU (as under `taskset`, a container's cpuset or a
batch scheduler), with whatever optional packages this environment has,
and prints figures. A script that hands a library a thread count taken from
the host rather than from the process's affinity stops there."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "bench"

# Each script with the arguments of its smallest size, and what it cannot run
# without (the sentence-embedding tool is an extra of the checkout).
SMALLEST = {
    "advisor.py": (["--smoke"], None),
    "clause_builder.py": (["--smoke"], None),
    "embedding.py": (["--smoke"], "tools.embedding"),
    "filters.py": (["--smoke"], None),
    "first_search.py": (["--smoke"], None),
    "fusion.py": (["--smoke"], None),
    "hybrid.py": (["--smoke"], None),
    "kernels.py": (["--smoke"], None),
    "pair_check.py": (["--smoke"], None),
    "row_screen.py": (["--smoke"], None),
    "screened_search.py": (["--smoke"], None),
    "shard_text_rank.py": (["--smoke"], None),
    "streaming_batches.py": (["--smoke"], None),
    "text_folder.py": (["--smoke"], None),
    "text_search.py": (["--smoke"], None),
    "types_construction.py": (["--smoke"], None),
    "vector_add_memory.py": (["--smoke"], None),
    "vector_search.py": (["--smoke"], None),
}
HELPERS = {"timing.py"}  # imported by the scripts, not run

# The lines every script prints before its first measurement.
PREAMBLE = re.compile(r"^(CPU:|load average|at the end, load average)")


def test_every_script_has_a_smallest_size():
    scripts = {p.name for p in BENCH.glob("*.py")} - HELPERS
    assert scripts == set(SMALLEST)


def embedding_tool_ready():
    try:
        from tools.embedding import weights_zip

        weights_zip()
    except Exception:  # the tool's packages or its weights are missing
        return False
    return True


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this platform")
@pytest.mark.parametrize("script", sorted(SMALLEST))
def test_script_runs_on_one_cpu(script, tmp_path):
    args, needs = SMALLEST[script]
    if needs == "tools.embedding" and not embedding_tool_ready():
        pytest.skip("the sentence-embedding tool is not installed")
    cpu = min(os.sched_getaffinity(0))
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "NUMBA_NUM_THREADS")}
    env["TARNIX_EMBEDDING_CACHE"] = str(tmp_path / "embeddings.sqlite3")
    done = subprocess.run(
        [sys.executable, str(BENCH / script), *args], cwd=ROOT, env=env, capture_output=True, text=True,
        timeout=600, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    assert done.returncode == 0, f"{script} failed on one CPU:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    assert "1 of" in done.stdout or os.cpu_count() == 1, done.stdout[:500]  # the script saw the one CPU
    figures = [line for line in done.stdout.splitlines() if re.search(r"\d", line) and not PREAMBLE.match(line)]
    assert figures, f"{script} printed no figure:\n{done.stdout}"
