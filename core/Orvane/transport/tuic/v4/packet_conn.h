// The packet connection of one v4 UDP association: a Packet command per payload, as one QUIC
// datagram (native mode; a payload over the relay size is refused) or on a unidirectional stream
// of its own; reading (client side) takes the Packet commands queued for this association.
#pragma once

#include <mutex>

#include "transport/tuic/types/association.h"
#include "transport/tuic/v4/protocol.h"

namespace orvane::transport::tuic::v4 {

struct PacketConnOptions : AssociationOptions {
  PacketConnOptions() { max_packet_size = 1252; }
};

class PacketConn final : public AssociationConn {
 public:
  explicit PacketConn(AssociationOptions o) : AssociationConn(std::move(o)) {}

  // Client: sends the Dissociate, then releases the association. The result is the closing
  // steps' as far as known: an ended connection at once; a Dissociate that could not be sent
  // from then on.
  Status Close() override;
  Status SetDeadline(net::TimePoint) override { return Ok(); }

 private:
  Task<Result<Payload>> ReadPayload() override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b, Address to) override;
  bool Oversized(size_t n) const override {
    return o_.mode == UdpRelayMode::kNative && n > o_.max_packet_size;
  }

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
};

}  // namespace orvane::transport::tuic::v4
