// The filter dict grammar: a dict of fields and `$` operators rewritten into
// the very sqlglot nodes the SQL text parser yields for the same condition.

#include "filters/clause_builder_glue.hpp"

namespace tx::clause {
namespace {

// Flags for every entry point here: they take the fastcall argument vector plus a tuple of keyword
// names.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Reads the attribute from the namespace's current `exp` entry at each call, so nothing from
// sqlglot is cached in this file.
tx::Ref exp_attr(PyObject* attribute) { return tx::attr(ns.get<"exp">().get(), attribute); }

// exp.<Class>(this=operand)
tx::Ref node1(PyObject* cls_name, PyObject* operand) {
  // The operand is passed as keyword `this`, which is how sqlglot node constructors take their
  // child, e.g. exp.Not(this=<In node>).
  return tx::call(exp_attr(cls_name).get(), {operand}, tx::kwnames<"this">());
}

// cls(this=left, <Kw>=right)
template <tx::Literal Kw = "expression">
tx::Ref node2(PyObject* cls, PyObject* left, PyObject* right) {
  // The second keyword defaults to "expression"; the $in branch passes "expressions", the argument
  // name exp.In uses for its list of values.
  return tx::call(cls, {left, right}, tx::kwnames<"this", Kw>());
}

tx::Ref column(PyObject* field) { return tx::call(exp_attr(tx::name<"column">()).get(), {field}); }

// exp.and_(*parts, copy=False) / exp.or_: the parts are fresh trees of our
// own, so sqlglot need not copy them.
tx::Ref combine(PyObject* builder_name, const tx::Ref& parts) {
  tx::Ref builder = exp_attr(builder_name);
  tx::Ref kwargs = tx::Ref::steal(PyDict_New());
  if (PyDict_SetItem(kwargs.get(), tx::name<"copy">(), Py_False) < 0) tx::rethrow_python();
  tx::Ref args = tx::Ref::steal(PySequence_Tuple(parts.get()));
  return tx::Ref::steal(PyObject_Call(builder.get(), args.get(), kwargs.get()));
}

// A rich == comparison, so a key of a str subclass that equals "$and" is treated as "$and" too.
bool equals(PyObject* key, PyObject* text) { return tx::compare(key, text, Py_EQ); }

void append(const tx::Ref& list, const tx::Ref& item) {
  if (PyList_Append(list.get(), item.get()) < 0) tx::rethrow_python();
}

// None, int, float and str are the only values accepted. bool passes as an int subclass but skips
// the range check, e.g. True becomes exp.convert(True).
tx::Ref literal_impl(PyObject* value) {
  const bool scalar = value == Py_None || PyLong_Check(value) || PyFloat_Check(value) || PyUnicode_Check(value);
  if (!scalar) refuse("Unsupported filter value " + repr_of(value) + " (" + bare_type_name(value) + ").");
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    // SQLite stores 64-bit integers; a larger one would only fail when bound.
    int overflow = 0;
    // On overflow this sets `overflow` to +1 or -1 without raising, so PyErr_Occurred only catches
    // other failures. Example: 2**63 gives overflow 1 and is refused, while -2**63 fits and
    // passes.
    PyLong_AsLongLongAndOverflow(value, &overflow);
    if (PyErr_Occurred()) tx::rethrow_python();
    if (overflow != 0) {
      refuse("Integer literal " + tx::sqlite_values::int_label(value) + " is outside the 64-bit range.");
    }
  }
  return tx::call(exp_attr(tx::name<"convert">()).get(), {value});
}

tx::Ref literal_of(PyObject* value) {
  // Goes through the module global `_literal`: the C++ body runs directly while that global is
  // still the object captured in own.literal, and a replacement is called with `value` otherwise.
  return tx::call_global(ns, tx::name<"_literal">(), own.literal, [&] { return literal_impl(value); }, {value});
}

// Operators are tried in this order: the comparison table, $in/$nin, $like, $contains, $exists;
// any other operator is refused.
tx::Ref field_condition_impl(PyObject* field, PyObject* op, PyObject* operand) {
  tx::require_exact(field, &PyUnicode_Type, "field", false);
  tx::require_exact(op, &PyUnicode_Type, "op", false);
  tx::Ref col = column(field);
  tx::Ref comparisons = ns.get<"_DICT_COMPARISONS">();
  PyObject* cls = nullptr;
  // GetItemRef hands back a new reference, which `hold` takes over so it is released on every
  // path.
  if (PyDict_GetItemRef(comparisons.get(), op, &cls) < 0) tx::rethrow_python();
  if (cls != nullptr) {
    tx::Ref hold = tx::Ref::steal(cls);
    tx::Ref value = literal_of(operand);
    // Example: {"age": {"$gte": 18}} becomes GTE(this=column("age"), expression=convert(18)).
    return node2(cls, col.get(), value.get());
  }
  // Compared as text: an operator holding a lone surrogate has no UTF-8 form.
  const bool in = PyUnicode_CompareWithASCIIString(op, "$in") == 0;
  // Lists, tuples and sets qualify (a frozenset does not), and each must hold at least one item; a
  // set's items come out in its iteration order.
  if (in || PyUnicode_CompareWithASCIIString(op, "$nin") == 0) {
    const std::string name = in ? "$in" : "$nin";
    const bool listlike = PyList_Check(operand) || PyTuple_Check(operand) || PySet_Check(operand);
    if (!listlike || tx::length(operand) == 0) {
      refuse(name + " on " + repr_of(field) + " expects a non-empty list.");
    }
    // Copied to a list first, because literal_of may run Python code that could change the operand
    // while it is walked.
    tx::Ref items = tx::Ref::steal(PySequence_List(operand));
    tx::Ref values = tx::Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      tx::Ref item = tx::Ref::borrow(PyList_GET_ITEM(items.get(), i));
      append(values, literal_of(item.get()));
    }
    tx::Ref in_node = node2<"expressions">(exp_attr(tx::name<"In">()).get(), col.get(), values.get());
    if (in) return in_node;
    // $nin is NOT wrapped around the IN node, with no Paren between them.
    return node1(tx::name<"Not">(), in_node.get());
  }
  if (PyUnicode_CompareWithASCIIString(op, "$like") == 0) {
    tx::Ref pattern = literal_of(operand);
    return node2(exp_attr(tx::name<"Like">()).get(), col.get(), pattern.get());
  }
  if (PyUnicode_CompareWithASCIIString(op, "$contains") == 0) {
    tx::Ref value = literal_of(operand);
    // Gives the same EQ node as $eq; no multi-value handling happens here, since columns are only
    // resolved later by the translator.
    return node2(exp_attr(tx::name<"EQ">()).get(), col.get(), value.get());
  }
  if (PyUnicode_CompareWithASCIIString(op, "$exists") == 0) {
    tx::Ref null = tx::call(exp_attr(tx::name<"Null">()).get(), {});
    tx::Ref is = node2(exp_attr(tx::name<"Is">()).get(), col.get(), null.get());
    // A falsy operand asks for absence: {"x": {"$exists": False}} gives x IS NULL, and a truthy
    // one gives NOT (x IS NULL).
    if (!tx::truth(operand)) return is;
    return node1(tx::name<"Not">(), is.get());
  }
  refuse("Unknown operator " + repr_of(op) + " on field " + repr_of(field) + ".");
}

tx::Ref field_condition_of(PyObject* field, PyObject* op, PyObject* operand) {
  // Dispatches through the global `_field_condition` in the same way literal_of dispatches through
  // `_literal`.
  return tx::call_global(
      ns, tx::name<"_field_condition">(), own.field_condition,
      [&] { return field_condition_impl(field, op, operand); }, {field, op, operand});
}

tx::Ref sub_condition(PyObject* filter) {
  // Nested dicts re-enter through the global dict_to_condition, so each nesting level passes that
  // function's nesting guard again.
  return tx::call_global(ns, tx::name<"dict_to_condition">(), own.dict_to_condition,
                         [&] { return dict_to_condition(filter); }, {filter});
}

// One entry of a filter dict, appended to `parts` as one or more trees.
void add_entry(PyObject* key, PyObject* value, const tx::Ref& parts) {
  // Keys are checked in this order: $and/$or, then $not, then field names; any other key starting
  // with "$" is refused.
  const bool is_and = equals(key, tx::name<"$and">());
  if (is_and || equals(key, tx::name<"$or">())) {
    // Only a list or tuple may hold the sub-dicts; a set, an empty list or a bare dict is refused.
    if (!(PyList_Check(value) || PyTuple_Check(value)) || tx::length(value) == 0) {
      refuse(std::string(is_and ? "$and" : "$or") + " expects a non-empty list of filter dicts.");
    }
    tx::Ref items = tx::Ref::steal(PySequence_List(value));
    tx::Ref trees = tx::Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      tx::Ref item = tx::Ref::borrow(PyList_GET_ITEM(items.get(), i));
      append(trees, sub_condition(item.get()));
    }
    // Example: {"$or": [{"a": 1}, {"b": 2}]} appends or_(EQ(a, 1), EQ(b, 2), copy=False) as a
    // single part.
    append(parts, combine(is_and ? tx::name<"and_">() : tx::name<"or_">(), trees));
    return;
  }
  if (equals(key, tx::name<"$not">())) {
    tx::Ref tree = sub_condition(value);
    // The Paren makes the tree match what the text parser yields for NOT (...).
    tx::Ref paren = node1(tx::name<"Paren">(), tree.get());
    append(parts, node1(tx::name<"Not">(), paren.get()));
    return;
  }
  // A key without startswith (a number) fails here as it would in Python,
  // with the message saying what a key must be.
  tx::Ref startswith = tx::optional_attr(key, tx::name<"startswith">());
  if (!startswith) {
    tx::raise_format(PyExc_AttributeError,
                     "'%s' object has no attribute 'startswith': the keys of a filter dict must be strings "
                     "(a field name, '$and', '$or' or '$not'), got %R",
                     Py_TYPE(key)->tp_name, key);
  }
  tx::Ref dollar = tx::Ref::steal(PyUnicode_FromString("$"));
  // startswith is called as a Python method, so a str subclass's own startswith decides the
  // result.
  if (tx::truth(tx::call(startswith.get(), {dollar.get()}).get())) {
    refuse("Unknown top-level operator " + repr_of(key) + ".");
  }
  if (PyDict_Check(value)) {
    // Each operator becomes its own part: {"age": {"$gt": 1, "$lt": 9}} adds two parts, which the
    // caller ANDs together.
    if (PyDict_GET_SIZE(value) == 0) refuse("Empty operator dict for field " + repr_of(key) + ".");
    tx::Ref items = tx::Ref::steal(PyDict_Items(value));  // a snapshot: operands may run Python code
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      tx::Ref hold = tx::Ref::borrow(pair);
      append(parts, field_condition_of(key, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)));
    }
    return;
  }
  // A plain value is one value; a choice among several is written with $in.
  if (PyList_Check(value) || PyTuple_Check(value) || PyAnySet_Check(value)) {
    refuse("Unsupported filter value " + repr_of(value) + " (" + bare_type_name(value) + ") for field " +
           repr_of(key) + "; to match any of several values use $in: {" + repr_of(key) + ": {'$in': " +
           repr_of(value) + "}}.");
  }
  tx::Ref col = column(key);
  tx::Ref lit = literal_of(value);
  // A plain value means equality: {"name": "x"} becomes EQ(column("name"), convert("x")).
  append(parts, node2(exp_attr(tx::name<"EQ">()).get(), col.get(), lit.get()));
}

PyObject* py_dict_to_condition(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The Python-facing wrapper unpacks the single required `filter` argument and calls the C++ body
  // directly.
  return tx::call_with_required<"dict_to_condition", "filter">(args, nargs, kwnames,
                                                               [](PyObject* f) { return dict_to_condition(f); });
}

PyObject* py_field_condition(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::call_with_required<"_field_condition", "field", "op", "operand">(
      args, nargs, kwnames, [](PyObject* f, PyObject* o, PyObject* v) { return field_condition_impl(f, o, v); });
}

PyObject* py_literal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tx::call_with_required<"_literal", "value">(args, nargs, kwnames, [](PyObject* v) { return literal_impl(v); });
}

// `dict_to_condition` is the public entry point; `_literal` and `_field_condition` are registered
// so that callers can replace them.
PyMethodDef functions[] = {
    {"dict_to_condition", tx::as_cfunction(py_dict_to_condition), kFastcall, nullptr},
    {"_field_condition", tx::as_cfunction(py_field_condition), kFastcall, nullptr},
    {"_literal", tx::as_cfunction(py_literal), kFastcall, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

tx::Ref dict_to_condition(PyObject* filter) {
  // Only an exact dict is accepted; a dict subclass is refused.
  tx::require_exact(filter, &PyDict_Type, "filter", false);
  // The top dict is level 0; each $and, $or and $not holds dicts one deeper.
  NestingGuard<DictWalk> level(" while reading a filter dict", kMaxNesting + 1);
  if (PyDict_GET_SIZE(filter) == 0) refuse("A filter dict must be a non-empty dict.");
  tx::Ref items = tx::Ref::steal(PyDict_Items(filter));  // a snapshot: keys and values may run Python code
  tx::Ref parts = tx::Ref::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    add_entry(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), parts);
  }
  // A single part is returned unwrapped, e.g. {"a": 1} gives the EQ node itself; several parts are
  // joined with and_.
  if (PyList_GET_SIZE(parts.get()) == 1) return tx::Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
  return combine(tx::name<"and_">(), parts);
}

void init_dict_grammar(PyObject* module) {
  // Must come before the ns.get calls below, because those read the very function objects that are
  // registered here.
  if (PyModule_AddFunctions(module, functions) < 0) tx::rethrow_python();
  // Strong references: a replaced global must never be mistaken for ours.
  own.dict_to_condition = ns.get<"dict_to_condition">().release();
  own.field_condition = ns.get<"_field_condition">().release();
  own.literal = ns.get<"_literal">().release();
  tx::Ref table = tx::Ref::steal(PyDict_New());
  // Maps the dict operators to sqlglot class names; $in, $nin, $like, $contains and $exists are
  // handled in code instead.
  static constexpr std::pair<const char*, const char*> kOps[] = {
      {"$eq", "EQ"}, {"$ne", "NEQ"}, {"$gt", "GT"}, {"$gte", "GTE"}, {"$lt", "LT"}, {"$lte", "LTE"},
  };
  for (auto [op, cls] : kOps) {
    tx::Ref c = tx::Ref::steal(PyObject_GetAttrString(ns.get<"exp">().get(), cls));
    if (PyDict_SetItemString(table.get(), op, c.get()) < 0) tx::rethrow_python();
  }
  // Published as the global `_DICT_COMPARISONS`, which field_condition_impl reads again at every
  // call.
  ns.set("_DICT_COMPARISONS", table);
}

}  // namespace tx::clause
