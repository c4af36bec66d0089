// The protection of SSH binary packets (RFC 4253 section 6) in one direction: the null cipher of
// the first key exchange, chacha20-poly1305@openssh.com, aes128/256-gcm@openssh.com (RFC 5647
// framing), and aes128/192/256-ctr with hmac-sha2-256/512 in both the classic MAC-then-encrypt
// order and the encrypt-then-MAC (-etm@openssh.com) order.
//
// A reader learns a packet's length from its first bytes (FirstSize of them, decrypted when the
// length is encrypted), then reads the rest and opens the whole packet in place.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "transport/ssh/wire.h"

namespace orvane::transport::ssh {

// The largest packet_length accepted from a peer (RFC 4253 asks for at least 35000).
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Appends the protected packet carrying payload to out.
  virtual void Seal(uint32_t seq, std::span<const uint8_t> payload, Bytes& out) = 0;
  // How many bytes a reader needs before it knows the packet's length.
  virtual size_t FirstSize() const = 0;
  // From those first bytes (which may be decrypted in place), the bytes of the packet that follow
  // them (MAC included). Fails on a length out of bounds.
  virtual Result<size_t> Rest(uint32_t seq, std::span<uint8_t> first) = 0;
  // Checks and decrypts the whole packet in place; the payload inside it.
  virtual Result<std::span<uint8_t>> Open(uint32_t seq, std::span<uint8_t> packet) = 0;
};
using PacketCipherPtr = std::unique_ptr<PacketCipher>;

// The algorithms offered, in order of preference.
const std::vector<std::string>& CipherAlgorithms();
const std::vector<std::string>& MacAlgorithms();

// Sizes a cipher (and, when it has no MAC of its own, a MAC) needs from the key derivation.
struct CipherSpec {
  size_t key = 0, iv = 0, mac_key = 0;
  bool aead = false;  // the cipher authenticates itself; no MAC is negotiated
};
Result<CipherSpec> SpecOf(std::string_view cipher, std::string_view mac);

PacketCipherPtr NewNullCipher();
// encrypt: this side seals with it (false: opens).
Result<PacketCipherPtr> NewPacketCipher(std::string_view cipher, std::string_view mac, bool encrypt,
                                        std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                        std::span<const uint8_t> mac_key);

// "ssh: message authentication failed"
const Error& ErrMacMismatch();

}  // namespace orvane::transport::ssh
