/*
 * Cuts one rule line into type, payload, target and parameters. The whole line is split first; the
 * type word then decides whether the middle pieces are glued together again, dropped or handed on
 * one by one.
 */
#include "rules/common/base.h"

#include "common/strings/strings.h"

namespace orvane::rules::common {

namespace {

std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(',');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool need_target) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    parts.push_back(strings::Trim(
        line.substr(start, comma == std::string_view::npos ? comma : comma - start), " "));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  RulePayload out;
  out.type = strings::ToUpper(parts[0]);
  // The loop pushes at least one piece, so parts[0] exists even for an empty line.
  if (parts.size() < 2) return out;
  const std::string& t = out.type;
  if (t == "AND" || t == "OR" || t == "NOT" || t == "SUB-RULE" || t == "DOMAIN-REGEX" ||
      t == "PROCESS-NAME-REGEX" || t == "PROCESS-PATH-REGEX") {
    if (need_target) {
      out.target = std::string(parts.back());
      // "AND,((A,B),(C,D)),PROXY" gives six pieces; joining 1 to 4 restores "((A,B),(C,D))".
      // Blanks next to commas are lost.
      out.payload = Join(parts, 1, parts.size() - 1);
    } else {
      out.payload = Join(parts, 1, parts.size());
    }
    return out;
  }
  if (t == "MATCH") {
    out.target = std::string(parts[1]);
    return out;
  }
  out.payload = std::string(parts[1]);
  if (parts.size() == 2) return out;
  if (need_target) {
    out.target = std::string(parts[2]);
    for (size_t i = 3; i < parts.size(); ++i) out.params.emplace_back(parts[i]);
  } else {
    for (size_t i = 2; i < parts.size(); ++i) out.params.emplace_back(parts[i]);
  }
  return out;
}

}  // namespace orvane::rules::common
