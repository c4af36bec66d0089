// Small text helpers shared across the engine.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::utils {

// StringToBps reads a bandwidth text as bytes per second: "100 Mbps" and "100Mbps" are 12,500,000,
// "10 MBps" is 10,000,000, and a bare integer counts megabits ("100" is "100 Mbps"). The unit
// letter is K, M, G or T in upper case, then "b" for bits or "B" for bytes, then "ps". Anything
// else, a negative number and a value that does not fit 64 bits give 0.
uint64_t StringToBps(std::string_view s);

// ToStringSlice turns a configuration value into texts: a list gives one text per element (texts
// as they are, numbers in decimal, booleans as true/false, null as "<nil>", nested lists and maps
// as their JSON), a single text a list of itself; anything else fails with
// "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const boost::json::value& v);

// Reverse reverses the code points of a UTF-8 text; bytes that are not valid UTF-8 each count as
// U+FFFD.
std::string Reverse(std::string_view s);

// Views without copying. Nobody may change the bytes while or after a view exists.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace orvane::utils
