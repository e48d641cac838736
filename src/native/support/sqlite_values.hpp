// Values as the sqlite3 module binds them: None, an int within 64 bits, a
// float, a str or a bytes-like object, each taken as it is or as a
// registered adapter turns it. Checked where a value is given, so that a
// write or a filter is refused naming the value, before any statement runs.
#pragma once

#include <string>

#include "support/calls.hpp"
#include "support/core.hpp"

namespace tx::sqlite_values {

// How a message names an int: its digits quoted, or its size when the
// interpreter refuses to write that many digits.
inline std::string int_label(PyObject* value) {
  PyObject* digits = PyLong_Type.tp_repr(value);  // int's own form, whatever a subclass prints
  if (digits != nullptr) return repr(Ref::steal(digits).get());
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) rethrow_python();
  PyErr_Clear();
  Ref bits = Ref::steal(PyObject_CallMethod(value, "bit_length", nullptr));
  if (!bits) rethrow_python();
  return "of " + utf8(Ref::steal(PyObject_Str(bits.get())).get()) + " bits";
}

// repr(v) for a message, or a short stand-in where the interpreter refuses
// to write it (an int of more digits than it prints, or a list holding one).
inline std::string shown(PyObject* v) {
  if (PyObject* r = PyObject_Repr(v)) return utf8(Ref::steal(r).get());
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) rethrow_python();
  PyErr_Clear();
  if (PyLong_Check(v)) return "<int " + int_label(v) + ">";
  return std::string("<") + type_name(v) + ">";
}

enum class Fit { bound, type, range };

inline Fit fit_as_is(PyObject* v) {
  if (v == Py_None || PyFloat_Check(v) || PyUnicode_Check(v)) return Fit::bound;
  if (PyLong_Check(v)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (PyErr_Occurred()) rethrow_python();
    return overflow == 0 ? Fit::bound : Fit::range;
  }
  return PyObject_CheckBuffer(v) ? Fit::bound : Fit::type;
}

// Whether sqlite3 can bind `v`: as it is, or as an adapter registered with
// the sqlite3 module (or the value's own __conform__) turns it.
inline Fit fit(PyObject* v) {
  const Fit own = fit_as_is(v);
  if (own != Fit::type) return own;
  Ref sqlite3 = Ref::steal(PyImport_ImportModule("sqlite3"));
  Ref adapt = attr<"adapt">(sqlite3.get());
  Ref protocol = attr<"PrepareProtocol">(sqlite3.get());
  Ref adapted = call(adapt.get(), {v, protocol.get(), v});
  return adapted.get() == v ? Fit::type : fit_as_is(adapted.get());
}

// Refuses a value that does not fit, `place` saying where it was given
// ("at metadata[0]['n']"): TypeError for a type SQLite cannot take,
// OverflowError for an int beyond its 64 bits.
[[noreturn]] inline void refuse(PyObject* v, Fit why, const std::string& place) {
  if (why == Fit::range) {
    std::string label = int_label(v);
    if (label.starts_with("of ")) label = "an int " + label;
    raise_format(PyExc_OverflowError, "Expected an int within SQLite's 64-bit range, got %s %s", label.c_str(),
                 place.c_str());
  }
  raise_format(PyExc_TypeError, "Expected str, int, float, bytes or None, got %s %s", type_name(v), place.c_str());
}

inline void require(PyObject* v, const std::string& place) {
  const Fit f = fit(v);
  if (f != Fit::bound) refuse(v, f, place);
}

}  // namespace tx::sqlite_values
