// Test-only helpers: the parts a parse and a Proxy need, on a given clock (the system's unless
// given). Tests set whatever else they need on the result.
#pragma once

#include "adapter/outbound/outbound_testing.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"

namespace orvane::adapter::testing {

inline ProxyDeps TestProxyDeps(clock::ClockPtr c = clock::System()) {
  ProxyDeps d;
  d.clock = std::move(c);
  d.trust = std::make_shared<component::ca::TrustStore>();
  return d;
}

inline ParseEnv TestParseEnv(clock::ClockPtr c = clock::System()) {
  ParseEnv e;
  e.outbound = outbound::testing::TestEnvironment(c);
  e.proxy = TestProxyDeps(std::move(c));
  return e;
}

}  // namespace orvane::adapter::testing
