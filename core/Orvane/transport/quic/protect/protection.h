// Packet and header protection: one Protector per key phase and direction seals packets in place
// (AEAD over the payload with the header as associated data, then the header mask) and opens them
// (mask off, packet number recovered, payload checked and decrypted in place).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/crypto/aead/aead.h"
#include "common/errors/error.h"
#include "transport/quic/protect/keys.h"

namespace orvane::transport::quic::protect {

inline constexpr size_t kTagLength = 16;
inline constexpr size_t kSampleLength = 16;

// A packet too short to carry a header protection sample, or one that does not authenticate.
const Error& ErrDecrypt();

// The mask over the first byte and the packet number, computed from a ciphertext sample.
class HeaderProtector {
 public:
  static Result<std::unique_ptr<HeaderProtector>> New(CipherSuite suite,
                                                      std::span<const uint8_t> hp_key);
  virtual ~HeaderProtector() = default;
  virtual Result<std::array<uint8_t, 5>> Mask(const uint8_t* sample) = 0;
};

// Header fields that protection hid, after it was removed.
struct Unmasked {
  uint8_t first_byte = 0;
  size_t pn_len = 0;
  uint64_t truncated_pn = 0;
  bool KeyPhase() const { return (first_byte & 0x80) == 0 && (first_byte & 0x04) != 0; }
};

// Removes header protection in place from one packet (bytes [0, packet.size()) are this packet
// only) whose packet number starts at pn_offset. Fails without touching the packet when it is
// too short to hold a sample.
Result<Unmasked> RemoveHeaderProtection(HeaderProtector& hp, std::span<uint8_t> packet,
                                        size_t pn_offset);

class Protector {
 public:
  static Result<std::unique_ptr<Protector>> New(CipherSuite suite, const KeyMaterial& keys);
  // A protector with new AEAD keys for the next key phase and the same header protection key.
  Result<std::unique_ptr<Protector>> NextPhase(uint32_t version,
                                               std::span<const uint8_t> secret) const;

  // Seals the packet in buf: the header (packet number in the clear at pn_offset, pn_len bytes)
  // ends at header_len and plaintext_len bytes of frames follow it; buf must have room for the
  // 16-byte tag behind them. The packet number plus the plaintext must span at least 4 bytes, so
  // that the header protection sample exists. Returns the packet's size, or a failure of the
  // crypto library.
  Result<size_t> Seal(std::span<uint8_t> buf, size_t pn_offset, size_t header_len,
                      size_t plaintext_len, uint64_t pn);

  // Opens a packet whose header protection is already removed: header_len bytes of header, then
  // ciphertext with tag. Decrypts in place and returns the plaintext, which follows the header.
  Result<std::span<uint8_t>> OpenPayload(std::span<uint8_t> packet, size_t header_len, uint64_t pn);

  struct Opened {
    uint64_t pn = 0;
    bool key_phase = false;
    std::span<uint8_t> payload;
  };
  // Removes header protection, recovers the packet number from largest_pn (the largest received
  // in this space, -1 for none) and opens the payload, all in place.
  Result<Opened> Open(std::span<uint8_t> packet, size_t pn_offset, int64_t largest_pn);

  HeaderProtector& Header() { return *hp_; }
  CipherSuite Suite() const { return suite_; }

 private:
  Protector() = default;
  void Nonce(uint64_t pn, uint8_t* out) const;

  CipherSuite suite_ = CipherSuite::kAes128Gcm;
  crypto::aead::AeadPtr aead_;
  std::array<uint8_t, 12> iv_{};
  std::shared_ptr<HeaderProtector> hp_;
};

}  // namespace orvane::transport::quic::protect
