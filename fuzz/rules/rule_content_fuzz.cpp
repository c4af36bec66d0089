// Reads arbitrary bytes as a rule provider's content: the first byte picks the behaviour and the
// format, the rest is the content. A loaded set is matched once.
#include <cstddef>
#include <cstdint>

#include "rules/parser.h"
#include "rules/provider/provider.h"

namespace rp = orvane::rules::provider;
using orvane::constant::provider::RuleBehavior;
using orvane::constant::provider::RuleFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto behavior = static_cast<RuleBehavior>(data[0] % 3);
  const auto format = static_cast<RuleFormat>((data[0] / 3) % 3);
  auto s = rp::ParseRuleContent("fuzz", behavior, format, orvane::rules::ParseRuleFunction(),
                                {data + 1, size - 1});
  if (!s) return 0;
  orvane::constant::Metadata m;
  m.host = "www.example.test";
  m.dst_ip = orvane::netip::MustParseAddr("192.0.2.1");
  m.dst_port = 443;
  (void)(*s)->Match(m, {}, false, true);
  (void)(*s)->Count();
  return 0;
}
