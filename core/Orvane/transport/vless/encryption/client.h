// The client side of VLESS Encryption: the "encryption" setting, the server keys it names and the
// handshake that turns a fresh transport connection into a CommonConn.
//
// The VLESS outbound builds one ClientInstance per proxy with NewClient and calls Handshake on
// every connection right after its transport is connected, before the VLESS request; the
// instance keeps the latest 0-RTT ticket for all of them. Handshake may be called from any
// worker at the same time; the ticket fields are guarded by one read-write lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "transport/vless/encryption/conn.h"
#include "transport/vless/encryption/setting.h"

namespace orvane::transport::vless::encryption {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kMlkemEncapsulationKeySize = 1184;
inline constexpr size_t kMlkemCiphertextSize = 1088;
inline constexpr size_t kMlkemSeedSize = 64;
// Relay bytes of a hop: its material plus the next hop's 32-byte key hash.
inline constexpr int kX25519RelayBytes = 64;
inline constexpr int kMlkemRelayBytes = 1120;

// "uninitialized": a handshake on an instance without keys.
const Error& ErrUninitialized();

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  explicit ClientInstance(clock::ClockPtr clock);

  // keys: 32-byte X25519 public keys or 1,184-byte ML-KEM-768 encapsulation keys, first hop
  // first. seconds: not 0 when 0-RTT tickets are stored and used.
  Status Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xor_mode, uint32_t seconds,
              std::string_view padding);

  // Runs the handshake on conn (a 0-RTT hello waits for the first write). The connection is
  // not closed on failure.
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(ConnPtr conn);

  int RelaysLength() const { return relays_length_; }
  uint32_t XorMode() const { return xor_mode_; }
  uint32_t Seconds() const { return seconds_; }
  size_t KeyCount() const { return keys_.size(); }
  const std::vector<PaddingItem>& PaddingLens() const { return padding_lens_; }
  const std::vector<PaddingItem>& PaddingGaps() const { return padding_gaps_; }

  // Spends the stored ticket when united_key was made from it (its first 64 bytes are the
  // ticket's forward-secret key): the next handshake is a full one.
  void SpendTicket(std::span<const uint8_t> united_key);
  // Whether a ticket is stored and not yet expired.
  bool HasUsableTicket() const;

  // Tests choose the AEAD instead of the processor's support for AES-GCM.
  void SetUseAESForTest(bool use_aes) { use_aes_override_ = use_aes; }

 private:
  struct Key {
    bool x25519 = false;
    std::vector<uint8_t> bytes;  // the encoded public key
    Key32 hash{};
  };

  clock::ClockPtr clock_;
  std::vector<Key> keys_;
  int relays_length_ = 0;
  uint32_t xor_mode_ = 0;
  uint32_t seconds_ = 0;
  std::vector<PaddingItem> padding_lens_, padding_gaps_;
  std::optional<bool> use_aes_override_;

  mutable std::shared_mutex mu_;
  clock::TimePoint expire_{};
  std::vector<uint8_t> pfs_key_;  // 64 bytes
  std::array<uint8_t, 16> ticket_{};
};
using ClientInstancePtr = std::shared_ptr<ClientInstance>;

// The "encryption" option: null (and no error) for an empty text or "none"; otherwise
// mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt>[.<padding item>...].<key>...
Result<ClientInstancePtr> NewClient(std::string_view setting, clock::ClockPtr clock);

// Writes data in the pieces of a padding plan: the first length is grown by prefix (the bytes in
// front of the padding), every length above 0 is one write, and gap k follows piece k.
Task<Status> WritePieces(net::Conn& c, std::span<const uint8_t> data, const PaddingPlan& plan,
                         size_t prefix, clock::Clock& clock);

}  // namespace orvane::transport::vless::encryption
