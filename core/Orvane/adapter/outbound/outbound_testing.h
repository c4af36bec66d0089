// Test-only helpers of the outbound tests: an environment on a given clock, and a resolver with
// fixed answers that counts its lookups.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "adapter/outbound/base.h"
#include "component/dialer/resolver.h"
#include "component/tls/client/fingerprint.h"

namespace orvane::adapter::outbound::testing {

// An outbound environment with nothing but a clock (the system's unless given); tests set the
// other parts they need on it.
inline std::shared_ptr<Environment> TestEnvironment(clock::ClockPtr c = clock::System()) {
  auto env = std::make_shared<Environment>();
  env->clock = std::move(c);
  env->trust = std::make_shared<component::ca::TrustStore>();
  env->fingerprints =
      std::make_shared<component::tls::client::Fingerprints>([] { return uint64_t{7}; });
  return env;
}

class FakeResolver final : public component::dialer::Resolver {
 public:
  std::map<std::string, std::vector<netip::Addr>> hosts;
  std::atomic<int> lookups{0};

  boost::asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(
      const context::Context&, const std::string& host, component::dialer::Family family) override {
    ++lookups;
    auto it = hosts.find(host);
    if (it == hosts.end()) co_return Fail(Errorf("lookup %s: no such host", host));
    std::vector<netip::Addr> out;
    for (const auto& ip : it->second) {
      bool v4 = ip.Unmap().Is4();
      if (family == component::dialer::Family::kAll ||
          (family == component::dialer::Family::kV4) == v4) {
        out.push_back(ip);
      }
    }
    co_return out;
  }
};

}  // namespace orvane::adapter::outbound::testing
