"""What a ScreenedSearch pays to know that its two halves still number the
same documents.

Over a store of N documents (one role granted to 10%) and a vector index of
the same ids, it times, as medians of rounds in one run:
  trusted     a restricted call (`candidates`, from the store's cache) while
              neither half has counted a write since the pair was found
              alike, against the store's own `positions` for the same roles
  made        making the first wrapper over the two halves (it compares
              every id once), against reading the store's ids and comparing
              the two lists in plain Python (one round each)
  in step     the first restricted call after the store gained one document
              (as through a text wrapper over it) and the vector index the
              same one directly (the halves are compared id by id once),
              against reading the store's ids after a write

    .venv/bin/python bench/pair_check.py                   # 100,000 and 1,000,000 documents
    .venv/bin/python bench/pair_check.py --rows 10000      # one size
    .venv/bin/python bench/pair_check.py --smoke           # 2,000 documents, seconds
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import measure, print_machine  # noqa: E402

from tarnix_engine._row_screen import RowScreen  # noqa: E402
from tarnix_engine._screened_search import ScreenedSearch  # noqa: E402
from tarnix_engine.indexes._tarnix_impl import _TarnixCore  # noqa: E402

DIM = 16
CHUNK = 100_000


def build(n):
    ids = [f"doc{i}" for i in range(n)]
    store = RowScreen()
    for start in range(0, n, CHUNK):
        store.add(ids[start:start + CHUNK])
    store.grant(ids[::10], ["reader"])
    inner = _TarnixCore(n_candidates=64)
    inner.add(ids, np.random.default_rng(0).standard_normal((n, DIM)).astype(np.float32))
    return ids, store, inner


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def run(n, rounds):
    ids, store, inner = build(n)
    roles = ["reader"]
    # Made once (a wrapper over the same two is not compared again); the
    # store's ids were last read before its writes, as after a load.
    made = timed(lambda: ScreenedSearch(inner, store))
    wrapper = ScreenedSearch(inner, store)
    store.update([ids[0]], [{"n": 0}])
    plain = timed(lambda: store.ids == list(inner.ids))
    print(f"{n:>9,}  made      {made * 1e3:9.1f} ms   ids read and compared {plain * 1e3:9.1f} ms   "
          f"{made / plain:.2f}x (one round)")

    ours, _ = measure(lambda: wrapper.candidates(roles=roles), rounds=rounds * 50)
    base, _ = measure(lambda: store.positions(None, roles), rounds=rounds * 50)
    print(f"{n:>9,}  trusted   {ours * 1e6:9.1f} us   store alone {base * 1e6:9.1f} us   "
          f"+{(ours - base) * 1e6:.1f} us")

    # The store grows as another wrapper over it (a text index's) would grow
    # it, and the vector index is kept in step directly: the vector wrapper
    # has seen neither write.
    ours_t, base_t = [], []
    for r in range(rounds):
        new = f"new{r}"
        store.add([new])
        inner.add([new], np.zeros((1, DIM), np.float32))
        ours_t.append(timed(lambda: wrapper.candidates(roles=roles)))
        store.update([new], [{"n": r}])  # a write, so that the ids are read again
        base_t.append(timed(lambda: store.ids))
    ours, base = float(np.median(ours_t)), float(np.median(base_t))
    print(f"{n:>9,}  in step   {ours * 1e3:9.1f} ms   store ids read {base * 1e3:9.1f} ms   "
          f"{ours / base:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, action="append", help="documents (repeatable)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--smoke", action="store_true", help="2,000 documents, 2 rounds")
    args = parser.parse_args()
    print_machine()
    for n in args.rows or ([2_000] if args.smoke else [100_000, 1_000_000]):
        run(n, 2 if args.smoke else args.rounds)


if __name__ == "__main__":
    main()
