// The v5 client: authenticates each QUIC connection with its UUID and exported token on a
// unidirectional stream (without waiting for an answer), opens one stream per TCP relay starting
// with a Connect, and one association per ListenPacket.
#pragma once

#include "common/utils/uuid.h"
#include "transport/tuic/types/client_base.h"

namespace orvane::transport::tuic::v5 {

struct ClientOption {
  utils::UUID uuid;
  std::string password;
  UdpRelayMode udp_relay_mode = UdpRelayMode::kNative;
  size_t max_udp_relay_packet_size = 1168;  // at most kMaxFragmentSize
  int64_t max_open_streams = 100;
  clock::ClockPtr clock;
  clock::Duration release_delay = std::chrono::seconds(5);
};

std::shared_ptr<ClientHandle> NewClient(const ClientOption& option, bool udp, DialFunc dial);

}  // namespace orvane::transport::tuic::v5
