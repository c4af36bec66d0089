// Go-style "host:port" splitting and joining, with the error texts callers and logs rely on.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"

namespace orvane::netip {

struct HostPort {
  std::string host;
  std::string port;
};

// SplitHostPort splits "host:port", "[v6]:port" or "[v6%zone]:port" at the last colon. A bare IPv6
// address needs brackets. Errors read like "address example.com: missing port in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// JoinHostPort writes host and port as "host:port", bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace orvane::netip
