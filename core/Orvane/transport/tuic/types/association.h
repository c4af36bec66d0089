// The part of a UDP association's packet connection that both versions share: the options, the
// read of the next Packet command its client queued (under the read deadline), the payload and
// source handed to the reader, and the checks before a write. The version supplies the Packet
// command: how one is read (v5 puts fragments back together), how a payload is written, and how
// the association ends. On the server side the same connection answers one received packet, which
// AssociationPacket hands to the inbound.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/clock/clock.h"
#include "transport/tuic/types/types.h"

namespace orvane::transport::tuic {

struct AssociationOptions {
  uint32_t assoc_id = 0;  // v5: 16 bits
  quic::ConnectionPtr conn;
  std::shared_ptr<PacketQueue> input;  // client only
  UdpRelayMode mode = UdpRelayMode::kNative;
  size_t max_packet_size = 0;  // the relay size
  std::function<void(const quic::ConnectionPtr&, const Error&)> defer_conn;
  std::function<void()> close_defer;
  std::shared_ptr<std::atomic<bool>> write_closed;  // server only
  clock::ClockPtr clock;
};

class AssociationConn : public net::PacketConn {
 public:
  explicit AssociationConn(AssociationOptions o);

  net::Executor GetExecutor() const override { return o_.conn->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<net::Datagram>> WaitReadFrom() override;
  // Refuses a payload over 65535 bytes (or one the version cannot carry), and writes on an
  // association that was closed, or dissociated by the client on the server side; the write's
  // outcome reaches defer_conn.
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  net::NetAddrPtr LocalAddr() const override { return o_.conn->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 protected:
  // One whole received packet: its data and its source.
  struct Payload {
    Bytes data;
    Address addr;
  };
  virtual Task<Result<Payload>> ReadPayload() = 0;
  // Writes b to the address to as the version's Packet commands.
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> b, Address to) = 0;
  // Whether a payload of n bytes (at most 65535) is too large for this association.
  virtual bool Oversized(size_t) const { return false; }
  // The error of a read whose queue ended under it.
  virtual Error QueueEnded() const { return net::ErrClosedPipe(); }

  // The next Packet command queued for this association, within the read deadline: ErrClosed
  // once closed (or on the server side, which has no queue), ErrDeadlineExceeded, or QueueEnded.
  Task<Result<Bytes>> NextCommand();
  // Takes the queue away (Close); null when there was none or it was taken before.
  std::shared_ptr<PacketQueue> TakeInput();
  // Sends one encoded Packet command the association's way (a datagram in native mode, else a
  // unidirectional stream of its own); n, the payload's size, when it went out.
  Task<Result<size_t>> SendPacket(std::span<const uint8_t> command, size_t n);

  AssociationOptions o_;
  std::atomic<bool> closed_{false};

 private:
  std::atomic<net::TimePoint> read_deadline_{};
  mutable std::mutex input_mu_;  // guards o_.input (never held across a suspension)
};

// A received UDP packet as the inbound gets it: its data, answered on the association it came on.
class AssociationPacket final : public constant::UDPPacket {
 public:
  AssociationPacket(net::PacketConnPtr pc, Bytes data, net::NetAddrPtr raddr, net::NetAddrPtr in)
      : pc_(std::move(pc)), data_(std::move(data)), raddr_(std::move(raddr)), in_(std::move(in)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { Bytes().swap(data_); }
  net::NetAddrPtr LocalAddr() const override { return raddr_; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr) override;
  net::NetAddrPtr InAddr() const override { return in_; }

 private:
  net::PacketConnPtr pc_;
  Bytes data_;
  net::NetAddrPtr raddr_, in_;
};

}  // namespace orvane::transport::tuic
