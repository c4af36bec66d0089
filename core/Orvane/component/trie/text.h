// Text helpers of the domain stores: lower-casing and code-point reversal that never alter bytes
// which are not valid UTF-8, so that a key built from a pattern and a key built from a name agree
// byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace orvane::component::trie {

// True when every byte is below 0x80.
bool IsASCII(std::string_view s);

// Lower-cases by Unicode rules; ASCII text takes a fast path. Bytes that are not valid UTF-8 are
// kept unchanged.
std::string ToLower(std::string_view s);

// Reverses the order of the code points; a byte that is not part of a valid UTF-8 sequence counts
// as one unit of its own.
std::string ReverseCodePoints(std::string_view s);

// Unicode white space at the first or the last code point.
bool StartsWithSpace(std::string_view s);
bool EndsWithSpace(std::string_view s);

}  // namespace orvane::component::trie
