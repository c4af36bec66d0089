// Parses arbitrary text as a rule line (with and without a target) and matches what parses. Geo
// kinds are left out: they reach for geo-data files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rules/parser.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  for (bool need_target : {true, false}) {
    auto p = rules::common::ParseRulePayload(line, need_target);
    if (p.type.rfind("GEO", 0) == 0 || p.type.find("ASN") != std::string::npos) return 0;
    if (p.payload.find("GEO") != std::string::npos || p.payload.find("ASN") != std::string::npos) {
      return 0;
    }
    auto subs = std::make_shared<rules::common::SubRuleMap>();
    auto r = rules::ParseRule(p.type, p.payload, p.target, p.params, subs);
    if (!r) continue;
    constant::Metadata m;
    m.host = "www.example.com";
    m.dst_ip = netip::MustParseAddr("10.1.2.3");
    m.dst_port = 443;
    (void)(*r)->Match(m, {});
    (void)(*r)->Match(m, {true, true, nullptr});
    (void)(*r)->Payload();
    (void)(*r)->ProviderNames();
  }
  return 0;
}
