// STUN Binding (RFC 8489, compatible with RFC 5389): the request a realm client sends to learn the
// public address of its UDP socket, and the reader of the answer's XOR-MAPPED-ADDRESS (or the
// older MAPPED-ADDRESS). The answer comes from outside and is read with every length checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace orvane::transport::hysteria2::realm {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunBindingError = 0x0111;
inline constexpr uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr uint16_t kStunAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kStunAttrErrorCode = 0x0009;

using StunTxID = std::array<uint8_t, 12>;

// A fresh random transaction id.
StunTxID NewStunTxID();

// A Binding request without attributes.
std::vector<uint8_t> EncodeBindingRequest(const StunTxID& id);

// A Binding success answer carrying XOR-MAPPED-ADDRESS (the loopback STUN server of the tests).
std::vector<uint8_t> EncodeBindingSuccess(const StunTxID& id, const netip::AddrPort& mapped);

// Whether b has the shape of a STUN message: the two top bits zero, the magic cookie, a length
// that is a multiple of 4 and matches the datagram. QUIC packets always set the second bit, so the
// two never mix on one socket.
bool LooksLikeStun(std::span<const uint8_t> b);

// The transaction id and message type of a STUN message (LooksLikeStun must hold).
struct StunHeader {
  uint16_t type = 0;
  StunTxID id{};
};
std::optional<StunHeader> ReadStunHeader(std::span<const uint8_t> b);

// The mapped address of a Binding success answer to transaction id: XOR-MAPPED-ADDRESS when
// present, else MAPPED-ADDRESS. Fails on another transaction, an error answer (with its code and
// reason), a malformed message or an answer without an address.
Result<netip::AddrPort> ParseBindingResponse(std::span<const uint8_t> b, const StunTxID& id);

}  // namespace orvane::transport::hysteria2::realm
