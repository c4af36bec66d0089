#include "transport/quic/dial/congestion_selector.h"

#include "transport/quic/congestion/bbr/bbr_sender.h"
#include "transport/quic/congestion/bbr1/bbr_sender.h"
#include "transport/quic/congestion/cubic/cubic_sender.h"

namespace orvane::transport::quic::dial {

namespace {
constexpr int kDefaultCwndPackets = 32;
constexpr ByteCount kMaxWindowPackets = 20000;
// The first BBR sender counts its initial window in these units whatever the packet size.
constexpr ByteCount kBbrV1WindowUnit = 1280;
constexpr ByteCount kBbrV1InitialRecoveryWindow = 12800000;
constexpr std::string_view kBbrPrefix = "bbr_orvane";
}  // namespace

std::optional<ControllerChoice> SelectCongestionController(std::string_view name, int cwnd,
                                                           ByteCount configured_packet_size,
                                                           std::string_view bbr_profile) {
  const ByteCount p =
      configured_packet_size == 0 ? kDefaultInitialPacketSize : configured_packet_size;
  const ByteCount packets = cwnd == 0 ? kDefaultCwndPackets : cwnd;
  if (name == "cubic" || name == "new_reno") {
    return ControllerChoice{name == "cubic" ? ControllerKind::kCubic : ControllerKind::kNewReno,
                            p,
                            kDefaultCwndPackets * p,
                            kMaxWindowPackets * p,
                            {}};
  }
  if (name.starts_with(kBbrPrefix)) {
    std::string_view version = name.substr(kBbrPrefix.size());
    if (version == "_v1")
      return ControllerChoice{
          ControllerKind::kBbrV1, p, packets * kBbrV1WindowUnit, kBbrV1InitialRecoveryWindow, {}};
    if (version == "_v2")
      return ControllerChoice{ControllerKind::kBbrV2, p, packets * p, kMaxWindowPackets * p,
                              std::string(bbr_profile)};
    return std::nullopt;
  }
  if (name == "bbr") {
    return ControllerChoice{ControllerKind::kBbrV2, p, packets * p, kMaxWindowPackets * p,
                            std::string(bbr_profile)};
  }
  return std::nullopt;
}

quic::congestion::CongestionControlPtr NewCongestionController(const ControllerChoice& choice) {
  switch (choice.kind) {
    case ControllerKind::kCubic:
    case ControllerKind::kNewReno:
      return congestion::cubic::NewCubicSender(choice.kind == ControllerKind::kNewReno,
                                               choice.initial_max_datagram_size,
                                               choice.initial_window, choice.third_argument);
    case ControllerKind::kBbrV1:
      return congestion::bbr1::NewBBRSender(choice.initial_max_datagram_size, choice.initial_window,
                                            choice.third_argument);
    case ControllerKind::kBbrV2:
      return congestion::bbr::NewBbrSender(choice.initial_max_datagram_size, choice.initial_window,
                                           choice.third_argument, choice.profile);
  }
  return nullptr;
}

}  // namespace orvane::transport::quic::dial
