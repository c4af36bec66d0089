// The argument readers of method calls: a JSON number becomes an integer only when it is one
// and in range; anything else is refused (never converted first and checked after).
#include "core/host/rpc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace velora::core {
namespace {

TEST(CoreRpc, NumbersBecomeIntegersOnlyInRange) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;  // nullopt: refused
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"42.0", 42},
      {"-9223372036854775808.0", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // one past, as an unsigned number
      {"9223372036854775808.0", std::nullopt},
      {"-9223372036854777856.0", std::nullopt},  // the next double below the minimum
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"2.5", std::nullopt},
      {"\"3\"", std::nullopt},
      {"null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    auto got = ArgInt64(v);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
    // The same through a reader of a call's arguments.
    json::object args{{"n", v}};
    json::value a = args;
    int64_t out = -1;
    auto st = ArgReader(a).Read("n", out);
    EXPECT_EQ(st.has_value(), c.want.has_value());
  }
}

}  // namespace
}  // namespace velora::core
