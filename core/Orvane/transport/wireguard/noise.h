// The WireGuard messages and the Noise IKpsk2 handshake over them: building and consuming the
// initiation and the response, cookie replies, transport keys, and the sliding replay window.
// Pure computation; the device (device.h) owns peers, sockets and timers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/clock/clock.h"
#include "transport/wireguard/crypto.h"

namespace orvane::transport::wireguard {

enum MessageType : uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = 32;  // header and the tag of an empty packet

// What a received datagram is, read from its type byte and length alone; nullopt for anything
// that is no WireGuard message (the three reserved bytes are not looked at).
struct MessageView {
  MessageType type;
  uint32_t sender = 0;    // initiation, response
  uint32_t receiver = 0;  // response, cookie reply, transport
  uint64_t counter = 0;   // transport
};
std::optional<MessageView> ReadMessage(std::span<const uint8_t> d);
// The same for a message whose kind is already known (an obfuscated one, whose first word is no
// plain type byte).
std::optional<MessageView> ReadMessageAs(MessageType t, std::span<const uint8_t> d);

// Replay protection for transport counters: a window of the last 2048 counters behind the
// highest one seen. Check before decrypting, Update after the message authenticated.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048 - 64;  // counters behind the highest still accepted
  static constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (1u << 13);
  bool Check(uint64_t counter) const;
  // Records an authenticated counter; false when it was replayed or too old.
  bool Update(uint64_t counter);

 private:
  static constexpr size_t kWords = 2048 / 64;
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

struct Keypair {
  Key send{}, recv{};
  uint32_t local_index = 0, remote_index = 0;
  bool initiator = false;
  clock::TimePoint created{};
  clock::Duration rekey_after = std::chrono::seconds(120), reject_after = std::chrono::seconds(180);
  uint64_t send_counter = 0;
  ReplayWindow replay;
};

// TAI64N of a wall time: 8 bytes of seconds plus 2^62, 4 bytes of nanoseconds, big-endian.
std::array<uint8_t, 12> Tai64n(clock::WallTime t);

// One side's static identity.
struct Identity {
  Key private_key{};
  Key public_key{};
  Key mac1_key{};    // HASH("mac1----" || public key): what initiations and responses to us carry
  Key cookie_key{};  // HASH("cookie--" || public key)
  static Identity From(const Key& private_key);
};

// Keys derived from a remote peer's static public key.
struct RemoteStatic {
  Key public_key{};
  Key mac1_key{};
  Key cookie_key{};
  static RemoteStatic From(const Key& public_key);
};

// The handshake with one peer, either role. Not thread-safe.
class Handshake {
 public:
  Handshake(const Identity* self, RemoteStatic remote, Key psk) : self_(self), remote_(remote), psk_(psk) {}

  // Builds an initiation with sender index `local`; the message gets mac1 and (with a fresh
  // cookie) mac2, both over `type_word` as its first four bytes.
  std::array<uint8_t, kInitiationSize> CreateInitiation(uint32_t local, clock::WallTime now,
                                                        clock::TimePoint mono,
                                                        uint32_t type_word = kInitiation);
  // Consumes a response to our last initiation; the new keypair on success.
  std::optional<Keypair> ConsumeResponse(std::span<const uint8_t> msg, clock::TimePoint now);

  // Responder side: reads the initiator's static key out of an initiation (static identity
  // check and timestamp are the caller's), then builds the response with index `local`.
  struct Incoming {
    Key remote_static{};
    std::array<uint8_t, 12> timestamp{};
    uint32_t remote_index = 0;
    // Internal state that CreateResponse continues from.
    Key ck{}, h{}, e_remote{};
  };
  static std::optional<Incoming> ConsumeInitiation(const Identity& self, std::span<const uint8_t> msg);
  std::optional<std::pair<std::array<uint8_t, kResponseSize>, Keypair>> CreateResponse(
      const Incoming& in, uint32_t local, clock::TimePoint now, uint32_t type_word = kResponse);

  // Takes the cookie of a reply to our last message; false when it does not open.
  bool ConsumeCookieReply(std::span<const uint8_t> msg, clock::TimePoint now);

  const RemoteStatic& Remote() const { return remote_; }
  void SetPresharedKey(const Key& k) { psk_ = k; }
  std::array<uint8_t, 12> last_timestamp{};  // the newest initiation timestamp accepted from the peer
  uint32_t pending_index = 0;                // sender index of the initiation in flight, 0: none

 private:
  void AddMacs(std::span<uint8_t> msg, const Key& mac1_key, clock::TimePoint now);

  const Identity* self_;
  RemoteStatic remote_;
  Key psk_{};
  // Initiator state between initiation and response.
  Key ck_{}, h_{}, e_priv_{}, e_pub_{};
  // Cookie state.
  Bytes16 last_mac1_{};
  Bytes16 cookie_{};
  clock::TimePoint cookie_time_{};
  bool have_cookie_ = false;
};

// The mac1 of a received initiation or response to us is right.
bool CheckMac1(const Identity& self, std::span<const uint8_t> msg);

// Transport data: header then sealed, zero-padded packet (`extra` more zero bytes before the
// padding to 16). out gets SealedSize(packet + extra).
size_t SealTransport(Keypair& kp, std::span<const uint8_t> packet, uint8_t* out, size_t extra = 0);
inline size_t SealedSize(size_t packet) { return kTransportMinSize + ((packet + 15) & ~size_t(15)); }
// Opens into out (may be the input's payload); the plaintext length, or nullopt. Does not touch
// the replay window.
std::optional<size_t> OpenTransport(const Keypair& kp, std::span<const uint8_t> msg, uint8_t* out);

}  // namespace orvane::transport::wireguard
