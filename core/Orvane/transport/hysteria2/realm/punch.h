// The hole-punching datagram of a realm rendezvous. Both sides send it, from the UDP socket that
// will then carry QUIC, to the addresses the rendezvous gave them; a NAT in the way opens a
// mapping for the peer, and the first valid datagram that arrives tells each side the address its
// peer is reachable at.
//
// This format is our own (the rendezvous API carries only the attempt's nonce and a 32-byte key):
//
//   offset  size  field
//   0       4     magic 3F 48 32 50 ("?H2P"; the top two bits are 0, so no QUIC packet and, by
//                 the bytes at offset 4, no STUN message matches)
//   4       1     direction: 1 client to server, 2 server to client
//   5       16    the attempt's nonce
//   21      32    HMAC-SHA256 under the attempt's key over bytes 0..20
//
// 53 bytes in all. The direction inside the MAC keeps a side from taking its own datagram
// reflected back as the peer's answer. A client sends it every kPunchInterval until a valid
// server datagram arrives or kPunchTimeout passes; a server sends it as soon as the rendezvous
// pushes the attempt, then every kPunchInterval for kPunchTimeout, and answers each valid client
// datagram at once with one of its own to the sender.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane::transport::hysteria2::realm {

inline constexpr std::array<uint8_t, 4> kPunchMagic = {0x3F, 0x48, 0x32, 0x50};
inline constexpr size_t kPunchSize = 53;
inline constexpr std::chrono::milliseconds kPunchInterval{250};
inline constexpr std::chrono::seconds kPunchTimeout{10};

using PunchNonce = std::array<uint8_t, 16>;
using PunchKey = std::array<uint8_t, 32>;

enum class PunchDirection : uint8_t { kToServer = 1, kToClient = 2 };

std::vector<uint8_t> EncodePunch(PunchDirection dir, const PunchNonce& nonce, const PunchKey& key);

// Whether b starts like a punch datagram (magic and size); says nothing of its MAC.
bool LooksLikePunch(std::span<const uint8_t> b);

// The nonce of a punch datagram going in dir, without checking its MAC (to find the attempt).
std::optional<PunchNonce> PunchNonceOf(std::span<const uint8_t> b, PunchDirection dir);

// Whether b is a punch datagram in dir for this nonce under key (MAC compared in constant time).
bool VerifyPunch(std::span<const uint8_t> b, PunchDirection dir, const PunchNonce& nonce,
                 const PunchKey& key);

}  // namespace orvane::transport::hysteria2::realm
