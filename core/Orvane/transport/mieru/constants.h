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
// Segments of a data stream are not split further: the fragment number is always 0.
inline constexpr uint8_t kFragment = 0;

// Sessions over UDP: one segment per datagram, each with a nonce of its own (user hint set by
// the client), no padding0, paddings as on streams. A data segment carries at most
// kUDPMaxPayload bytes, so a datagram stays under 1400 bytes (24 + 48 + 31 + 1216 + 31).
inline constexpr size_t kUDPMaxPayload = 1200;
// The receive window in segments. A sender keeps at most that many segments unacknowledged
// (and at most what the peer advertised, but always one, so a closed window is probed).
inline constexpr uint16_t kUDPWindow = 512;
// Reliability: the receiver acknowledges every kUDPAckEvery-th data segment that arrives in
// order, any other one kUDPAckDelayMillis later at the latest, and every segment out of order
// or seen before at once (an ack segment carries the next sequence it waits for as its unack
// seq, cumulative; data segments carry it too). The sender resends the first
// unacknowledged segment on three duplicate acks and after each partial ack of a loss
// recovery, and on its retransmission timer (smoothed RTT + 4 variances, within the bounds
// below, doubled per expiry). A segment resent kUDPMaxTries times ends the session.
// Congestion: the sender's window starts at kUDPInitialWindow segments, grows by one per
// acknowledged segment up to the threshold and by one per window above it; a loss found by
// duplicate acks halves it, a timer expiry sets it to kUDPMinWindow.
inline constexpr size_t kUDPInitialWindow = 32;
inline constexpr size_t kUDPMinWindow = 4;
inline constexpr int64_t kUDPMinRTOMillis = 50;
inline constexpr int64_t kUDPMaxRTOMillis = 3000;
inline constexpr int64_t kUDPInitialRTOMillis = 300;
inline constexpr int kUDPDupAcks = 3;
inline constexpr int kUDPAckEvery = 4;
inline constexpr int64_t kUDPAckDelayMillis = 2;
inline constexpr int kUDPMaxTries = 12;
// Open and close: an open-session request is resent on the timer until its response comes; a
// server answers a repeated request with the response it sent. A side that closes first sends
// what it still holds, then a close-session request whose seq is its next data sequence (the
// peer reports the end of the stream once it has everything before it); the request is resent
// until the close-session response comes. The session ends when both directions are closed,
// or kUDPLingerMillis after the close-session request went out at the latest. A segment resent
// kUDPMaxTries times, or an open or close request sent that often, ends the session too.
inline constexpr int64_t kUDPLingerMillis = 10000;

}  // namespace orvane::transport::mieru
