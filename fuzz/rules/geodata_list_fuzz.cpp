// Decodes arbitrary bytes as geo-data list files and builds matchers from what decodes.
#include <cstddef>
#include <cstdint>

#include "component/geodata/router/config.h"
#include "component/geodata/router/matchers.h"

using namespace orvane::component::geodata::router;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto sites = DecodeGeoSiteList(bytes)) {
    for (const auto& e : sites->entry) {
      if (auto m = NewSuccinctMatcherGroup(e.domain)) (void)(*m)->ApplyDomain("a.example.com");
      if (e.domain.size() < 64) {
        if (auto m = NewMphMatcherGroup(e.domain)) (void)(*m)->ApplyDomain("a.example.com");
      }
    }
  }
  if (auto ips = DecodeGeoIPList(bytes)) {
    for (const auto& e : ips->entry) {
      if (auto m = NewGeoIPMatcher(e.cidr))
        (void)(*m)->Match(orvane::netip::MustParseAddr("10.0.0.1"));
    }
  }
  return 0;
}
