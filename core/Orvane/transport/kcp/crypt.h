// Packet ciphers of KCP sessions. With a cipher, every datagram carries a crypto header in front
// of the FEC and KCP bytes: nonce[16] (random) | crc32 u32 (little-endian, IEEE, of the bytes
// after it), and the whole datagram is then encrypted in place. "none" is the pass-through cipher
// (the header stays readable); with no cipher at all there is no header.
//
// Block ciphers run in CFB mode with a fixed initial vector (the random nonce at the start of
// each datagram makes every keystream differ); salsa20 takes its nonce from the first 8 bytes and
// encrypts the rest; xor XORs with a key-derived table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::transport::kcp {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kCryptHeaderSize = kNonceSize + kCrcSize;

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  virtual void Encrypt(std::span<uint8_t> b) = 0;
  virtual void Decrypt(std::span<uint8_t> b) = 0;
};
using BlockCryptPtr = std::shared_ptr<BlockCrypt>;

// The ciphers by name: "none", "aes" (AES with a 16, 24 or 32-byte key), "3des" (24-byte key),
// "tea", "xtea" (16-byte keys), "salsa20" (32-byte key), "xor" (any key: the table itself),
// "blowfish" (4 to 56-byte key) and "cast5" (16-byte key) in CFB-64 like TEA, "twofish"
// (16, 24 or 32-byte key) in CFB-128 like AES.
// Null for a name or key length this build does not have.
BlockCryptPtr NewCrypt(std::string_view name, std::span<const uint8_t> key);

// The block function (encryption of one 8-byte block in place) of "blowfish" or "cast5", from
// OpenSSL's legacy provider in a library context of its own; null when it cannot be had.
std::function<void(uint8_t*)> Block64(std::string_view name, std::span<const uint8_t> key);

// Fills the crypto header of a datagram (nonce and checksum) and encrypts it.
void SealPacket(BlockCrypt& c, std::span<uint8_t> datagram);
// Decrypts in place and checks the checksum; false when the datagram is too short or corrupt.
bool OpenPacket(BlockCrypt& c, std::span<uint8_t> datagram);

}  // namespace orvane::transport::kcp
