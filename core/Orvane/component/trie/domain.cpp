/*
 * Splits a domain or pattern into lowercase labels, leftmost first, or rejects it. The trie's
 * insert and search both go through this split, so stored and searched labels agree in case.
 */
#include "component/trie/domain.h"

namespace orvane::component::trie {

const Error& ErrInvalidDomain() {
  static const Error e = Error::New("invalid domain");
  return e;
}

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (!domain.empty()) {
    if (domain.back() == '.') return std::nullopt;
    if (StartsWithSpace(domain) || EndsWithSpace(domain)) return std::nullopt;
  }
  std::string lower = ToLower(domain);
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = lower.find('.', start);
    labels.emplace_back(lower.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Only the first of several labels may be empty: ".b.c" gives "", "b", "c", while "a..c" and ""
  // fail.
  if (labels.size() == 1) {
    if (labels[0].empty()) return std::nullopt;
  } else {
    for (size_t i = 1; i < labels.size(); ++i) {
      if (labels[i].empty()) return std::nullopt;
    }
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i];
    // A plus sign must be the whole first label with more labels after it, so "+" and "a.+.c"
    // fail.
    if (l.find('+') != std::string::npos) {
      if (l != "+" || i != 0 || labels.size() == 1) return std::nullopt;
    }
    if (l.find('*') != std::string::npos && l != "*") return std::nullopt;
  }
  return labels;
}

}  // namespace orvane::component::trie
