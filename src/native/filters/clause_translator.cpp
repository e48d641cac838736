// _Translator: the allowlist of the filter language. It walks a sqlglot
// condition tree and rebuilds it from the condition builders of _attr_sieve,
// resolving every column against the store's schema; anything it does not
// name is refused with FilterError.
#include <tuple>
#include <utility>
#include <vector>

#include "filters/clause_builder_glue.hpp"
#include "filters/clause_text.hpp"

namespace tx::clause {
namespace {

// Flags for every method here: they take the fastcall argument vector plus a tuple of keyword
// names.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

tx::PlainClass translator;
// These indices follow the order of spec.slots in init_translator ("_scalar", "_multi", "_cased");
// the two lists must change together.
enum Slot : std::size_t { kScalar = 0, kMulti = 1, kCased = 2 };

// ---- reading sqlglot nodes ---------------------------------------------

tx::Ref this_of(PyObject* node) { return tx::attr<"this">(node); }
tx::Ref expression_of(PyObject* node) { return tx::attr<"expression">(node); }

// node.args.get(key): an absent argument counts as None.
tx::Ref arg(PyObject* node, PyObject* key) {
  // Uses a direct dict lookup when `args` is a real dict and falls back to its `get` method
  // otherwise; in both cases a missing key gives None.
  tx::Ref args = tx::attr<"args">(node);
  if (PyDict_Check(args.get())) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(args.get(), key, &value) < 0) tx::rethrow_python();
    return value ? tx::Ref::steal(value) : tx::Ref::none();
  }
  return tx::call_method(args.get(), tx::name<"get">(), {key});
}

// repr(node.sql()), the offending node as the messages quote it.
std::string sql_repr(PyObject* node) { return repr_of(tx::call_method(node, tx::name<"sql">(), {}).get()); }
// Unlike sql_repr, this gives the SQL unquoted, for messages that embed it inside a suggested
// filter.
std::string sql_text(PyObject* node) { return tx::utf8(tx::str(tx::call_method(node, tx::name<"sql">(), {}).get()).get()); }

bool is_number_literal(PyObject* node) {
  // A Literal whose is_string is falsy counts as a number, e.g. 5 or 1.5 but not '5'.
  return is(node, k.Literal) && !tx::truth(tx::attr<"is_string">(node).get());
}

// ---- dispatch: the C++ body while the method is still ours ------------

PyObject* py_build(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// Declared ahead so that virtual_call can compare against these function pointers before their
// definitions.
PyObject* py_comparison(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_in(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_between(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_like(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_is(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_column(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_resolve(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_scalar_only(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_value(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_reject(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Runs `fast` (the C++ body) while the method `Name` on self's type is still the C function
// `impl`; if a subclass overrides it, the override is called with `args` instead. This lets a
// subclass replace any single rule without slowing down the base class.
template <tx::Literal Name, class Fast>
tx::Ref virtual_call(PyObject* self, PyObject* (*impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                     Fast&& fast, std::initializer_list<PyObject*> args) {
  return tx::call_virtual(self, translator.type(), tx::name<Name>(), reinterpret_cast<void*>(impl),
                          std::forward<Fast>(fast), args);
}

tx::Ref build(PyObject* self, PyObject* node);
tx::Ref comparison(PyObject* self, PyObject* node, PyObject* op);
tx::Ref in(PyObject* self, PyObject* node);
tx::Ref between(PyObject* self, PyObject* node);
tx::Ref like(PyObject* self, PyObject* node);
tx::Ref is_null(PyObject* self, PyObject* node);
tx::Ref column(PyObject* self, PyObject* node);
std::pair<tx::Ref, bool> resolve(PyObject* self, PyObject* node);
tx::Ref scalar_only(PyObject* self, PyObject* node, PyObject* what);
tx::Ref value(PyObject* self, PyObject* node);
bool is_literal(PyObject* node);
void reject(PyObject* self, PyObject* node);

tx::Ref call_build(PyObject* self, PyObject* node) {
  // Every descent into a child node goes through here, so an overridden build also sees the nested
  // nodes.
  return virtual_call<"build">(self, py_build, [&] { return build(self, node); }, {node});
}
tx::Ref call_column(PyObject* self, PyObject* node) {
  return virtual_call<"_column">(self, py_column, [&] { return column(self, node); }, {node});
}
std::pair<tx::Ref, bool> call_resolve(PyObject* self, PyObject* node) {
  // An exact _Translator has no overrides, so the pair is computed directly without building a
  // Python tuple.
  if (Py_IS_TYPE(self, translator.type())) return resolve(self, node);
  bool ran_fast = false;
  std::pair<tx::Ref, bool> fast_result;
  // The pair cannot travel through a Ref, so the fast path stores it aside and returns a None
  // placeholder. An override's result must unpack into (name, multi), and multi is read by truth
  // value.
  tx::Ref out = virtual_call<"_resolve">(
      self, py_resolve,
      [&] {
        fast_result = resolve(self, node);
        ran_fast = true;
        return tx::Ref::none();
      },
      {node});
  if (ran_fast) return fast_result;
  auto [name, multi] = tx::unpack_pair(out.get());
  return {std::move(name), tx::truth(multi.get())};
}
tx::Ref call_value(PyObject* self, PyObject* node) {
  return virtual_call<"_value">(self, py_value, [&] { return value(self, node); }, {node});
}
bool call_is_literal(PyObject* self, PyObject* node) {
  // _is_literal is a static method, so a subclass instance always calls it through Python, whether
  // or not it overrides it.
  if (Py_IS_TYPE(self, translator.type())) return is_literal(node);
  return tx::truth(tx::call_method(self, tx::name<"_is_literal">(), {node}).get());
}
void call_reject(PyObject* self, PyObject* node) {
  // reject returns normally when the node is none of the kinds it names; each caller then raises
  // its own message.
  virtual_call<"_reject">(
      self, py_reject,
      [&] {
        reject(self, node);
        return tx::Ref::none();
      },
      {node});
}
tx::Ref call_scalar_only(PyObject* self, PyObject* node, PyObject* what) {
  return virtual_call<"_scalar_only">(self, py_scalar_only, [&] { return scalar_only(self, node, what); },
                                      {node, what});
}

// ---- the condition builders of _attr_sieve, read at each use ------------

tx::Ref make_condition(PyObject* name, const char* op, PyObject* values, bool multi) {
  // `condition` is read from the namespace at every call. `multi` is passed as a keyword only when
  // it is true, e.g. make_condition(n, "IN", [1, 2], false) calls condition(n, "IN", [1, 2]).
  tx::Ref fn = ns.get<"condition">();
  tx::Ref op_text = tx::py_str(op);
  if (!multi) return tx::call(fn.get(), {name, op_text.get(), values});
  return tx::call(fn.get(), {name, op_text.get(), values, Py_True}, tx::kwnames<"multi">());
}

tx::Ref one(PyObject* v) { return tx::Ref::steal(PyTuple_Pack(1, v)); }

tx::Ref negate(const tx::Ref& part) { return tx::call(ns.get<"not_">().get(), {part.get()}); }

// ---- the rules ----------------------------------------------------------

// The operands of a run of one junction kind (A AND B AND C parses as
// ((A AND B) AND C)), left to right, collected without recursing down the
// run, so a long flat filter does not use up the recursion limit.
tx::Ref junction(PyObject* self, PyObject* node, PyTypeObject* kind, PyObject* builder_name) {
  tx::Ref parts = tx::Ref::steal(PyList_New(0));
  std::vector<tx::Ref> pending{tx::Ref::borrow(node)};
  while (!pending.empty()) {
    tx::Ref current = std::move(pending.back());
    pending.pop_back();
    if (Py_IS_TYPE(current.get(), kind)) {
      check_args(current.get());
      pending.push_back(expression_of(current.get()));
      pending.push_back(this_of(current.get()));
      continue;
    }
    tx::Ref part = call_build(self, current.get());
    if (PyList_Append(parts.get(), part.get()) < 0) tx::rethrow_python();
  }
  // The builder (and_ or or_) is looked up by name and given the whole list as one argument.
  return tx::call(ns.get(builder_name).get(), {parts.get()});
}

// Dispatch order: And, Or, Not and Paren by exact type; then the comparison table keyed by exact
// type; then isinstance checks for In, Between, Like, Is and Escape; anything left is refused.
tx::Ref build(PyObject* self, PyObject* node) {
  // Each level a text or dict is written in is at most a few nodes of
  // sqlglot's tree (a parenthesised group holding an OR of ANDs), so only a
  // tree parsed by the caller reaches this bound.
  NestingGuard<TreeWalk> level(" while translating a filter", 4 * kMaxNesting);
  if (Py_IS_TYPE(node, k.And)) return junction(self, node, k.And, tx::name<"and_">());
  if (Py_IS_TYPE(node, k.Or)) return junction(self, node, k.Or, tx::name<"or_">());
  if (Py_IS_TYPE(node, k.Not)) {
    check_args(node);
    return negate(call_build(self, this_of(node).get()));
  }
  if (Py_IS_TYPE(node, k.Paren)) {
    check_args(node);
    // Parentheses add nothing to the result; only their contents are built.
    return call_build(self, this_of(node).get());
  }
  tx::Ref comparisons = ns.get<"_COMPARISONS">();
  PyObject* op = nullptr;
  // The table is keyed by node class; its value is the operator text handed to _comparison.
  if (PyDict_GetItemRef(comparisons.get(), reinterpret_cast<PyObject*>(Py_TYPE(node)), &op) < 0) {
    tx::rethrow_python();
  }
  if (op != nullptr) {
    tx::Ref hold = tx::Ref::steal(op);
    return virtual_call<"_comparison">(self, py_comparison, [&] { return comparison(self, node, op); }, {node, op});
  }
  if (is(node, k.In)) return virtual_call<"_in">(self, py_in, [&] { return in(self, node); }, {node});
  if (is(node, k.Between)) return virtual_call<"_between">(self, py_between, [&] { return between(self, node); }, {node});
  if (is(node, k.Like)) return virtual_call<"_like">(self, py_like, [&] { return like(self, node); }, {node});
  if (is(node, k.Is)) return virtual_call<"_is">(self, py_is, [&] { return is_null(self, node); }, {node});
  // sqlglot wraps LIKE ... ESCAPE in a node of its own rather than arguing the LIKE.
  if (k.Escape != nullptr && is(node, k.Escape) && is(this_of(node).get(), k.Like)) {
    refuse("LIKE ... ESCAPE is not supported.");
  }
  call_reject(self, node);
  // The generic refusal quotes the node's key in upper case together with its SQL.
  tx::Ref key = tx::call_method(tx::attr<"key">(node).get(), tx::name<"upper">(), {});
  refuse("Unsupported filter syntax: " + tx::utf8(tx::str(key.get()).get()) + " (" + sql_repr(node) + ").");
}

tx::Ref comparison(PyObject* self, PyObject* node, PyObject* op) {
  tx::require_exact(op, &PyUnicode_Type, "op", false);
  check_args(node);
  tx::Ref left = this_of(node);
  tx::Ref right = expression_of(node);
  tx::Ref op_text = tx::Ref::borrow(op);
  // Two literals compare as a constant, e.g. 1 = 1 goes to constant(1, op, 1), and no column is
  // resolved.
  if (call_is_literal(self, left.get()) && call_is_literal(self, right.get())) {
    tx::Ref l = call_value(self, left.get());
    tx::Ref r = call_value(self, right.get());
    return tx::call(ns.get<"constant">().get(), {l.get(), op_text.get(), r.get()});
  }
  // A literal on the left is moved to the right and the operator flipped through _FLIPPED, e.g. 5
  // < age is handled as age with the flipped operator. If neither side is a column, call_column
  // refuses the left one.
  if (!is(left.get(), k.Column) && is(right.get(), k.Column)) {
    std::swap(left, right);
    op_text = tx::Ref::steal(PyObject_GetItem(ns.get<"_FLIPPED">().get(), op_text.get()));
  }
  tx::Ref col = call_column(self, left.get());
  auto [name, multi] = call_resolve(self, col.get());
  tx::Ref v = call_value(self, right.get());
  if (multi) {
    // Multi-valued columns refuse the operators listed in _RANGE_OPS, because their stored text
    // would compare as strings.
    const int range = PySequence_Contains(ns.get<"_RANGE_OPS">().get(), op_text.get());
    if (range < 0) tx::rethrow_python();
    if (range == 1) {
      refuse("Range comparison " + repr_of(op_text.get()) + " is not supported on multi-valued column " +
             repr_of(name.get()) +
             ": its values are stored as text, so the result would compare strings, not numbers. "
             "Use =, !=, IN or LIKE.");
    }
  }
  const std::string op_str = tx::utf8(op_text.get());
  return make_condition(name.get(), op_str.c_str(), one(v.get()).get(), multi);
}

tx::Ref in(PyObject* self, PyObject* node) {
  check_args(node);
  // A query or unnest argument means the right-hand side is a subquery rather than a list.
  if (!arg(node, tx::name<"query">()).is_none() || !arg(node, tx::name<"unnest">()).is_none()) {
    refuse("Subqueries are not allowed in a filter.");
  }
  tx::Ref field = arg(node, tx::name<"field">());
  // The `field` argument marks the form '<value> IN column', e.g. 'x' IN tags. It only applies to
  // multi-valued columns and becomes an "=" condition with multi set.
  if (!field.is_none()) {
    tx::Ref col = call_column(self, field.get());
    auto [name, multi] = call_resolve(self, col.get());
    if (!multi) {
      const std::string f = sql_text(field.get());
      refuse("'<value> IN " + f + "' only works on a multi-valued column; use '" + f +
             " = <value>' for a scalar one.");
    }
    tx::Ref v = call_value(self, this_of(node).get());
    return make_condition(name.get(), "=", one(v.get()).get(), true);
  }
  tx::Ref expressions = tx::Ref::steal(PySequence_List(tx::attr<"expressions">(node).get()));
  // The expressions are copied to a list so the emptiness check and the loop see the same items.
  if (PyList_GET_SIZE(expressions.get()) == 0) refuse("IN needs a non-empty list of values.");
  tx::Ref col = call_column(self, this_of(node).get());
  auto [name, multi] = call_resolve(self, col.get());
  tx::Ref values = tx::Ref::steal(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(expressions.get()); ++i) {
    tx::Ref item = tx::Ref::borrow(PyList_GET_ITEM(expressions.get(), i));
    tx::Ref v = call_value(self, item.get());
    if (PyList_Append(values.get(), v.get()) < 0) tx::rethrow_python();
  }
  return make_condition(name.get(), "IN", values.get(), multi);
}

tx::Ref between(PyObject* self, PyObject* node) {
  check_args(node);
  tx::Ref col = call_column(self, this_of(node).get());
  tx::Ref what = tx::py_str("BETWEEN");
  // BETWEEN is limited to scalar columns through the overridable _scalar_only.
  tx::Ref name = call_scalar_only(self, col.get(), what.get());
  tx::Ref args = tx::attr<"args">(node);
  tx::Ref low = call_value(self, tx::Ref::steal(PyObject_GetItem(args.get(), tx::name<"low">())).get());
  tx::Ref high = call_value(self, tx::Ref::steal(PyObject_GetItem(args.get(), tx::name<"high">())).get());
  tx::Ref bounds = tx::Ref::steal(PyTuple_Pack(2, low.get(), high.get()));
  tx::Ref cond = make_condition(name.get(), "BETWEEN", bounds.get(), false);
  // NOT BETWEEN comes as a negate argument on the same node, so the built condition is wrapped
  // with not_. Example: age BETWEEN 1 AND 9 gives condition(name, "BETWEEN", (1, 9)).
  return tx::truth(arg(node, tx::name<"negate">()).get()) ? negate(cond) : cond;
}

tx::Ref like(PyObject* self, PyObject* node) {
  check_args(node);
  if (!arg(node, tx::name<"escape">()).is_none()) refuse("LIKE ... ESCAPE is not supported.");
  tx::Ref col = call_column(self, this_of(node).get());
  auto [name, multi] = call_resolve(self, col.get());
  tx::Ref pattern = call_value(self, expression_of(node).get());
  tx::Ref cond = make_condition(name.get(), "LIKE", one(pattern.get()).get(), multi);
  // NOT LIKE is likewise a negate argument on the Like node.
  return tx::truth(arg(node, tx::name<"negate">()).get()) ? negate(cond) : cond;
}

tx::Ref is_null(PyObject* self, PyObject* node) {
  check_args(node);
  // Only NULL may follow IS. IS NOT NULL arrives as a Not around this node and is negated by
  // build's Not branch.
  if (!is(expression_of(node).get(), k.Null)) refuse("IS is only supported as IS NULL / IS NOT NULL.");
  tx::Ref col = call_column(self, this_of(node).get());
  auto [name, multi] = call_resolve(self, col.get());
  if (multi) {
    const std::string plain = tx::utf8(tx::str(name.get()).get());
    refuse("Multi-valued column " + repr_of(name.get()) +
           " can only be compared with =, !=, IN or LIKE against a literal (e.g. \"" + plain + " = 'x'\" or \"'x' IN " +
           plain + "\").");
  }
  tx::Ref empty = tx::Ref::steal(PyTuple_New(0));
  // IS NULL takes no values, so the values tuple is empty.
  return make_condition(name.get(), "IS NULL", empty.get(), false);
}

tx::Ref column(PyObject* self, PyObject* node) {
  // Only checks the node kind and returns it unchanged; resolve maps it to a stored name
  // afterwards.
  if (is(node, k.Column)) return tx::Ref::borrow(node);
  call_reject(self, node);
  refuse("Expected a column, got " + sql_repr(node) + ". A condition compares one column with literal values.");
}

// The stored name for `key` in one schema map: the exact spelling when the
// schema holds it, otherwise the map's choice (the first in sorted order).
tx::Ref pick(PyObject* self, PyObject* map, PyObject* key, PyObject* name) {
  PyObject* names = nullptr;
  if (PyDict_GetItemRef(translator.field(self, kCased), key, &names) < 0) tx::rethrow_python();
  if (names != nullptr) {
    tx::Ref hold = tx::Ref::steal(names);
    const int found = PySequence_Contains(names, name);
    if (found < 0) tx::rethrow_python();
    if (found == 1) return tx::Ref::borrow(name);
  }
  return tx::Ref::steal(PyObject_GetItem(map, key));
}

bool contains(PyObject* map, PyObject* key) {
  // PySequence_Contains tests the keys of a dict and the members of a set.
  const int r = PySequence_Contains(map, key);
  if (r < 0) tx::rethrow_python();
  return r == 1;
}

// The lower-cased name is looked up in this order: built-in columns, then multi-valued keys, then
// scalar columns; a name found in none is refused.
std::pair<tx::Ref, bool> resolve(PyObject* self, PyObject* node) {
  if (!arg(node, tx::name<"table">()).is_none() || !arg(node, tx::name<"db">()).is_none() ||
      !arg(node, tx::name<"catalog">()).is_none()) {
    refuse("Table-qualified columns are not allowed: " + sql_repr(node) + ".");
  }
  check_args(node);
  tx::Ref ident = this_of(node);
  if (is(ident.get(), k.Identifier)) check_args(ident.get());
  tx::Ref name = tx::attr<"name">(node);
  tx::Ref key = tx::lowered(name.get());
  // A built-in column takes precedence over a schema column of the same lowered name, and the
  // lowered key is returned rather than the spelling written.
  if (contains(ns.get<"BUILTIN_COLUMNS">().get(), key.get())) return {key, false};
  PyObject* scalar = translator.field(self, kScalar);
  PyObject* multi = translator.field(self, kMulti);
  if (contains(multi, key.get())) {
    // A key in both maps is refused, since the condition could not tell which storage to query.
    if (contains(scalar, key.get())) {
      refuse("Column " + repr_of(name.get()) +
             " holds scalar values for some documents and lists for others, so a filter on it is ambiguous.");
    }
    return {pick(self, multi, key.get(), name.get()), true};
  }
  if (contains(scalar, key.get())) return {pick(self, scalar, key.get(), name.get()), false};
  refuse("Unknown column " + repr_of(name.get()) + " in filter.");
}

tx::Ref scalar_only(PyObject* self, PyObject* node, PyObject* what) {
  tx::require_exact(what, &PyUnicode_Type, "what", false);
  auto [name, multi] = call_resolve(self, node);
  if (multi) {
    refuse(tx::utf8(what) + " is not supported on multi-valued column " + repr_of(name.get()) +
           ": its values are stored as text. Use =, !=, IN or LIKE.");
  }
  return name;
}

bool is_literal(PyObject* node) {
  // A Neg counts only over a number literal: -5 qualifies, while -'a' and -x do not.
  if (is(node, k.Literal) || is(node, k.Boolean) || is(node, k.Null)) return true;
  if (!is(node, k.Neg)) return false;
  return is_number_literal(this_of(node).get());
}

// SQLite stores 64-bit integers; a larger one would fail only when bound,
// with an error that says nothing of the filter.
void check_int_range(PyObject* v, const std::string& text) {
  // Only exact ints are checked; floats and strings have no such range.
  if (!PyLong_CheckExact(v)) return;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(v, &overflow);
  if (PyErr_Occurred()) tx::rethrow_python();
  if (overflow != 0) {
    refuse("Integer literal " + repr_of(tx::Ref::steal(PyUnicode_FromString(text.c_str())).get()) +
           " is outside the 64-bit range.");
  }
}

tx::Ref call_literal_value(PyObject* node) {
  // Dispatches through the global `_literal_value`, captured in own.literal_value by
  // init_translator.
  return tx::call_global(ns, tx::name<"_literal_value">(), own.literal_value, [&] { return literal_value(node); },
                         {node});
}

tx::Ref value(PyObject* self, PyObject* node) {
  // check_args is applied only to the node kinds this method may accept.
  if (is(node, k.Literal) || is(node, k.Boolean) || is(node, k.Null) || is(node, k.Neg)) check_args(node);
  if (is(node, k.Literal)) {
    tx::Ref v = call_literal_value(node);
    if (PyLong_CheckExact(v.get())) check_int_range(v.get(), tx::utf8(tx::str(this_of(node).get()).get()));
    return v;
  }
  // Booleans become the integers 1 and 0, and NULL becomes None.
  if (is(node, k.Boolean)) return tx::py_long(tx::truth(this_of(node).get()) ? 1 : 0);
  if (is(node, k.Null)) return tx::Ref::none();
  if (is(node, k.Neg)) {
    tx::Ref inner = this_of(node);
    if (is_number_literal(inner.get())) {
      check_args(inner.get());
      // The Neg branch converts the bare literal and negates it before the range check. So
      // -9223372036854775808 passes, while the same digits without the sign overflow in the
      // Literal branch.
      tx::Ref v = tx::Ref::steal(PyNumber_Negative(call_literal_value(inner.get()).get()));
      if (PyLong_CheckExact(v.get())) check_int_range(v.get(), "-" + tx::utf8(tx::str(this_of(inner.get()).get()).get()));
      return v;
    }
  }
  // Any other node is first given to reject for a specific message, then refused with a generic
  // one.
  call_reject(self, node);
  refuse("Expected a literal value, got " + sql_repr(node) + ".");
}

void reject(PyObject*, PyObject* node) {
  // The checks run in this order, and the first match raises. A node matching none of them returns
  // normally.
  if (is(node, k.Subquery) || is(node, k.Select) || is(node, k.Query) || is(node, k.Exists)) {
    refuse("Subqueries are not allowed in a filter.");
  }
  if (is(node, k.Placeholder)) refuse("Placeholders are not supported; write the value inline.");
  const int arithmetic = PyObject_IsInstance(node, ns.get<"_ARITHMETIC">().get());
  if (arithmetic < 0) tx::rethrow_python();
  if (arithmetic == 1) {
    refuse("Arithmetic is not supported in a filter (" + sql_repr(node) + "); compare a column with a literal.");
  }
  if (is(node, k.Func)) {
    // An anonymous function reports the name it was written with; a known function reports its
    // sqlglot sql_name.
    tx::Ref name = is(node, k.Anonymous) ? tx::attr<"name">(node) : tx::call_method(node, tx::name<"sql_name">(), {});
    refuse("Function " + repr_of(name.get()) + " is not allowed in a filter.");
  }
}

// ---- construction -------------------------------------------------------

// lower-cased name -> stored name, the first in sorted order when several
// differ only in letter case (a set's order changes from run to run); those
// groups also go to `cased`, lower-cased name -> sorted tuple of them.
tx::Ref name_map(PyObject* names, PyObject* cased) {
  // PyDict_SetDefault returns the name already stored for the key. When that is a different
  // object, the key collides, and the first name plus each later one is collected in `groups`.
  tx::Ref map = tx::Ref::steal(PyDict_New());
  tx::Ref groups = tx::Ref::steal(PyDict_New());  // only the names that collide
  tx::Ref iter = tx::Ref::steal(PyObject_GetIter(names));
  while (PyObject* raw = PyIter_Next(iter.get())) {
    tx::Ref name = tx::Ref::steal(raw);
    // Only exact str names are accepted; anything else raises TypeError.
    if (!PyUnicode_CheckExact(name.get())) {
      tx::raise_format(PyExc_TypeError, "Expected str, got %s", tx::type_name(name.get()));
    }
    tx::Ref key = tx::lowered(name.get());
    PyObject* held = PyDict_SetDefault(map.get(), key.get(), name.get());  // borrowed
    if (held == nullptr) tx::rethrow_python();
    if (held == name.get()) continue;
    PyObject* group = PyDict_GetItemWithError(groups.get(), key.get());
    if (group == nullptr) {
      if (PyErr_Occurred()) tx::rethrow_python();
      tx::Ref fresh = tx::Ref::steal(PyList_New(0));
      if (PyList_Append(fresh.get(), held) < 0 || PyDict_SetItem(groups.get(), key.get(), fresh.get()) < 0) {
        tx::rethrow_python();
      }
      group = fresh.get();
    }
    if (PyList_Append(group, name.get()) < 0) tx::rethrow_python();
  }
  // PyIter_Next returns null both at the end and on error, so the error must be checked after the
  // loop.
  if (PyErr_Occurred()) tx::rethrow_python();
  Py_ssize_t pos = 0;
  PyObject *key, *group;
  while (PyDict_Next(groups.get(), &pos, &key, &group)) {
    // The sort is by code point, so upper case sorts first: ("Name", "name"). This makes the
    // choice independent of the set's iteration order.
    if (PyList_Sort(group) < 0) tx::rethrow_python();
    tx::Ref all = tx::Ref::steal(PyList_AsTuple(group));
    if (PyDict_SetItem(map.get(), key, PyList_GET_ITEM(group, 0)) < 0 || PyDict_SetItem(cased, key, all.get()) < 0) {
      tx::rethrow_python();
    }
  }
  return map;
}

// ---- Python entry points ------------------------------------------------

tx::Ref init(PyObject* self, PyObject* scalar_columns, PyObject* multi_keys) {
  // Both arguments must be exact sets, and the slots may be filled only once.
  tx::require_exact(scalar_columns, &PySet_Type, "scalar_columns", false);
  tx::require_exact(multi_keys, &PySet_Type, "multi_keys", false);
  translator.require_unset(self);  // the schema is fixed once made
  tx::Ref cased = tx::Ref::steal(PyDict_New());
  // Both calls add their groups to the one shared `cased` dict, which `pick` reads for either map.
  tx::Ref scalar = name_map(scalar_columns, cased.get());
  tx::Ref multi = name_map(multi_keys, cased.get());
  translator.set(self, kScalar, scalar);
  translator.set(self, kMulti, multi);
  translator.set(self, kCased, cased);
  return tx::Ref::none();
}

PyObject* py_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_Translator", "scalar_columns", "multi_keys">(
      args, nargs, kwnames, [&](PyObject* s, PyObject* m) { return init(self, s, m); });
}

// These wrappers call the C++ bodies directly, not through virtual_call, so a subclass that calls
// the base method from its override gets the base rule.
PyObject* py_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"build", "node">(args, nargs, kwnames, [&](PyObject* n) { return build(self, n); });
}
PyObject* py_comparison(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_comparison", "node", "op">(args, nargs, kwnames,
                                              [&](PyObject* n, PyObject* op) { return comparison(self, n, op); });
}
PyObject* py_in(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_in", "node">(args, nargs, kwnames, [&](PyObject* n) { return in(self, n); });
}
PyObject* py_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_between", "node">(args, nargs, kwnames, [&](PyObject* n) { return between(self, n); });
}
PyObject* py_like(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_like", "node">(args, nargs, kwnames, [&](PyObject* n) { return like(self, n); });
}
PyObject* py_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_is", "node">(args, nargs, kwnames, [&](PyObject* n) { return is_null(self, n); });
}
PyObject* py_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_column", "node">(args, nargs, kwnames, [&](PyObject* n) { return column(self, n); });
}
PyObject* py_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_resolve", "node">(args, nargs, kwnames, [&](PyObject* n) {
    auto [name, multi] = resolve(self, n);
    // Packs the pair into the (name, bool) tuple that call_resolve unpacks when the method is
    // overridden.
    return tx::Ref::steal(PyTuple_Pack(2, name.get(), multi ? Py_True : Py_False));
  });
}
PyObject* py_scalar_only(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_scalar_only", "node", "what">(args, nargs, kwnames,
                                                [&](PyObject* n, PyObject* w) { return scalar_only(self, n, w); });
}
PyObject* py_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_value", "node">(args, nargs, kwnames, [&](PyObject* n) { return value(self, n); });
}
PyObject* py_is_literal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Registered with METH_STATIC, so `self` is unused and only the node is taken.
  return call_with_required<"_is_literal", "node">(args, nargs, kwnames, [](PyObject* n) { return tx::py_bool(is_literal(n)); });
}
PyObject* py_reject(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_reject", "node">(args, nargs, kwnames, [&](PyObject* n) {
    reject(self, n);
    return tx::Ref::none();
  });
}
PyObject* py_literal_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with_required<"_literal_value", "node">(args, nargs, kwnames, [](PyObject* n) { return literal_value(n); });
}

PyMethodDef translator_methods[] = {
    {"__init__", tx::as_cfunction(py_init), kFastcall, nullptr},
    {"build", tx::as_cfunction(py_build), kFastcall, nullptr},
    {"_comparison", tx::as_cfunction(py_comparison), kFastcall, nullptr},
    {"_in", tx::as_cfunction(py_in), kFastcall, nullptr},
    {"_between", tx::as_cfunction(py_between), kFastcall, nullptr},
    {"_like", tx::as_cfunction(py_like), kFastcall, nullptr},
    {"_is", tx::as_cfunction(py_is), kFastcall, nullptr},
    {"_column", tx::as_cfunction(py_column), kFastcall, nullptr},
    {"_resolve", tx::as_cfunction(py_resolve), kFastcall, nullptr},
    {"_scalar_only", tx::as_cfunction(py_scalar_only), kFastcall, nullptr},
    {"_value", tx::as_cfunction(py_value), kFastcall, nullptr},
    {"_is_literal", tx::as_cfunction(py_is_literal), kFastcall | METH_STATIC, nullptr},
    {"_reject", tx::as_cfunction(py_reject), kFastcall, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef functions[] = {
    {"_literal_value", tx::as_cfunction(py_literal_value), kFastcall, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

tx::Ref literal_value(PyObject* node) {
  tx::Ref text = this_of(node);
  // A string literal returns its text unchanged, unless the text holds a lone surrogate.
  if (tx::truth(tx::attr<"is_string">(node).get())) {
    // A lone surrogate has no UTF-8 form, so the value could never be bound.
    if (PyUnicode_Check(text.get()) && PyUnicode_AsUTF8AndSize(text.get(), nullptr) == nullptr) {
      // Only the encode error means a lone surrogate; any other error is passed on.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) tx::rethrow_python();
      PyErr_Clear();
      refuse("String literal " + repr_of(text.get()) + " holds a lone surrogate, which no stored text can match.");
    }
    return text;
  }
  // Numbers try int first: "42" gives 42, while "1.5" and "1e3" raise ValueError here and go on to
  // float.
  PyObject* as_int = PyNumber_Long(text.get());
  if (as_int != nullptr) return tx::Ref::steal(as_int);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) tx::rethrow_python();
  // Only ASCII text can be digits; any other has no need of a UTF-8 form
  // here (and a lone surrogate has none).
  const bool ascii = PyUnicode_Check(text.get()) && PyUnicode_IS_ASCII(text.get());
  // A ValueError for a run of ASCII digits comes from the interpreter's limit on digits converted
  // to int, so it is reported as out of range rather than as invalid.
  if (ascii && tx::clause::is_decimal_digits(tx::utf8_view(text.get()))) {
    // More digits than the interpreter converts: far outside the 64-bit range.
    refuse_replacing("Integer literal " + repr_of(text.get()) + " is outside the 64-bit range.");
  }
  // Clears the pending ValueError before the float attempt.
  PyErr_Clear();
  PyObject* as_float = PyNumber_Float(text.get());
  if (as_float != nullptr) return tx::Ref::steal(as_float);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) tx::rethrow_python();
  // Text that is neither an int nor a float is refused as an invalid numeric literal.
  refuse_replacing("Invalid numeric literal " + repr_of(text.get()) + ".");
}

void init_translator(PyObject* module) {
  // The function is registered first so that ns.get can capture it in own.literal_value.
  if (PyModule_AddFunctions(module, functions) < 0) tx::rethrow_python();
  own.literal_value = ns.get<"_literal_value">().release();

  tx::PlainClassSpec spec;
  spec.module = "tarnix_engine._clause_builder";
  spec.qualname = "_Translator";
  spec.doc =
      "Walks an allowlisted sqlglot tree and builds AttrSieve nodes,\n"
      "    resolving each column against the current schema.";
  // The slot names must follow the Slot indices: _scalar 0, _multi 1, _cased 2.
  spec.has_slots = true;
  spec.slots = {"_scalar", "_multi", "_cased"};
  spec.methods = translator_methods;
  translator = tx::PlainClass::create(module, spec);
  init_arg_rules();
}

}  // namespace tx::clause
