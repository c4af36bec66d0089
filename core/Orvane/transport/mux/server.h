// The server's end of multiplexed carriers: a carrier that a client opened to the multiplexing
// destination is read for its header, run as a session of its protocol (smux, yamux or h2mux,
// padded when it says so), and every stream in it is handed on by the request at its start: a
// TCP stream to its destination, or a UDP association (single destination or packet-addr).
// The rate exchange of TCP Brutal is answered here too.
#pragma once

#include <functional>
#include <memory>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/mux/protocol.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::mux {

// The destination name by which a client opens the rate exchange of TCP Brutal on a new carrier.
inline constexpr std::string_view kBrutalExchangeHost = "_BrutalBwExchange";

struct BrutalConfig {
  bool enabled = false;
  uint64_t send_bps = 0;     // our own sending rate, bytes per second
  uint64_t receive_bps = 0;  // the rate we tell the peer it may send at
};

struct ServiceOptions {
  clock::ClockPtr clock;  // required
  bool require_padding = false;
  BrutalConfig brutal;
  // Receives each TCP stream with its destination; owns the stream from then on.
  std::function<Task<void>(net::ConnPtr stream, netip::SocksAddr destination)> stream;
  // Receives each UDP association with the destination its request named.
  std::function<Task<void>(net::PacketConnPtr pc, netip::SocksAddr destination)> packet;
  // A stream or carrier that failed, with nobody else to tell.
  std::function<void(const Error&)> error;
};

// Runs the carrier to its end: returns when the session is over (the carrier ended or broke).
// Stream handlers run on as their own tasks. Fails when the header is refused.
Task<Status> ServeCarrier(net::ConnPtr carrier, const ServiceOptions& opts);

// The rate exchange on the client's side of a new carrier: sends our receive rate on a stream to
// kBrutalExchangeHost and returns the server's receive rate, or the server's refusal.
Task<Result<uint64_t>> ExchangeBrutalRates(net::ConnPtr stream, uint64_t receive_bps);

// Switches the TCP connection at the bottom of c to Brutal sending at rate bytes per second.
// Fails where the system has no Brutal congestion control (the module is not loaded, or the
// platform has none).
Status SetBrutal(const net::ConnPtr& c, uint64_t rate);

}  // namespace orvane::transport::mux
