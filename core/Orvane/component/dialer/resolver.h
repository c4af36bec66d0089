// How the dialer reaches name resolution. The engine's DNS plugs in behind Resolver; until it is
// installed, the system resolver (getaddrinfo on the engine's blocking pool) answers. A lookup
// never blocks the worker that awaits it, and its context ends the wait.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/netip/destination.h"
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

// getaddrinfo, run on `blocking` (the engine's blocking pool). A lookup whose context ends is
// answered at once; the getaddrinfo call itself finishes on the pool and is dropped.
ResolverPtr NewSystemResolver(boost::asio::any_io_executor blocking);

// "no resolver": a name was to be resolved and no resolver was given.
const Error& ErrNoResolver();

// "ip version error": an IP literal of the other family was asked for one family only.
const Error& ErrIPVersion();

// The resolver front: an address is its own answer (when of the asked family); a name is asked of
// r. The port of `dest` plays no part.
boost::asio::awaitable<Result<std::vector<netip::Addr>>> ResolveIP(const context::Context& ctx,
                                                                   const ResolverPtr& r,
                                                                   const netip::Destination& dest,
                                                                   Family family);
// The same for a host text: an IP literal is its own answer; otherwise r is asked.
boost::asio::awaitable<Result<std::vector<netip::Addr>>> ResolveIP(const context::Context& ctx,
                                                                   const ResolverPtr& r,
                                                                   const std::string& host,
                                                                   Family family);

}  // namespace orvane::component::dialer
