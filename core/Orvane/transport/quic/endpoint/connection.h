// The QUIC client endpoint behind the quic:: interface: a Core driven by tasks on the packet
// connection's executor (one reading datagrams, one running the timers and sending), with streams
// and datagrams as the interface describes them. The connection uses its packet connection alone
// and stops reading from it once the connection has ended; closing the socket stays the caller's.
// On a UDP socket, or one or more datagram codecs over one (net::DatagramCodec, see
// io/datagram_codec.h), datagrams go in batched system calls; on any other packet connection
// through its ReadFrom and WriteTo, one each.
#pragma once

#include <functional>

#include "transport/quic/api/quic.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/endpoint/retry.h"

namespace orvane::transport::quic::endpoint {

// Dials remote over pc and completes when the handshake has (or with the error that ended it).
// With early data on and a ticket that allows it, it completes as soon as the first flight is
// under way: streams opened then go in 0-RTT (HandshakeComplete tells when the handshake is done).
net::Task<Result<ConnectionPtr>> Dial(net::PacketConnPtr pc, net::NetAddrPtr remote, ClientOptions options);

// Server connections on one packet connection: a read task hands each datagram to the connection
// its connection ID names, and a client's first Initial (in a full-size datagram) starts a new
// one with the options `options` gives; a first flight of a version it does not speak gets a
// Version Negotiation packet. Accept returns connections whose handshake completed, in
// that order. Close stops reading (the socket stays the caller's) and closes the connections.
// A client's first Initial that opens none of its packets leaves nothing behind; a connection
// ends silently when its handshake has not completed within ServerOptions::handshake_timeout, and
// at most ServerOptions::max_half_open wait for their handshake (a new one pushes out the oldest).
// Once half that many wait, a listener without `retry` answers first Initials with a Retry of its
// own, so that under a flood only clients that answer from their address cost a connection. A
// connection that ended leaves the listener's tables at once, but one that sent its own close
// keeps its connection IDs routed for its closing period (Core::ClosingUntil), answering what
// arrives with that close again, so that a client whose copy was lost learns why instead of
// meeting a stateless reset; it no longer counts in Stats, at most max_half_open stay so, and
// Close (or the end of the socket) ends their periods at once.
struct ListenerStats {
  size_t connections = 0;  // kept: waiting for their handshake, waiting for Accept, or open
  size_t half_open = 0;    // of them, those whose handshake has not completed
  size_t jls_relays = 0;   // clients passed on to the JLS upstream
};
class Listener {
 public:
  virtual ~Listener() = default;
  virtual net::Task<Result<ConnectionPtr>> Accept() = 0;
  virtual Status Close() = 0;
  // Readable from any thread.
  virtual ListenerStats Stats() const = 0;
};
// Where a listener with JLS (the TLS configuration's `jls`) passes a client whose hello proves no
// user: the datagrams that client sent so far, and from then on every datagram from its address,
// go to the upstream through a packet connection of its own, and the upstream's answers go back
// to the client from the listener's socket, so that the client talks to the upstream. A relay ends
// after `idle` without a datagram either way.
struct JlsUpstream {
  struct Opened {
    net::PacketConnPtr conn;
    net::NetAddrPtr remote;  // where the upstream's datagrams are written
  };
  // Opens the packet connection to the upstream on the listener's executor.
  std::function<net::Task<Result<Opened>>(const net::Executor&)> open;
  uint64_t rate_limit = 0;  // bits per second in each direction; 0: none
  clock::ClockPtr clock;
  clock::Duration idle = std::chrono::seconds(30);
  // The most clients relayed at once: one more ends the relay quiet the longest, so strangers
  // from many addresses cannot hold a socket each without end.
  size_t max_relays = 1024;
};

// With retry set, a client's first Initial without a token that checks gets a Retry instead of a
// connection, and the connection starts when the token comes back.
std::shared_ptr<Listener> Listen(net::PacketConnPtr pc, std::function<ServerOptions()> options,
                                 std::shared_ptr<RetryValidator> retry = nullptr,
                                 std::shared_ptr<const JlsUpstream> jls_upstream = nullptr);

}  // namespace orvane::transport::quic::endpoint
