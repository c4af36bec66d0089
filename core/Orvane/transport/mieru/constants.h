// Choices of our own where the mieru wire leaves a detail open. Both our client and our server
// read them from here, so changing one of them changes both sides together.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::transport::mieru {

// The in-session proxy request is the SOCKS5 request without the method negotiation:
// version 5, command, reserved 0, SOCKS address. The reply is the SOCKS5 reply: version 5,
// reply code, reserved 0, bound SOCKS address. Both ride as the payload of the open-session
// request and response.
inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandUDPAssociate = 3;

// Sequence numbers of a session start at 0 in each direction and grow by 1 per data segment.
inline constexpr uint32_t kInitialSeq = 0;
// The receive window advertised in data segments (in segments). The stream below is reliable
// and in order, so no segment is ever acknowledged or sent again; the value is informative.
inline constexpr uint16_t kWindow = 256;
// Status of an open/close segment: 0 is success.
inline constexpr uint8_t kStatusOK = 0;
// Paddings: no padding0 on a stream (a reader could not find where the nonce begins); padding1
// and padding2 are random lengths in [0, kMaxPadding] filled with random bytes.
inline constexpr size_t kMaxPadding = 31;
// The nonce is incremented as one big-endian 192-bit number.
// Key times tried by the server: the current 2-minute slot and its two neighbours.
inline constexpr int64_t kTimeSlotSeconds = 120;
inline constexpr int kTimeSlotsTried = 3;

}  // namespace orvane::transport::mieru
