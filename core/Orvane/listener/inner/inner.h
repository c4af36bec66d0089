// The entry of the engine's own connections into the tunnel: downloads of providers, geo data and
// the dashboard do not dial the network themselves, they enter the tunnel as Inner inbound
// connections so that rules and proxies apply to them (or the proxy the request names).
#pragma once

#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/dialer.h"
#include "constant/tunnel.h"

namespace orvane::listener::inner {

// The process name the engine's own connections carry in logs and the connection list.
inline constexpr std::string_view kProcessName = "Orvane";

// One stream into the tunnel towards `address` ("host:port"): the caller's end of an in-memory
// pair on `ex`, whose other end the tunnel takes in a task of its own. `proxy`, when not empty,
// names the proxy or group the tunnel must use. Fails with "tunnel uninitialized" without a
// tunnel, or with the address's split error. The pair's deadlines are on `clock`.
Result<net::ConnPtr> HandleTcp(const net::Executor& ex, const constant::TunnelPtr& tunnel,
                               std::string_view address, const std::string& proxy,
                               const clock::ClockPtr& clock);

// The address of an inner packet connection: a network word and a text (its own name, or the
// destination it was opened for).
class Addr final : public netip::NetAddr {
 public:
  Addr(std::string network, std::string address)
      : network_(std::move(network)), address_(std::move(address)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return address_; }

 private:
  std::string network_, address_;
};

// How many replies wait unread before further ones are dropped.
inline constexpr size_t kReplyQueue = 128;

struct UdpResult {
  net::PacketConnPtr conn;
  net::NetAddrPtr remote;  // the network word and the destination text
};

// A packet connection whose datagrams enter the tunnel as the engine's own, all under one session
// named "inner-udp-N" (N counts the calls of the process), each towards the address it is written
// to; the tunnel's replies wait in a queue of kReplyQueue for ReadFrom (more are dropped).
// `network` must be "udp", "udp4" or "udp6"; `address` the first destination ("host:port").
// Deadlines and their timers are on `ex` and `clock`. A reply longer than the reader's buffer is
// cut to it: the buffer is filled, the rest is lost, and ReadFrom fails with "short buffer"
// (net::deadline::ErrShortBuffer, the source in the error's text).
Result<UdpResult> HandleUdp(const net::Executor& ex, const constant::TunnelPtr& tunnel,
                            const std::string& network, std::string_view address,
                            const std::string& proxy, clock::ClockPtr clock);

// The dialer the engine's HTTP client uses for its own requests: TCP streams through HandleTcp on
// the dialing task's executor, with the proxy the request names (http::SpecialProxyKey in the
// dial's context). Other networks and packet sockets are refused, so the client dials directly.
net::DialerPtr New(constant::TunnelPtr tunnel, clock::ClockPtr clock);

}  // namespace orvane::listener::inner
