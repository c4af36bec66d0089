// Port hopping: one packet connection for the QUIC layer, with a fixed peer address, that sends
// to one port of the server's list and, after each interval, opens a fresh local socket and moves
// to a new random port. The socket used before the last hop keeps receiving for one interval, so
// replies still in flight arrive. It offers net::PacketRoutes, so that the QUIC endpoint batches
// its calls on those sockets itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace orvane::transport::hysteria2 {

struct HopConfig {
  netip::Addr server;
  std::vector<uint16_t> ports;
  size_t first_index = 0;  // the port to start on
  // The address reported as every datagram's sender (the one the QUIC layer dialed).
  netip::AddrPort peer;
  // Each interval is drawn uniformly between min and max (inclusive).
  std::chrono::nanoseconds min_interval{0}, max_interval{0};
  // Opens one local socket (with the obfuscation applied, if any).
  std::function<net::Task<Result<net::PacketConnPtr>>()> open;
  clock::ClockPtr clock;
};

// Fails on an empty port list and on an interval that is not positive or a maximum below the
// minimum. first is the socket to start with.
Result<net::PacketConnPtr> NewHopPacketConn(HopConfig cfg, net::PacketConnPtr first);

}  // namespace orvane::transport::hysteria2
