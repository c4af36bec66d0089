// Packet connection wrappers around WaitReadFrom, the read that hands a received datagram out in
// a pooled buffer the receiver owns (dropping the Datagram gives the buffer back), so a datagram
// travels from the socket to its consumer without another copy.
//
// NewEnhancePacketConn gives a connection a native WaitReadFrom: a UDP socket waits until it is
// readable and then receives without blocking straight into a 16384-byte pooled buffer; any other
// connection reads with ReadFrom into such a buffer. A zero-length datagram yields an empty
// Datagram (no buffer held) with its sender. NewThreadSafePacketConn serialises writes;
// NewRefPacketConn keeps an owner object alive while the connection is in use.
#pragma once

#include <sys/socket.h>

#include <memory>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/net/op_deadline.h"
#include "common/net/udp.h"

namespace orvane::net::packet {

// Marks a packet connection whose WaitReadFrom is its own, so that enhancing it adds no layer.
class Enhanced {
 public:
  virtual ~Enhanced() = default;
};

// pc itself when it already is Enhanced; otherwise a wrapper with its own WaitReadFrom.
PacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);
// Writes one at a time (WriteTo never overlaps inside pc); reads are not serialised.
PacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);
// Holds ref for the wrapper's life and for every operation until it has returned.
PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref);

// The sender of a received datagram: IPv4 or IPv6 (zone = decimal scope id, empty for 0) as a
// UDP address; null for any other address family.
NetAddrPtr SenderAddr(const sockaddr* sa, socklen_t len);

// Generic path: ReadFrom into a pooled packet buffer.
class EnhancePacketConn final : public ForwardingPacketConn, public Enhanced {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
  Task<Result<Datagram>> WaitReadFrom() override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

// UDP socket path. Read deadlines set through this wrapper bound WaitReadFrom (and reach the
// socket for its own reads).
class EnhanceUDPConn final : public ForwardingPacketConn,
                             public Enhanced,
                             public std::enable_shared_from_this<EnhanceUDPConn> {
 public:
  explicit EnhanceUDPConn(std::shared_ptr<UDPConn> c);
  UDPConn& Socket() const { return *udp_; }

  Task<Result<Datagram>> WaitReadFrom() override;
  Status Close() override;
  Status SetDeadline(TimePoint t) override;
  Status SetReadDeadline(TimePoint t) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<UDPConn> udp_;
  OpDeadline rd_;
  std::atomic<bool> closed_{false};
};

class ThreadSafePacketConn final : public ForwardingPacketConn, public Enhanced {
 public:
  explicit ThreadSafePacketConn(PacketConnPtr enhanced)
      : ForwardingPacketConn(std::move(enhanced), BufferPath::kForward),
        access_(std::make_shared<async::Mutex>()) {}
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const NetAddr& addr) override;
  bool ReaderReplaceable() const override { return true; }
  // No WriterReplaceable: a copying loop must never bypass the write lock.

 private:
  std::shared_ptr<async::Mutex> access_;
};

class RefPacketConn final : public ForwardingPacketConn, public Enhanced {
 public:
  RefPacketConn(PacketConnPtr enhanced, std::shared_ptr<const void> ref)
      : ForwardingPacketConn(std::move(enhanced)), ref_(std::move(ref)) {}
  Task<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const NetAddr& addr) override;
  Task<Result<Datagram>> WaitReadFrom() override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> ref_;
};

}  // namespace orvane::net::packet
