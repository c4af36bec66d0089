// The mixed listener: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one port, told apart by
// the first byte of the connection (inside TLS when the listener has a certificate).
#pragma once

#include "listener/socks/socks.h"

namespace orvane::listener::mixed {

inline constexpr const char* kDefaultInName = "DEFAULT-MIXED";

// assoc: the UDP association table shared with the SOCKS UDP listener on the same address.
Result<stream::ListenerPtr> New(const Env& env, const adapter::inbound::ListenConfig& lc,
                                const AuthServer& cfg, constant::TunnelPtr tunnel,
                                adapter::inbound::Additions additions = {},
                                socks::AssociationsPtr assoc = nullptr);

// Serves one accepted connection: its first byte picks SOCKS4, SOCKS5 or the HTTP proxy. Exposed
// for the fuzz target.
net::Task<void> HandleConn(net::ConnPtr c, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                           const adapter::inbound::Additions& additions,
                           socks::AssociationsPtr assoc, clock::ClockPtr clock,
                           component::ca::TrustStorePtr trust);

}  // namespace orvane::listener::mixed
