// Fractional order keys: texts over the 62 digits 0-9A-Za-z whose byte-wise order is the list
// order, so that the database sorts a list with a plain ascending ORDER BY.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace velora::common {

class Indexing {
 public:
  // n keys in strictly increasing order, the first being "a0"; empty for n < 1.
  static std::vector<std::string> generateNKeysBetween(long n);

  // The checks and steps of key generation, exposed for tests.
  static orvane::Result<size_t> integerLength(char head);
  static orvane::Result<std::string> integerPart(std::string_view key);
  static orvane::Status validateInteger(std::string_view part);
  static orvane::Status validateOrderKey(std::string_view key);
  // The next integer part; none when the integer space is used up.
  static orvane::Result<std::optional<std::string>> incrementInteger(std::string_view part);
  // The fraction between the given one and nothing above it.
  static orvane::Result<std::string> midpoint(std::string_view fraction);
};

}  // namespace velora::common
