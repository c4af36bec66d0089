// Glob matching over bytes: "*" matches any run of bytes (dots included), "?" exactly one byte,
// every other byte itself, case-sensitively. Works in place in at most pattern × text steps.
#pragma once

#include <string_view>

namespace orvane::component::wildcard {

bool MatchByString(std::string_view pattern, std::string_view text);

// The rule form: an empty pattern matches only an empty text, "*" matches everything, equal texts
// match, otherwise MatchByString decides.
bool Match(std::string_view pattern, std::string_view text);

}  // namespace orvane::component::wildcard
