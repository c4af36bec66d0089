// How the dialer reaches name resolution. The engine's DNS plugs in behind Resolver; until it is
// installed, the system resolver (getaddrinfo on a small blocking pool) answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/netip/netip.h"

namespace orvane::component::dialer {

enum class Family { kAll, kV4, kV6 };

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Addresses of host, in the order the resolver prefers them.
  virtual boost::asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(
      const context::Context& ctx, const std::string& host, Family family) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// getaddrinfo, run off the workers.
ResolverPtr NewSystemResolver();

// The process-wide resolver for proxy servers' names (the system resolver until replaced).
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr r);

// "ip version error": an IP literal of the other family was asked for one family only.
const Error& ErrIPVersion();

// The resolver front: an IP literal is its own answer; otherwise r (or, when null, the
// process-wide resolver) is asked.
boost::asio::awaitable<Result<std::vector<netip::Addr>>> ResolveIP(const context::Context& ctx,
                                                                   const ResolverPtr& r,
                                                                   const std::string& host,
                                                                   Family family);

}  // namespace orvane::component::dialer
