// Fuzz target: a configuration document through the raw record (decoding over the defaults),
// its JSON form, and the parse pipeline with the built-in outbounds and a fixed interface list.
// Every refusal must be an error, never a crash; the JSON form of a decoded record must decode
// again from its YAML writing.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "adapter/outbound/builtin.h"
#include "common/yamljson/yamljson.h"
#include "config/config.h"
#include "log/log.h"
#include "adapter/outbound/outbound_testing.h"

namespace {

using namespace orvane;

config::ParseEnv& Env() {
  static config::ParseEnv env = [] {
    config::ParseEnv e;
    e.clock = orvane::clock::System();
    e.proxy_env.outbound = adapter::outbound::testing::TestEnvironment();
    e.proxy_env.proxy.clock = e.proxy_env.outbound->clock;
    e.interface_addrs = []() -> Result<std::vector<netip::Prefix>> {
      return std::vector<netip::Prefix>{netip::MustParsePrefix("192.0.2.10/24")};
    };
    return e;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log::SetLevel(log::LogLevel::kSilent);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yamljson::Limits limits;
  limits.max_alias_values = 100'000;  // keeps each run short; the bound itself is what is tested
  auto raw = config::UnmarshalRawConfig(text, limits);
  if (!raw) return 0;
  auto json = config::RawConfigToJson(*raw);
  (void)boost::json::serialize(json);
  // The JSON form's rule list is named "rule"; written back under "rules" it must decode again.
  auto& o = json.as_object();
  if (auto it = o.find("rule"); it != o.end()) {
    o["rules"] = it->value();
    o.erase("rule");
  }
  auto again = config::UnmarshalRawConfig(yamljson::ToYaml(json));
  if (!again) __builtin_trap();
  (void)config::ParseRawConfig(*raw, Env());
  return 0;
}
