// `_TarnixCore`: building, training and changing both halves of the index
// so that they always agree.
#include "indexes/vector_glue.hpp"

#include "indexes/vector_stats.hpp"

namespace tx::vector_index {

// Stores with more rows than this have their variance estimated from this many distinct rows,
// drawn with a fixed seed, so the cost of the scale stops growing past this size.
constexpr std::int64_t kVarianceSample = 100000;


// Automatic shortlist size for a store of `rows` rows: the float from shortlist_terms is passed
// through py_min with the module's MAX_DEFAULT_N_CANDIDATES, then made a Python int by
// PyNumber_Long, which truncates a float toward zero (37.8 becomes 37).
tx::Ref default_n_candidates(std::int64_t rows) {
  tx::Ref terms = tx::Ref::steal(PyFloat_FromDouble(tx::vector_index::shortlist_terms(rows)));
  tx::Ref smallest = tx::py_min(terms, ns.get<"MAX_DEFAULT_N_CANDIDATES">());
  return tx::Ref::steal(PyNumber_Long(smallest.get()));
}

// The shortlist size to keep: the current one, or the automatic one for the
// rows of `store_obj` when there is none yet.
tx::Ref auto_k(PyObject* current, PyObject* store_obj) {
  // An explicit size, or one filled by an earlier call, is kept as it is. The automatic size is
  // therefore computed only while the field is None and does not follow later growth of the store.
  if (current != Py_None) return tx::Ref::borrow(current);
  return default_n_candidates(tx::length(store_matrix(store_obj).get()));
}

// Score scale of a store: twice the total code variance over (a seeded
// sample of) its rows, 1.0 when that is not positive, None without rows.
tx::Ref d_scale_of(PyObject* store_obj) {
  tx::Ref matrix = store_matrix(store_obj);
  // No matrix means the store was never fitted, and no rows gives nothing to measure; both leave
  // the scale None.
  if (matrix.is_none()) return tx::Ref::none();
  const std::int64_t rows = tx::length(matrix.get());
  if (rows == 0) return tx::Ref::none();
  tx::Ref sample;
  if (rows > kVarianceSample) {
    // Seed 42 makes the sample, and so the scale, the same on every call for the same rows;
    // replace=False gives distinct row positions.
    tx::Ref rng = tx::call_method(np_attr<"random">().get(), tx::name<"default_rng">(), {tx::py_long(42).get()});
    sample = tx::call_method(rng.get(), tx::name<"choice">(),
                             {tx::py_long(rows).get(), tx::py_long(kVarianceSample).get(), Py_False},
                             tx::kwnames<"size", "replace">());
    // Made a C-contiguous int64 array so the fast path below can read it through a plain int64
    // pointer.
    sample = tx::contiguous_array(sample.get(), NPY_INT64);
  }
  double total;
  // The C loop needs a two-dimensional, C-contiguous uint8 matrix; every other layout takes the
  // numpy branch.
  if (tx::is_c_contiguous_of(matrix.get(), NPY_UINT8) && ndim_of(matrix.get()) == 2) {
    const std::uint8_t* codes = tx::array_data<std::uint8_t>(matrix.get());
    const std::int64_t dim = dim_size(matrix.get(), 1);
    const std::int64_t* picked = sample ? tx::array_data<std::int64_t>(sample.get()) : nullptr;
    const std::int64_t n = sample ? kVarianceSample : rows;
    // The GIL is released only around the pure C loop, while `matrix` and `sample` stay referenced
    // by this frame.
    tx::ReleaseGil nogil;
    total = tx::vector_index::total_code_variance(codes, dim, picked, n);
  } else {
    // A matrix of another layout (loaded as stored): let numpy do it.
    tx::Ref rows_used = sample ? tx::Ref::steal(PyObject_GetItem(matrix.get(), sample.get())) : matrix;
    // The variance of each column is taken in float64 over the rows used, and the per-column
    // values are then summed.
    tx::Ref var = tx::call_method(rows_used.get(), tx::name<"var">(), {tx::py_long(0).get(), np_attr<"float64">().get()},
                                  tx::kwnames<"axis", "dtype">());
    total = PyFloat_AsDouble(tx::call_method(var.get(), tx::name<"sum">(), {}).get());
    // PyFloat_AsDouble reports failure as -1.0 with an error set, so both are checked before the
    // value is used.
    if (total == -1.0 && PyErr_Occurred()) tx::rethrow_python();
  }
  // A total of 0.4 gives 0.8. Rows that are all identical give a total of 0, and the scale falls
  // back to 1.0.
  const double scale = 2.0 * total;
  return tx::Ref::steal(PyFloat_FromDouble(scale > 0.0 ? scale : 1.0));
}

// Fills n_candidates from the current store only while it is None; a value already set, explicit
// or automatic, is left alone.
void resolve_auto_k(PyObject* self) {
  index(self).n_candidates.set(auto_k(index(self).n_candidates.get(), index(self).vectorstore.get()));
}

// Unlike the shortlist size, the scale is recomputed from the store on every call, so it follows
// each add.
void resolve_d_scale(PyObject* self) { index(self).d_scale.set(d_scale_of(index(self).vectorstore.get())); }

void check_dim(PyObject* self, PyObject* array, const char* name) {
  // The dimension is taken as the length of the binary half's `medians`. A shape of (5, 64)
  // against d = 128 raises, and so does any array that is not two-dimensional.
  const std::int64_t d = tx::length(tx::attr<"medians">(index(self).coreindex.get()).get());
  tx::Ref shape = shape_of(array);
  const bool ok = tx::length(shape.get()) == 2 && dim_size(array, 1) == d;
  if (!ok) {
    // A null `name` is reported as None.
    tx::raise(PyExc_ValueError, std::string(name ? name : "None") + " must have dimension " + std::to_string(d) +
                                    " to match the index, got shape " + str_of(shape.get()));
  }
}

// Fallback ids are the decimal strings of the positions: n = 3 gives ['0', '1', '2'].
tx::Ref numbered_ids(std::int64_t n) {
  return tx::list_of(n, [](Py_ssize_t i) {
    return tx::Ref::steal(PyUnicode_FromFormat("%lld", static_cast<long long>(i)));
  });
}

int index_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tx::guard_status([&] {
    static const auto sig = tx::signature<1>("_TarnixCore", {"n_candidates=None"}, 0);
    const auto a = sig.bind_call(args, kwargs);
    index(self).writes.bump();
    // Refused here rather than at the first fit or search, far from the
    // mistake; kept as the plain int it holds.
    tx::Ref n_candidates =
        a[0] == Py_None ? tx::Ref::none() : tx::py_long(tx::to_count32(a[0], "n_candidates", "int or None"));
    IndexState& s = index(self);
    s.coreindex.set(tx::call(ns.get<"_CoreIndex">().get(), {}));
    // The 8-bit half is built with 256 levels, the most an 8-bit code holds (kMaxLevels).
    s.vectorstore.set(tx::call(reinterpret_cast<PyObject*>(store_type), {tx::py_long(256).get()}));
    s.n_candidates.set(n_candidates);
    s.ids.set(tx::Ref::steal(PyList_New(0)));
    s.d_scale.clear();
  });
}

// fit: both parts are trained from scratch. They are built fresh and swapped
// in only when everything succeeded, so a failure leaves the index as it was.
tx::Ref fit_impl(PyObject* self, PyObject* embeddings, bool parallel, PyObject* params) {
  // Fresh, untrained parts. The live ones in `self` are not touched until every training call
  // below has returned.
  tx::Ref core = tx::call(ns.get<"_CoreIndex">().get(), {});
  tx::Ref vstore = tx::call(reinterpret_cast<PyObject*>(store_type), {tx::py_long(256).get()});
  PyObject* flag = parallel ? Py_True : Py_False;
  // Without params, each part's own fit runs on the embeddings. With params, the binary half
  // trains from params.fit_values and the store from params.boundaries.
  if (params == Py_None) {
    tx::call_method(core.get(), tx::name<"fit">(), {embeddings, flag});
    tx::call_method(vstore.get(), tx::name<"fit">(), {embeddings, flag});
  } else {
    tx::call_method(core.get(), tx::name<"_train_from_params">(),
                    {embeddings, tx::attr<"fit_values">(params).get(), flag});
    tx::call_method(vstore.get(), tx::name<"_train_mapped">(), {embeddings, tx::attr<"boundaries">(params).get(), flag});
  }
  IndexState& s = index(self);
  // Sized from the new store. An n_candidates already filled, by the user or by an earlier fit, is
  // kept rather than recomputed.
  tx::Ref n_candidates = auto_k(s.n_candidates.get(), vstore.get());
  tx::Ref scale = d_scale_of(vstore.get());
  const std::int64_t rows = tx::length(store_matrix(vstore.get()).get());
  // Ids always match the rows: kept when the count agrees, renumbered otherwise.
  tx::Ref ids = s.ids.ref();
  // A held list is kept only when it is non-empty and has exactly one id per new row: 3 ids
  // against 5 rows become '0' to '4'.
  if (!PyList_Check(ids.get()) || PyList_GET_SIZE(ids.get()) == 0 || PyList_GET_SIZE(ids.get()) != rows) {
    ids = numbered_ids(rows);
  }
  // Every assignment comes after the last call that can fail, which is what leaves a failed fit
  // without effect.
  s.coreindex.set(core);
  s.vectorstore.set(vstore);
  s.n_candidates.set(n_candidates);
  s.d_scale.set(scale);
  s.ids.set(ids);
  return tx::Ref::none();
}

PyObject* index_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<3>("fit", {"embeddings", "parallel=False", "params=None"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    index(self).writes.bump();
    const bool parallel = tx::truth(a[1]);
    return fit_impl(self, a[0], parallel, a[2]);
  });
}

PyObject* index_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<3>("add", {"ids", "vectors", "parallel=False"}, 2);
    const auto a = sig.bind(args, nargs, kwnames);
    index(self).writes.bump();
    // ids must be exactly a list. str_ids then checks its items, and the checked copy is the one
    // stored below.
    tx::require_exact(a[0], &PyList_Type, "ids", true);
    const tx::Ref checked_ids = tx::str_ids(a[0], "_TarnixCore.add()");
    PyObject* new_ids = checked_ids.get();
    const bool parallel = tx::truth(a[2]);
    PyObject* flag = parallel ? Py_True : Py_False;

    // float32_rows turns a single vector into one row, so a 1D input adds one document.
    tx::Ref v = float32_rows(a[1]);
    if (ndim_of(v.get()) > 2) {
      // The shape reported is that of the caller's input, not of the converted array.
      tx::Ref shape = np_call(tx::name<"shape">(), {a[1]});
      tx::raise(PyExc_ValueError, "vectors must be 1D or 2D, got shape " + str_of(shape.get()));
    }
    const std::int64_t n_vectors = dim_size(v.get(), 0);
    const std::int64_t n_ids = tx::length(new_ids);
    // All checks run before either half changes, so a refused add leaves the index as it was.
    if (n_ids != n_vectors) length_mismatch(n_ids, n_vectors);
    tx::call(ns.get<"_require_finite">().get(), {v.get(), tx::py_str("vectors").get()});

    IndexState& s = index(self);
    if (is_trained(self)) {
      check_dim(self, v.get(), "vectors");
      tx::Ref core = s.coreindex.ref();
      // This is the row count of the binary half before the append, so the new rows take positions
      // before to before + n - 1.
      const std::int64_t before = tx::to_int64(tx::attr<"rows">(tx::attr<"matrix">(core.get()).get()).get());
      tx::call_method(core.get(), tx::name<"append">(), {v.get(), flag});
      const tx::Ref vstore = s.vectorstore.ref();  // held: the call may run Python code that refits us
      try {
        tx::call_method(vstore.get(), tx::name<"_append_rows">(), {v.get(), flag});
      } catch (const tx::PyErrorSet&) {
        // Take the rows back out of the binary half so both halves agree again.
        tx::cleanup_keeping_error([&] {
          // For before = 10 and three vectors, rows 10, 11 and 12 are deleted again.
          tx::Ref appended = tx::list_of(n_vectors, [&](Py_ssize_t i) { return tx::py_long(before + i); });
          tx::call_method(core.get(), tx::name<"delete_rows">(), {appended.get()});
        });
        throw;
      }
      // The ids grow only after both halves took the rows, keeping one id per row position.
      tx::call_method(s.ids.get(), tx::name<"extend">(), {new_ids});
      // The automatic n_candidates is filled only if it is still None, and the score scale is
      // recomputed from the grown store.
      resolve_auto_k(self);
      resolve_d_scale(self);
      return tx::Ref::none();
    }
    // On an untrained index, the first add trains on these vectors through fit, looked up on the
    // instance so that a Python override runs. The ids are emptied first so that fit renumbers
    // rather than keeping an old list that happens to match the row count; they are restored if
    // fit fails.
    tx::Ref previous_ids = s.ids.ref();
    s.ids.set(tx::Ref::steal(PyList_New(0)));
    try {
      tx::call_virtual(
          self, index_type, tx::name<"fit">(), reinterpret_cast<void*>(index_fit),
          [&] { return fit_impl(self, v.get(), parallel, Py_None); }, {v.get(), flag}, tx::kwnames<"parallel">());
    } catch (const tx::PyErrorSet&) {
      s.ids.set(previous_ids);
      throw;
    }
    // The ids fit numbered are then replaced by a copy of the caller's ids, one per row, in the
    // order given.
    s.ids.set(tx::Ref::steal(PySequence_List(new_ids)));
    return tx::Ref::none();
  });
}

PyObject* index_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<2>("update", {"ids", "vectors"}, 2);
    const auto a = sig.bind(args, nargs, kwnames);
    index(self).writes.bump();
    tx::require_exact(a[0], &PyList_Type, "ids", true);
    const tx::Ref checked_ids = tx::str_ids(a[0], "_TarnixCore.update()");
    PyObject* ids = checked_ids.get();
    // atleast_2d lets a single vector update a single id.
    tx::Ref rows = np_call(tx::name<"atleast_2d">(), {a[1]});
    // The dimension is checked only on a trained index. An untrained one holds no ids, so any id
    // fails below with KeyError.
    if (is_trained(self)) check_dim(self, rows.get(), "vectors");

    IndexState& s = index(self);
    tx::Ref where = tx::Ref::steal(PyDict_New());
    tx::Ref held = s.ids.ref();
    const Py_ssize_t n_held = tx::length(held.get());
    // Each held id is mapped to its position; if an id appears twice, the later position wins.
    for (Py_ssize_t p = 0; p < n_held; ++p) {
      tx::Ref id = tx::Ref::steal(PySequence_GetItem(held.get(), p));
      if (PyDict_SetItem(where.get(), id.get(), tx::py_long(p).get()) < 0) tx::rethrow_python();
    }
    // Everything is checked before the first row changes.
    tx::Ref targets = tx::Ref::steal(PySequence_List(ids));  // None: "'NoneType' object is not iterable"
    const std::int64_t n_vectors = dim_size(rows.get(), 0);
    if (PyList_GET_SIZE(targets.get()) != n_vectors) length_mismatch(PyList_GET_SIZE(targets.get()), n_vectors);
    std::vector<std::int32_t> positions;
    positions.reserve(static_cast<std::size_t>(n_vectors));
    // Each target id must be held, and the first unknown one raises KeyError naming it. Repeated
    // targets are kept and applied in order, so the last vector given for an id is the one left.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(targets.get()); ++i) {
      PyObject* id = PyList_GET_ITEM(targets.get(), i);
      PyObject* found = nullptr;
      const int hit = PyDict_GetItemRef(where.get(), id, &found);
      if (hit < 0) tx::rethrow_python();
      if (hit == 0) {
        PyErr_SetObject(PyExc_KeyError, id);
        tx::rethrow_python();
      }
      tx::Ref position = tx::Ref::steal(found);
      positions.push_back(tx::to_int32(position.get()));
    }
    tx::Ref v = float32_rows(rows.get());
    tx::call(ns.get<"_require_finite">().get(), {v.get(), tx::py_str("vectors").get()});
    // An empty update returns after validation, touching neither half.
    if (positions.empty()) return tx::Ref::none();
    // The 8-bit half is written first, its old code rows kept, so that a
    // failure there is undone before the binary half is touched.
    tx::Ref where_rows = tx::list_of(static_cast<Py_ssize_t>(positions.size()),
                                     [&](Py_ssize_t i) { return tx::py_long(positions[static_cast<std::size_t>(i)]); });
    // Both parts are held: their calls may run Python code that refits us.
    const tx::Ref vstore = s.vectorstore.ref();
    const tx::Ref core = s.coreindex.ref();
    tx::Ref matrix = store_matrix(vstore.get());
    // Fancy indexing copies the current code rows at these positions, so they survive the writes
    // below.
    tx::Ref saved = tx::Ref::steal(PyObject_GetItem(matrix.get(), where_rows.get()));
    auto row_at = [&](std::size_t i) { return tx::Ref::steal(PySequence_GetItem(v.get(), static_cast<Py_ssize_t>(i))); };
    try {
      for (std::size_t i = 0; i < positions.size(); ++i) {
        tx::call_method(vstore.get(), tx::name<"_update_row">(),
                        {PyList_GET_ITEM(where_rows.get(), i), row_at(i).get()});
      }
    } catch (const tx::PyErrorSet&) {
      tx::cleanup_keeping_error([&] {
        // Writing the saved rows back undoes every store write made before the failure.
        if (PyObject_SetItem(matrix.get(), where_rows.get(), saved.get()) < 0) tx::rethrow_python();
      });
      throw;
    }
    std::size_t done = 0;
    try {
      for (; done < positions.size(); ++done) {
        tx::call_method(core.get(), tx::name<"update_vector">(),
                        {PyList_GET_ITEM(where_rows.get(), done), row_at(done).get()});
      }
    } catch (const tx::PyErrorSet&) {
      // The binary half took the first `done` pairs: bring the store to the
      // same point (old rows back, then those pairs again, in order).
      tx::cleanup_keeping_error([&] {
        if (PyObject_SetItem(matrix.get(), where_rows.get(), saved.get()) < 0) tx::rethrow_python();
        for (std::size_t i = 0; i < done; ++i) {
          tx::call_method(vstore.get(), tx::name<"_update_row">(),
                          {PyList_GET_ITEM(where_rows.get(), i), row_at(i).get()});
        }
      });
      throw;
    }
    return tx::Ref::none();
  });
}

PyObject* index_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<1>("delete", {"ids"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    index(self).writes.bump();
    tx::require_exact(a[0], &PyList_Type, "ids", true);
    const tx::Ref checked_ids = tx::str_ids(a[0], "_TarnixCore.delete()");
    IndexState& s = index(self);
    // A set, so a repeated id counts once.
    tx::Ref drop = tx::Ref::steal(PySet_New(checked_ids.get()));
    tx::Ref held = s.ids.ref();
    // All missing ids are reported together in one KeyError, before anything is changed.
    tx::Ref missing = tx::ids_not_held(drop.get(), held.get());
    if (PySet_GET_SIZE(missing.get()) > 0) {
      tx::Ref text = tx::Ref::steal(PyUnicode_FromFormat("IDs not in index: %S", missing.get()));
      PyErr_SetObject(PyExc_KeyError, text.get());
      tx::rethrow_python();
    }
    tx::Ref positions = tx::Ref::steal(PyList_New(0));
    tx::Ref kept = tx::Ref::steal(PyList_New(0));
    const Py_ssize_t n = tx::length(held.get());
    // One pass splits the held ids into the positions to drop, in ascending order, and the ids
    // kept, in their old order. An id held twice is dropped at every position.
    for (Py_ssize_t p = 0; p < n; ++p) {
      tx::Ref id = tx::Ref::steal(PySequence_GetItem(held.get(), p));
      const int dropped = PySet_Contains(drop.get(), id.get());
      if (dropped < 0) tx::rethrow_python();
      if (PyList_Append(dropped ? positions.get() : kept.get(), dropped ? tx::py_long(p).get() : id.get()) < 0) {
        tx::rethrow_python();
      }
    }
    // The store goes first: its old matrix can be put back if the binary half fails.
    // Both parts are held: their calls may run Python code that refits us.
    const tx::Ref vstore = s.vectorstore.ref();
    const tx::Ref core = s.coreindex.ref();
    // The store's current matrix object, kept so it can be put back if the binary half refuses the
    // deletion.
    tx::Ref old_matrix = store_matrix(vstore.get());
    tx::call_method(vstore.get(), tx::name<"_delete_rows">(), {positions.get()});
    try {
      tx::call_method(core.get(), tx::name<"delete_rows">(), {positions.get()});
    } catch (const tx::PyErrorSet&) {
      // Only an object of the native store type has a StoreState whose matrix can be reset.
      if (PyObject_TypeCheck(vstore.get(), store_type)) store(vstore.get()).matrix.set(old_matrix);
      throw;
    }
    // The ids are replaced last, once both halves have dropped the same positions.
    s.ids.set(kept);
    return tx::Ref::none();
  });
}

}  // namespace tx::vector_index
