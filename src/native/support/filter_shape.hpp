// How large a filter's condition tree may grow before SQLite refuses it: its
// parser has a fixed stack, which nested groups use up, and it refuses an
// expression nested more than 1000 deep, which each part of a long AND or OR
// nests one level deeper. Every filter form is held to these bounds before
// any SQL runs, with words that say what to change.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/calls.hpp"
#include "support/core.hpp"

namespace tx::filter_shape {

// Levels a filter may nest. AND/OR groups nested in one another take the most
// of SQLite's parser stack (three entries each); under the store's position
// query it holds 23 of them around a multi-valued condition, so 20 leaves
// room for the statement around the filter.
inline constexpr int kMaxNesting = 20;
// Conditions and negations a filter may hold: SQLite stops at an expression
// 1000 deep, and the store's statement adds a few levels of its own.
inline constexpr Py_ssize_t kMaxConditions = 900;

inline std::string nesting_message() {
  return "A filter can nest at most " + std::to_string(kMaxNesting) +
         " levels: each NOT, $not and pair of parentheses, each $and and $or, and each AND or OR group "
         "inside another counts one, as SQLite refuses deeper conditions. Flatten it, or write a choice among "
         "values of one column as IN (...).";
}

inline std::string size_message() {
  return "A filter can hold at most " + std::to_string(kMaxConditions) +
         " conditions and negations, as SQLite refuses deeper expressions; split it into several filters, "
         "or write a choice among values of one column as IN (...).";
}

// Why the condition tree under `root` is too large for SQLite (the message
// to refuse it with), or an empty text when it fits. A junction (a node with
// `parts`) and a negation (one with `part`) each nest one level; walked
// without recursion and left as soon as a bound is passed.
inline std::string refusal(PyObject* root) {
  Py_ssize_t count = 0;
  std::vector<std::pair<Ref, int>> pending;
  pending.emplace_back(Ref::borrow(root), 0);
  while (!pending.empty()) {
    auto [node, depth] = std::move(pending.back());
    pending.pop_back();
    Ref parts = optional_attr(node.get(), name<"parts">());
    if (parts && PyTuple_Check(parts.get())) {
      if (depth + 1 > kMaxNesting) return nesting_message();
      for (Py_ssize_t i = PyTuple_GET_SIZE(parts.get()); i-- > 0;) {
        pending.emplace_back(Ref::borrow(PyTuple_GET_ITEM(parts.get(), i)), depth + 1);
      }
      continue;
    }
    if (++count > kMaxConditions) return size_message();
    Ref part = optional_attr(node.get(), name<"part">());
    if (part) {
      if (depth + 1 > kMaxNesting) return nesting_message();
      pending.emplace_back(std::move(part), depth + 1);
    }
  }
  return {};
}

}  // namespace tx::filter_shape
