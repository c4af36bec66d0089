// Loss detection and recovery of one QUIC connection: the packets sent in each packet-number
// space, what an ACK frame newly acknowledges, the round-trip estimate, losses declared by the
// packet and time thresholds, the loss-detection/probe timer with its exponential backoff, and
// bytes in flight. The congestion controller is driven through its contract in the order it
// relies on. The handler keeps no frames: lost packets go back to the caller, which knows what
// they carried and sends it again. Time comes in from the caller; the handler owns no clock.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "common/errors/error.h"
#include "transport/quic/congestion/controller.h"
#include "transport/quic/wire/frame.h"

namespace orvane::transport::quic::recovery {

using congestion::ByteCount;
using congestion::Duration;
using congestion::PacketNumber;
using congestion::Time;

enum class Space : uint8_t { kInitial = 0, kHandshake = 1, kApplication = 2 };

// Reordering tolerated before a packet counts as lost: in packets, and as a fraction (9/8) of the
// round trip.
inline constexpr PacketNumber kPacketThreshold = 3;
inline constexpr Duration kGranularity = std::chrono::milliseconds(1);
// The round trip assumed until the first sample.
inline constexpr Duration kInitialRtt = std::chrono::milliseconds(333);
// The controller's window is not consulted for pacing once this many packets are on record.
inline constexpr size_t kMaxTrackedForPacing = 40000;

// The largest ACK delay taken from a peer's frame: above any max_ack_delay a peer may announce
// (it must stay under 2^14 ms), so no honest delay is cut, and far from where sums of durations
// overflow.
inline constexpr Duration kMaxPeerAckDelay = std::chrono::milliseconds(1 << 14);
// The delay an ACK frame reports: its field in units of 2^exponent microseconds (the exponent at
// most 20), saturated at kMaxPeerAckDelay before it is scaled.
Duration DecodeAckDelay(uint64_t field, uint64_t exponent);

// An ACK frame that acknowledges a packet number this endpoint never sent in that space.
const Error& ErrAckOfUnsentPacket();

struct SentPacket {
  PacketNumber pn = congestion::kInvalidPacketNumber;
  Time sent_time;
  ByteCount size = 0;
  bool ack_eliciting = true;
  bool in_flight = true;   // counts towards bytes in flight
  bool mtu_probe = false;  // its loss says nothing about congestion
};

struct AckOutcome {
  std::vector<SentPacket> acked;  // newly acknowledged, in ascending packet number
  std::vector<SentPacket> lost;   // declared lost by this ACK, in ascending packet number
};

struct TimeoutOutcome {
  std::vector<SentPacket> lost;  // the timer was a loss timer, in this space:
  std::optional<Space> loss_space;
  // The timer was a probe timeout: send one or two ack-eliciting packets in this space.
  std::optional<Space> probe;
};

class SentPacketHandler {
 public:
  // max_ack_delay is the peer's, from its transport parameters.
  SentPacketHandler(bool is_client, congestion::CongestionControlPtr cc,
                    Duration max_ack_delay = std::chrono::milliseconds(25));

  // Replaces the controller: it first gets the connection's RTT statistics, then takes over with
  // no packets on record (the previous controller's state is dropped).
  void SetCongestionController(congestion::CongestionControlPtr cc);
  congestion::CongestionControl& Controller() { return *cc_; }

  void OnPacketSent(Space space, const SentPacket& p);

  // ack_delay is the frame's delay already scaled by the peer's exponent (DecodeAckDelay); a
  // negative one counts as none. Fails (and changes nothing) when the frame acknowledges a packet
  // never sent.
  Result<AckOutcome> OnAckReceived(Space space, const wire::Ack& ack, Duration ack_delay, Time now);

  // When the loss-detection timer fires; the zero time when none is armed.
  Time LossDetectionTimer() const;
  TimeoutOutcome OnLossDetectionTimeout(Time now);

  // The space's keys are gone: its packets are forgotten and leave bytes in flight without being
  // reported to the controller as acknowledged or lost.
  void DiscardSpace(Space space);
  // The space's packets are forgotten as with DiscardSpace, but the space stays in use (a client
  // starting over after a Retry).
  void ResetSpace(Space space);
  // From here on the application space arms probe timers and the peer's ACK delay counts.
  void SetHandshakeConfirmed();
  // The peer's max_ack_delay once its transport parameters are known (it delays acknowledgements
  // that long, so probe timeouts allow for it).
  void SetMaxAckDelay(Duration d) { max_ack_delay_ = d; }
  // A client learns this from a Handshake-space ACK or the confirmed handshake; until then it
  // keeps a probe timer armed even with nothing in flight, so the server can send again.
  void SetPeerCompletedAddressValidation() { peer_validated_ = true; }

  // When the next packet may leave: now, a later time the pacer asks for, or nullopt when the
  // window is full and only an acknowledgement (or a probe) may send again.
  std::optional<Time> NextSendTime(Time now);

  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  const congestion::RttEstimator& Rtt() const { return rtt_; }
  int PtoCount() const { return pto_count_; }
  // The probe timeout of a space without backoff.
  Duration ProbeTimeout(Space space) const;

 private:
  struct SpaceState {
    std::map<PacketNumber, SentPacket> sent;
    PacketNumber largest_sent = congestion::kInvalidPacketNumber;
    PacketNumber largest_acked = congestion::kInvalidPacketNumber;
    Time last_ack_eliciting;  // zero: none in flight
    Time loss_time;           // zero: no packet waiting on the time threshold
    size_t ack_eliciting_in_flight = 0;
    uint64_t ecn_ce = 0;
    bool discarded = false;
  };

  SpaceState& S(Space s) { return spaces_[static_cast<size_t>(s)]; }
  const SpaceState& S(Space s) const { return spaces_[static_cast<size_t>(s)]; }
  std::vector<SentPacket> DetectLost(Space space, Time now);
  void Forget(SpaceState& st, const SentPacket& p);
  bool AnyAckElicitingInFlight() const;
  Duration LossDelay() const;

  Duration max_ack_delay_;
  congestion::CongestionControlPtr cc_;
  congestion::RttEstimator rtt_;
  std::array<SpaceState, 3> spaces_;
  ByteCount bytes_in_flight_ = 0;
  size_t tracked_ = 0;
  int pto_count_ = 0;
  bool handshake_confirmed_ = false;
  bool peer_validated_ = false;
  // The last send, acknowledgement or timeout: where a client's timer with nothing in flight
  // counts from.
  Time last_timer_event_;
};

}  // namespace orvane::transport::quic::recovery
