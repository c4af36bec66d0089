// The v5 side of one accepted QUIC connection: checks the client's token, holds every relay until
// the outcome is known, hands TCP relays and reassembled UDP packets to the inbound's callbacks
// with the user attached, and answers UDP packets the way they came.
#pragma once

#include <map>

#include "common/utils/uuid.h"
#include "transport/tuic/types/types.h"

namespace orvane::transport::tuic::v5 {

struct ServerOption {
  HandleTcpFn handle_tcp;
  HandleUdpFn handle_udp;
  std::map<std::array<uint8_t, 16>, std::string> users;  // UUID -> password
  size_t max_udp_relay_packet_size = 1168;
  clock::ClockPtr clock;
};

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr conn, utils::UUID conn_id);

}  // namespace orvane::transport::tuic::v5
