// Resolving destination names through the tunnel of an outbound that carries IP packets
// (wireguard, openvpn, masque): with remote-dns-resolve and a `dns` list, the outbound keeps a
// resolver of its own whose only servers are the listed ones, and every query of that resolver is
// dialled through the outbound itself, so that questions and answers travel inside the tunnel
// and reach servers only the remote network has. The resolver caches its answers like the
// engine's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "dns/client.h"
#include "dns/resolver.h"

namespace orvane::adapter::outbound {

// The `dns` texts in the DNS section's name-server syntax; the parser's error as it is.
Result<std::vector<dns::NameServer>> ParseRemoteDNS(const std::vector<std::string>& texts);

// The dialer of those servers' queries: each dial is a connection (or, for UDP, a packet
// connection) of `through`, listed as the engine's own. A server given by host name is first
// resolved with the engine's default resolver (`env`), as the engine's DNS dialer does for an
// outbound that carries IP packets, so that a query never waits on the resolver it serves.
// `through` is held weakly: the outbound owns the resolver that owns this dialer; once the
// outbound is gone, dials fail with the closed error.
net::DialerPtr DialerThrough(std::weak_ptr<ProxyAdapter> through, EnvironmentPtr env);

// The outbound's resolver: `servers` as its main servers (each one marked as sent through
// `through`), a cache of its own on the engine's clock, AAAA answers used only with `ipv6`.
struct RemoteResolver {
  dns::ResolverPtr dns;               // the resolver itself (tests, cache)
  dialer::ResolverPtr for_dial;       // the same seen by the dialer and ResolveIPWithResolver
};
RemoteResolver NewRemoteResolver(std::vector<dns::NameServer> servers,
                                 std::weak_ptr<ProxyAdapter> through, bool ipv6,
                                 EnvironmentPtr env);

// Whether some local prefix is IPv6 (an IPv4-mapped address counts as IPv4): the IPv6 switch of
// such a resolver.
bool AnyIPv6(const std::vector<netip::Prefix>& prefixes);

}  // namespace orvane::adapter::outbound
