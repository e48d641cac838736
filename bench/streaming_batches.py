"""What many small batches cost the streaming index against one large one.

Every `add_batch` becomes one shard that is never merged, so the same
documents added in many small batches make a larger folder, a slower save
and a slower search than the same documents added at once. For each case
(documents, small batch) it builds two indexes over the same texts and
vectors, one from batches of that size and one from a single batch, and
prints for both the saved folder's size, the median time of a save over the
existing folder, and the median time of one search (a single query, k = 10);
then the small-batch figure as a multiple of the single-batch one.

The first batch also fixes the quantisation of every later one. The second
table builds an index over --recall-docs documents whose first batch holds 1
or --first documents (the rest added as one batch) and prints recall@10 of
the vector side (alpha_text=0) against the exact L2 nearest neighbours, for
100 held-out queries.

Texts: the installed packages' descriptions (repeated up to the size asked;
generated word lists where there is no dpkg). Vectors: float32, of `--dim`
dimensions, drawn around 50 Gaussian centres (clustered, as embeddings are).
Saves and searches of the two indexes take turns in each round.

    .venv/bin/python bench/streaming_batches.py                    # 2,000 docs in 20s, 5,000 in 5s
    .venv/bin/python bench/streaming_batches.py --case 2000:20 --case 5000:5
    .venv/bin/python bench/streaming_batches.py --smoke            # seconds, for a check that it runs
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
from tools.dpkg_corpus import documents  # noqa: E402

from tarnix_engine.indexes._shard_flow import _StreamingCore  # noqa: E402
from timing import print_machine, usable_cores  # noqa: E402

DEFAULT_CASES = ("2000:20", "5000:5")


def clustered(rng, n, dim, centres=50):
    middle = rng.standard_normal((centres, dim), dtype=np.float32)
    return middle[rng.integers(0, centres, n)] + 0.5 * rng.standard_normal((n, dim), dtype=np.float32)


def corpus(n, dim, seed=0):
    _, texts = documents()
    if not texts:
        rng = np.random.default_rng(seed)
        words = [f"w{i}" for i in range(5000)]
        texts = [" ".join(rng.choice(words, 40)) for _ in range(2000)]
    texts = [texts[i % len(texts)] for i in range(n)]
    return texts, clustered(np.random.default_rng(seed), n, dim)


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(folder) for f in files)


def build(texts, vectors, batch):
    index = _StreamingCore()
    for lo in range(0, len(texts), batch):
        index.add_batch(texts[lo : lo + batch], vectors[lo : lo + batch], parallel=True)
    return index


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def run_case(n, batch, dim, rounds, scratch):
    texts, vectors = corpus(n, dim)
    indexes = {"small": build(texts, vectors, batch), "one": build(texts, vectors, n)}
    folders = {name: str(Path(scratch) / f"{name}-{n}-{batch}") for name in indexes}
    query_text, query_vector = texts[n // 2], vectors[n // 2]
    for name, index in indexes.items():
        index.save(folders[name])  # every timed save replaces an existing folder
        index.search(query_text, query_vector, k=10)  # warm-up
    saves = {name: [] for name in indexes}
    searches = {name: [] for name in indexes}
    for r in range(rounds):
        for name in (("small", "one") if r % 2 == 0 else ("one", "small")):
            index = indexes[name]
            saves[name].append(timed(lambda: index.save(folders[name])))
            searches[name].append(timed(lambda: index.search(query_text, query_vector, k=10)))
    size = {name: folder_bytes(folder) for name, folder in folders.items()}
    save = {name: statistics.median(t) for name, t in saves.items()}
    search = {name: statistics.median(t) for name, t in searches.items()}
    shards = indexes["small"].n_shards
    print(f"{n:>7,} {f'{shards:,} x {batch:,}':>12} {size['small'] / 1e6:>9.1f} {save['small']:>9.3f} "
          f"{search['small'] * 1e3:>10.2f}   {f'1 x {n:,}':>10} {size['one'] / 1e6:>9.1f} {save['one']:>9.3f} "
          f"{search['one'] * 1e3:>10.2f}   {size['small'] / size['one']:>6.1f}x {save['small'] / save['one']:>6.1f}x "
          f"{search['small'] / search['one']:>7.1f}x", flush=True)


def first_batch_recall(n, firsts, dim, n_queries=100):
    """recall@10 of the vector side for each size of the first batch."""
    texts, vectors = corpus(n + n_queries, dim, seed=1)
    docs, queries = vectors[:n], vectors[n:]
    d = (queries**2).sum(1)[:, None] - 2 * queries @ docs.T + (docs**2).sum(1)[None]
    truth = np.argsort(d, axis=1, kind="stable")[:, :10]
    print(f"\nfirst batch: {n:,} documents, the first batch of the sizes below and the rest as one batch; "
          "recall@10 of the vector side (alpha_text=0) against exact L2")
    print(f"{'first batch':>12} {'recall@10':>10}")
    for first in firsts:
        index = _StreamingCore(alpha_text=0.0)
        index.add_batch(texts[:first], docs[:first], parallel=True)
        index.add_batch(texts[first:n], docs[first:n], parallel=True)
        found = index.search(texts[n:], queries, k=10, parallel=True)[0]
        hit = np.mean([len(set(f.tolist()) & set(t.tolist())) / 10 for f, t in zip(found, truth)])
        print(f"{first:>12,} {hit:>10.3f}", flush=True)


def parse_case(text):
    docs, _, batch = text.partition(":")
    try:
        docs, batch = int(docs), int(batch)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a case is DOCS:BATCH, such as 2000:20, not {text!r}") from None
    if docs < 1 or batch < 1:
        raise argparse.ArgumentTypeError(f"documents and batch size must be positive, not {text!r}")
    return docs, batch


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", type=parse_case, action="append",
                        help=f"DOCS:BATCH, repeatable (default {' '.join(DEFAULT_CASES)})")
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--recall-docs", type=int, default=10_000, help="documents of the first-batch table")
    parser.add_argument("--first", type=int, default=2_000, help="the large first batch of that table (also 1)")
    parser.add_argument("--smoke", action="store_true", help="one small case, 1 round")
    args = parser.parse_args()
    if args.smoke:
        args.recall_docs, args.first = 500, 100
    cases = args.case or [parse_case(c) for c in (("200:20",) if args.smoke else DEFAULT_CASES)]
    rounds = 1 if args.smoke else args.rounds
    print_machine()
    print(f"{usable_cores()} cores, vectors of {args.dim} dimensions, medians of {rounds} rounds; "
          "folder in MB, save in s, search of one query in ms")
    header = (f"{'docs':>7} {'batches':>12} {'folder MB':>9} {'save s':>9} {'search ms':>10}   {'batches':>10} "
              f"{'folder MB':>9} {'save s':>9} {'search ms':>10}   {'folder':>7} {'save':>7} {'search':>8}")
    print(header + "\n" + "-" * len(header))
    with tempfile.TemporaryDirectory(dir=ROOT / "build" if (ROOT / "build").is_dir() else None) as scratch:
        for n, batch in cases:
            run_case(n, batch, args.dim, rounds, scratch)
    first_batch_recall(args.recall_docs, (1, args.first), args.dim)


if __name__ == "__main__":
    main()
