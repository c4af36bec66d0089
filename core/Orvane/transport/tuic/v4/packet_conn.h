// The packet connection of one v4 UDP association: a Packet command per payload, as one QUIC
// datagram (native mode; a payload over the relay size is refused) or on a unidirectional stream
// of its own; reading (client side) takes the Packet commands queued for this association.
#pragma once

#include <atomic>
#include <mutex>

#include "common/clock/clock.h"
#include "transport/tuic/v4/protocol.h"

namespace orvane::transport::tuic::v4 {

struct PacketConnOptions {
  uint32_t assoc_id = 0;
  quic::ConnectionPtr conn;
  std::shared_ptr<PacketQueue> input;  // client only
  UdpRelayMode mode = UdpRelayMode::kNative;
  size_t max_packet_size = 1252;
  std::function<void(const quic::ConnectionPtr&, const Error&)> defer_conn;
  std::function<void()> close_defer;
  std::shared_ptr<std::atomic<bool>> write_closed;  // server only
  clock::ClockPtr clock;
};

class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(PacketConnOptions o);

  net::Executor GetExecutor() const override { return o_.conn->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<net::Datagram>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  // Client: sends the Dissociate, then releases the association. The result is the closing
  // steps' as far as known: an ended connection at once; a Dissociate that could not be sent
  // from then on.
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return o_.conn->LocalAddr(); }
  Status SetDeadline(net::TimePoint) override { return Ok(); }
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Task<Result<Packet>> ReadPacket();
  Task<Result<size_t>> Write(std::span<const uint8_t> b, const net::NetAddr& addr);
  std::shared_ptr<PacketQueue> Input() const;

  PacketConnOptions o_;
  std::atomic<bool> closed_{false};
  std::atomic<net::TimePoint> read_deadline_{};
  // The result of the closing steps: set once, by Close or by the Dissociate's send.
  class CloseResult {
   public:
    void Set(Status s) {
      std::lock_guard lk(mu_);
      s_ = std::move(s);
    }
    Status Get() const {
      std::lock_guard lk(mu_);
      return s_;
    }

   private:
    mutable std::mutex mu_;
    Status s_;
  };
  std::once_flag close_once_;
  std::shared_ptr<CloseResult> close_result_ = std::make_shared<CloseResult>();
  mutable std::mutex input_mu_;         // guards o_.input (never held across a suspension)
};

}  // namespace orvane::transport::tuic::v4
