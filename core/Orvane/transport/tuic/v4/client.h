// The v4 client: authenticates each QUIC connection with its token on a unidirectional stream,
// opens one stream per TCP relay with a Connect whose Response it checks (at once, or with fast
// open at the first read), and one association per ListenPacket.
#pragma once

#include "transport/tuic/types/client_base.h"

namespace orvane::transport::tuic::v4 {

struct ClientOption {
  std::array<uint8_t, 32> token{};
  UdpRelayMode udp_relay_mode = UdpRelayMode::kNative;
  clock::Duration request_timeout{0};  // zero or less: no limit
  size_t max_udp_relay_packet_size = 1252;
  bool fast_open = false;
  int64_t max_open_streams = 100;
  clock::ClockPtr clock;
  clock::Duration release_delay = std::chrono::seconds(5);
};

// "connect failed": the server refused the target.
const Error& ErrConnectFailed();

std::shared_ptr<ClientHandle> NewClient(const ClientOption& option, bool udp, DialFunc dial);

}  // namespace orvane::transport::tuic::v4
