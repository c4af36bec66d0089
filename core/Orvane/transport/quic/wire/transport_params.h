// QUIC transport parameters, the quic_transport_parameters TLS extension's content: the values a
// side announces for the connection (flow-control credit, stream limits, timers, connection IDs,
// the preferred address, version information and the datagram size), with their defaults and the
// rules on which side may send what.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::quic::wire {

// The parameters break their encoding or their rules (TRANSPORT_PARAMETER_ERROR); the text after
// the colon names the parameter.
const Error& ErrTransportParameter();

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  std::vector<uint8_t> connection_id;  // 1 to 20 bytes
  std::array<uint8_t, 16> reset_token{};
  bool operator==(const PreferredAddress&) const = default;
};

struct VersionInformation {
  uint32_t chosen = 0;
  std::vector<uint32_t> available;
  bool operator==(const VersionInformation&) const = default;
};

struct TransportParameters {
  // Only a server sends these four.
  std::optional<std::vector<uint8_t>> original_destination_connection_id;
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;
  std::optional<PreferredAddress> preferred_address;
  std::optional<std::vector<uint8_t>> retry_source_connection_id;

  uint64_t max_idle_timeout_ms = 0;  // 0: none
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  uint64_t active_connection_id_limit = 2;
  std::optional<std::vector<uint8_t>> initial_source_connection_id;
  std::optional<VersionInformation> version_information;
  // Datagram frames are accepted up to this size; absent: not at all.
  std::optional<uint64_t> max_datagram_frame_size;

  bool operator==(const TransportParameters&) const = default;
};

// Writes every parameter that differs from its default (and every present optional one).
void AppendTransportParameters(const TransportParameters& tp, std::vector<uint8_t>& out);

// Reads the parameters the peer sent; from_server says which side sent them. Unknown parameters
// (reserved ones included) are skipped; a repeated one, a value out of range or a server-only
// parameter from a client is an error.
Result<TransportParameters> ParseTransportParameters(std::span<const uint8_t> in, bool from_server);

}  // namespace orvane::transport::quic::wire
