// Declarations shared by the glue files of tarnix_engine._screened_search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "screen/shared_exclusive.hpp"
#include "support/numpy.hpp"
#include "support/plain_class.hpp"
#include "support/support.hpp"

namespace tx::screened {

extern tx::Namespace ns;
extern tx::PlainClass screened_class;

// Why one inner index and the store no longer number their documents
// alike. `anchor` is a weak reference to the inner index whose callback
// drops the mark, or, for an inner index that takes none, the inner index
// itself, so that its address is never reused for another while marked.
struct Mark {
  std::string why;
  tx::Ref anchor;
};

// The write counts of an inner index and its store (their `_writes` and
// `_moves()`) when the two were last found numbering documents alike; the
// pair is trusted without looking again while both still read the same.
// `anchor` as for a Mark.
struct Seen {
  std::uint64_t inner_writes = 0;
  std::uint64_t store_moves = 0;
  tx::Ref anchor;
};

// What a wrapper keeps beside its two members: the lock that keeps searches
// (shared) and writes (exclusive) apart, which inner indexes can no longer
// be trusted to number their documents as the store does, and the counts at
// which the others were last found alike. Kept outside the instance, whose
// attributes are fixed, in a table keyed by the instance's store; marks and
// counts are per inner index, since another inner index over the same store
// may still be aligned with it. Both tables are read and written with the
// interpreter lock held, and never across a call into Python.
struct Sync : std::enable_shared_from_this<Sync> {
  tx::SharedExclusive lock;
  // inner index -> its mark
  std::unordered_map<PyObject*, Mark> marks;
  // inner index -> the counts it was last found aligned at
  std::unordered_map<PyObject*, Seen> seen;
  // Set when a mark could not be recorded (out of memory): the store then
  // refuses every inner index, since failing open is no choice.
  bool unrecorded_mark = false;
};

// The Sync of the instance's store, made on first use and dropped when the store dies.
std::shared_ptr<Sync> sync_of(PyObject* self);

// Holds the wrapper's lock for one call; the waits let other threads run.
class ReadHold {
 public:
  explicit ReadHold(std::shared_ptr<Sync> sync) : sync_(std::move(sync)) {
    tx::ReleaseGil nogil;
    sync_->lock.lock_shared();
  }
  ~ReadHold() { sync_->lock.unlock_shared(); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  std::shared_ptr<Sync> sync_;
};

class WriteHold {
 public:
  explicit WriteHold(std::shared_ptr<Sync> sync) : sync_(std::move(sync)) {
    bool taken;
    {
      tx::ReleaseGil nogil;
      taken = sync_->lock.lock();
    }
    if (!taken) {
      tx::raise(PyExc_RuntimeError,
                "a ScreenedSearch cannot be changed from within a search of it in the same thread");
    }
  }
  ~WriteHold() { sync_->lock.unlock(); }
  Sync& sync() const noexcept { return *sync_; }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  std::shared_ptr<Sync> sync_;
};

// Marks the pair of `inner` and the store as no longer aligned; restricted
// searches and save through any wrapper over the two refuse from now on.
// A null `inner` marks the store itself, for every inner index over it.
// Safe while an error is set, which it keeps.
void mark_misaligned(Sync& sync, PyObject* inner, const std::string& why) noexcept;
// RuntimeError when the pair is marked misaligned.
void refuse_if_misaligned(PyObject* self, const char* what);
// Refuses as refuse_if_misaligned once the pair is found no longer
// numbering documents alike. Called by whatever trusts the store's
// positions: while neither half has counted a write since the pair was last
// found alike, two counts are read; otherwise the halves are compared (their
// sizes and last ids, then, where both list their ids, every id once).
void check_aligned(PyObject* self, const char* what);

// A write made through the wrapper, with its WriteHold held: a pair trusted
// when it starts stays trusted at the counts it leaves (unless the write
// marked it), since the wrapper keeps both halves in step, but only while
// every count it saw move was moved by the wrapper's own calls. Each call on
// a half goes through `on`, which checks that nothing moved either count
// since the last one and that the call moved its half's count by what such
// a call moves and the other's not at all. A write of anyone else meanwhile
// (another thread, code the arguments run, an override that writes more)
// leaves the pair to be compared at its next check, and so does a call on a
// store subclass that overrides a write or its helpers, which may move
// positions within one counted write; so does any other pair over the store.
class PairWrite {
 public:
  enum class Half { inner, store };
  PairWrite(Sync& sync, PyObject* inner, PyObject* store);
  ~PairWrite();
  PairWrite(const PairWrite&) = delete;
  PairWrite& operator=(const PairWrite&) = delete;

  // Runs `write`, a call on `half` that moves its count by `moves` when it
  // succeeds; the error it raises is raised again unchanged.
  template <class Write>
  void on(Half half, std::uint64_t moves, Write&& write) {
    begin();
    try {
      write();
    } catch (...) {
      tx::translate_current_exception();
      end(half, moves, false);
      throw tx::PyErrorSet{};
    }
    end(half, moves, true);
  }

 private:
  void begin() noexcept;
  void end(Half half, std::uint64_t moves, bool done) noexcept;

  Sync& sync_;
  tx::Ref inner_, store_;
  bool trusted_;
  std::uint64_t inner_writes_ = 0, store_moves_ = 0;  // the counts after the last call
};

// The wrapper's two members, read as attributes.
inline tx::Ref inner_of(PyObject* self) { return tx::attr<"_inner">(self); }
inline tx::Ref store_of(PyObject* self) { return tx::attr<"_filter">(self); }

// hasattr(o, name): only an AttributeError means absent.
tx::Ref optional_attr(PyObject* o, PyObject* name);

// The inner index's `size` as an integer, or -1 when it has none.
Py_ssize_t inner_size(PyObject* inner);
// The store's `size` as an integer, kept between writes where the store
// keeps it, or -1 when it has none.
Py_ssize_t store_count(PyObject* store);

[[noreturn]] void raise_type_lacks(PyObject* inner, const char* what);

// Entry points defined in the writes and folder files.
tx::Method add, update, update_metadata, grant, revoke, delete_, save, load;

}  // namespace tx::screened
