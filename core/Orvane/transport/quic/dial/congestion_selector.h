// Choosing a congestion controller by its configured name: which sender and with which
// constructor arguments. The choice is a pure function of the options, so that every QUIC stack
// of the engine installs the same controller for the same configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::dial {

using quic::congestion::ByteCount;

enum class ControllerKind { kCubic, kNewReno, kBbrV1, kBbrV2 };

struct ControllerChoice {
  ControllerKind kind = ControllerKind::kCubic;
  ByteCount initial_max_datagram_size = 0;
  ByteCount initial_window = 0;
  // The maximum window; for the first BBR sender, its initial recovery window.
  ByteCount third_argument = 0;
  std::string profile;  // the second BBR sender's profile name, as configured
};

// The connection's initial packet size when its configuration leaves it at 0.
inline constexpr ByteCount kDefaultInitialPacketSize = 1280;

// Names are compared exactly. cwnd is the initial window in packets for the BBR senders (0 means
// 32); configured_packet_size is the connection's initial packet size (0 means 1280). An unknown
// name gives no choice: the connection keeps its controller.
std::optional<ControllerChoice> SelectCongestionController(std::string_view name, int cwnd,
                                                           ByteCount configured_packet_size,
                                                           std::string_view bbr_profile);

// Builds the chosen controller.
quic::congestion::CongestionControlPtr NewCongestionController(const ControllerChoice& choice);

}  // namespace orvane::transport::quic::dial
