// Plain-text checks on filter texts and literals, with no Python in them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tx::clause {

// Whether the text holds anything that can open a comment ("--", "/*", and
// the template comment "{#" that sqlglot's tokenizer knows in every dialect)
// or separate statements (";") in the SQLite dialect. Only such texts need the
// token-level check; the sequences may still turn out to sit inside quotes.
// `Unit` is the code unit of the text's storage (one, two or four bytes).
template <class Unit>
bool may_hide_text(const Unit* text, std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    const Unit c = text[i];
    if (c == ';') return true;
    if (i + 1 < size) {
      const Unit next = text[i + 1];
      if ((c == '-' && next == '-') || (c == '/' && next == '*') || (c == '{' && next == '#')) return true;
    }
  }
  return false;
}

// A bound on how deeply the text nests, as a filter's levels are counted:
// the depth of its parentheses plus every word "not" and every "!" that is
// not part of "!=", outside quotes (' for strings; ", ` and [...] for
// names). Only a text over the limit by this bound needs its tokens counted;
// one that may hold a comment has them counted anyway.
template <class Unit>
std::size_t nesting_bound(const Unit* text, std::size_t size) noexcept {
  auto word = [](Unit c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto lower = [](Unit c) { return static_cast<Unit>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); };
  std::size_t depth = 0, deepest = 0, negations = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const Unit c = text[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const Unit close = c == '[' ? Unit(']') : c;
      while (++i < size && text[i] != close) {
      }
    } else if (c == '(') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == '!') {
      if (i + 1 >= size || text[i + 1] != '=') ++negations;
    } else if (lower(c) == 'n' && i + 2 < size && (i == 0 || !word(text[i - 1])) && lower(text[i + 1]) == 'o' &&
               lower(text[i + 2]) == 't' && (i + 3 == size || !word(text[i + 3]))) {
      ++negations;
    }
  }
  return deepest + negations;
}

// A number literal written as decimal digits only: an integer, whatever its size.
inline bool is_decimal_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tx::clause
