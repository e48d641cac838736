"""Saves killed at any moment, or run at once: the next completed save leaves
the folder alone beside its siblings and gives back the entries a killed one
was carrying; a save still running holds the folder, and the next one waits
for it, so saves of one folder from many threads and processes all complete
and keep the user's own entries."""

import os
import random
import re
import subprocess
import sys
import time

import pytest

from tarnix_engine import _persistence
from tarnix_engine._row_screen import RowScreen
from tarnix_engine._screened_search import ScreenedSearch
from tarnix_engine.indexes._shard_flow import _StreamingCore
from tarnix_engine.indexes._tarnix_impl import _TarnixCore
from tarnix_engine.indexes._term_scoring import _RelevanceCore
from tarnix_engine.kernels.core import _CoreIndex

# Runs in a process of its own: builds a small index of the kind named, then
# saves it into the folder named. The mode says how: "once"; "loop" (saving
# until killed); "rounds" (eight saves); "threads" (eight saves in each of
# four threads at once), both once a line is read from stdin; or the step at
# which the save stops and waits to be killed.
_SAVER = r"""
import os, sys, time
import numpy as np
from tarnix_engine import _persistence

kind, folder, mode = sys.argv[1:4]
rows = np.random.default_rng(5).standard_normal((40, 8)).astype(np.float32)
ids = [f"d{i}" for i in range(40)]
texts = [f"river stone {i} harbor {i % 7}" for i in range(40)]
if kind == "store":
    from tarnix_engine import _row_screen as module
    index = module.RowScreen()
    index.add(ids, [{"year": i, "tags": ["a", "b"]} for i in range(40)])
elif kind == "screened":
    from tarnix_engine import _screened_search as module
    from tarnix_engine._row_screen import RowScreen
    from tarnix_engine.indexes._tarnix_impl import _TarnixCore
    index = module.ScreenedSearch(_TarnixCore(), RowScreen())
    index.add(ids, rows, roles=[["r"]] * 40)
elif kind == "streaming":
    from tarnix_engine.indexes import _shard_flow as module
    index = module._StreamingCore()
    index.add_batch(texts[:20], rows[:20])
    index.add_batch(texts[20:], rows[20:])
elif kind == "core":
    from tarnix_engine.kernels import core as module
    index = module._CoreIndex()
    index.fit(rows, False)
elif kind == "text":
    from tarnix_engine.indexes import _term_scoring as module
    index = module._RelevanceCore()
    index.add(ids, texts)
else:
    from tarnix_engine.indexes import _tarnix_impl as module
    index = module._TarnixCore()
    index.add(ids, rows)


def wait_to_be_killed(*_):
    print("paused", flush=True)
    time.sleep(600)


if mode == "commit":  # written whole, not yet swapped in
    module.commit_folder = wait_to_be_killed
elif mode == "carry":  # the old folder's other entries moved in, not yet swapped
    _persistence._exchange = wait_to_be_killed
elif mode == "between renames":
    _persistence._exchange = lambda a, b: False
    rename = os.rename

    def retire_then_wait(src, dst):
        rename(src, dst)
        if os.fspath(dst).endswith(".old"):
            wait_to_be_killed()

    os.rename = retire_then_wait
elif mode == "config":  # the first fsync is write_config's, of its temporary file
    os.fsync = wait_to_be_killed
elif mode in ("rounds", "threads"):
    # Each save of the folder lingers where two at once would lose entries:
    # the old folder's carried away, its own folder not yet swapped in.
    exchange = _persistence._exchange
    _persistence._exchange = lambda a, b: (os.fspath(b) == folder and time.sleep(0.01), exchange(a, b))[1]
print("ready", flush=True)
if mode in ("rounds", "threads"):
    from concurrent.futures import ThreadPoolExecutor

    sys.stdin.readline()  # savers started together begin together

    width = 4 if mode == "threads" else 1
    with ThreadPoolExecutor(width) as pool:
        for rounds in [pool.submit(lambda: [index.save(folder) for _ in range(8)]) for _ in range(width)]:
            rounds.result()  # a save that failed fails the process
else:
    index.save(folder)
while mode == "loop":
    index.save(folder)
"""

CLASSES = {
    "vector": _TarnixCore,
    "text": _RelevanceCore,
    "streaming": _StreamingCore,
    "screened": ScreenedSearch,
    "store": RowScreen,
}
STAGED = [kind for kind in CLASSES if kind != "store"]
# Every saved type the saver builds, with the rows a loaded folder holds.
ROWS_HELD = {kind: (lambda folder, cls=cls: cls.load(folder).size) for kind, cls in CLASSES.items()}
ROWS_HELD["core"] = lambda folder: _CoreIndex.load(folder).matrix.rows


def start(kind, folder, mode):
    child = subprocess.Popen([sys.executable, "-c", _SAVER, kind, str(folder), mode],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n"
    return child


def paused(kind, folder, mode):
    child = start(kind, folder, mode)
    assert child.stdout.readline() == "paused\n"
    return child


def kill(child):
    child.kill()
    child.wait()
    child.stdout.close()
    assert child.returncode == -9


def save_once(kind, folder):
    child = start(kind, folder, "once")
    child.communicate()
    assert child.returncode == 0


def listing(folder):
    return sorted(os.listdir(folder))


def stagings(parent):
    return [name for name in listing(parent) if name.startswith(".idx.saving-")]


@pytest.fixture
def saved(tmp_path):
    """A folder saved once, holding files of the user's own beside the index."""
    def make(kind, name="idx"):
        final = tmp_path / name
        save_once(kind, final)
        (final / "notes.txt").write_text("mine")
        (final / "extra").mkdir()
        (final / "extra" / "data.bin").write_bytes(b"\x00\x01")
        return final

    return make


def users_entries_are_there(final):
    return (final / "notes.txt").read_text() == "mine" and (final / "extra" / "data.bin").read_bytes() == b"\x00\x01"


@pytest.mark.parametrize("kind", CLASSES)
def test_the_next_save_leaves_nothing_of_killed_saves(kind, saved):
    final = saved(kind)
    rng = random.Random(kind)
    for _ in range(4):
        child = start(kind, final, "loop")
        time.sleep(rng.uniform(0, 0.2))
        kill(child)
    # Then exactly at each step that leaves something behind.
    if kind == "store":
        kill(paused(kind, final, "config"))
        assert [n for n in listing(final) if re.fullmatch(r"\.config\.json\.\d+\.\d+\.tmp", n)]
    else:
        for mode in ("commit", "config"):
            kill(paused(kind, final, mode))
        kill(paused(kind, final, "carry"))
        assert not (final / "notes.txt").exists()  # carried into the killed save's staging
        assert len(stagings(final.parent)) >= 3

    save_once(kind, final)
    assert listing(final.parent) == ["idx"]
    assert users_entries_are_there(final)
    if kind == "store":
        assert listing(final) == ["config.json", "extra", "filter.db", "notes.txt"]
    assert CLASSES[kind].load(str(final)).size == 40


@pytest.mark.parametrize("kind", STAGED)
def test_a_save_waits_for_one_still_running_then_cleans_up_after_it(kind, saved):
    final = saved(kind)
    running = paused(kind, final, "carry")
    try:
        [staging] = stagings(final.parent)
        waiting = start(kind, final, "once")
        # Saves of one folder run one at a time: the running one's staging,
        # and what it carried, stay its own.
        assert stagings(final.parent) == [staging]
        assert not (final / "notes.txt").exists()
    finally:
        kill(running)
    waiting.communicate()
    assert waiting.returncode == 0
    assert listing(final.parent) == ["idx"]
    assert users_entries_are_there(final)


@pytest.mark.parametrize("how", ["threads", "processes"])
@pytest.mark.parametrize("kind", ROWS_HELD)
def test_saves_of_one_folder_at_once_all_complete_and_keep_the_users_entries(kind, how, saved):
    final = saved(kind)
    savers = [start(kind, final, "threads")] if how == "threads" else [start(kind, final, "rounds") for _ in range(4)]
    for saver in savers:
        saver.stdin.write("go\n")
        saver.stdin.flush()
    for saver in savers:
        saver.communicate()
    assert [saver.returncode for saver in savers] == [0] * len(savers)
    assert listing(final.parent) == ["idx"]
    assert users_entries_are_there(final)
    assert ROWS_HELD[kind](str(final)) == 40


def test_a_swap_killed_between_its_renames_is_kept_until_restored(saved):
    final = saved("vector")
    kill(paused("vector", final, "between renames"))
    assert not final.exists()
    with pytest.raises(FileNotFoundError, match="a save was interrupted") as refused:
        _TarnixCore.load(str(final))
    restore = re.search(r"the complete folder '([^']+)'", str(refused.value))[1]
    os.rename(restore, final)
    save_once("vector", final)
    assert listing(final.parent) == ["idx"]
    assert users_entries_are_there(final)


def test_what_killed_saves_of_a_long_named_folder_left_is_found(saved):
    # Its hidden folders take a shortened name, which load and the next save
    # still recognise.
    final = saved("vector", "n" * 240)
    kill(paused("vector", final, "carry"))
    kill(paused("vector", final, "between renames"))
    with pytest.raises(FileNotFoundError, match="a save was interrupted") as refused:
        _TarnixCore.load(str(final))
    restore = re.search(r"the complete folder '([^']+)'", str(refused.value))[1]
    os.rename(restore, final)
    save_once("vector", final)
    assert listing(final.parent) == [final.name]
    assert users_entries_are_there(final)


def test_stagings_without_a_pid_are_left_alone(saved):
    # Earlier versions named no process: nothing tells whether such a save runs.
    final = saved("vector")
    (final.parent / ".idx.saving-0123456789ab").mkdir()
    (final.parent / ".idx.saving-0123456789ab" / "notes.txt").write_text("theirs")
    save_once("vector", final)
    assert listing(final.parent) == [".idx.saving-0123456789ab", "idx"]


def test_a_temporary_config_is_removed_once_its_writer_has_ended(tmp_path):
    path = tmp_path / "config.json"
    writer = subprocess.Popen(
        [sys.executable, "-c",
         "import os, sys, time\n"
         "from tarnix_engine import _persistence\n"
         "os.fsync = lambda fd: (print('paused', flush=True), time.sleep(600))\n"
         "_persistence.write_config(sys.argv[1], {'by': 'child'})\n",
         str(path)],
        stdout=subprocess.PIPE, text=True,
    )
    try:
        assert writer.stdout.readline() == "paused\n"
        [temporary] = listing(tmp_path)
        _persistence.write_config(path, {"by": "parent"})
        assert listing(tmp_path) == sorted([temporary, "config.json"])  # still being written
    finally:
        kill(writer)
    _persistence.write_config(path, {"by": "parent"})
    assert listing(tmp_path) == ["config.json"]


def test_a_staging_of_this_pid_not_held_here_was_left_by_an_earlier_process(tmp_path):
    # A service restarted in a container often gets the pid its killed
    # predecessor had: the lock, not the pid, tells its staging is stale.
    index = _TarnixCore()
    index.add(["a", "b"], [[1.0, 0.0], [0.0, 1.0]])
    final = tmp_path / "idx"
    index.save(str(final))
    left = tmp_path / f".idx.saving-{os.getpid()}-0123456789ab"
    left.mkdir()
    (left / "half.npy").write_bytes(b"")
    index.save(str(final))
    assert listing(tmp_path) == ["idx"]
