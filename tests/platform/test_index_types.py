"""What every saved index type does alike: it refuses to be pickled or copied,
trained or not, `load` on a subclass builds that subclass, the folder is
named by a str, a folder a save left mid-swap is named for restoring, a
folder another type saved is named for what it holds, a damaged file is
named with its folder, any folder name the file system takes saves again
and again, and what killed writers left in a folder does not outlive the
next save. And what every index takes alike: ids that are str, query text
that is str, and a k within 32 bits, refusing others by name."""

import copy
import json
import os
import pickle
import shutil
import subprocess
import sys

import numpy as np
import pytest

from tarnix_engine._row_screen import RowScreen
from tarnix_engine._screened_search import ScreenedSearch
from tarnix_engine.indexes._shard_flow import _StreamingCore
from tarnix_engine.indexes._tarnix_impl import _TarnixCore, _VectorStore
from tarnix_engine.indexes._term_scoring import _RelevanceCore
from tarnix_engine.kernels.core import _CoreIndex
from tarnix_engine.tuning._depth_oracle import TunedModel

from model_helpers import save_npz, toy_arrays

PICKLE_REFUSED = "no default __reduce__ due to non-trivial __cinit__"


def _rows(n, dim=4):
    return np.random.default_rng(5).standard_normal((n, dim)).astype(np.float32)


def _text():
    ix = _RelevanceCore()
    ix.add(["a", "b", "c"], ["river stone", "stone wall", "harbor lights"])
    return ix


def _vector():
    ix = _TarnixCore()
    ix.add(["a", "b", "c", "d"], _rows(4, 8))
    return ix


def _store():
    s = _VectorStore()
    s.fit(_rows(5))
    return s


def _core():
    ix = _CoreIndex()
    ix.fit(_rows(6, 16), False)
    return ix


# Each type: its class, a factory of a trained instance, and how many rows it holds.
TYPES = {
    "text index": (_RelevanceCore, _text, lambda o: o.size),
    "vector index": (_TarnixCore, _vector, lambda o: o.size),
    "vector store": (_VectorStore, _store, lambda o: o.matrix.shape[0]),
    "binary-code index": (_CoreIndex, _core, lambda o: o.matrix.rows),
    "tuned model": (TunedModel, lambda: TunedModel(toy_arrays()), lambda o: o.speed_preferences),
}
SAVED_TYPES = [kind for kind in TYPES if kind != "tuned model"]  # a model is an archive it never writes


def _streaming():
    ix = _StreamingCore()
    rows = _rows(4, 8)
    ix.add_batch(["river stone", "stone wall"], rows[:2])
    ix.add_batch(["harbor lights", "quiet harbor"], rows[2:])
    return ix


# The types saved as a folder, with the streaming index, which holds one
# index of each kind per shard.
FOLDER_TYPES = {**{kind: TYPES[kind] for kind in SAVED_TYPES},
                "streaming index": (_StreamingCore, _streaming, lambda o: o.size)}


@pytest.mark.parametrize(
    "copier",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__setstate__({})],
    ids=["pickle", "copy", "deepcopy", "setstate"],
)
@pytest.mark.parametrize("trained", [False, True], ids=["new", "trained"])
@pytest.mark.parametrize("kind", SAVED_TYPES)
def test_pickling_and_copying_are_refused(kind, trained, copier):
    cls, make, _ = TYPES[kind]
    obj = make() if trained else cls()
    with pytest.raises(TypeError, match=f"^{PICKLE_REFUSED}$"):
        copier(obj)


@pytest.mark.parametrize("kind", TYPES)
def test_load_on_a_subclass_builds_that_subclass(kind, tmp_path):
    cls, make, held = TYPES[kind]
    original = make()
    if kind == "tuned model":
        path = save_npz(tmp_path / "model.npz", toy_arrays())
    else:
        path = tmp_path / "saved"
        original.save(str(path))
    Mine = type("Mine", (cls,), {})
    loaded = Mine.load(str(path))
    assert type(loaded) is Mine
    assert held(loaded) == held(original)


@pytest.mark.parametrize("target", [".", "..", "sub/..", "{cwd}"], ids=["dot", "dotdot", "ends-in-dotdot", "cwd"])
@pytest.mark.parametrize("kind", SAVED_TYPES)
def test_save_refuses_a_folder_without_a_name_of_its_own(kind, target, tmp_path, monkeypatch):
    # Saving stages a folder beside the target and swaps it in: "." or the
    # folder the process works in has no name to stage beside.
    work = tmp_path / "work"
    (work / "sub").mkdir(parents=True)
    monkeypatch.chdir(work)
    obj = TYPES[kind][1]()
    with pytest.raises(ValueError, match="name the folder to save into"):
        obj.save(target.format(cwd=work))
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["sub", "work"]  # nothing written anywhere


def _break_npy_header(path):
    # An unclosed brace: numpy's header tokeniser stops with tokenize.TokenError.
    raw = bytearray(path.read_bytes())
    end = 10 + int.from_bytes(raw[8:10], "little")
    raw[10:end] = bytes(raw[10:end]).replace(b"}", b" ")
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize("kind", SAVED_TYPES)
def test_a_damaged_npy_header_is_a_corrupted_folder(kind, tmp_path):
    cls, make, _ = TYPES[kind]
    make().save(str(tmp_path / "saved"))
    for npy in sorted((tmp_path / "saved").rglob("*.npy")):
        _break_npy_header(npy)
    with pytest.raises(ValueError, match=r"^Corrupted .* has a damaged header") as caught:
        cls.load(str(tmp_path / "saved"))
    assert ".npy" in str(caught.value) or "relevance_model" in str(caught.value)


@pytest.mark.parametrize("operation", ["save", "load"])
@pytest.mark.parametrize("kind", ["text index", "vector index", "vector store", "streaming index"])
def test_directory_must_be_a_string(kind, operation, tmp_path):
    cls, make, _ = FOLDER_TYPES[kind]
    target = make().save if operation == "save" else cls.load
    with pytest.raises(TypeError, match=r"^Argument 'directory' has incorrect type \(expected str, got PosixPath\)$"):
        target(tmp_path)
    with pytest.raises(TypeError):
        target(None)


@pytest.mark.parametrize("kind", FOLDER_TYPES)
def test_load_of_a_folder_left_mid_swap_names_the_folder_to_restore(kind, tmp_path):
    # A save killed between the two renames of the fallback swap leaves the
    # new folder at its staging name and the old one beside it.
    cls, make, held = FOLDER_TYPES[kind]
    original = make()
    staged, final = tmp_path / ".idx.saving-0a1b2c", tmp_path / "idx"
    original.save(str(staged))
    original.save(str(tmp_path / ".idx.saving-0a1b2c.old"))
    with pytest.raises(FileNotFoundError, match="a save was interrupted") as err:
        cls.load(str(final))
    assert f"the complete folder {str(staged)!r} can be renamed to {str(final)!r}" in str(err.value)
    staged.rename(final)
    assert held(cls.load(str(final))) == held(original)



# ---- a load of a folder that another type saved ----------------------------------

def _filter_store():
    store = RowScreen()
    store.add(["a", "b"], [{"lang": "en"}, {"lang": "fr"}])
    return store


def _screened():
    index = ScreenedSearch(_TarnixCore())
    index.add(["a", "b", "c"], _rows(3, 8))
    return index


# Each saved type by the name its config.json gives: its class, a factory of
# an instance to save, and what the messages call its folder.
SAVED_AS = {
    "tarnix": (_TarnixCore, _vector, "vector index"),
    "vectorstore": (_VectorStore, _store, "vector store"),
    "relevance": (_RelevanceCore, _text, "text index"),
    "streaming_hybrid": (_StreamingCore, _streaming, "streaming index"),
    "row_screen": (RowScreen, _filter_store, "filter store"),
    "filtered": (ScreenedSearch, _screened, "screened index"),
}


def _no_member(name):
    return lambda folder: f"[Errno 2] No such file or directory: {str(folder / name)!r}"


# What each loader says, before any hint, of a folder without its own files:
# a missing member, or the first missing setting of the streaming config.
LOAD_FAILURE = {
    "tarnix": (FileNotFoundError, _no_member("index_meta.json")),
    "vectorstore": (FileNotFoundError, _no_member("matrix.npy")),
    "relevance": (FileNotFoundError, _no_member("relevance_meta.json")),
    "streaming_hybrid": (KeyError, lambda folder: "'top_k'"),
    "row_screen": (FileNotFoundError, _no_member("filter.db")),
    "filtered": (
        FileNotFoundError,
        lambda folder: f"{str(folder / 'inner')!r} holds no config.json, so it is not a saved index folder",
    ),
}

# (loader, saved type) -> the sub-folder of such a folder that the loader
# reads, and whose it is.
PART_FOLDERS = {
    ("vectorstore", "tarnix"): ("bytes", "its"),
    ("tarnix", "filtered"): ("inner", "its"),
    ("row_screen", "filtered"): ("filter", "its"),
    ("tarnix", "streaming_hybrid"): ("shard_0000/vector", "its first shard's"),
    ("relevance", "streaming_hybrid"): ("shard_0000/text", "its first shard's"),
}


def _save_each(tmp_path_factory, label, table):
    """A folder holding one saved folder per entry of `table` (name -> (_, make, _))."""
    root = tmp_path_factory.mktemp(label)
    for name, (_, make, _) in table.items():
        make().save(str(root / name))
    return root


@pytest.fixture(scope="module")
def saved_as(tmp_path_factory):
    return _save_each(tmp_path_factory, "saved_as", SAVED_AS)


@pytest.mark.parametrize(
    "loader, saved", [(loader, saved) for loader in SAVED_AS for saved in SAVED_AS if loader != saved]
)
def test_a_load_of_another_types_folder_says_what_it_holds(saved_as, loader, saved):
    cls, _, noun = SAVED_AS[loader]
    saved_cls, _, saved_noun = SAVED_AS[saved]
    folder = saved_as / saved
    error, failure = LOAD_FAILURE[loader]
    with pytest.raises(error) as caught:
        cls.load(str(folder))
    assert type(caught.value) is error
    hint = (
        f"{str(folder)!r} holds a saved {saved_noun}, not a {noun} (its config.json names {saved!r}): "
        f"load it with {saved_cls.__name__}.load from {saved_cls.__module__} "
        f"or with tarnix_engine._registry.load_engine_from_directory"
    )
    if (loader, saved) in PART_FOLDERS:
        part, whose = PART_FOLDERS[loader, saved]
        hint += f"; {whose} {noun} is in {str(folder / part)!r}"
        cls.load(str(folder / part))  # what the hint points at loads
    message = f"{failure(folder)}; {hint}"
    assert str(caught.value) == (repr(message) if error is KeyError else message)


def _drop(entry):
    def drop(folder):
        path = folder / entry
        shutil.rmtree(path) if path.is_dir() else path.unlink()
    return drop


def _config(config):
    return lambda folder: (folder / "config.json").write_text(json.dumps(config))


# (loader, saved type, what is done to the saved folder): failures that
# name no other type, which stay as they were.
UNHINTED = {
    "own folder, a member gone": [
        ("tarnix", "tarnix", _drop("index_meta.json")),
        ("vectorstore", "vectorstore", _drop("matrix.npy")),
        ("relevance", "relevance", _drop("relevance_meta.json")),
        ("streaming_hybrid", "streaming_hybrid", _config({"index_type": "streaming_hybrid"})),
        ("row_screen", "row_screen", _drop("filter.db")),
        ("filtered", "filtered", _drop("inner/config.json")),
    ],
    "older folder without config.json": [
        ("tarnix", "relevance", _drop("config.json")),
        ("streaming_hybrid", "relevance", lambda folder: (folder / "config.json").rename(folder / "meta.json")),
        ("row_screen", "filtered", _drop("config.json")),
    ],
    "a type no class loads": [
        ("relevance", "tarnix", _config({"index_type": "nonesuch"})),
        ("filtered", "vectorstore", _config({"index_type": None})),
    ],
}


@pytest.mark.parametrize(
    "loader, saved, change",
    [case for cases in UNHINTED.values() for case in cases],
    ids=[f"{group}: {case[0]} <- {case[1]}" for group, cases in UNHINTED.items() for case in cases],
)
def test_a_failure_naming_no_other_type_is_left_as_it_was(saved_as, tmp_path, loader, saved, change):
    folder = tmp_path / saved
    shutil.copytree(saved_as / saved, folder)
    change(folder)
    cls = SAVED_AS[loader][0]
    error, failure = LOAD_FAILURE[loader]
    with pytest.raises(error) as caught:
        cls.load(str(folder))
    assert type(caught.value) is error
    assert str(caught.value) == failure(folder)


# ---- inputs every index takes alike ------------------------------------------------


def _screened_text():
    index = ScreenedSearch(_RelevanceCore())
    index.add(["a", "b", "c"], ["river stone", "stone wall", "harbor lights"])
    return index


def _screened_streaming():
    index = ScreenedSearch(_StreamingCore())
    index.add(["a", "b"], ["river stone", "stone wall"], _rows(2, 8))
    return index


# The indexes that hold ids: a factory of a trained one, and what its add and
# update take beside n ids.
INDEXES_WITH_IDS = {
    "vector index": (_vector, lambda n: _rows(n, 8)),
    "text index": (_text, lambda n: ["quiet river"] * n),
}
IDS_METHODS = {
    "add": lambda ix, ids, payload: ix.add(ids, payload(len(ids))),
    "update": lambda ix, ids, payload: ix.update(ids, payload(len(ids))),
    "delete": lambda ix, ids, payload: ix.delete(ids),
}
# ids given, and the type and place of the one refused: a number would be
# held and fail only at a save, a list would come back from a load as
# another id, and neither can be found again by the str the store holds.
NOT_STR_IDS = [
    (["a", 2], "int", 1),
    ([["a"]], "list", 0),
    ([b"a"], "bytes", 0),
    (["a", None], "NoneType", 1),
]


@pytest.mark.parametrize("ids, type_name, at", NOT_STR_IDS, ids=[case[1] for case in NOT_STR_IDS])
@pytest.mark.parametrize("method", IDS_METHODS)
@pytest.mark.parametrize("kind", INDEXES_WITH_IDS)
def test_an_id_that_is_not_a_str_is_refused_before_anything_changes(kind, method, ids, type_name, at):
    make, payload = INDEXES_WITH_IDS[kind]
    index = make()
    before = list(index.ids)
    cls = type(index).__name__
    with pytest.raises(TypeError) as caught:
        IDS_METHODS[method](index, ids, payload)
    assert str(caught.value) == f"{cls}.{method}(): Expected str, got {type_name} at ids[{at}]"
    assert index.ids == before and index.size == len(before)


# Every text search entry, called with a query: the text index's own, the
# streaming index's (with one query vector per text) and both through the
# screened index.
TEXT_SEARCHES = {
    "text search": (_text, "query", lambda ix, q: ix.search(q, 1)),
    "text search_raw": (_text, "queries", lambda ix, q: ix.search_raw(q, 1)),
    "screened text search": (_screened_text, "query", lambda ix, q: ix.search(q, 1)),
    "screened text search_raw": (_screened_text, "queries", lambda ix, q: ix.search_raw(q, 1)),
    "streaming search": (_streaming, "query_text", lambda ix, q: ix.search(q, _rows(1, 8), k=1)),
    "screened streaming search": (_screened_streaming, "query_text", lambda ix, q: ix.search(q, _rows(1, 8), k=1)),
}
# bytes is a sequence of its byte values, so it used to be searched as that
# many queries; a bytes item of a batch reached the tokeniser.
BYTES_QUERIES = {
    "bytes": (b"river", "{name} must be a str or a batch of str, not bytes: decode it first"),
    "bytearray": (bytearray(b"river"), "{name} must be a str or a batch of str, not bytearray: decode it first"),
    "bytes in a batch": ([b"river"], "{name}[0] must be a str, not bytes"),
    "bytes in a tuple": (("river", b"stone"), "{name}[1] must be a str, not bytes"),
}


@pytest.mark.parametrize("query", BYTES_QUERIES)
@pytest.mark.parametrize("entry", TEXT_SEARCHES)
def test_a_bytes_query_is_refused_naming_the_argument(entry, query):
    make, name, search = TEXT_SEARCHES[entry]
    value, message = BYTES_QUERIES[query]
    with pytest.raises(TypeError) as caught:
        search(make(), value)
    assert str(caught.value) == message.format(name=name)


VECTOR_SEARCHES = {
    "vector search": ("query", lambda ix, q: ix.search(q, 1)),
    "vector search_raw": ("vectors", lambda ix, q: ix.search_raw(q, 1)),
    "screened vector search": ("query", lambda ix, q: ScreenedSearch(ix).search(q, 1)),
}


@pytest.mark.parametrize("query", [b"river", "river"], ids=["bytes", "str"])
@pytest.mark.parametrize("entry", VECTOR_SEARCHES)
def test_text_as_a_vector_query_is_refused_naming_the_argument(entry, query):
    name, search = VECTOR_SEARCHES[entry]
    with pytest.raises(TypeError) as caught:
        search(_vector(), query)
    assert str(caught.value) == (
        f"{name} must be an array-like of numbers, one row per query, not {type(query).__name__}"
    )


# Every search that takes a number of hits k as a 32-bit integer.
K_SEARCHES = {
    "vector search": (_vector, lambda ix, k: ix.search(_rows(1, 8)[0], k)),
    "vector search_raw": (_vector, lambda ix, k: ix.search_raw(_rows(1, 8), k)),
    "vector store search": (_store, lambda ix, k: ix.search(_rows(1, 4), k, np.array([[0, 1]]))),
    "text search": (_text, lambda ix, k: ix.search("river", k)),
    "text search_raw": (_text, lambda ix, k: ix.search_raw(["river"], k)),
    "streaming search": (_streaming, lambda ix, k: ix.search("river", _rows(1, 8), k=k)),
}


@pytest.mark.parametrize("k", [2**31, 2**62, 10**30])
@pytest.mark.parametrize("entry", K_SEARCHES)
def test_a_k_beyond_32_bits_is_refused_naming_k(entry, k):
    make, search = K_SEARCHES[entry]
    with pytest.raises(OverflowError) as caught:
        search(make(), k)
    assert str(caught.value) == f"k must be at most 2147483647, got {k}"


# ---- a damaged file of a saved folder ------------------------------------------------


def _cut_short(path):
    raw = path.read_bytes()
    path.write_bytes(raw[: len(raw) // 2])


def _writes(text):
    return lambda path: path.write_text(text)


CUT = ("cut short", _cut_short)
OTHER_JSON = {
    "a list": _writes("[18, 1.0]"),
    "another file's object": _writes('{"ids": ["a"], "texts": ["x"]}'),
    "not UTF-8": lambda path: path.write_bytes(b'{"format": "\xff"}'),
}

# (saved type, file in its folder, damage, the sub-folder whose loader reads
# the file, what that loader calls its folder, the entry it names)
DAMAGED_FILES = [
    ("vector index", "index_meta.json", CUT, "", "index", "index_meta.json"),
    ("vector index", "index_meta.json", ("a list", OTHER_JSON["a list"]), "", "index", "index_meta.json"),
    ("vector index", "ids.json", CUT, "", "index", "ids.json"),
    ("vector index", "ids.json", ("not UTF-8", OTHER_JSON["not UTF-8"]), "", "index", "ids.json"),
    ("vector index", "bytes/matrix.npy", CUT, "bytes", "vector store", "matrix.npy"),
    ("vector index", "coreindex/codes.npy", CUT, "coreindex", "coreindex", "codes.npy"),
    ("vector store", "matrix.npy", CUT, "", "vector store", "matrix.npy"),
    ("vector store", "boundaries.npy", CUT, "", "vector store", "boundaries.npy"),
    ("binary-code index", "medians.npy", CUT, "", "coreindex", "medians.npy"),
    ("binary-code index", "codes.npy", CUT, "", "coreindex", "codes.npy"),
    ("text index", "corpus.json", CUT, "", "text index", "corpus.json"),
    ("text index", "relevance_model/params.index.json", CUT, "", "text index", "relevance_model"),
    ("text index", "relevance_model/params.index.json",
     ("another file's object", OTHER_JSON["another file's object"]), "", "text index", "relevance_model"),
    ("text index", "relevance_model/vocab.index.json", ("a list", OTHER_JSON["a list"]), "", "text index",
     "relevance_model"),
    ("text index", "relevance_model/data.csc.index.npy", CUT, "", "text index", "relevance_model"),
    ("streaming index", "bin_edges.npy", CUT, "", "streaming index", "bin_edges.npy"),
    ("streaming index", "medians.npy", CUT, "", "streaming index", "medians.npy"),
    ("streaming index", "all_bytes.npy", CUT, "", "streaming index", "all_bytes.npy"),
    # Folders written before config.json hold their settings in meta.json.
    ("streaming index", "meta.json", ("cut short", _writes('{"top_k": 4,')), "", "streaming index", "meta.json"),
    ("streaming index", "meta.json", ("a list", OTHER_JSON["a list"]), "", "streaming index", "meta.json"),
    ("streaming index", "shard_0001/text/corpus.json", CUT, "shard_0001/text", "text index", "corpus.json"),
]


@pytest.mark.parametrize(
    "kind, file, damage, part, noun, named",
    DAMAGED_FILES,
    ids=[f"{case[0]}: {case[1]} {case[2][0]}" for case in DAMAGED_FILES],
)
def test_a_damaged_file_is_a_corrupted_folder_naming_folder_and_file(
    saved_folders, tmp_path, kind, file, damage, part, noun, named
):
    folder = tmp_path / "saved"
    shutil.copytree(saved_folders / kind, folder)
    if file == "meta.json":
        (folder / "config.json").unlink()
    damage[1](folder / file)
    with pytest.raises(ValueError) as caught:
        FOLDER_TYPES[kind][0].load(str(folder))
    assert type(caught.value) is ValueError
    shown = folder / part if part else folder
    assert str(caught.value).startswith(f"Corrupted {noun} at '{shown}': {named} ")


@pytest.fixture(scope="module")
def saved_folders(tmp_path_factory):
    return _save_each(tmp_path_factory, "saved_folders", FOLDER_TYPES)


# ---- folder names and left-overs, for every type saved as a folder ---------------

# Each type saved as a folder: its class, a factory of an instance to save,
# and how many rows it holds.
EVERY_FOLDER = {
    **FOLDER_TYPES,
    "filter store": (RowScreen, _filter_store, lambda o: o.size),
    "screened index": (ScreenedSearch, _screened, lambda o: o.size),
}
STAGED_FOLDERS = [kind for kind in EVERY_FOLDER if kind != "filter store"]  # the store writes in place

# Folder names at and near the longest a file system of 255-byte names takes:
# the hidden folders a save stages beside one are longer still.
LONG_NAMES = {"229 bytes": "n" * 229, "230 bytes": "n" * 230, "255 bytes": "n" * 255, "254 bytes, two each": "é" * 127}


@pytest.mark.parametrize("name", LONG_NAMES.values(), ids=LONG_NAMES)
@pytest.mark.parametrize("kind", EVERY_FOLDER)
def test_a_folder_of_any_name_the_file_system_takes_saves_again_and_again(kind, name, tmp_path):
    cls, make, held = EVERY_FOLDER[kind]
    original = make()
    final = tmp_path / name
    for _ in range(3):
        original.save(str(final))
    (final / "notes.txt").write_text("mine")
    original.save(str(final))
    assert os.listdir(tmp_path) == [name]
    assert (final / "notes.txt").read_text() == "mine"
    assert held(cls.load(str(final))) == held(original)


@pytest.mark.parametrize("kind", STAGED_FOLDERS)
def test_a_name_longer_than_the_file_system_takes_is_refused_before_anything_is_written(kind, tmp_path):
    make = EVERY_FOLDER[kind][1]
    with pytest.raises(OSError, match="its name is 256 bytes long, and its file system takes names of at most 255"):
        make().save(str(tmp_path / "parent" / ("n" * 256)))
    assert list(tmp_path.iterdir()) == []


def _ended_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.mark.parametrize("kind", EVERY_FOLDER)
def test_a_save_removes_what_ended_writers_left_and_nothing_else(kind, tmp_path):
    _, make, _ = EVERY_FOLDER[kind]
    index, final = make(), tmp_path / "idx"
    index.save(str(final))
    ended = _ended_pid()
    left = [f".config.json.{ended}.7.tmp", f".filter.db.{ended}.7.tmp", f".filter.db.{ended}.7.tmp-journal"]
    kept = [
        f".config.json.{os.getpid()}.7.tmp",  # a writer still running
        f".notes.{ended}.7.tmp",  # named alike, but the user's
    ]
    for name in left + kept:
        (final / name).write_text("")
    index.save(str(final))
    assert sorted(set(left + kept) & set(os.listdir(final))) == sorted(kept)
