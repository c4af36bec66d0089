// The two WebSocket (RFC 6455) computations shared by the transport and the controller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::net::wrap {

// XORs payload in place with the masking key, whose bytes are the number's bytes in
// little-endian order (the order in which the frame writer stores the key). Applying it twice
// restores the payload.
void MaskWebSocket(uint32_t key, std::span<uint8_t> payload);

// The Sec-WebSocket-Accept value for a client key: Base64(SHA-1(key in a 24-byte field + GUID)).
std::string GetWebSocketSecAccept(std::string_view client_key);

}  // namespace orvane::net::wrap
