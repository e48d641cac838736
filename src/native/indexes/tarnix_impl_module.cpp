// tarnix_engine.indexes._tarnix_impl: the quantised vector index. Its types
// and the split of its glue files are described in vector_glue.hpp.
#define TX_NUMPY_MAIN
#include "indexes/vector_glue.hpp"

namespace tx::vector_index {
namespace {

// Method table for _VectorStore. Each entry is called with kFastcall; load also carries
// METH_CLASS, so it is called on the type and receives the type as its first argument. Each
// docstring starts with a signature line followed by "--" and a blank line, the layout CPython
// reads to build __text_signature__ for inspect. The table ends with an all-null entry, which
// CPython needs to find its end.
PyMethodDef store_methods[] = {
    {"fit", tx::as_cfunction(store_fit), kFastcall,
     "fit($self, embeddings, parallel=False)\n--\n\nBuild the bin edges and encode."},
    {"_train_mapped", tx::as_cfunction(store_train_mapped), kFastcall,
     "_train_mapped($self, embeddings, boundaries, parallel=False)\n--\n\nEncode with given bin edges."},
    {"search", tx::as_cfunction(store_search), kFastcall,
     "search($self, vectors, k, candidates=None, parallel=False)\n--\n\nExact rerank of each query's candidate row."},
    {"_update_row", tx::as_cfunction(store_update_row), kFastcall,
     "_update_row($self, doc_id, vector)\n--\n\nRe-encode one row in place."},
    {"_append_rows", tx::as_cfunction(store_append_rows), kFastcall,
     "_append_rows($self, embeddings, parallel)\n--\n\nEncode and append rows."},
    {"_delete_rows", tx::as_cfunction(store_delete_rows), kFastcall,
     "_delete_rows($self, positions)\n--\n\nRemove rows, closing the gaps."},
    {"save", tx::as_cfunction(store_save), kFastcall, "save($self, directory)\n--\n\nWrite the store's folder."},
    {"load", tx::as_cfunction(store_load), kFastcall | METH_CLASS,
     "load($type, directory)\n--\n\nRead a store's folder."},
    TX_REFUSE_PICKLING_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// boundaries and matrix read StoreState fields directly. Every entry has a null setter, so all
// three attributes are read-only from Python.
PyGetSetDef store_getset[] = {
    {"boundaries", tx::field_getter<StoreState, &StoreState::boundaries>, nullptr, "Bin edges per dimension.", nullptr},
    {"matrix", tx::field_getter<StoreState, &StoreState::matrix>, nullptr, "The uint8 code matrix.", nullptr},
    {"is_trained", store_is_trained, nullptr, "True once a code matrix exists.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The store's constructor is store_init. The doc gives the valid range of bytes_ as 2 to 256 code
// levels per dimension.
PyType_Slot store_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(store_init)},
    {Py_tp_methods, store_methods},
    {Py_tp_getset, store_getset},
    {Py_tp_doc, const_cast<char*>("_VectorStore(bytes_=256)\n--\n\n"
                                  "8-bit per-dimension codes of a vector set: the exact-rerank half of the index.\n"
                                  "bytes_ is the number of code levels per dimension, from 2 to 256.")},
    {0, nullptr},
};

// ---- properties ----------------------------------------------------------------

PyObject* index_size(PyObject* self, void*) {
  return tx::guard([&] {
    // The row count comes from the store's code matrix, so the index needs no count of its own.
    tx::Ref matrix = store_matrix(index(self).vectorstore.get());
    // Before any fit the matrix is None and size is 0. Otherwise size is the matrix length, so a
    // 1000-row code matrix gives 1000.
    return matrix.is_none() ? tx::py_long(0) : tx::py_long(tx::length(matrix.get()));
  });
}

PyObject* index_is_trained(PyObject* self, void*) {
  // Delegated to the store's own is_trained, so the index and its store cannot disagree about
  // being trained.
  return tx::guard([&] { return tx::attr<"is_trained">(index(self).vectorstore.get()); });
}

PyObject* index_index_type(PyObject*, void*) {
  // A constant that reads no state, so it works on an index that was never fitted.
  return tx::guard([] { return tx::py_str("tarnix"); });
}

PyObject* index_params(PyObject* self, void*) {
  return tx::guard([&] {
    tx::Ref boundaries = tx::attr<"boundaries">(index(self).vectorstore.get());
    tx::Ref medians = tx::attr<"medians">(index(self).coreindex.get());
    // Both halves must be trained: the store must have boundaries and the core index must have
    // medians. If either is missing the result is None rather than partial parameters.
    if (boundaries.is_none() || medians.is_none()) return tx::Ref::none();
    // The core index's medians are passed under the keyword fit_values.
    return tx::call(ns.get<"_Parameters">().get(), {boundaries.get(), medians.get()},
                    tx::kwnames<"boundaries", "fit_values">());
  });
}

PyObject* index_matrix(PyObject* self, void*) {
  // Same value as the store's matrix, None before fit.
  return tx::guard([&] { return store_matrix(index(self).vectorstore.get()); });
}

// Method table for _TarnixCore, with the same calling convention and docstring layout as
// store_methods.
PyMethodDef index_methods[] = {
    {"fit", tx::as_cfunction(index_fit), kFastcall,
     "fit($self, embeddings, parallel=False, params=None)\n--\n\nTrain both halves from scratch."},
    {"add", tx::as_cfunction(index_add), kFastcall,
     "add($self, ids, vectors, parallel=False)\n--\n\nAppend documents."},
    {"search", tx::as_cfunction(index_search), kFastcall,
     "search($self, query, k, parallel=False, batch_size=None, candidates=None)\n--\n\nRanked hits per query."},
    {"search_raw", tx::as_cfunction(index_search_raw), kFastcall,
     "search_raw($self, vectors, k, candidates=None, parallel=False, n_candidates=None)\n--\n\n"
     "Positions and distances."},
    {"update", tx::as_cfunction(index_update), kFastcall,
     "update($self, ids, vectors)\n--\n\nReplace the vectors of ids."},
    {"delete", tx::as_cfunction(index_delete), kFastcall,
     "delete($self, ids)\n--\n\nRemove documents, closing the gaps."},
    {"save", tx::as_cfunction(index_save), kFastcall,
     "save($self, directory, base_dir=None)\n--\n\nWrite the index folder."},
    {"load", tx::as_cfunction(index_load), kFastcall | METH_CLASS,
     "load($type, directory, base_dir=None)\n--\n\nRead an index folder."},
    TX_REFUSE_PICKLING_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// coreindex and ids read IndexState fields directly, and the writes counter is exposed through
// TX_WRITE_COUNT_GETSET. None of these attributes has a setter.
PyGetSetDef index_getset[] = {
    {"coreindex", tx::field_getter<IndexState, &IndexState::coreindex>, nullptr, "The binary-code index.", nullptr},
    {"ids", tx::field_getter<IndexState, &IndexState::ids>, nullptr, "Document ids by position.", nullptr},
    {"size", index_size, nullptr, "Number of stored rows.", nullptr},
    {"is_trained", index_is_trained, nullptr, "True once fitted.", nullptr},
    {"index_type", index_index_type, nullptr, "\"tarnix\"", nullptr},
    {"_params", index_params, nullptr, "The frozen quantisation, or None.", nullptr},
    {"_matrix", index_matrix, nullptr, "The uint8 code matrix, or None.", nullptr},
    TX_WRITE_COUNT_GETSET(IndexState, writes),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The 4096 ceiling named in the doc is the MAX_DEFAULT_N_CANDIDATES value set when the module is
// initialised.
PyType_Slot index_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(index_init)},
    {Py_tp_methods, index_methods},
    {Py_tp_getset, index_getset},
    {Py_tp_doc, const_cast<char*>("_TarnixCore(n_candidates=None)\n--\n\n"
                                  "Quantised vector index: Hamming shortlist over binary codes, exact rerank "
                                  "over 8-bit codes.\nn_candidates is the shortlist size; None sizes it from "
                                  "the rows at fit (at most 4096).")},
    {0, nullptr},
};

// An m_size of -1 declares that the module keeps its state globally rather than in the module
// object. Here that state is ns and the two type pointers.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_tarnix_impl", "The quantised vector index.", -1, nullptr};

}  // namespace
}  // namespace tx::vector_index


// CPython finds this initialiser by name, so "_tarnix_impl" must match both the module name in
// module_def and the built file.
PyMODINIT_FUNC PyInit__tarnix_impl() {
  using namespace tx::vector_index;
  return tx::init_module(&module_def, [](PyObject* module) {
    // numpy is attached first, before any name is bound or any type is created.
    tx::attach_numpy();
    // Every later import is stored in ns. The methods look names up there at call time, as
    // index_params does with ns.get<"_Parameters">.
    ns.bind(module);
    // The import lines below bring in the Python-side helpers for kernels, batching and
    // persistence, so this module uses them rather than reimplementing them.
    ns.import_module("json", "json");
    ns.import_from("pathlib", {"Path"});
    ns.import_module("np", "numpy");
    ns.import_from("tarnix_engine._types", {"SearchResult", "_Parameters"});
    ns.import_from("tarnix_engine.kernels.core", {"_CoreIndex", "_require_finite"});
    ns.import_from("tarnix_engine.kernels.packing", {"encode_dataset", "generate_numba"});
    ns.import_from("tarnix_engine.kernels.distance", {"_search"});
    ns.import_from("tarnix_engine.kernels._batching", {"resolve_batch_size", "resolve_num_threads"});
    ns.import_from("tarnix_engine._persistence", {"resolve_directory", "write_config", "reject_legacy_pickle",
                                                "stage_folder", "commit_folder", "discard_folder",
                                                "refuse_interrupted_swap"});
    // This is the ceiling for a shortlist sized automatically at fit when n_candidates is None.
    ns.set("MAX_DEFAULT_N_CANDIDATES", tx::py_long(4096));
    // The store type is created before the index type. Each is kept in its global pointer, and the
    // qualified name given here is the type's name as seen from Python.
    store_type = tx::add_type<StoreState>(module, "tarnix_engine.indexes._tarnix_impl._VectorStore", store_slots);
    index_type = tx::add_type<IndexState>(module, "tarnix_engine.indexes._tarnix_impl._TarnixCore", index_slots);
  });
}
