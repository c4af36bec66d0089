// The packet connection of one v5 UDP association, and the reassembler of fragmented packets.
// Writing turns a payload into Packet commands: QUIC datagrams (fragmented when larger than the
// relay size or than what one datagram carries) or one unidirectional stream per packet. Reading
// (client side) takes the Packet commands that the client's receive loop queued for this
// association and puts fragments back together.
#pragma once

#include <map>
#include <mutex>

#include "transport/tuic/types/association.h"
#include "transport/tuic/v5/protocol.h"

namespace orvane::transport::tuic::v5 {

// Reassembles fragments by packet id. A bag expires ttl after its last fragment; at most
// max_bags packets are in reassembly at once (the one idle longest makes room).
class Defragger {
 public:
  explicit Defragger(clock::ClockPtr clock, clock::Duration ttl = std::chrono::seconds(10),
                     size_t max_bags = 1024)
      : clock_(std::move(clock)), ttl_(ttl), max_bags_(max_bags) {}
  // The complete packet, or nothing while fragments are missing (or p is dropped).
  std::optional<Packet> Feed(Packet p);
  size_t Pending() const;

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    uint8_t count = 0;
    clock::TimePoint last{};
  };
  clock::ClockPtr clock_;
  clock::Duration ttl_;
  size_t max_bags_;
  mutable std::mutex mu_;
  std::map<uint16_t, Bag> bags_;
};

struct PacketConnOptions : AssociationOptions {
  PacketConnOptions() { max_packet_size = 1168; }
};

class PacketConn final : public AssociationConn {
 public:
  explicit PacketConn(AssociationOptions o);
  ~PacketConn() override;

  Status Close() override;
  Status SetDeadline(net::TimePoint t) override { return SetReadDeadline(t); }

  // Sends p (its data at most 65535 bytes) as datagram fragments of at most f bytes of data.
  static Status SendFragmented(quic::Connection& conn, const Packet& p, size_t f);

 private:
  Task<Result<Payload>> ReadPayload() override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b, Address to) override;
  Error QueueEnded() const override {
    return closed_.load() ? net::ErrClosed() : net::ErrClosedPipe();
  }

  Defragger defrag_;
  std::once_flag close_once_;
  Status close_result_;
};

}  // namespace orvane::transport::tuic::v5
