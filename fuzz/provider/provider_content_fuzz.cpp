// Feeds arbitrary provider bodies (YAML, share links, armored or not) to the content parser with
// a filter, an exclusion and overrides; it must answer with proxies or an error, never crash.
#include <cstddef>
#include <cstdint>

#include "adapter/provider/content.h"
#include "common/convert/shadowsocks_methods_fake.h"
#include "adapter/adapter_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::adapter::provider;
  static const orvane::common::convert::FakeShadowsocksMethods methods;
  static const ProxiesParser parser = [] {
    ProxiesParserOptions o;
    o.exclude_type = "vmess|http";
    o.dialer_proxy = "chain";
    auto expr = orvane::adapter::provider::OverrideExpr::New(".udp = true | .name |= \"x-\" + .");
    if (expr) o.override_schema.override_expr.push_back(*expr);
    o.override_schema.additional_suffix = "-s";
    ContentEnv env;
    env.parse = orvane::adapter::testing::TestParseEnv();
    env.shadowsocks = &methods;
    env.yaml_limits.max_bytes = 1 << 20;
    return *NewProxiesParser("fuzz", "a`(?i)hk`", "^drop", o, env);
  }();
  auto r = parser(std::span<const uint8_t>(data, size));
  if (r) {
    for (const auto& p : *r) (void)p->Name();
  }
  return 0;
}
