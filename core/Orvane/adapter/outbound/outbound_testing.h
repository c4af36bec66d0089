// Test-only helpers of the outbound tests: an environment with every required part on a given
// clock, a resolver with fixed answers that counts its lookups, and a tracker that counts.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "adapter/outbound/base.h"
#include "adapter/outbound/builtin.h"
#include "component/dialer/resolver.h"
#include "component/dialer/settings.h"
#include "component/proxydialer/proxydialer.h"
#include "component/tls/client/fingerprint.h"

namespace orvane::adapter::outbound::testing {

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

// Counts the connections it is given and hands them back as they are.
class CountingTracker final : public component::proxydialer::Tracker {
 public:
  std::atomic<int> conns{0};
  std::atomic<int> packet_conns{0};

  constant::ConnPtr TrackConn(constant::ConnPtr c, constant::MetadataPtr) override {
    ++conns;
    return c;
  }
  constant::PacketConnPtr TrackPacketConn(constant::PacketConnPtr c,
                                          constant::MetadataPtr) override {
    ++packet_conns;
    return c;
  }
};

// An outbound environment with every part an outbound requires, test-sized: the clock (the
// system's unless given), one resolver of fixed answers for every role (it knows "localhost"
// only), the DNS service over it, a counting tracker, fresh dial settings, an empty trust pool
// and the browser-hello words. Tests replace the parts they look at.
inline std::shared_ptr<Environment> TestEnvironment(clock::ClockPtr c = clock::System()) {
  auto env = std::make_shared<Environment>();
  env->clock = std::move(c);
  auto resolver = std::make_shared<FakeResolver>();
  resolver->hosts["localhost"] = {netip::MustParseAddr("127.0.0.1"), netip::MustParseAddr("::1")};
  env->default_resolver = resolver;
  env->direct_resolver = resolver;
  env->proxy_server_resolver = resolver;
  env->dns = NewResolverDnsService(resolver);
  env->tracker = std::make_shared<CountingTracker>();
  env->dial_settings = std::make_shared<component::dialer::Settings>();
  env->trust = std::make_shared<component::ca::TrustStore>();
  env->fingerprints =
      std::make_shared<component::tls::client::Fingerprints>([] { return uint64_t{7}; });
  return env;
}

}  // namespace orvane::adapter::outbound::testing
