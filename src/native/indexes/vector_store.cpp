// `_VectorStore`: the 8-bit codes of a vector set and their bin edges, the
// exact-rerank half of the vector index.
#include "indexes/vector_glue.hpp"

namespace tx::vector_index {

// Raises RuntimeError unless both the code matrix and the bin edges are set. Search, row update,
// append and delete call it before they read either array, because store_init leaves both cleared.
void require_trained_store(PyObject* self) {
  if (store(self).matrix.is_none() || store(self).boundaries.is_none()) {
    tx::raise(PyExc_RuntimeError, "The vector store is not fitted.");
  }
}

// encode_dataset(data, edges, parallel) as a uint8 code matrix.
tx::Ref encode(PyObject* data, PyObject* edges, bool parallel) {
  // encode_dataset is looked up in the module namespace on each call and gets the parallel flag as
  // a Python bool. Its result is then passed through numpy.asarray with dtype uint8, so callers
  // always get uint8 codes.
  tx::Ref codes = tx::call(ns.get<"encode_dataset">().get(), {data, edges, tx::py_bool(parallel).get()});
  return np_call(tx::name<"asarray">(), {codes.get(), np_attr<"uint8">().get()}, tx::kwnames<"dtype">());
}

// Both fit and _train_mapped end here. The edges object is kept as given, and every embedding row
// is encoded against it to make the new code matrix, so the two arrays always come from one call.
void store_train(PyObject* self, PyObject* embeddings, PyObject* edges, bool parallel) {
  store(self).boundaries.set(tx::Ref::borrow(edges));
  store(self).matrix.set(encode(embeddings, edges, parallel));
}

int store_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return tx::guard_status([&] {
    static const auto sig = tx::signature<1>("_VectorStore", {"bytes_"}, 0);
    const auto a = sig.bind_call(args, kwargs);
    // An omitted bytes_ means 256 levels. Any value outside 2..kMaxLevels raises before the store
    // is touched.
    const std::int32_t levels = a[0] ? tx::to_int32(a[0]) : 256;
    if (levels < 2 || levels > kMaxLevels) {
      tx::raise(PyExc_ValueError, "bytes_ must be from 2 to 256 levels, got " + std::to_string(levels));
    }
    store(self).levels = levels;
    // Running __init__ again on a fitted store clears both arrays. is_trained then reports False,
    // and the other methods raise until fit or _train_mapped runs.
    store(self).boundaries.clear();
    store(self).matrix.clear();
  });
}

PyObject* store_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<2>("fit", {"embeddings", "parallel=False"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    const bool parallel = tx::truth(a[1]);
    // generate_numba derives the edges from these embeddings and the level count stored by
    // __init__. _train_mapped skips this step and uses edges supplied by the caller.
    tx::Ref edges = tx::call(ns.get<"generate_numba">().get(), {a[0], tx::py_long(store(self).levels).get()});
    store_train(self, a[0], edges.get(), parallel);
    return tx::Ref::none();
  });
}

PyObject* store_train_mapped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<3>("_train_mapped", {"embeddings", "boundaries", "parallel=False"}, 2);
    const auto a = sig.bind(args, nargs, kwnames);
    const bool parallel = tx::truth(a[2]);
    store_train(self, a[0], a[1], parallel);
    return tx::Ref::none();
  });
}

PyObject* store_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<4>("search", {"vectors", "k", "candidates=None", "parallel=False"}, 2);
    const auto a = sig.bind(args, nargs, kwnames);
    const std::int32_t k = tx::to_int32(a[1], "k");
    PyObject* candidates = a[2];
    const bool parallel = tx::truth(a[3]);
    require_trained_store(self);
    // Converting the queries or the candidates may run Python code that
    // retrains this store: the arrays in use are held until the call ends.
    const tx::Ref edges = store(self).boundaries.ref();
    const tx::Ref matrix = store(self).matrix.ref();
    // The queries are encoded with the same held edges as the held matrix, so queries and stored
    // rows share one code space.
    tx::Ref codes = encode(a[0], edges.get(), parallel);
    // candidates goes through unchanged, None included, as the bm25 keyword of _search.
    tx::Ref found = tx::call(ns.get<"_search">().get(),
                             {matrix.get(), codes.get(), tx::py_long(k).get(), candidates,
                              tx::py_bool(parallel).get()},
                             tx::kwnames<"vectors", "queries", "k", "bm25", "parallel">());
    auto [ids, distances] = tx::unpack_pair(found.get());
    // Whatever dtypes _search produced, the caller always gets int64 ids and float64 distances.
    tx::Ref ids64 = tx::call_method(ids.get(), tx::name<"astype">(), {np_attr<"int64">().get()});
    tx::Ref dist64 = tx::call_method(distances.get(), tx::name<"astype">(), {np_attr<"float64">().get()});
    return tx::Ref::steal(PyTuple_Pack(2, ids64.get(), dist64.get()));
  });
}

PyObject* store_update_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<2>("_update_row", {"doc_id", "vector"}, 2);
    const auto a = sig.bind(args, nargs, kwnames);
    // doc_id is used directly as a numpy row index. A negative value counts from the end, and a
    // value past the last row raises IndexError through rethrow_python.
    const std::int32_t row = tx::to_int32(a[0]);
    // Converted first: the conversion may run Python code that retrains the store.
    tx::Ref v = float32_rows(a[1]);
    require_trained_store(self);
    const tx::Ref edges = store(self).boundaries.ref();
    tx::Ref codes = encode(v.get(), edges.get(), false);
    // The vector is encoded single-threaded as a batch of rows. Only the first encoded row is
    // written, so any further rows in vector are ignored.
    tx::Ref first = tx::Ref::steal(PySequence_GetItem(codes.get(), 0));
    if (PyObject_SetItem(store(self).matrix.get(), tx::py_long(row).get(), first.get()) < 0) tx::rethrow_python();
    return tx::Ref::none();
  });
}

PyObject* store_append_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<2>("_append_rows", {"embeddings", "parallel"}, 2);
    const auto a = sig.bind(args, nargs, kwnames);
    const bool parallel = tx::truth(a[1]);
    require_trained_store(self);
    // Held: converting the rows may run Python code that retrains the store,
    // and the new codes belong with the matrix of the edges they were made with.
    const tx::Ref edges = store(self).boundaries.ref();
    const tx::Ref matrix = store(self).matrix.ref();
    // The new rows are encoded with the held edges and stacked under the held matrix. vstack
    // builds a new array that replaces matrix, so a reference taken earlier still sees the old
    // rows.
    tx::Ref fresh = encode(a[0], edges.get(), parallel);
    tx::Ref both = tx::Ref::steal(PyTuple_Pack(2, matrix.get(), fresh.get()));
    store(self).matrix.set(np_call(tx::name<"vstack">(), {both.get()}));
    return tx::Ref::none();
  });
}

PyObject* store_delete_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<1>("_delete_rows", {"positions"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    require_trained_store(self);
    // Held: iterating the positions may run Python code that replaces it.
    const tx::Ref matrix_ref = store(self).matrix.ref();
    PyObject* matrix = matrix_ref.get();
    const std::int64_t rows = dim_size(matrix, 0);
    // keep starts all True, one flag per row. Each listed position clears its flag, and the mask
    // then selects the rows left, so duplicate positions and their order make no difference.
    // Example: rows=5 and positions [1, -1] clear flags 1 and 4, which keeps rows 0, 2 and 3.
    tx::Ref keep = np_call(tx::name<"ones">(), {tx::py_long(rows).get(), np_attr<"bool_">().get()},
                           tx::kwnames<"dtype">());
    npy_bool* flags = tx::array_data<npy_bool>(keep.get());
    tx::Ref it = tx::Ref::steal(PyObject_GetIter(a[0]));
    while (PyObject* raw = PyIter_Next(it.get())) {
      tx::Ref item = tx::Ref::steal(raw);
      std::int64_t p = tx::to_int32(item.get());
      if (p < -rows || p >= rows) {
        tx::raise_format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld",
                         static_cast<long long>(p), static_cast<long long>(rows));
      }
      flags[p < 0 ? p + rows : p] = 0;  // negative positions count from the end, as in numpy
    }
    // PyIter_Next returns null both at the end and on an error; this test tells the two apart.
    if (PyErr_Occurred()) tx::rethrow_python();
    // Boolean-mask indexing builds a new array. An empty positions iterable therefore still
    // replaces matrix with an array holding all its rows.
    store(self).matrix.set(tx::Ref::steal(PyObject_GetItem(matrix, keep.get())));
    return tx::Ref::none();
  });
}

PyObject* store_is_trained(PyObject* self, void*) {
  // Trained is judged by the matrix alone.
  return tx::guard([&] { return tx::py_bool(!store(self).matrix.is_none()); });
}

}  // namespace tx::vector_index
