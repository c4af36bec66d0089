// The entry of the engine's own connections into the tunnel: downloads of providers, geo data and
// the dashboard do not dial the network themselves, they enter the tunnel as Inner inbound
// connections so that rules and proxies apply to them (or the proxy the request names).
#pragma once

#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/dialer.h"
#include "constant/tunnel.h"

namespace orvane::listener::inner {

// The process name the engine's own connections carry in logs and the connection list.
inline constexpr std::string_view kProcessName = "Orvane";

// One stream into the tunnel towards `address` ("host:port"): the caller's end of an in-memory
// pair on `ex`, whose other end the tunnel takes in a task of its own. `proxy`, when not empty,
// names the proxy or group the tunnel must use. Fails with "tunnel uninitialized" without a
// tunnel, or with the address's split error.
Result<net::ConnPtr> HandleTcp(const net::Executor& ex, const constant::TunnelPtr& tunnel,
                               std::string_view address, const std::string& proxy);

// The dialer the engine's HTTP client uses for its own requests: TCP streams through HandleTcp on
// the dialing task's executor, with the proxy the request names (http::SpecialProxyKey in the
// dial's context). Other networks and packet sockets are refused, so the client dials directly.
net::DialerPtr New(constant::TunnelPtr tunnel);

}  // namespace orvane::listener::inner
