// Optional interfaces of packet connections (common/net/conn.h) for callers that batch their
// socket calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace orvane::net {

// A packet connection that changes the bytes of every datagram on its own (an obfuscation), but
// neither their number nor their addresses, may offer this beside its ReadFrom and WriteTo: a
// caller that moves runs of datagrams per system call (the QUIC endpoint) then keeps doing so
// beneath it. It sends and reads on the layer under this one (Upstream()), which is the UDP socket
// itself or another codec, and runs each run through every codec of the chain in place, one call
// per layer. A layer that is neither ends the chain: the caller goes one datagram per ReadFrom
// and WriteTo of the top. The codec keeps no state between calls that a reordering of runs could
// break, except what each datagram carries itself (a salt, a running number).
class DatagramCodec {
 public:
  virtual ~DatagramCodec() = default;
  // Bytes every datagram grows by on the wire, in front of it: the same for each datagram, so
  // that a run of equal datagrams stays equal and still leaves in one segmented send.
  virtual size_t CodecOverhead() const = 0;
  // Each span holds CodecOverhead() free bytes followed by one datagram; it is encoded in place
  // and stays as long. Runs are encoded in the order they are sent.
  virtual void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const = 0;
  // Each span holds one datagram as it came off the layer beneath; it is decoded in place and
  // replaced by the span of what it carried, or by an empty span when it does not decode (then
  // it is dropped). An empty span stays empty.
  virtual void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const = 0;
};

// A packet connection that sends through one packet connection of its own at a time, to an
// address it chooses, and receives on every one it keeps (port hopping: a fresh socket and port
// after each interval, the socket before still read for a while) may offer this, so that a caller
// that batches its socket calls does so on those connections (each a UDP socket, or codecs over
// one) instead of going through its ReadFrom and WriteTo one datagram at a time. Every
// connection it hands out carries the same codecs, so that a datagram encoded for one may leave
// through the next. Used on the connection's executor.
class PacketRoutes {
 public:
  virtual ~PacketRoutes() = default;
  struct Route {
    PacketConnPtr via;
    netip::AddrPort to;
    uint64_t serial = 0;  // changes whenever via or to does
  };
  // Where datagrams go now.
  virtual Route SendRoute() const = 0;
  // From now on the caller reads: joined gets every connection datagrams may arrive on, those
  // kept now at once and each one opened later when it is (on the connection's executor), and
  // the connection reads none of them itself (its ReadFrom is not to be called any more). A
  // connection retired later is closed, which ends the caller's reads on it. False, and nothing
  // changes, when the connection reads already (its ReadFrom was called) or was taken over.
  virtual bool TakeReads(std::function<void(PacketConnPtr)> joined) = 0;
};

// A packet connection that carries every datagram to a relay of its own (a proxy's UDP relay),
// on a socket that it alone uses, and whose wrapping of a datagram for the relay is the same
// transform for every datagram to one destination (the destination's address in front, a seal),
// may offer this: a caller that sends to one destination only then batches its socket calls on
// that socket, through datagram codecs that wrap each datagram as the connection's WriteTo does
// and open each reply as its ReadFrom does.
class PacketRelay {
 public:
  virtual ~PacketRelay() = default;
  // The route of every datagram for `to`: via datagram codecs over the relay's socket, to the
  // relay's address. A null via when it cannot be offered; nothing has been read on the
  // connection yet when this is asked.
  virtual PacketRoutes::Route RelayRoute(const netip::AddrPort& to) = 0;
};

// pc itself, unless pc reaches a PacketRelay through nothing but datagram codecs and layers that
// let a caller read and write past them (ReaderReplaceable and WriterReplaceable): then a
// connection over pc that offers the relay's route for datagrams to `to` as its PacketRoutes,
// with the codecs above the relay on that route (every datagram still passes each of them). Its
// ReadFrom and WriteTo are pc's, until a caller takes the reads over. For a caller that sends to
// `to` alone (a QUIC client).
PacketConnPtr RouteThroughRelay(PacketConnPtr pc, const netip::AddrPort& to);

}  // namespace orvane::net
