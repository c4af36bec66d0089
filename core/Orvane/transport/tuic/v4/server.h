// The v4 side of one accepted QUIC connection: checks the client's token, holds every relay until
// the outcome is known, answers each Connect with a Response after handing it to the inbound, and
// hands UDP packets to the inbound with a way to answer on the same association.
#pragma once

#include "common/utils/uuid.h"
#include "transport/tuic/types/types.h"

namespace orvane::transport::tuic::v4 {

struct ServerOption {
  HandleTcpFn handle_tcp;
  HandleUdpFn handle_udp;
  std::vector<std::array<uint8_t, 32>> tokens;
  size_t max_udp_relay_packet_size = 1252;
  clock::ClockPtr clock;
};

ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option,
                                  quic::ConnectionPtr conn, utils::UUID conn_id);

}  // namespace orvane::transport::tuic::v4
