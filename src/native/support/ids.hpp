// The ids an index holds, as every write and every delete checks them.
#pragma once

#include "support/core.hpp"

namespace tx {

// Document ids are str. `ids` (a list, or None, which each caller refuses
// in its own words) is copied, so that no later change of the caller's list
// reaches the index, and every item of the copy that is not exactly a str is
// refused before anything changes: a number or a list would be held, then
// fail at a save or come back from a load as another id. The words are the
// filter store's, after the operation given them ("_TarnixCore.add()"):
// "_TarnixCore.add(): Expected str, got int at ids[0]".
inline Ref str_ids(PyObject* ids, const char* operation) {
  if (ids == Py_None || !PyList_Check(ids)) return Ref::borrow(ids);
  Ref copy = Ref::steal(PyList_GetSlice(ids, 0, PY_SSIZE_T_MAX));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
    PyObject* id = PyList_GET_ITEM(copy.get(), i);
    if (!PyUnicode_CheckExact(id)) {
      raise_format(PyExc_TypeError, "%s: Expected str, got %s at ids[%zd]", operation, type_name(id), i);
    }
  }
  return copy;
}

// The set of the `given` ids that `held` (any iterable of ids) does not
// hold; empty when every given id is held. Each index words its own refusal.
inline Ref ids_not_held(PyObject* given, PyObject* held) {
  Ref given_set = Ref::steal(PySet_New(given));
  Ref held_set = Ref::steal(PySet_New(held));
  return Ref::steal(PyNumber_Subtract(given_set.get(), held_set.get()));
}

}  // namespace tx
