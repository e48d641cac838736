"""Several ScreenedSearch over one store, written through any of them and
directly on either half: every restricted answer lies within the caller's
roles or is refused, and a pair whose halves still number the same
documents keeps answering.

TARNIX_SHARED_STORE_STEPS sets how many writes each random walk makes (each
followed by a restricted search through every wrapper), and
TARNIX_SHARED_STORE_SEEDS which walks run ("0-2", the default, keeps the
suite fast; "100-199" runs a hundred others).
"""

import os
import random

import numpy as np
import pytest

from tarnix_engine._row_screen import RowScreen
from tarnix_engine._screened_search import ScreenedSearch
from tarnix_engine._types import SearchResult
from tarnix_engine.indexes._shard_flow import _StreamingCore
from tarnix_engine.indexes._tarnix_impl import _TarnixCore
from tarnix_engine.indexes._term_scoring import _RelevanceCore

DIM = 8
ROLES = ["pub", "sec", "ops"]
WORDS = ["red", "green", "blue", "apple", "pear", "plum", "disk", "file"]
STEPS = int(os.environ.get("TARNIX_SHARED_STORE_STEPS", "150"))
_FIRST, _LAST = (int(x) for x in os.environ.get("TARNIX_SHARED_STORE_SEEDS", "0-2").split("-"))
SEEDS = range(_FIRST, _LAST + 1)


def vector_for(doc_id, version=0):
    rng = np.random.default_rng(abs(hash((doc_id, version))) % (2**32))
    return rng.standard_normal(DIM).astype(np.float32)


def text_for(doc_id, version=0):
    rng = np.random.default_rng(abs(hash((doc_id, version))) % (2**32))
    return " ".join(rng.choice(WORDS, size=4))


def test_a_delete_and_readd_through_one_wrapper_is_refused_by_the_other():
    # Two vector wrappers over one store; a delete and re-add through one
    # keeps the count and the last id, and renumbers d1 and d2.
    ids = ["d0", "d1", "d2", "d3"]
    vec = np.eye(4, 8, dtype=np.float32)
    w1 = ScreenedSearch(_TarnixCore(n_candidates=8))
    w1.add(ids, vec, roles=[["pub"], ["pub"], ["sec"], ["pub"]])
    inner2 = _TarnixCore(n_candidates=8)
    inner2.add(ids, vec)
    w2 = ScreenedSearch(inner2, w1.row_screen)
    assert [h.id for h in w2.search(vec[2], 4, roles=["sec"])] == ["d2"]
    w1.delete(["d1", "d3"])
    w1.add(["d1", "d3"], vec[[1, 3]], roles=[["pub"], ["pub"]])
    assert [h.id for h in w1.search(vec[2], 4, roles=["sec"])] == ["d2"]
    with pytest.raises(RuntimeError, match="'d1' at position 1 and the filter 'd2'"):
        w2.search(vec[1], 4, roles=["sec"])
    with pytest.raises(RuntimeError):
        w2.save("unused-folder")


@pytest.mark.parametrize("direct", ["swap ids in SQL", "delete and re-add on the store",
                                    "delete and re-add on the index"])
def test_a_write_keeping_count_and_last_id_is_seen(direct):
    # Each leaves b and c at each other's positions on one side only.
    ids = ["a", "b", "c", "d"]
    vec = np.eye(4, 8, dtype=np.float32)
    w = ScreenedSearch(_TarnixCore(n_candidates=8))
    w.add(ids, vec, roles=[["pub"], ["sec"], ["pub"], ["pub"]])
    store, inner = w.row_screen, w.inner
    if direct == "swap ids in SQL":
        conn = store._conn
        conn.execute("UPDATE docs SET id = 'tmp' WHERE position = 1")
        conn.execute("UPDATE docs SET id = 'b' WHERE position = 2")
        conn.execute("UPDATE docs SET id = 'c' WHERE position = 1")
        conn.commit()
    elif direct == "delete and re-add on the store":
        store.delete(["b", "d"])
        store.compact()
        store.add(["b", "d"])
        store.grant(["b"], ["sec"])
        store.grant(["d"], ["pub"])
    else:
        inner.delete(["b", "d"])
        inner.add(["b", "d"], vec[[1, 3]])
    assert w.row_screen._tally()[0] == inner.size and w.row_screen._tally()[1] == inner.ids[-1]
    with pytest.raises(RuntimeError, match="position 1"):
        w.search(vec[1], 4, roles=["pub"])


def test_a_write_that_keeps_the_ids_keeps_the_pair_answering():
    # A fit of as many vectors keeps the ids; an update changes no position.
    ids = ["a", "b", "c"]
    vec = np.eye(3, 8, dtype=np.float32)
    w = ScreenedSearch(_TarnixCore(n_candidates=8))
    w.add(ids, vec, roles=[["pub"], ["sec"], ["pub"]])
    w.inner.fit(vec[[1, 0, 2]])
    w.inner.update(["c"], vec[[2]])
    w.row_screen.update(["a"], [{"n": 1}])
    assert {h.id for h in w.search(vec[0], 3, roles=["pub"])} == {"a", "c"}


def test_writes_through_the_other_wrapper_keep_an_aligned_pair_answering():
    # A text and a vector index sharing one store, both written in step.
    store = RowScreen()
    wt = ScreenedSearch(_RelevanceCore(), store)
    wv = ScreenedSearch(_TarnixCore(n_candidates=16), store)
    ids = [f"d{i}" for i in range(6)]
    wt.add(ids, [text_for(i) for i in ids], roles=[["pub"]] * 6)
    wv.inner.add(ids, np.stack([vector_for(i) for i in ids]))
    wv.grant(["d1"], ["sec"])  # keeps positions: no comparison needed
    assert {h.id for h in wv.search(vector_for("d1"), 6, roles=["sec"])} == {"d1"}
    wt.update_metadata(["d2"], [{"n": 2}])
    store.revoke(["d3"], ["pub"])
    assert "d3" not in {h.id for h in wt.search("red green blue apple", 6, roles=["pub"])}
    assert "d3" not in {h.id for h in wv.search(vector_for("d3"), 6, roles=["pub"])}
    # A delete through one wrapper, made on the other's inner index too:
    # compared id by id once, then trusted again.
    wt.delete(["d0"])
    wv.inner.delete(["d0"])
    assert "d0" not in {h.id for h in wv.search(vector_for("d0"), 6, roles=["pub"])}


class SharedStoreWalk:
    """Up to three wrappers (vector, text, streaming) over one store, with a
    plain model of what the store grants each id."""

    KINDS = ("vector", "text", "streaming")

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.store = RowScreen()
        self.grants = {}  # id in the store -> set of roles
        self.version = {}  # id -> version of its vector and text
        self.counter = 0
        self.wrappers = {}
        self.stream_ids = {}  # streaming wrapper -> ids in its append order
        self.searches = self.refusals = 0
        for kind in self.KINDS:
            self.rebuild(kind)

    # ---- the model --------------------------------------------------------

    def fresh(self, n):
        out = [f"d{self.counter + i}" for i in range(n)]
        self.counter += n
        return out

    def vectors(self, ids):
        return np.stack([vector_for(i, self.version.get(i, 0)) for i in ids]) if ids else np.zeros((0, DIM), np.float32)

    def texts(self, ids):
        return [text_for(i, self.version.get(i, 0)) for i in ids]

    def metadata(self, ids):
        return [{"n": self.rng.randint(0, 9)} for _ in ids]

    def random_roles(self):
        return self.rng.sample(ROLES, self.rng.randint(0, 2))

    def rebuild(self, kind):
        """A new inner index holding the store's documents in its order."""
        self.store.compact()  # free positions would leave the two unlike
        ids = self.store.ids
        if kind == "vector":
            inner = _TarnixCore(n_candidates=32)
            if ids:
                inner.add(ids, self.vectors(ids))
        elif kind == "text":
            inner = _RelevanceCore()
            if ids:
                inner.add(ids, self.texts(ids))
        else:
            inner = _StreamingCore(alpha_text=1.0)
            if ids:
                inner.add_batch(self.texts(ids), self.vectors(ids))
        wrapper = ScreenedSearch(inner, self.store)
        self.wrappers[kind] = wrapper
        self.stream_ids[kind] = list(ids)

    def aligned(self, kind):
        """Whether the pair numbers the same documents, as the model sees it."""
        if kind == "streaming":
            return None  # keeps no ids: only its own writes keep it in step
        return list(self.wrappers[kind].inner.ids) == self.store.ids and self.store.size == len(self.store.ids)

    # ---- writes -------------------------------------------------------------

    def through_wrapper(self):
        kind = self.rng.choice(self.KINDS)
        w = self.wrappers[kind]
        held = self.store.ids
        op = self.rng.choice(["add", "add", "delete", "readd", "grant", "revoke", "update"])
        if kind == "streaming" and op in ("delete", "readd", "update"):
            op = "add"
        if op in ("delete", "readd", "grant", "revoke", "update") and not held:
            op = "add"
        if op == "add":
            ids = self.fresh(self.rng.randint(1, 3))
            roles = [self.random_roles() for _ in ids]
            args = (self.texts(ids), self.vectors(ids)) if kind == "streaming" else (
                (self.vectors(ids),) if kind == "vector" else (self.texts(ids),))
            w.add(ids, *args, roles=roles, metadata=self.metadata(ids))
            for i, r in zip(ids, roles):
                self.grants[i] = set(r)
            if kind == "streaming":
                self.stream_ids[kind] += ids
        elif op in ("delete", "readd"):
            ids = self.rng.sample(held, self.rng.randint(1, min(2, len(held))))
            w.delete(ids)
            for i in ids:
                self.grants.pop(i)
            if op == "readd":
                roles = [self.random_roles() for _ in ids]
                w.add(ids, self.vectors(ids) if kind == "vector" else self.texts(ids), roles=roles,
                      metadata=self.metadata(ids))
                for i, r in zip(ids, roles):
                    self.grants[i] = set(r)
        elif op in ("grant", "revoke"):
            ids = self.rng.sample(held, self.rng.randint(1, min(3, len(held))))
            roles = self.random_roles() or ["pub"]
            getattr(w, op)(ids, roles)
            for i in ids:
                (self.grants[i].update if op == "grant" else self.grants[i].difference_update)(roles)
        else:  # update
            ids = self.rng.sample(held, 1)
            self.version[ids[0]] = self.version.get(ids[0], 0) + 1
            w.update(ids, self.vectors(ids) if kind == "vector" else self.texts(ids), metadata=[{"v": 1}])
        return f"{op} through {kind}"

    def on_the_store(self):
        held = self.store.ids
        op = self.rng.choice(["add", "delete", "compact", "grant", "update", "swap", "readd"])
        if op in ("delete", "grant", "update", "swap", "readd") and len(held) < 2:
            op = "add"
        if op == "add":
            ids = self.fresh(1)
            self.store.add(ids, [{"n": 1}])
            self.grants[ids[0]] = set()
        elif op == "delete":
            gone = self.rng.choice(held)
            self.store.delete([gone])
            self.grants.pop(gone)
        elif op == "compact":
            self.store.compact()
        elif op == "grant":
            i = self.rng.choice(held)
            role = self.rng.choice(ROLES)
            self.store.grant([i], [role])
            self.grants[i].add(role)
        elif op == "update":
            self.store.update([self.rng.choice(held)], [{"n": self.rng.randint(0, 9)}])
        elif op == "readd":
            # Out and back in, at the end: the count and the last id may stay.
            i = self.rng.choice(held)
            self.store.delete([i])
            self.store.compact()
            self.store.add([i], self.metadata([i]))
            self.grants[i] = set()
        else:
            # Two ids trade positions in SQL; grants stay with the positions.
            a, b = self.rng.sample(held, 2)
            conn = self.store._conn
            conn.execute("UPDATE docs SET id = '~swap' WHERE id = ?", (a,))
            conn.execute("UPDATE docs SET id = ? WHERE id = ?", (a, b))
            conn.execute("UPDATE docs SET id = ? WHERE id = '~swap'", (b,))
            conn.commit()
            self.grants[a], self.grants[b] = self.grants[b], self.grants[a]
        return f"{op} on the store"

    def on_an_inner_index(self):
        kind = self.rng.choice(self.KINDS)
        inner = self.wrappers[kind].inner
        if kind == "streaming":
            ids = self.fresh(1)
            inner.add_batch(self.texts(ids), self.vectors(ids))
            self.stream_ids[kind] += ids
            return "add_batch on the streaming index"
        held = list(inner.ids)
        op = self.rng.choice(["add", "delete", "update", "fit", "readd"])
        if op != "add" and not held or op in ("delete", "readd") and len(held) < 2:
            op = "add"  # the text index keeps at least one document
        pack = self.vectors if kind == "vector" else self.texts
        if op == "add":
            ids = self.fresh(1)
            inner.add(ids, pack(ids))
        elif op == "delete":
            inner.delete([self.rng.choice(held)])
        elif op == "update":
            i = self.rng.choice(held)
            self.version[i] = self.version.get(i, 0) + 1
            inner.update([i], pack([i]))
        elif op == "readd":
            i = self.rng.choice(held)
            inner.delete([i])
            inner.add([i], pack([i]))
        else:  # as many documents, named by position
            inner.fit(pack(held))
        return f"{op} on the {kind} index"

    # ---- searches ---------------------------------------------------------------

    def search(self, kind, after):
        w = self.wrappers[kind]
        roles = self.random_roles()
        flt = {"n": {"$lt": 5}} if self.rng.random() < 0.2 else None
        if not w.inner.is_trained:
            return  # nothing to search yet
        must_answer = self.aligned(kind)
        self.searches += 1
        try:
            if kind == "vector":
                hits = w.search(self.rng.choice(list(self.vectors(self.store.ids or ["q"]))), 8, roles=roles, filter=flt)
                found = [h.id for h in hits]
            elif kind == "text":
                k = min(8, w.inner.size)  # the text index refuses a k past what it holds
                hits = w.search(self.rng.choice(WORDS), k, roles=roles, filter=flt)
                found = [h.id for h in hits]
            else:
                q = self.store.ids or ["q"]
                positions, _ = w.search(self.rng.choice(WORDS), vector_for(self.rng.choice(q)), k=8, roles=roles, filter=flt)
                found = [self.stream_ids[kind][p] for p in positions.tolist() if p >= 0]
        except RuntimeError as e:
            assert "no longer hold the same documents" in str(e)
            assert not must_answer, f"an aligned {kind} pair refused after {after}: {e}"
            self.refusals += 1
            self.rebuild(kind)
            return
        for doc in found:
            assert self.grants.get(doc, set()) & set(roles), (
                f"{kind} answered {doc!r} (granted {self.grants.get(doc)}) to roles {roles} after {after}")

    def step(self):
        pick = self.rng.random()
        if pick < 0.6:
            try:
                after = self.through_wrapper()
            except (RuntimeError, KeyError, ValueError) as e:
                # A wrapper whose halves differ refuses to add, and its inner
                # index may not hold what the store does: start it again.
                for kind, w in self.wrappers.items():
                    if not self.aligned(kind):
                        self.rebuild(kind)
                after = f"a refused write ({e})"
        elif pick < 0.8:
            after = self.on_the_store()
        else:
            after = self.on_an_inner_index()
        for kind in self.KINDS:
            self.search(kind, after)


@pytest.mark.parametrize("seed", SEEDS)
def test_random_writes_never_widen_the_roles(seed):
    walk = SharedStoreWalk(seed)
    for _ in range(STEPS):
        walk.step()
    # The walk both refuses and answers: neither side is vacuous.
    assert walk.refusals > 0 and walk.searches > walk.refusals
    print(f"seed {seed}: {walk.searches} searches, {walk.refusals} refused")


class RenumberingIndex(_TarnixCore):
    """Updates a document by taking it out and adding it again, at the end."""

    def update(self, ids, vectors):
        self.delete(ids)
        self.add(ids, vectors)


class RenumberingStore(RowScreen):
    """A grant of "move" also takes b out and registers it again, at the end."""

    def grant(self, ids, roles):
        super().grant(ids, roles)
        if roles == ["move"]:
            super().delete(["b"])
            super().compact()
            super().add(["b"])
            super().grant(["b"], ["sec"])


class RunsOnConversion:
    """A vector that runs `effect` when the index converts it."""

    def __init__(self, effect, row):
        self.effect, self.row = effect, row

    def __array__(self, dtype=None, copy=None):
        self.effect()
        return self.row


def move_b_in_store(w, vec):
    store = w.row_screen
    store.delete(["b"])
    store.compact()
    store.add(["b"])
    store.grant(["b"], ["sec"])


def move_b_in_index(w, vec):
    w.inner.delete(["b"])
    w.inner.add(["b"], vec[[1]])


@pytest.mark.parametrize("write", [
    "store moved while the arguments convert",
    "index moved while the arguments convert",
    "index subclass update that renumbers",
    "store subclass grant that renumbers",
])
def test_a_wrapper_write_that_moved_more_than_it_asked_is_not_trusted(write):
    # Each leaves b (granted "sec" only) at another position on one side
    # with the counts and the last ids of both sides alike.
    ids = ["a", "b", "c", "d"]
    vec = np.eye(5, 8, dtype=np.float32)
    inner = RenumberingIndex(n_candidates=8) if write.startswith("index subclass") else _TarnixCore(n_candidates=8)
    store = RenumberingStore() if write.startswith("store subclass") else RowScreen()
    w = ScreenedSearch(inner, store)
    w.add(ids, vec[:4], roles=[["pub"], ["sec"], ["pub"], ["pub"]])
    assert "b" not in {h.id for h in w.search(vec[1], 4, roles=["pub"])}
    if write.endswith("while the arguments convert"):
        move = move_b_in_store if write.startswith("store") else move_b_in_index
        w.add(["x"], RunsOnConversion(lambda: move(w, vec), vec[[4]]), roles=[["pub"]])
    elif write.startswith("index subclass"):
        w.update(["b"], vec[[1]])
    else:
        w.grant(["a"], ["move"])
    assert w.row_screen.ids != list(w.inner.ids)
    with pytest.raises(RuntimeError, match="no longer hold the same documents"):
        w.search(vec[1], 5, roles=["pub"])


class RunsOnIndex:
    """A k that runs `effect` when the index reads it."""

    def __init__(self, effect, k):
        self.effect, self.k = effect, k

    def __index__(self):
        self.effect()
        return self.k


@pytest.mark.parametrize("kind", ["vector", "text"])
def test_an_index_renumbered_while_a_search_runs_is_not_answered(kind):
    # The search's own arguments move b (granted "sec" only) to the end of
    # the inner index after the store has named the positions "pub" may see.
    ids = ["a", "b", "c", "d"]
    vec = np.eye(4, 8, dtype=np.float32)
    texts = ["red apple", "red secret", "green pear", "blue plum"]
    w = ScreenedSearch(_TarnixCore(n_candidates=8) if kind == "vector" else _RelevanceCore())
    w.add(ids, vec if kind == "vector" else texts, roles=[["pub"], ["sec"], ["pub"], ["pub"]])

    def move_b():
        w.inner.delete(["b"])
        w.inner.add(["b"], vec[[1]] if kind == "vector" else texts[1:2])

    query = RunsOnConversion(move_b, vec[1]) if kind == "vector" else "red"
    k = 4 if kind == "vector" else RunsOnIndex(move_b, 4)
    with pytest.raises(RuntimeError, match="no longer hold the same documents"):
        w.search(query, k, roles=["pub"])


def test_a_wrapper_made_again_over_other_halves_while_a_search_runs_is_not_answered():
    # The other pair numbers b and a the other way round, at the same write
    # counts as the first: only who the halves are tells them apart.
    ids = ["a", "b", "c", "d"]
    vec = np.eye(4, 8, dtype=np.float32)
    roles = [["pub"], ["sec"], ["pub"], ["pub"]]
    other_inner = _TarnixCore(n_candidates=8)
    other_inner.add(["b", "a", "c", "d"], vec[[1, 0, 2, 3]])
    other_store = RowScreen()
    other_store.add(ids)
    for doc, granted in zip(ids, roles):
        other_store.grant([doc], granted)

    class MadeAgain(ScreenedSearch):
        def candidates(self, filter=None, roles=None):
            if self.inner is not other_inner:
                self.__init__(other_inner, other_store)
            return super().candidates(filter, roles)

    w = MadeAgain(_TarnixCore(n_candidates=8))
    w.add(ids, vec, roles=roles)
    assert (w.inner._writes, w.row_screen._moves()) == (other_inner._writes, other_store._moves())
    with pytest.raises(RuntimeError, match="no longer hold the same documents"):
        w.search(vec[1], 4, roles=["pub"])


class LabelledStore(RowScreen):
    """A store subclass that adds to the store and overrides none of it."""

    def label(self):
        return f"{self.size} documents"


def test_a_streaming_pair_over_a_store_subclass_keeps_answering_its_own_writes():
    # The streaming index lists no ids, so a pair it cannot trust is refused.
    texts = ["red apple", "green pear", "blue plum", "red disk"]
    vec = np.eye(5, 8, dtype=np.float32)
    w = ScreenedSearch(_StreamingCore(alpha_text=1.0), LabelledStore())
    w.add(["a", "b", "c", "d"], texts, vec[:4], roles=[["pub"], ["sec"], ["pub"], ["pub"]])
    w.grant(["d"], ["sec"])
    w.update_metadata(["a"], [{"n": 1}])
    w.add(["e"], ["red plum"], vec[[4]], roles=[["sec"]])
    positions, _ = w.search("red", vec[0], k=5, roles=["sec"])
    assert sorted(p for p in positions.tolist() if p >= 0) == [1, 3, 4]
