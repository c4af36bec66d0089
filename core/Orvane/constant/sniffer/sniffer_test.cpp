/*
 * Checks the names of sniffer kinds by casting raw integers to the enum.
 */
#include "constant/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace orvane::constant::sniffer {
namespace {

TEST(SnifferType, NamesAndFallback) {
  // Literal numbers pin the enumerators' order; 3 and -1 match none of them.
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "TLS"}, {1, "HTTP"}, {2, "QUIC"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [v, name] : cases) EXPECT_EQ(String(static_cast<Type>(v)), name) << v;
}

}  // namespace
}  // namespace orvane::constant::sniffer
