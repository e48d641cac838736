// The saved folder of a RowScreen: config.json and filter.db, a page copy of
// the store's database made with SQLite's online backup in both directions.
#include "screen/row_screen_glue.hpp"
#include "support/folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace tx::row_screen {
namespace {

Ref os_module() {
  static PyObject* os = nullptr;
  if (os == nullptr) {
    os = PyImport_ImportModule("os");
    if (os == nullptr) rethrow_python();
  }
  return Ref::borrow(os);
}

Ref os_call(PyObject* function, std::initializer_list<PyObject*> args) {
  return call(attr(os_module().get(), function).get(), args);
}

// Best effort: makes a rename durable where the file system allows it.
void sync_folder(PyObject* folder) {
  Ref encoded;
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(str(folder).get(), &raw)) rethrow_python();
  encoded = Ref::steal(raw);
  const int fd = ::open(PyBytes_AS_STRING(encoded.get()), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Runs body(connection) on a new connection made by `connect_args`, which is
// closed afterwards whatever happens.
template <class Body>
void with_file_connection(PyObject* path_text, PyObject* kw, Body&& body) {
  Ref connect = attr<"connect">(ns.get<"sqlite3">().get());
  Ref args = new_tuple({path_text});
  Ref conn = Ref::steal(PyObject_Call(connect.get(), args.get(), kw));
  try {
    body(conn.get());
  } catch (...) {
    translate_current_exception();
    cleanup_keeping_error([&] { call_method(conn.get(), name<"close">(), {}); });
    throw PyErrorSet{};
  }
  call_method(conn.get(), name<"close">(), {});
}

void remove_if_present(PyObject* path) {
  try {
    os_call(name<"unlink">(), {path});
  } catch (const PyErrorSet&) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
    PyErr_Clear();
  }
}

// Saves into one folder hold an exclusive lock on the folder itself while
// they write config.json and filter.db, so that they can share one temporary
// name for filter.db: killed saves leave at most that one file (and its
// journal) and one temporary config.json, which the next save removes. Where
// the file system has no such locks, each save takes a name of its own
// instead, which a killed save leaves behind.
class FolderLock {
 public:
  explicit FolderLock(PyObject* folder) {
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(str(folder).get(), &raw)) rethrow_python();
    Ref encoded = Ref::steal(raw);
    fd_ = ::open(PyBytes_AS_STRING(encoded.get()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    for (;;) {
      int rc;
      // Another thread of this process may hold the lock and need the
      // interpreter to finish its save.
      Py_BEGIN_ALLOW_THREADS
      rc = ::flock(fd_, LOCK_EX);
      Py_END_ALLOW_THREADS
      if (rc == 0) return;
      if (errno == EINTR) {
        if (PyErr_CheckSignals() < 0) {
          release();
          rethrow_python();
        }
        continue;
      }
      release();
      return;
    }
  }
  ~FolderLock() { release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool held() const noexcept { return fd_ >= 0; }

 private:
  void release() noexcept {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    fd_ = -1;
  }
  int fd_ = -1;
};

// save: the database goes to a temporary file beside filter.db and is then
// renamed over it, so that a failure at any point leaves the old file whole.
PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const auto sig = signature<1>("save", {"directory"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    require_exact(a[0], &PyUnicode_Type, "directory", false);
    Ref folder = call(ns.get<"Path">().get(), {a[0]});
    call_method(folder.get(), name<"mkdir">(), {Py_True, Py_True}, tx::kwnames<"parents", "exist_ok">());
    Ref config = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(config.get(), "index_type", py_str("row_screen").get()) < 0) rethrow_python();

    Ref target = join_path(folder.get(), "filter.db");
    FolderLock lock(folder.get());
    // Under the lock, like filter.db: saves write it one at a time, so killed
    // ones leave at most one temporary file of it, which the next save's
    // write removes.
    call(ns.get<"write_config">().get(), {join_path(folder.get(), "config.json").get(), config.get()});
    Ref staged_name = lock.held() ? py_str(".filter.db.tmp")
                                  : Ref::steal(PyUnicode_FromFormat(".filter.db.%ld.%lu.tmp",
                                                                    static_cast<long>(::getpid()),
                                                                    PyThread_get_thread_ident()));
    Ref staged = Ref::steal(PyNumber_TrueDivide(folder.get(), staged_name.get()));
    Ref journal = Ref::steal(PyNumber_TrueDivide(
        folder.get(), Ref::steal(PyUnicode_FromFormat("%U-journal", staged_name.get())).get()));
    Ref staged_text = str(staged.get());
    try {
      // A journal left by a killed save would be rolled back into the new
      // file when it is opened: it goes before the file does.
      remove_if_present(journal.get());
      remove_if_present(staged.get());
      // The files of saves that took a name of their own and whose process
      // has ended are what killed saves left: they go.
      if (lock.held()) call(ns.get<"remove_ended_temporaries">().get(), {folder.get()});
      with_file_connection(staged_text.get(), nullptr, [&](PyObject* file) {
        Ref conn = connection(self);
        call_method(conn.get(), name<"backup">(), {file});
      });
      os_call(name<"replace">(), {staged.get(), target.get()});
    } catch (...) {
      translate_current_exception();
      cleanup_keeping_error([&] {
        remove_if_present(staged.get());
        remove_if_present(journal.get());
      });
      throw PyErrorSet{};
    }
    sync_folder(folder.get());
    return Ref::none();
  });
}

// ---- checking a loaded database -----------------------------------------------

// The schema objects a fresh store holds, by name: (type, table, sql).
Ref reference_objects() {
  static PyObject* objects = nullptr;
  if (objects == nullptr) {
    Ref conn = new_memory_connection();
    call_method(conn.get(), name<"executescript">(), {py_str(kSchema).get()});
    Ref rows = query_rows(conn.get(), "SELECT name, type, tbl_name, sql FROM sqlite_master");
    call_method(conn.get(), name<"close">(), {});
    Ref made = Ref::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
      PyObject* row = PyList_GET_ITEM(rows.get(), i);
      Ref rest = Ref::steal(PySequence_GetSlice(row, 1, 4));
      if (PyObject_SetItem(made.get(), row_item(row, 0).get(), Ref::steal(PySequence_Tuple(rest.get())).get()) < 0) {
        rethrow_python();
      }
    }
    objects = made.release();
  }
  return Ref::borrow(objects);
}

// Raises the ValueError of a file that is no saved store; `cause`, when
// given, is the database's own error, kept as the reason.
[[noreturn]] void refuse_file(PyObject* source, PyObject* detail, PyObject* cause = nullptr) {
  Ref message = Ref::steal(PyUnicode_FromFormat("%R is not a saved filter store: it %U.", str(source).get(), detail));
  Ref error = Ref::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
  if (cause != nullptr) PyException_SetCause(error.get(), Py_NewRef(cause));
  PyErr_SetRaisedException(error.release());
  rethrow_python();
}

template <class... A>
[[noreturn]] void refuse_file(PyObject* source, const char* format, A... args) {
  Ref detail = Ref::steal(PyUnicode_FromFormat(format, args...));
  refuse_file(source, detail.get());
}

bool is_valid_identifier(PyObject* column) {
  try {
    call(ns.get<"validate_identifier">().get(), {column});
    return true;
  } catch (const PyErrorSet&) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    PyErr_Clear();
    return false;
  }
}

// A loaded database answers filters and takes writes as it is, so it must
// hold exactly our tables and indexes: a view or a trigger under our names
// would answer or act in place of them, and a metadata column name is
// spliced into statements.
void check_schema(PyObject* conn, PyObject* source) {
  Ref reference = reference_objects();
  Ref seen = Ref::steal(PySet_New(nullptr));
  Ref rows = query_rows(conn, "SELECT name, type, tbl_name, sql FROM sqlite_master");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
    PyObject* row = PyList_GET_ITEM(rows.get(), i);
    Ref object_name = row_item(row, 0);
    Ref kind = row_item(row, 1);
    Ref described = Ref::steal(PySequence_Tuple(Ref::steal(PySequence_GetSlice(row, 1, 4)).get()));
    if (PySet_Add(seen.get(), object_name.get()) < 0) rethrow_python();
    PyObject* expected = nullptr;
    if (PyDict_GetItemRef(reference.get(), object_name.get(), &expected) < 0) rethrow_python();
    if (expected == nullptr) refuse_file(source, "holds the %S %R, which a store never makes", kind.get(), object_name.get());
    Ref want = Ref::steal(expected);
    if (PyUnicode_CompareWithASCIIString(object_name.get(), "metadata") == 0) {
      // Its columns grow; they are checked below.
      if (!compare(kind.get(), PyTuple_GET_ITEM(want.get(), 0), Py_EQ)) {
        refuse_file(source, "holds a %S named 'metadata' instead of the table", kind.get());
      }
      continue;
    }
    if (!compare(described.get(), want.get(), Py_EQ)) {
      refuse_file(source, "holds the %S %R, defined otherwise than a store defines it", kind.get(),
                  object_name.get());
    }
  }
  Ref missing = Ref::steal(PyNumber_Subtract(Ref::steal(PySet_New(reference.get())).get(), seen.get()));
  if (length(missing.get()) > 0) {
    Ref names = Ref::steal(PySequence_List(missing.get()));
    if (PyList_Sort(names.get()) < 0) rethrow_python();
    refuse_file(source, "lacks %R", names.get());
  }

  // metadata: the row key first, then untyped, unconstrained columns whose
  // names are plain identifiers, exactly as ADD COLUMN made them.
  Ref columns = query_rows(conn, "PRAGMA table_xinfo(metadata)");
  Ref reference_sql = Ref::borrow(PyTuple_GET_ITEM(PyDict_GetItemString(reference.get(), "metadata"), 2));
  std::string expected_sql = utf8(reference_sql.get());
  expected_sql.pop_back();  // the closing parenthesis
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(columns.get()); ++i) {
    PyObject* column = PyList_GET_ITEM(columns.get(), i);
    Ref column_name = row_item(column, 1);
    if (i == 0) {
      if (!PyUnicode_Check(column_name.get()) || PyUnicode_CompareWithASCIIString(column_name.get(), "position") != 0) {
        refuse_file(source, "has a metadata table whose first column is not 'position'");
      }
      continue;
    }
    if (!PyUnicode_CheckExact(column_name.get()) || !is_valid_identifier(column_name.get())) {
      refuse_file(source, "has the metadata column %R, which is not a plain identifier", column_name.get());
    }
    Ref declared = row_item(column, 2);
    Ref not_null = row_item(column, 3);
    Ref default_value = row_item(column, 4);
    Ref key = row_item(column, 5);
    Ref hidden = row_item(column, 6);
    const bool plain = PyUnicode_Check(declared.get()) && PyUnicode_GetLength(declared.get()) == 0 &&
                       !truth(not_null.get()) && default_value.is_none() && !truth(key.get()) &&
                       !truth(hidden.get());
    if (!plain) refuse_file(source, "has the metadata column %R with a type or constraint", column_name.get());
    expected_sql += ", " + utf8(column_name.get());
  }
  expected_sql += ")";
  Ref row = call_method(execute(conn, "SELECT sql FROM sqlite_master WHERE name = 'metadata'").get(),
                        name<"fetchone">(), {});
  Ref sql = row_item(row.get(), 0);
  if (!PyUnicode_Check(sql.get()) || utf8(sql.get()) != expected_sql) {
    refuse_file(source, "defines the metadata table otherwise than a store defines it");
  }
}

// Nothing enforces the declared references to docs, so a crafted file can
// hold grants or metadata for a position no document holds: the document
// that add() later puts there would inherit them, visible to those roles.
void check_positions(PyObject* conn, PyObject* source) {
  for (const char* table : {"metadata", "metadata_multi", "doc_access"}) {
    const std::string sql = std::string("SELECT position FROM ") + table +
                            " WHERE position NOT IN (SELECT position FROM docs) LIMIT 1";
    Ref rows = query_rows(conn, sql);
    if (PyList_GET_SIZE(rows.get()) > 0) {
      Ref position = row_item(PyList_GET_ITEM(rows.get(), 0), 0);
      refuse_file(source, "holds rows in %s for the position %R, which no document in docs holds", table,
                  position.get());
    }
  }
  // size counts the metadata rows, ids and the position query read docs:
  // a document without its metadata row would be listed but neither
  // counted nor found.
  Ref bare = query_rows(
      conn, "SELECT position, id FROM docs WHERE position NOT IN (SELECT position FROM metadata) LIMIT 1");
  if (PyList_GET_SIZE(bare.get()) > 0) {
    PyObject* row = PyList_GET_ITEM(bare.get(), 0);
    refuse_file(source, "holds the document %R at the position %R in docs without its row in metadata",
                row_item(row, 1).get(), row_item(row, 0).get());
  }
  // A store numbers from 0, and the next add takes the largest position
  // plus one, which must still be a 64-bit integer. Each end is one seek.
  Ref ends = query_rows(conn, "SELECT (SELECT MIN(position) FROM docs), (SELECT MAX(position) FROM docs)");
  PyObject* row = PyList_GET_ITEM(ends.get(), 0);
  for (Py_ssize_t end = 0; end < 2; ++end) {
    Ref position = row_item(row, end);
    if (position.is_none()) break;  // no document
    const long long value = PyLong_AsLongLong(position.get());
    if (value == -1 && PyErr_Occurred()) rethrow_python();
    if (value < 0 || value == std::numeric_limits<long long>::max()) {
      refuse_file(source,
                  "holds the position %R in docs, outside the range 0 to %lld in which a store numbers its "
                  "documents",
                  position.get(), std::numeric_limits<long long>::max() - 1);
    }
  }
}

// The tables' b-trees are copied as they are, and the indexes of a crafted
// file need not agree with their tables: a role index that lists a grant
// under another role widens every question by that role, an id index that
// points at another row makes grant() reach that document, and a unique
// index need not hold unique keys. SQLite's own check looks each row up in
// every index and counts each index's entries, which leaves no entry out of
// place, and checks the b-trees themselves. It runs on the copy in memory,
// which is what the store answers from; the first fault found is reported.
void check_integrity(PyObject* conn, PyObject* source) {
  Ref rows = query_rows(conn, "PRAGMA main.integrity_check(1)");
  Ref first = PyList_GET_SIZE(rows.get()) > 0 ? row_item(PyList_GET_ITEM(rows.get(), 0), 0) : Ref::none();
  if (PyUnicode_Check(first.get()) && PyUnicode_CompareWithASCIIString(first.get(), "ok") == 0) return;
  refuse_file(source, "fails the database's integrity check: %S", first.get());
}

// SQLite's result codes for bytes it cannot read as a database as they are:
// damaged, not a database at all, or beside the journal of a write that
// never committed, which only a write could roll back and a read-only load
// never makes. Other failures (no permission, no memory) are not the file's
// fault and pass unchanged.
constexpr long kSqliteCorrupt = 11, kSqliteNotADatabase = 26, kSqliteReadonlyRollback = 8 | (3 << 8);

// What the database's `error` says of a file it could not read as it is,
// or null when it is some other failure.
const char* damage_detail(PyObject* error) {
  const int from_database = PyObject_IsInstance(error, attr<"DatabaseError">(ns.get<"sqlite3">().get()).get());
  if (from_database < 0) rethrow_python();
  if (!from_database) return nullptr;
  PyObject* raw = nullptr;
  if (PyObject_GetOptionalAttrString(error, "sqlite_errorcode", &raw) < 0) rethrow_python();
  if (raw == nullptr) return nullptr;
  const long code = PyLong_AsLong(Ref::steal(raw).get());
  if (code == -1 && PyErr_Occurred()) rethrow_python();
  if (code == kSqliteReadonlyRollback) {
    return "has a journal beside it of a write that never finished, which only a write could roll back (%S)";
  }
  if ((code & 0xff) == kSqliteCorrupt || (code & 0xff) == kSqliteNotADatabase) {
    return "cannot be read as a database (%S)";
  }
  return nullptr;
}

// Raises the pending error, or in its place the ValueError of a file that
// is no saved store when it is the database's word that `source` is damaged.
[[noreturn]] void reraise_naming_damage(PyObject* source) {
  Ref error = Ref::steal(PyErr_GetRaisedException());
  const char* detail = nullptr;
  try {
    detail = damage_detail(error.get());
  } catch (const PyErrorSet&) {
    PyErr_Clear();  // the first failure is the one to report
  }
  if (detail == nullptr) {
    PyErr_SetRaisedException(error.release());
    rethrow_python();
  }
  refuse_file(source, Ref::steal(PyUnicode_FromFormat(detail, error.get())).get(), error.get());
}

PyObject* load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const auto sig = signature<1>("load", {"directory"}, 1);
    const auto a = sig.bind(args, nargs, kwnames);
    require_exact(a[0], &PyUnicode_Type, "directory", false);
    const OtherFolderType other_type("row_screen", a[0]);
    Ref folder = call(ns.get<"Path">().get(), {a[0]});
    Ref source = join_path(folder.get(), "filter.db");
    // A missing file is an error, and opening read-only creates nothing.
    Ref mode = attr<"st_mode">(os_call(name<"stat">(), {source.get()}).get());
    Ref stat = Ref::steal(PyImport_ImportModule("stat"));
    if (!truth(call(attr<"S_ISREG">(stat.get()).get(), {mode.get()}).get())) {
      refuse_file(source.get(), "is not a regular file");
    }
    Ref uri = call_method(call_method(source.get(), name<"absolute">(), {}).get(), name<"as_uri">(), {});
    Ref read_only = Ref::steal(PyUnicode_FromFormat("%U?mode=ro", uri.get()));

    Ref store = call_method(cls, name<"__new__">(), {cls});
    Ref conn = new_memory_connection();
    set_store_fields(store.get(), conn);
    try {
      Ref kw = Ref::steal(PyDict_New());
      if (PyDict_SetItemString(kw.get(), "uri", Py_True) < 0) rethrow_python();
      with_file_connection(read_only.get(), kw.get(),
                           [&](PyObject* file) { call_method(file, name<"backup">(), {conn.get()}); });
      check_schema(conn.get(), source.get());
      // Before the positions: their checks read through the indexes.
      check_integrity(conn.get(), source.get());
      check_positions(conn.get(), source.get());
    } catch (...) {
      translate_current_exception();
      cleanup_keeping_error([&] { call_method(conn.get(), name<"close">(), {}); });
      reraise_naming_damage(source.get());
    }
    return store;
  });
}

PyMethodDef save_def = {"save", as_cfunction(save), kFastcall,
                        "save($self, /, directory)\n--\n\n"
     "Write the store to `directory` (config.json and filter.db), creating it."};
PyMethodDef load_def = {"load", as_cfunction(load), kFastcall | METH_CLASS,
                        "load($type, /, directory)\n--\n\n"
     "A new store holding what `directory`/filter.db holds."};

}  // namespace

void install_folder() {
  add_to_class("save", make_member(&save_def, Wrap::locked));
  add_to_class("load", Ref::steal(PyDescr_NewClassMethod(screen_class.type(), &load_def)));
}

}  // namespace tx::row_screen
