// Declarations shared by the glue files of tarnix_engine._screened_search.
#pragma once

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

// What a wrapper keeps beside its two members: the lock that keeps searches
// (shared) and writes (exclusive) apart, and which inner indexes can no
// longer be trusted to number their documents as the store does. Kept
// outside the instance, whose attributes are fixed, in a table keyed by the
// instance's store; the marks are per inner index, since another inner
// index over the same store may still be aligned with it.
struct Sync : std::enable_shared_from_this<Sync> {
  tx::SharedExclusive lock;
  // inner index -> its mark; read and written with the interpreter lock held
  std::unordered_map<PyObject*, Mark> marks;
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
// Marks the pair when its halves no longer hold as many documents (or, where
// cheap to tell, the same last id), then refuses as refuse_if_misaligned.
// Called by whatever trusts the store's positions.
void check_aligned(PyObject* self, const char* what);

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
