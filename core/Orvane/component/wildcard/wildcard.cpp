/*
 * Walks pattern and text side by side and, on a mismatch, goes back to the last "*" instead of
 * recursing, so it needs only four indexes of memory.
 */
#include "component/wildcard/wildcard.h"

namespace orvane::component::wildcard {

bool MatchByString(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      mark = t;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      // The last "*" takes one byte more: "a*bc" on "abbc" fails at the second b and starts again
      // there with "bc".
      ++mark;
      t = mark;
      p = star + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern == "*" || pattern == text) return true;
  return MatchByString(pattern, text);
}

}  // namespace orvane::component::wildcard
