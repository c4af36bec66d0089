// The core's pushed delay record: its measured value keeps the integer part of a number; a number
// outside the 64-bit range (a plain conversion gives INT64_MIN, shown as a delay) or of another
// kind refuses the record, which the event manager then drops with a log line.
#include <gtest/gtest.h>

#include "app/corelink/events.h"

namespace {

namespace json = boost::json;
using velora::app::Delay;

TEST(CoreEventsTest, DelayValuesOutsideTheIntegerRangeAreRefused) {
  struct Case {
    const char* name;
    json::value value;
    std::optional<int64_t> read;  // none with refused set: the record is refused
    bool refused;
  };
  const std::vector<Case> cases = {
      {"integer", json::value(40), 40, false},
      {"fraction cut", json::value(40.9), 40, false},
      {"null: no answer", json::value(nullptr), std::nullopt, false},
      {"4e40", json::value(4e40), std::nullopt, true},
      {"-4e40", json::value(-4e40), std::nullopt, true},
      {"2^63", json::value(9223372036854775808.0), std::nullopt, true},
      {"unsigned above the signed range", json::value(uint64_t(18446744073709551615u)),
       std::nullopt, true},
      {"text", json::value("40"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value record = json::object{{"name", "a"}, {"url", "http://t/"}, {"value", c.value}};
    if (c.refused) {
      EXPECT_THROW(Delay::fromJson(record), std::runtime_error);
    } else {
      EXPECT_EQ(Delay::fromJson(record).value, c.read);
    }
  }
}

}  // namespace
