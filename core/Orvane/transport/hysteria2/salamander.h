// Salamander: every UDP datagram of the QUIC connection travels as 8 random salt bytes followed
// by the packet XORed with BLAKE2b-256(password || salt). There is no integrity check: with a
// wrong password the datagrams decode to garbage that QUIC discards.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>

#include "common/errors/error.h"
#include "common/net/conn.h"

// libsodium's BLAKE2b state (sodium.h).
struct crypto_generichash_blake2b_state;

namespace orvane::transport::hysteria2 {

inline constexpr size_t kSalamanderSaltLen = 8;
inline constexpr size_t kSalamanderMinPSK = 4;

// Unkeyed BLAKE2b with a 32-byte digest of a || b (libsodium's).
std::array<uint8_t, 32> Blake2b256(std::span<const uint8_t> a, std::span<const uint8_t> b);

class Salamander {
 public:
  // Fails on a password shorter than 4 bytes.
  static Result<Salamander> New(std::string password);
  // out holds in.size() + 8 bytes; returns the datagram's length.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  // out holds in.size() - 8 bytes; 0 when in is too short to carry a packet.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  // The same in place: d holds 8 free bytes (where the salt goes) followed by the packet; and d
  // as it came, whose packet is returned (empty when d is too short to carry one).
  void ObfuscateInPlace(std::span<uint8_t> d) const;
  std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> d) const;

 private:
  explicit Salamander(std::string psk);
  // BLAKE2b-256(password || salt).
  std::array<uint8_t, 32> Key(std::span<const uint8_t> salt) const;
  // The hash state with the password absorbed (shared by the copies of one Salamander).
  std::shared_ptr<const crypto_generichash_blake2b_state> keyed_;
};

// A packet connection that runs every datagram through Salamander; what does not decode is
// dropped. Closing it closes the socket beneath. It is a datagram codec as well
// (net::DatagramCodec), so that the QUIC endpoint over it keeps batching its calls
// on the socket beneath.
net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr inner, Salamander s);

}  // namespace orvane::transport::hysteria2
