// The binary-code index's saved folder: coreindex.json, medians.npy and
// codes.npy, written whole and checked whole.
#include "kernels/core_glue.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/folder.hpp"

namespace tx::core {

namespace fs = std::filesystem;

// save writes kFormat and kVersion into coreindex.json. load requires the same format string and
// reports any other version as corruption.
constexpr const char* kFormat = "tarnix_engine.coreindex";
constexpr int kVersion = 1;

// ---- folder ----------------------------------------------------------------------

constexpr tx::FolderKind kFolder{"coreindex"};
// Beyond this a dimension cannot be a saved index's: its codes alone would
// not fit in memory. Checked before any arithmetic on it.
constexpr std::int64_t kMaxDim = std::int64_t{1} << 40;

PyObject* index_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<1>("save", {"path"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    const IndexState& s = trained(self, "Cannot save an unfitted index.");
    // The state saved: writing the files lets other threads run, and a
    // writer among them must not change what is being written.
    const Snapshot snap{s.model, s.codes, s.rows};
    const tx::Ref medians = s.medians.ref();
    std::string target = tx::fs_path(a[0]);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    const fs::path tp(target);
    tx::Ref target_text = tx::fs_str(target);
    tx::call(ns.get<"refuse_unnamed_target">().get(), {target_text.get()});  // before the folder is looked at
    std::error_code ec;
    struct stat st;
    // lstat does not follow symlinks. A symlink at the target, even one pointing to a folder,
    // fails S_ISDIR and is refused.
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists) {
      // Only a folder we wrote (or an empty one) is ever replaced.
      if (!S_ISDIR(st.st_mode) || (!fs::is_empty(tp, ec) && !fs::exists(tp / "coreindex.json", ec))) {
        tx::raise_format(PyExc_FileExistsError, "refusing to replace '%s': it is not a saved binary-code index",
                         target.c_str());
      }
    }
    // The callback writes the three files into the staged folder path it receives: medians, then
    // codes, then coreindex.json.
    tx::staged_save(ns, target_text.get(), {"medians.npy", "codes.npy", "coreindex.json"}, [&](PyObject* staged) {
      auto entry = [&](const char* name) { return tx::str(tx::join_path(staged, name).get()); };
      const std::int64_t dim = snap.model->dim, words = snap.model->words, rows = snap.rows;
      tx::Ref np = ns.get<"np">();
      tx::call_method(np.get(), tx::name<"save">(), {entry("medians.npy").get(), medians.get()});
      // The codes are copied row by row into a new (rows, words) uint64 array. Row r starts at out
      // + r*words, so with words=3 row 2 starts at element 6.
      tx::Ref packed = tx::empty_array({static_cast<npy_intp>(rows), static_cast<npy_intp>(words)}, NPY_UINT64);
      std::uint64_t* out = tx::array_data<std::uint64_t>(packed.get());
      for (std::int64_t r = 0; r < rows; ++r) snap.codes->get_row(r, out + r * words);
      tx::call_method(np.get(), tx::name<"save">(), {entry("codes.npy").get(), packed.get()});
      // The L format reads long long, hence the casts. load checks every field of this dict:
      // format, version, dim, rows and words.
      tx::Ref meta = tx::Ref::steal(Py_BuildValue("{s:s,s:i,s:L,s:L,s:L}", "format", kFormat, "version", kVersion,
                                                  "dim", static_cast<long long>(dim), "rows", static_cast<long long>(rows),
                                                  "words", static_cast<long long>(words)));
      tx::call(ns.get<"write_config">().get(), {tx::join_path(staged, "coreindex.json").get(), meta.get()});
    });
    return tx::Ref::none();
  });
}

// A missing key, a non-int value (bool included, as PyLong_CheckExact rejects it), a value beyond
// long long, or a negative value is reported through folder.corrupted.
std::int64_t meta_int(PyObject* meta, const char* key, const tx::SavedFolder& folder) {
  PyObject* v = PyDict_GetItemString(meta, key);  // borrowed
  if (v == nullptr || !PyLong_CheckExact(v)) folder.corrupted("coreindex.json", std::string("lacks an integer '") + key + "'");
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  // A result of -1 with an error set is a real failure and is rethrown as is. A -1 with no error
  // is a value, and the x < 0 test rejects it.
  if (x == -1 && PyErr_Occurred()) tx::rethrow_python();
  if (overflow != 0 || x < 0) folder.corrupted("coreindex.json", std::string("holds an out-of-range '") + key + "'");
  return x;
}

tx::Ref load_npy(const tx::SavedFolder& folder, const char* file) {
  tx::Ref path = folder.member(file);
  tx::Ref np = ns.get<"np">();
  return folder.read(file, [&] {
    // allow_pickle is False, so np.load refuses to unpickle object arrays.
    return tx::call(tx::attr<"load">(np.get()).get(), {path.get(), Py_False}, tx::kwnames<"allow_pickle">());
  });
}

PyObject* index_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::guard([&] {
    static const auto sig = tx::signature<1>("load", {"path"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    tx::call(ns.get<"refuse_interrupted_swap">().get(), {a[0]});
    const tx::SavedFolder folder(kFolder, tx::fs_path(a[0]), tx::fs_path(a[0]));
    folder.member("coreindex.json");  // checked before it is opened
    // The file is read as raw bytes and then decoded as strict UTF-8, so invalid bytes raise
    // inside folder.read.
    std::ifstream in(folder.path_of("coreindex.json"), std::ios::binary);
    if (!in) {
      // errno is set to ENOENT so that raise_os_error reports a missing file, whatever made the
      // stream fail to open.
      errno = ENOENT;
      tx::raise_os_error(folder.path_of("coreindex.json"));
    }
    std::stringstream text;
    text << in.rdbuf();
    tx::Ref json = ns.get<"json">();
    const std::string raw = text.str();
    tx::Ref meta = folder.read("coreindex.json", [&] {
      tx::Ref decoded = tx::Ref::steal(
          PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
      return tx::call(tx::attr<"loads">(json.get()).get(), {decoded.get()});
    });
    if (!PyDict_CheckExact(meta.get())) folder.corrupted("coreindex.json", "is not an object");
    PyObject* format = PyDict_GetItemString(meta.get(), "format");
    if (format == nullptr || !PyUnicode_Check(format) || tx::utf8(format) != kFormat) {
      folder.corrupted("coreindex.json", "says this is not a binary-code index folder");
    }
    const std::int64_t version = meta_int(meta.get(), "version", folder);
    if (version != kVersion) folder.corrupted("coreindex.json", "has an unknown format version " + std::to_string(version));
    const std::int64_t dim = meta_int(meta.get(), "dim", folder);
    const std::int64_t rows = meta_int(meta.get(), "rows", folder);
    const std::int64_t words = meta_int(meta.get(), "words", folder);
    // dim is capped before words_for(dim) or any product with it is computed. A huge value in the
    // file therefore cannot overflow that arithmetic.
    if (dim > kMaxDim) folder.corrupted("coreindex.json", "gives the dimension " + std::to_string(dim) + ", beyond any index");
    if (words != hm::words_for(dim)) folder.corrupted("coreindex.json", "gives a word count that does not match the dimension");
    if (rows >= hm::kMaxRows) folder.corrupted("coreindex.json", "gives too many rows");

    tx::Ref med = load_npy(folder, "medians.npy");
    if (!PyArray_Check(med.get())) folder.corrupted("medians.npy", "holds no array");
    const int med_type = PyArray_TYPE(tx::as_array_object(med.get()));
    // medians must be a 1-D float32 or float64 array of exactly dim entries; with dim=100 its
    // shape must be (100,).
    if ((med_type != NPY_FLOAT32 && med_type != NPY_FLOAT64) || PyArray_NDIM(tx::as_array_object(med.get())) != 1 ||
        PyArray_DIM(tx::as_array_object(med.get()), 0) != dim) {
      folder.corrupted("medians.npy", "must hold " + std::to_string(dim) + " floats, got shape " + tx::shape_text(med.get()));
    }
    med = tx::copy_array(med.get(), med_type);  // private, and in native byte order for the raw reads below
    auto model = std::make_shared<Model>();
    model->dim = dim;
    model->words = words;
    model->thresholds.resize(static_cast<std::size_t>(dim));
    for (std::int64_t j = 0; j < dim; ++j) {
      model->thresholds[j] = med_type == NPY_FLOAT32 ? tx::array_data<float>(med.get())[j]
                                                     : tx::array_data<double>(med.get())[j];
      if (!std::isfinite(model->thresholds[j])) folder.corrupted("medians.npy", "holds NaN or infinite values");
    }
    // The medians array is made read-only only after its values have been read into the
    // thresholds. It is then kept on the index.
    PyArray_CLEARFLAGS(tx::as_array_object(med.get()), NPY_ARRAY_WRITEABLE);

    tx::Ref codes_raw = load_npy(folder, "codes.npy");
    if (!PyArray_Check(codes_raw.get()) || PyArray_TYPE(tx::as_array_object(codes_raw.get())) != NPY_UINT64 ||
        PyArray_NDIM(tx::as_array_object(codes_raw.get())) != 2 ||
        PyArray_DIM(tx::as_array_object(codes_raw.get()), 0) != rows ||
        PyArray_DIM(tx::as_array_object(codes_raw.get()), 1) != words) {
      folder.corrupted("codes.npy", "must be uint64 of shape (" + std::to_string(rows) + ", " + std::to_string(words) + ")");
    }
    // contiguous_array gives row-major uint64 data, so row r starts at d + r*words.
    tx::Ref packed = tx::contiguous_array(codes_raw.get(), NPY_UINT64);
    const std::uint64_t* d = tx::array_data<std::uint64_t>(packed.get());
    // spare masks the bits of the last word that lie past dim. With dim=70, dim%64 is 6, so bits
    // 6..63 are set, and any of them set in a row's last word is reported as corruption. When dim
    // is a multiple of 64, spare is 0.
    const std::uint64_t spare = dim % 64 == 0 ? 0 : ~((std::uint64_t{1} << (dim % 64)) - 1);
    auto codes = std::make_shared<hm::Codes>(words, rows);
    for (std::int64_t r = 0; r < rows; ++r) {
      // The words > 0 test keeps the last-word read in bounds when rows have no words.
      if (words > 0 && (d[r * words + words - 1] & spare) != 0) folder.corrupted("codes.npy", "sets bits past the dimension");
      codes->set_row(r, d + r * words);
    }

    // cls is called with no arguments, so a subclass loads as itself. The result must still be an
    // index_type instance, because its state is filled in directly.
    tx::Ref obj = tx::Ref::steal(PyObject_CallNoArgs(cls));
    if (!PyObject_TypeCheck(obj.get(), index_type)) {
      tx::raise_format(PyExc_TypeError, "%R() did not return a _CoreIndex", cls);
    }
    IndexState& s = state(obj.get());
    // The index state is set only after all three files have passed their checks.
    s.model = std::move(model);
    s.codes = std::move(codes);
    s.rows = rows;
    s.medians.set(std::move(med));
    return obj;
  });
}

}  // namespace tx::core
