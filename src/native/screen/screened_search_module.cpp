// tarnix_engine._screened_search: ScreenedSearch, a pre-filter store in front
// of any index. This file holds the class, its searches, properties and
// forwarding; the writes and the folder format live beside it.
#define TX_NUMPY_MAIN
#include "screen/screened_glue.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <unordered_map>

namespace tx::screened {

tx::Namespace ns;
tx::PlainClass screened_class;

namespace {

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// ---- the side table of Sync records ----------------------------------------

// Store (or wrapper) -> (its Sync, the weak reference whose callback drops the entry).
// Never destroyed: its references must not be released after the
// interpreter has finalised.
auto& syncs = *new std::unordered_map<PyObject*, std::pair<std::shared_ptr<Sync>, tx::Ref>>();
PyObject* module_object = nullptr;

// Weak-reference callback; its `self` is the key's address as an int.
PyObject* forget_instance(PyObject* address, PyObject*) {
  auto* key = static_cast<PyObject*>(PyLong_AsVoidPtr(address));
  if (key == nullptr && PyErr_Occurred()) return nullptr;
  auto it = syncs.find(key);
  if (it != syncs.end()) {
    // The weak reference being called must outlive this call, and dropping
    // the marks may run code that uses the table: both are moved out first.
    auto held = std::move(it->second);
    syncs.erase(it);
  }
  Py_RETURN_NONE;
}

PyMethodDef forget_def = {"_forget_instance", forget_instance, METH_O, nullptr};

// ---- marks of misaligned pairs ----------------------------------------------

// Where the weak reference to a marked inner index finds its mark.
struct MarkOwner {
  std::weak_ptr<Sync> sync;
  PyObject* inner;  // the key; never dereferenced
};

constexpr const char* kMarkOwner = "tarnix_engine._screened_search.MarkOwner";

void free_mark_owner(PyObject* capsule) {
  delete static_cast<MarkOwner*>(PyCapsule_GetPointer(capsule, kMarkOwner));
}

// Removes the entry of `inner` from `table` if `ref` anchors it, releasing
// it once the table is consistent again.
template <class Table>
void drop_anchored(Table& table, PyObject* inner, PyObject* ref) {
  auto it = table.find(inner);
  if (it == table.end() || it->second.anchor.get() != ref) return;
  auto gone = std::move(it->second);  // may hold the reference being called
  table.erase(it);
}

// Weak-reference callback: the inner index is gone, and so is what was
// kept of it (its mark, or the counts it was found aligned at).
PyObject* drop_mark(PyObject* capsule, PyObject* ref) {
  auto* owner = static_cast<MarkOwner*>(PyCapsule_GetPointer(capsule, kMarkOwner));
  if (owner == nullptr) return nullptr;
  if (std::shared_ptr<Sync> sync = owner->sync.lock()) {
    drop_anchored(sync->marks, owner->inner, ref);
    drop_anchored(sync->seen, owner->inner, ref);
  }
  Py_RETURN_NONE;
}

PyMethodDef drop_mark_def = {"_drop_mark", drop_mark, METH_O, nullptr};

// A weak reference to `inner` that drops its mark, or `inner` itself when it
// takes no weak reference (or one cannot be made now).
tx::Ref mark_anchor(std::weak_ptr<Sync> sync, PyObject* inner) noexcept {
  if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(inner))) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* ref = nullptr;
    auto* owner = new (std::nothrow) MarkOwner{std::move(sync), inner};
    if (owner != nullptr) {
      PyObject* capsule = PyCapsule_New(owner, kMarkOwner, free_mark_owner);
      if (capsule == nullptr) {
        delete owner;
      } else {
        PyObject* callback = PyCFunction_NewEx(&drop_mark_def, capsule, module_object);
        Py_DECREF(capsule);
        if (callback != nullptr) {
          ref = PyWeakref_NewRef(inner, callback);
          Py_DECREF(callback);
        }
      }
    }
    if (ref == nullptr) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    if (ref != nullptr) return tx::Ref::steal(ref);
  }
  return tx::Ref::borrow(inner);
}

// The mark of the pair, or else the store's own (keyed by null).
const Mark* mark_of(const Sync& sync, PyObject* inner) {
  static const Mark unrecorded{"a mark whose reason could not be recorded", tx::Ref()};
  if (sync.unrecorded_mark) return &unrecorded;
  auto it = sync.marks.find(inner);
  if (it == sync.marks.end()) it = sync.marks.find(nullptr);
  return it == sync.marks.end() ? nullptr : &it->second;
}

}  // namespace

// Kept per store rather than per wrapper: every wrapper over one store
// writes to it, so all wait for the same writes; and a copy of a wrapper, or
// a second wrapper made over the same two halves, finds the mark of its
// inner index there. A store that cannot be weakly referenced keys by the
// wrapper itself.
PyObject* sync_key(PyObject* self) {
  PyObject* store = nullptr;
  if (PyObject_GetOptionalAttr(self, tx::name<"_filter">(), &store) < 0) tx::rethrow_python();
  if (store == nullptr) return self;
  const bool weak = PyType_SUPPORTS_WEAKREFS(Py_TYPE(store));
  Py_DECREF(store);  // still held by the wrapper; only its identity is kept
  return weak ? store : self;
}

std::shared_ptr<Sync> sync_of(PyObject* self) {
  PyObject* key = sync_key(self);
  auto it = syncs.find(key);
  if (it != syncs.end()) return it->second.first;
  tx::Ref address = tx::Ref::steal(PyLong_FromVoidPtr(key));
  tx::Ref callback = tx::Ref::steal(PyCFunction_NewEx(&forget_def, address.get(), module_object));
  tx::Ref ref = tx::Ref::steal(PyWeakref_NewRef(key, callback.get()));
  auto sync = std::make_shared<Sync>();
  syncs.emplace(key, std::make_pair(sync, std::move(ref)));
  return sync;
}

void mark_misaligned(Sync& sync, PyObject* inner, const std::string& why) noexcept {
  if (mark_of(sync, inner) != nullptr) return;  // the first reason stands
  try {
    Mark mark{why, inner == nullptr ? tx::Ref() : mark_anchor(sync.weak_from_this(), inner)};
    sync.marks.emplace(inner, std::move(mark));
  } catch (...) {  // out of memory: a mark without its reason still refuses
    try {
      sync.marks.emplace(inner, Mark{std::string(), tx::Ref::borrow(inner)});
    } catch (...) {
      sync.unrecorded_mark = true;
    }
  }
}

void refuse_if_misaligned(PyObject* self, const char* what) {
  std::shared_ptr<Sync> sync = sync_of(self);
  tx::Ref inner = inner_of(self);
  const Mark* mark = mark_of(*sync, inner.get());
  if (mark == nullptr) return;
  tx::raise(PyExc_RuntimeError, std::string("ScreenedSearch cannot ") + what + ": its inner index and its filter " +
                                    "may no longer hold the same documents at the same positions (" + mark->why +
                                    "); rebuild it from the source documents");
}

tx::Ref optional_attr(PyObject* o, PyObject* attribute) {
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttr(o, attribute, &value) < 0) tx::rethrow_python();
  return value == nullptr ? tx::Ref() : tx::Ref::steal(value);
}

Py_ssize_t inner_size(PyObject* inner) {
  tx::Ref size = optional_attr(inner, tx::name<"size">());
  if (!size) return -1;
  const Py_ssize_t n = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) tx::rethrow_python();
  return n;
}

namespace {

Py_ssize_t as_count(PyObject* value) {
  const Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) tx::rethrow_python();
  return n;
}

// The store's size and the id at its last position. A RowScreen keeps both
// between writes (`_tally`); any other store tells its size alone, if it
// has one: a store without a size, like an inner index without one,
// cannot be compared.
struct StoreTally {
  Py_ssize_t count;  // -1 when the store has no size
  tx::Ref last;      // null when the store does not tell it
};

StoreTally store_tally(PyObject* store) {
  tx::Ref tally = optional_attr(store, tx::name<"_tally">());
  if (!tally) {
    tx::Ref size = optional_attr(store, tx::name<"size">());
    return {size ? as_count(size.get()) : -1, tx::Ref()};
  }
  tx::Ref pair = tx::call(tally.get(), {});
  if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    tx::raise(PyExc_TypeError, "a filter's _tally() must return a (size, last id) tuple");
  }
  return {as_count(PyTuple_GET_ITEM(pair.get(), 0)), tx::Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1))};
}

// Why the two halves no longer number the same documents, or empty while
// they may still: two size reads and, where the inner index hands out its
// own list of ids, a look at its last one. Costs no scan of either side.
std::string drift(PyObject* inner, const StoreTally& tally) {
  const Py_ssize_t held = inner_size(inner);
  if (held < 0) return {};  // an inner index without a size cannot be compared
  if (tally.count < 0) return {};  // nor can a store without one
  if (held != tally.count) {
    return "the inner index holds " + std::to_string(held) + " documents and the filter " +
           std::to_string(tally.count);
  }
  if (held == 0 || !tally.last) return {};
  tx::Ref ids = optional_attr(inner, tx::name<"ids">());
  if (!ids || !PyList_CheckExact(ids.get()) || PyList_GET_SIZE(ids.get()) != held) return {};
  tx::Ref last = tx::Ref::borrow(PyList_GET_ITEM(ids.get(), held - 1));
  if (tx::compare(last.get(), tally.last.get(), Py_EQ)) return {};
  return "the inner index's last document is " + tx::repr(last.get()) + " but the filter's " +
         tx::repr(tally.last.get());
}

// A write count read from a half: `_writes` of an inner index, `_moves()`
// of a store. Nothing when the half keeps none.
std::optional<std::uint64_t> as_write_count(const tx::Ref& value) {
  if (!value || !PyLong_CheckExact(value.get())) return std::nullopt;
  const unsigned long long n = PyLong_AsUnsignedLongLong(value.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) tx::rethrow_python();
  return n;
}

struct Counts {
  std::optional<std::uint64_t> inner, store;
  bool known() const { return inner && store; }
};

Counts counts_of(PyObject* inner, PyObject* store) {
  Counts counts;
  counts.inner = as_write_count(optional_attr(inner, tx::name<"_writes">()));
  if (tx::Ref moves = optional_attr(store, tx::name<"_moves">())) counts.store = as_write_count(tx::call(moves.get(), {}));
  return counts;
}

bool seen_at(const Sync& sync, PyObject* inner, const Counts& counts) {
  if (!counts.known()) return false;
  auto it = sync.seen.find(inner);
  return it != sync.seen.end() && it->second.inner_writes == *counts.inner && it->second.store_moves == *counts.store;
}

void remember(Sync& sync, PyObject* inner, const Counts& counts) {
  if (!counts.known()) return;
  if (auto it = sync.seen.find(inner); it != sync.seen.end()) {
    it->second.inner_writes = *counts.inner;
    it->second.store_moves = *counts.store;
    return;
  }
  tx::Ref anchor = mark_anchor(sync.weak_from_this(), inner);
  // Looked up again: making the anchor may have run code.
  Seen& entry = sync.seen[inner];
  entry = Seen{*counts.inner, *counts.store, std::move(anchor)};
}

// Whether the inner index lists the same ids as the store at every
// position: empty when it does, the first difference when not, nothing
// when either side does not list them as str (the streaming index keeps
// none). Compares text alone, running no code of the ids.
std::optional<std::string> id_difference(PyObject* inner, PyObject* store, Py_ssize_t count) {
  tx::Ref own = optional_attr(inner, tx::name<"ids">());
  if (!own || !PyList_CheckExact(own.get())) return std::nullopt;
  tx::Ref filter_ids = optional_attr(store, tx::name<"ids">());
  if (!filter_ids || !PyList_CheckExact(filter_ids.get())) return std::nullopt;
  // Copies, so that nothing run meanwhile can change what is compared.
  own = tx::Ref::steal(PyList_GetSlice(own.get(), 0, PyList_GET_SIZE(own.get())));
  if (PyList_GET_SIZE(own.get()) != count || PyList_GET_SIZE(filter_ids.get()) != count) {
    // The store lists fewer ids than its positions span: deleted without a compact.
    return "the inner index holds " + std::to_string(PyList_GET_SIZE(own.get())) + " ids and the filter " +
           std::to_string(PyList_GET_SIZE(filter_ids.get())) + " over " + std::to_string(count) + " positions";
  }
  for (Py_ssize_t p = 0; p < count; ++p) {
    PyObject* a = PyList_GET_ITEM(own.get(), p);
    PyObject* b = PyList_GET_ITEM(filter_ids.get(), p);
    if (a == b) continue;
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return std::nullopt;
    const int order = PyUnicode_Compare(a, b);
    if (order == -1 && PyErr_Occurred()) tx::rethrow_python();
    if (order != 0) {
      // Held: their repr may run code that changes the store's list.
      const tx::Ref ours = tx::Ref::borrow(a), theirs = tx::Ref::borrow(b);
      return "the inner index holds " + tx::repr(ours.get()) + " at position " + std::to_string(p) +
             " and the filter " + tx::repr(theirs.get());
    }
  }
  return std::string();
}

// Finds whether the pair still numbers its documents alike, marking it
// when not. `made` for a wrapper being made: halves paired for the first
// time that keep no ids to compare are taken as they are given (nothing
// could tell otherwise); a later change to them can only be refused.
// Gives the counts it read before looking.
Counts assess(Sync& sync, PyObject* inner, PyObject* store, bool made) {
  const Counts counts = counts_of(inner, store);
  if (seen_at(sync, inner, counts)) return counts;
  made = made && sync.seen.find(inner) == sync.seen.end();
  const StoreTally tally = store_tally(store);
  std::string why = drift(inner, tally);
  const char* when = made ? " when the ScreenedSearch was made" : ", after a write that bypassed the ScreenedSearch";
  if (why.empty() && counts.known()) {
    // A write neither half-count can place: compare every id once.
    const std::optional<std::string> difference = id_difference(inner, store, tally.count);
    if (difference && difference->empty()) {
      remember(sync, inner, counts);
      return counts;
    }
    if (difference) {
      why = *difference;
    } else if (made) {
      remember(sync, inner, counts);
      return counts;
    } else {
      why = "one of them was written outside this ScreenedSearch and the two cannot be compared id by id";
      when = "";
    }
  }
  if (!why.empty()) mark_misaligned(sync, inner, why + when);
  return counts;
}

// check_aligned, giving the counts the pair was found alike at (unknown
// where a half keeps none).
Counts checked_counts(PyObject* self, const char* what) {
  std::shared_ptr<Sync> sync = sync_of(self);
  tx::Ref inner = inner_of(self);
  Counts counts;
  if (mark_of(*sync, inner.get()) == nullptr) {
    tx::Ref store = store_of(self);
    counts = assess(*sync, inner.get(), store.get(), false);
  }
  refuse_if_misaligned(self, what);
  return counts;
}

}  // namespace

Py_ssize_t store_count(PyObject* store) { return store_tally(store).count; }

void check_aligned(PyObject* self, const char* what) { checked_counts(self, what); }

namespace {

// What runs inside a store's writes: the store's own code, or, in a
// subclass, whatever of it the subclass overrides; a write of one that
// overrides any can move positions within one counted write.
enum class StoreKind { own, subclass, overrides };

StoreKind store_kind(PyObject* store) {
  tx::Ref own = ns.get<"RowScreen">();
  if (Py_TYPE(store) == reinterpret_cast<PyTypeObject*>(own.get())) return StoreKind::own;
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(store));
  for (PyObject* method : {tx::name<"add">(), tx::name<"update">(), tx::name<"delete">(), tx::name<"compact">(),
                           tx::name<"grant">(), tx::name<"revoke">(), tx::name<"_positions_for">(),
                           tx::name<"_ensure_columns">(), tx::name<"_set_metadata">()}) {
    if (tx::attr(type, method).get() != tx::attr(own.get(), method).get()) return StoreKind::overrides;
  }
  return StoreKind::subclass;
}

}  // namespace

PairWrite::PairWrite(Sync& sync, PyObject* inner, PyObject* store)
    : sync_(sync), inner_(tx::Ref::borrow(inner)), store_(tx::Ref::borrow(store)) {
  const Counts counts = counts_of(inner, store);
  trusted_ = mark_of(sync, inner) == nullptr && seen_at(sync, inner, counts);
  if (trusted_) {
    inner_writes_ = *counts.inner;
    store_moves_ = *counts.store;
  }
}

void PairWrite::begin() noexcept {
  if (!trusted_) return;
  trusted_ = false;  // unless the counts can be read, and still read the same
  tx::cleanup_keeping_error([&] {
    const Counts now = counts_of(inner_.get(), store_.get());
    trusted_ = now.known() && *now.inner == inner_writes_ && *now.store == store_moves_;
  });
}

void PairWrite::end(Half half, std::uint64_t moves, bool done) noexcept {
  if (!trusted_) return;
  trusted_ = false;
  tx::cleanup_keeping_error([&] {
    const Counts now = counts_of(inner_.get(), store_.get());
    if (!now.known()) return;
    const std::uint64_t inner_moved = *now.inner - inner_writes_;
    const std::uint64_t store_moved = *now.store - store_moves_;
    if (half == Half::inner) {
      // An index write counts itself once its arguments are bound, so one
      // that failed may have counted nothing.
      trusted_ = store_moved == 0 && (inner_moved == moves || (!done && inner_moved == 0));
    } else {
      // A failed store write counts one, and the next look one more for
      // whatever it may have left; one refused before it ran counts none.
      // A subclass counts every write it makes.
      const StoreKind kind = store_kind(store_.get());
      if (kind == StoreKind::overrides) return;
      const std::uint64_t counted = kind == StoreKind::own ? moves : 1;
      trusted_ = inner_moved == 0 && (done ? store_moved == counted : (store_moved == 0 || store_moved == 2));
    }
    inner_writes_ = *now.inner;
    store_moves_ = *now.store;
  });
}

PairWrite::~PairWrite() {
  begin();  // nothing else moved either count after the last call
  if (!trusted_) return;
  tx::cleanup_keeping_error([&] {
    if (mark_of(sync_, inner_.get()) == nullptr) remember(sync_, inner_.get(), Counts{inner_writes_, store_moves_});
  });
}

[[noreturn]] void raise_type_lacks(PyObject* inner, const char* what) {
  tx::Ref type_name = tx::attr<"__name__">(reinterpret_cast<PyObject*>(Py_TYPE(inner)));
  tx::raise_format(PyExc_NotImplementedError, "%U does not support %s().", type_name.get(), what);
}

namespace {

// ---- construction ----------------------------------------------------------

PyObject* init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<2>("__init__", {"inner", "row_screen"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    tx::Ref store = (a[1] == nullptr || a[1] == Py_None) ? tx::call(ns.get<"RowScreen">().get(), {})
                                                         : tx::Ref::borrow(a[1]);
    if (PyObject_SetAttr(self, tx::name<"_inner">(), a[0]) < 0) tx::rethrow_python();
    if (PyObject_SetAttr(self, tx::name<"_filter">(), store.get()) < 0) tx::rethrow_python();
    // Halves that already differ are marked now; only restricted calls refuse.
    std::shared_ptr<Sync> sync = sync_of(self);
    if (mark_of(*sync, a[0]) == nullptr) assess(*sync, a[0], store.get(), true);
    return tx::Ref::none();
  });
}

// ---- restriction -----------------------------------------------------------

void check_roles(PyObject* roles) {
  if (roles != nullptr) tx::require_exact(roles, &PyList_Type, "roles", true);
}

bool restricted(PyObject* filter, PyObject* roles) {
  return (filter != nullptr && filter != Py_None) || (roles != nullptr && roles != Py_None);
}

constexpr int kSearchAttempts = 3;

// Whether the wrapper still holds the halves `inner` and `store`, and
// both still read the counts `then`.
bool unmoved_since(const Counts& then, PyObject* self, const tx::Ref& inner, const tx::Ref& store) {
  tx::Ref inner_now = inner_of(self), store_now = store_of(self);
  if (inner_now.get() != inner.get() || store_now.get() != store.get()) return false;
  const Counts now = counts_of(inner.get(), store.get());
  return now.known() && *now.inner == *then.inner && *now.store == *then.store;
}

// The wrapper whose restricted search, on this thread, has checked its
// halves and holds its read lock: the candidates it asks for (through the
// overridable names) need no second check, since no write through the
// wrapper can come between.
thread_local PyObject* checked_search = nullptr;

class CheckedSearch {
 public:
  explicit CheckedSearch(PyObject* self) : outer_(checked_search) { checked_search = self; }
  ~CheckedSearch() { checked_search = outer_; }
  CheckedSearch(const CheckedSearch&) = delete;
  CheckedSearch& operator=(const CheckedSearch&) = delete;

 private:
  PyObject* outer_;
};

tx::Ref candidates_impl(PyObject* self, PyObject* filter, PyObject* roles) {
  if (!restricted(filter, roles)) return tx::Ref::none();
  if (checked_search != self) check_aligned(self, "restrict a search");
  tx::Ref store = store_of(self);
  // The store keys its cache by the roles before it queries with them: it
  // gets a list no other code holds, so nothing run meanwhile (a filter's
  // translation, another thread) can change the roles between the two and
  // leave one caller's answer cached under another's roles.
  tx::Ref roles_held = (roles == nullptr || roles == Py_None)
                           ? tx::Ref::none()
                           : tx::Ref::steal(PyList_GetSlice(roles, 0, PyList_GET_SIZE(roles)));
  return tx::call_method(store.get(), tx::name<"positions">(), {filter ? filter : Py_None, roles_held.get()});
}

PyObject* candidates(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<2>("candidates", {"filter", "roles"}, 0);
    const auto a = sig.bind(args, nargs, kwnames);
    check_roles(a[1]);
    ReadHold hold(sync_of(self));
    return candidates_impl(self, a[0], a[1]);
  });
}

tx::Ref resolve_impl(PyObject* self, PyObject* filter, PyObject* roles, PyObject* explicit_candidates) {
  tx::Ref allowed = tx::call_method(self, tx::name<"candidates">(), {filter, roles});
  if (explicit_candidates == Py_None) return allowed;
  // Converted as numpy's asarray(candidates, dtype=int64) converts: an
  // unsigned or float array is cast, not refused.
  tx::Ref given = tx::Ref::steal(PyArray_FROMANY(explicit_candidates, NPY_INT64, 0, 0, NPY_ARRAY_FORCECAST));
  if (PyArray_NDIM(tx::as_array_object(given.get())) != 1) {
    tx::raise(PyExc_ValueError, "candidates passed to ScreenedSearch must be a 1D array of positions.");
  }
  if (allowed.is_none()) return given;
  return tx::call_method(ns.get<"np">().get(), tx::name<"intersect1d">(), {allowed.get(), given.get()});
}

PyObject* resolve_candidates(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<3>("_resolve_candidates", {"filter", "roles", "candidates"}, 3);
    const auto a = sig.bind(args, nargs, kwnames);
    return resolve_impl(self, a[0], a[1], a[2]);
  });
}

// search and search_raw: restrict, then call the inner method of that name.
template <tx::Literal Method>
PyObject* restricted_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const tx::VarSignature<0, 3> sig(Method.text, {}, {"filter", "roles", "candidates"}, 0);
    auto b = sig.bind(args, nargs, kwnames);
    PyObject* filter = b.keyword[0] ? b.keyword[0] : Py_None;
    PyObject* roles = b.keyword[1] ? b.keyword[1] : Py_None;
    PyObject* given = b.keyword[2] ? b.keyword[2] : Py_None;
    check_roles(roles);
    // Held across both steps, so a write through a wrapper over the store
    // cannot renumber the inner index between the store's answer and the
    // search that uses it.
    ReadHold hold(sync_of(self));
    const bool restrict = restricted(filter, roles);
    for (int attempt = 1;; ++attempt) {
      // Read first: a second __init__ meanwhile swaps them.
      const tx::Ref inner_checked = inner_of(self), store_checked = store_of(self);
      const Counts at_check = restrict ? checked_counts(self, "restrict a search") : Counts{};
      tx::Ref allowed;
      {
        CheckedSearch checked(self);
        allowed = tx::call_method(self, tx::name<"_resolve_candidates">(), {filter, roles, given});
      }
      if (!allowed.is_none() && PyDict_SetItem(b.kwargs.get(), tx::name<"candidates">(), allowed.get()) < 0) {
        tx::rethrow_python();
      }
      tx::Ref inner = inner_of(self);
      tx::Ref method = tx::attr(inner.get(), tx::name<Method>());
      tx::Ref found = tx::Ref::steal(PyObject_Call(method.get(), b.args.get(), b.kwargs.get()));
      if (!at_check.known() || unmoved_since(at_check, self, inner_checked, store_checked)) return found;
      // A half was written while the search ran, by a write the lock does
      // not keep out (another thread on either half directly, code the
      // arguments ran): the positions may have named other documents.
      if (attempt == kSearchAttempts) {
        tx::raise_format(PyExc_RuntimeError,
                         "ScreenedSearch cannot restrict a search: its inner index or its filter was written "
                         "during each of %d attempts",
                         kSearchAttempts);
      }
    }
  });
}

// ---- properties, forwarding, repr -----------------------------------------

PyObject* get_inner(PyObject* self) {
  return tx::guard([&] { return inner_of(self); });
}

PyObject* get_row_screen(PyObject* self) {
  return tx::guard([&] { return store_of(self); });
}

PyObject* get_index_type(PyObject*) {
  return tx::guard([] { return tx::py_str("filtered"); });
}

tx::Ref store_size(PyObject* self) {
  tx::Ref store = store_of(self);
  tx::Ref size = tx::attr<"size">(store.get());
  return tx::Ref::steal(PyNumber_Index(size.get()));
}

PyObject* get_size(PyObject* self) {
  return tx::guard([&] { return store_size(self); });
}

PyObject* get_is_trained(PyObject* self) {
  return tx::guard([&] {
    tx::Ref size = store_size(self);
    tx::Ref inner = inner_of(self);
    tx::Ref trained = optional_attr(inner.get(), tx::name<"is_trained">());
    if (trained) return tx::py_bool(tx::truth(trained.get()));
    return tx::py_bool(PyObject_RichCompareBool(size.get(), tx::py_long(0).get(), Py_GT) == 1);
  });
}

PyObject* get_ids(PyObject* self) {
  return tx::guard([&] {
    tx::Ref store = store_of(self);
    return tx::attr<"ids">(store.get());
  });
}

PyObject* getattr_(PyObject* self, PyObject* attribute) {
  return tx::guard([&] {
    if (PyUnicode_Check(attribute) && PyUnicode_GET_LENGTH(attribute) > 0 &&
        PyUnicode_READ_CHAR(attribute, 0) == '_') {
      PyErr_SetObject(PyExc_AttributeError, attribute);
      tx::rethrow_python();
    }
    tx::Ref inner = inner_of(self);
    return tx::attr(inner.get(), attribute);
  });
}

PyObject* repr_(PyObject* self, PyObject*) {
  return tx::guard([&] {
    tx::Ref inner = inner_of(self);
    tx::Ref size = tx::attr<"size">(self);
    return tx::Ref::steal(PyUnicode_FromFormat("ScreenedSearch(%R, size=%S)", inner.get(), size.get()));
  });
}

PyMethodDef methods[] = {
    {"__init__", tx::as_cfunction(init), kFastcall,
     "__init__($self, inner, row_screen=None)\n--\n\n"
     "Wrap the index `inner`; row_screen=None starts a new empty RowScreen."},
    {"add", tx::as_cfunction(add), kFastcall,
     "add($self, ids, *args, metadata=None, roles=None, **kwargs)\n--\n\n"
     "Register the documents in the filter, then add them to the inner index; grant the roles.\n"
     "Forwards inner.add(ids, *args, **kwargs), so the other arguments are the inner index's own:\n"
     "  vector:    add(ids, vectors, parallel=False)\n"
     "  text:      add(ids, texts, parallel=False)\n"
     "  streaming: add_batch(corpus, vectors, parallel=False), given *args and **kwargs without the ids\n"
     "metadata (one dict per id, or None) and roles (a list of role names, or None) are taken here."},
    {"update", tx::as_cfunction(update), kFastcall,
     "update($self, ids, *args, metadata=None, **kwargs)\n--\n\n"
     "Update documents in the inner index and their metadata.\n"
     "Forwards inner.update(ids, *args, **kwargs), so the other arguments are the inner index's own:\n"
     "  vector:    update(ids, vectors)\n"
     "  text:      update(ids, texts)\n"
     "  streaming: has no update\n"
     "metadata (one dict per id, or None) is taken here."},
    {"update_metadata", tx::as_cfunction(update_metadata), kFastcall,
     "update_metadata($self, ids, metadata)\n--\n\nReplace the documents' metadata; the inner index is untouched."},
    {"grant", tx::as_cfunction(grant), kFastcall, "grant($self, ids, roles)\n--\n\nGrant every role to every id."},
    {"revoke", tx::as_cfunction(revoke), kFastcall,
     "revoke($self, ids, roles)\n--\n\nRevoke every role from every id."},
    {"delete", tx::as_cfunction(delete_), kFastcall,
     "delete($self, ids)\n--\n\nDelete the documents from the inner index, then from the filter."},
    {"candidates", tx::as_cfunction(candidates), kFastcall,
     "candidates($self, filter=None, roles=None)\n--\n\n"
     "The positions a filter and roles allow, or None for no restriction.\n"
     "Forwards to the row screen's positions(filter, roles); the answer is what the inner\n"
     "index's search and search_raw take as candidates=. roles is a list of role names\n"
     "(None: no access check; []: nothing)."},
    {"_resolve_candidates", tx::as_cfunction(resolve_candidates), kFastcall, nullptr},
    {"search", tx::as_cfunction(restricted_search<"search">), kFastcall,
     "search($self, *args, filter=None, roles=None, candidates=None, **kwargs)\n--\n\n"
     "Search the inner index restricted to what the filter and roles allow.\n\n"
     "Forwards inner.search(*args, candidates=..., **kwargs), so the other arguments are the\n"
     "inner index's own:\n"
     "  vector:    search(query, k, parallel=False, batch_size=None)\n"
     "  text:      search(query, k, parallel=False, batch_size=None)\n"
     "  streaming: search(query_text, query_vector, k=None, parallel=False, batch_size=None)\n"
     "filter (an AttrSieve chain, anything compile_filter takes, or None) and roles (a list\n"
     "of role names, or None) are taken here; candidates (positions, or None) is intersected\n"
     "with what they allow and passed on by keyword, so it must not be given by position."},
    {"search_raw", tx::as_cfunction(restricted_search<"search_raw">), kFastcall,
     "search_raw($self, *args, filter=None, roles=None, candidates=None, **kwargs)\n--\n\n"
     "The inner index's search_raw, restricted as search is.\n\n"
     "Forwards inner.search_raw(*args, candidates=..., **kwargs), so the other arguments are the\n"
     "inner index's own:\n"
     "  vector:    search_raw(vectors, k, *, parallel=False, n_candidates=None)\n"
     "  text:      search_raw(queries, k, parallel=False)\n"
     "  streaming: has no search_raw; use search.\n"
     "(the vector index's own third positional argument is candidates, so pass the rest by keyword)\n"
     "filter, roles and candidates are taken as search takes them."},
    {"save", tx::as_cfunction(save), kFastcall,
     "save($self, directory, base_dir=None)\n--\n\nSave the inner index and the filter as one folder."},
    {"load", tx::as_cfunction(load), kFastcall | METH_CLASS,
     "load($type, directory, base_dir=None)\n--\n\nLoad a saved folder, refusing one whose two halves disagree."},
    {"__getattr__", getattr_, METH_O, nullptr},
    {"__repr__", repr_, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const tx::PlainClassSpec::Property properties[] = {
    {"inner", get_inner, nullptr, "The wrapped index."},
    {"row_screen", get_row_screen, nullptr, "The pre-filter store."},
    {"index_type", get_index_type, nullptr, "Always \"filtered\"."},
    {"size", get_size, nullptr, "Number of documents registered in the filter."},
    {"is_trained", get_is_trained, nullptr, "Whether the inner index can be searched."},
    {"ids", get_ids, nullptr, "Every registered id in position order, as a new list."},
    {nullptr, nullptr, nullptr, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_screened_search",
                          "An index searched through a pre-filter store of metadata and role grants.", -1};

}  // namespace
}  // namespace tx::screened

PyMODINIT_FUNC PyInit__screened_search() {
  using namespace tx::screened;
  return tx::init_module(&module_def, [](PyObject* module) {
    tx::attach_numpy();
    module_object = module;
    ns.bind(module);
    ns.import_module("np", "numpy");
    ns.import_from("tarnix_engine._persistence", {"read_config", "resolve_directory", "write_config",
                                                     "stage_folder", "commit_folder", "discard_folder",
                                                     "refuse_interrupted_swap"});
    ns.import_from("tarnix_engine._registry", {"load_engine_from_directory"});
    ns.import_from("tarnix_engine._row_screen", {"RowScreen"});
    tx::PlainClassSpec spec;
    spec.module = "tarnix_engine._screened_search";
    spec.qualname = "ScreenedSearch";
    spec.doc =
        "An index whose searches can be restricted by a metadata filter and by role grants.\n\n"
        "Wraps any index (vector, text, streaming) together with a RowScreen that numbers the same\n"
        "documents at the same positions.";
    spec.methods = methods;
    spec.properties = properties;
    screened_class = tx::PlainClass::create(module, spec);
    tx::Ref loader = tx::Ref::steal(PyStaticMethod_New(ns.get<"load_engine_from_directory">().get()));
    if (PyObject_SetAttrString(screened_class.object(), "_load_inner", loader.get()) < 0) tx::rethrow_python();
  });
}
