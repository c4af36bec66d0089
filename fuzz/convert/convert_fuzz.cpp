// Feeds arbitrary subscription bodies to the share-link converter; each produced map must
// serialize, and the converter must never crash or throw.
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/convert/convert.h"
#include "common/convert/shadowsocks_methods_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::common::convert;
  static const FakeShadowsocksMethods methods;
  ConvertOptions opts;
  opts.shadowsocks = &methods;
  size_t warnings = 0;
  opts.warn = [&](const std::string&) { ++warnings; };
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = ConvertsV2Ray(body, opts);
  if (r) {
    for (const auto& m : *r) (void)boost::json::serialize(m);
  }
  (void)TryDecodeBase64(body);
  if (auto u = ParseUrl(body)) (void)u->String();
  return 0;
}
