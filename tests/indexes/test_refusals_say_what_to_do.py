"""Inputs the text, vector and streaming indexes cannot use are refused
before anything changes, in words that say what to pass instead of in terms
of the libraries underneath; a k beyond what an index holds sizes nothing."""

import numpy as np
import pytest

from tarnix_engine.indexes._shard_flow import _StreamingCore
from tarnix_engine.indexes._tarnix_impl import _TarnixCore
from tarnix_engine.indexes._term_scoring import _RelevanceCore

NO_WORD = "the texts hold no word to index"


def vectors(rows, dim=16):
    return np.random.default_rng(rows).standard_normal((rows, dim)).astype(np.float32)


def fitted_text():
    index = _RelevanceCore()
    index.fit(["quick brown fox", "lazy dog"])
    return index


def fitted_vector():
    index = _TarnixCore()
    index.add(["a", "b"], vectors(2))
    return index


def grown():
    index = _StreamingCore()
    index.add_batch(["quick brown fox", "lazy dog"], vectors(2))
    return index


# (build the index, the call that must fail, error, message start, what must be unchanged)
CASES = {
    "empty text fit": (_RelevanceCore, lambda i, d: i.fit(["", ""]), ValueError, NO_WORD, lambda i: i.is_trained),
    "stop words fit": (fitted_text, lambda i, d: i.fit(["the", "a of"]), ValueError, NO_WORD, lambda i: i.size),
    "one letters add": (
        _RelevanceCore, lambda i, d: i.add(["1", "2"], ["a b", "x"]), ValueError, NO_WORD, lambda i: i.size,
    ),
    "stop words batch": (
        grown, lambda i, d: i.add_batch(["the", ""], vectors(2)), ValueError, NO_WORD, lambda i: i.n_shards,
    ),
    "None in batch": (
        grown, lambda i, d: i.add_batch(["fine words", None], vectors(2)), TypeError,
        'every text must be a str, got None at position 1; pass ""', lambda i: i.n_shards,
    ),
    "number in fit": (
        fitted_text, lambda i, d: i.fit(["fine words", 7]), TypeError,
        "every text must be a str, got an int at position 1", lambda i: i.size,
    ),
    "other dimension": (
        grown, lambda i, d: i.add_batch(["more words", "other words"], vectors(2, dim=32)), ValueError,
        "vectors must have 16 values per row, as the first batch of this index had, got 32", lambda i: i.n_shards,
    ),
    "search unfitted": (
        _RelevanceCore, lambda i, d: i.search(["fox"], k=2), ValueError,
        "k (2) exceeds the number of indexed documents (0)", lambda i: i.size,
    ),
    "save unfitted": (
        _RelevanceCore, lambda i, d: i.save(str(d / "saved")), RuntimeError,
        "the text index was never fitted; fit it", lambda i: i.is_trained,
    ),
}


# Every search's k, and whether it takes only whole numbers: the streaming
# index takes any number by its own integer conversion (2.7 searches 2 deep).
SEARCHES = {
    "text search": (fitted_text, lambda i, k: i.search("fox", k), True),
    "text search_raw": (fitted_text, lambda i, k: i.search_raw(["fox"], k), True),
    "vector search": (fitted_vector, lambda i, k: i.search(vectors(1), k), True),
    "vector search_raw": (fitted_vector, lambda i, k: i.search_raw(vectors(1), k), True),
    "streaming search": (grown, lambda i, k: i.search("fox", vectors(1)[0], k=k), False),
}

# A number of hits that is not a whole number of them: a float is not taken
# for the int below it, nor True for 1, nor a negative number for none.
for search, (build, search_with, whole) in SEARCHES.items():
    not_whole = [
        (2.7, TypeError, "Argument 'k' has incorrect type (expected int, got float)"),
        (True, TypeError, "Argument 'k' has incorrect type (expected int, got bool)"),
    ]
    for k, error, message in (not_whole if whole else []) + [(-1, ValueError, "k must be non-negative, got -1")]:
        CASES[f"{search} k={k!r}"] = (
            build, lambda i, d, search_with=search_with, k=k: search_with(i, k), error, message, lambda i: i.size,
        )

# Counts given to a constructor or a search, refused where they are given
# rather than at the first fit or search that reads them.
COUNT_TAKES = "Argument '{}' has incorrect type (expected {}, got {})"
CASES |= {
    "vector n_candidates text": (
        fitted_vector, lambda i, d: _TarnixCore(n_candidates="3"), TypeError,
        COUNT_TAKES.format("n_candidates", "int or None", "str"), lambda i: i.size,
    ),
    "vector n_candidates float": (
        fitted_vector, lambda i, d: _TarnixCore(2.0), TypeError,
        COUNT_TAKES.format("n_candidates", "int or None", "float"), lambda i: i.size,
    ),
    "vector search_raw n_candidates bool": (
        fitted_vector, lambda i, d: i.search_raw(vectors(1), 1, n_candidates=True), TypeError,
        COUNT_TAKES.format("n_candidates", "int or None", "bool"), lambda i: i.size,
    ),
    **{
        f"streaming {name} bool": (
            grown, lambda i, d, name=name: _StreamingCore(**{name: True}), TypeError,
            COUNT_TAKES.format(name, takes, "bool"), lambda i: i.n_shards,
        )
        for name, takes in [("top_k", "int"), ("rrf_k", "int"), ("n_candidates", "int or None")]
    },
    **{
        f"streaming query_vector {shown}": (
            grown, lambda i, d, given=given: i.search(query, given, k=1), TypeError,
            "query_vector must be an array-like of numbers, one row per query text, got " + shown, lambda i: i.size,
        )
        for query, given, shown in [
            ("fox", True, "bool"),
            (["fox"], None, "NoneType"),
            ("fox", "fox", "str"),
            ("fox", np.array(["a", "b"]), "an array of <U1 with shape (2,)"),
            ("fox", np.float32(1.0), "numpy.float32"),
        ]
    },
}


@pytest.mark.parametrize("build, call, error, message, unchanged", CASES.values(), ids=CASES.keys())
def test_unusable_input_is_refused_first_saying_what_to_do(tmp_path, build, call, error, message, unchanged):
    index = build()
    before = unchanged(index)
    with pytest.raises(error) as caught:
        call(index, tmp_path)
    assert str(caught.value).startswith(message)
    assert unchanged(index) == before
    assert not (tmp_path / "saved").exists()


# k = 2**31 - 1 over two documents: an answer that wide would take tens of
# gigabytes. The vector and streaming indexes answer as many columns as they
# hold documents, the text index refuses such a k.
BEYOND = 2**31 - 1


@pytest.mark.parametrize(
    "build, search, width",
    [
        (fitted_vector, lambda i: [len(hits) for hits in i.search(vectors(3), BEYOND)], [2, 2, 2]),
        (fitted_vector, lambda i: [a.shape for a in i.search_raw(vectors(3), BEYOND)], [(3, 2), (3, 2)]),
        (grown, lambda i: [a.shape for a in i.search("fox", vectors(1)[0], k=BEYOND)], [(2,), (2,)]),
        (grown, lambda i: [a.shape for a in i.search(["fox", "dog"], vectors(2), k=BEYOND)], [(2, 2), (2, 2)]),
        (grown, lambda i: [a.shape for a in i.search(["fox", "dog"], vectors(2), k=BEYOND, batch_size=1)],
         [(2, 2), (2, 2)]),
    ],
    ids=["vector search", "vector search_raw", "streaming one query", "streaming batch", "streaming chunked"],
)
def test_a_k_beyond_the_documents_held_answers_what_is_held(build, search, width):
    assert search(build()) == width


@pytest.mark.parametrize("search", [lambda i: i.search("fox", BEYOND), lambda i: i.search_raw(["fox"], BEYOND)])
def test_the_text_index_refuses_a_k_beyond_the_documents_held(search):
    with pytest.raises(ValueError, match=rf"^k \({BEYOND}\) exceeds the number of indexed documents \(2\)$"):
        search(fitted_text())
