// Feeds arbitrary provider bodies (YAML, share links, age-encrypted, armored or not) to the
// content parser with an age key, a filter, an exclusion and overrides; it must answer with
// proxies or an error, never crash.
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
    // A key of the harness's own (its seeds in the corpus are encrypted to it), so that armored
    // and binary age payloads are decrypted and their content parsed.
    o.age_secret_key = "AGE-SECRET-KEY-1P066UDFP02KMR6VDHK3QFNGT2L654N3JV3VGD6S9KDGJJFLHA9FSY447DF";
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
