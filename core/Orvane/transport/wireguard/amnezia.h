// AmneziaWG: WireGuard with its datagrams disguised. The handshake and transport cryptography are
// WireGuard's; what changes is the shape on the wire:
//  - the leading u32 of every message (type byte and three zero bytes) is replaced by a value of
//    the message kind's own range (h1..h4), drawn per datagram;
//  - s1..s4 random bytes are put in front of the initiation, response, cookie reply and
//    transport message;
//  - before each initiation the initiator sends the signature datagrams i1..i5 (from a small tag
//    language) and then jc junk datagrams of random length in [jmin, jmax];
//  - current generation only: header protection (ChaCha20 keystream over the whole handshake
//    message or the 16-byte transport header, the nonce being the first 12 padding bytes), random
//    trailers after handshake messages, extra padding inside the transport ciphertext, no cookie
//    replies taken, and the protocol timers given as ranges.
// With every parameter absent the datagrams are WireGuard's, byte for byte.
//
// A receiver tells the kinds apart by length and by the range the type word falls in, so the four
// ranges must not overlap.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "transport/wireguard/noise.h"

namespace orvane::transport::wireguard {

// Which engine a device is: plain WireGuard refuses every AmneziaWG key; the two AmneziaWG
// generations accept different sets of them.
enum class Engine { kWireGuard, kAmneziaFirst, kAmneziaCurrent };

// An inclusive range of unsigned values, written "n" or "lo-hi".
struct ValueRange {
  uint64_t lo = 0, hi = 0;
  bool Contains(uint64_t v) const { return v >= lo && v <= hi; }
  bool Overlaps(const ValueRange& o) const { return lo <= o.hi && o.lo <= hi; }
  uint64_t Draw() const;
};
std::optional<ValueRange> ParseRange(std::string_view s, uint64_t max);

// A signature datagram description: literal bytes "<b 0xHEX>", N random bytes "<r N>", N random
// digits "<rd N>", N random letters "<rc N>", the 4-byte Unix time "<t>" (big-endian).
struct SignaturePart {
  enum Kind { kBytes, kRandom, kDigits, kLetters, kTime } kind = kBytes;
  std::vector<uint8_t> bytes;  // kBytes
  size_t n = 0;                // kRandom, kDigits, kLetters
};
using Signature = std::vector<SignaturePart>;
Result<Signature> ParseSignature(std::string_view s);
std::vector<uint8_t> BuildSignature(const Signature& sig, clock::WallTime now);

inline constexpr size_t kMaxTrailer = 64;  // random trailers are 0..64 bytes
inline constexpr size_t kMaxDatagram = 65507;

class Obfuscation {
 public:
  // One device key. nullopt: not an AmneziaWG key at all (the caller refuses it as unknown);
  // an error: a bad value, or a key this engine generation does not take.
  std::optional<Status> Set(Engine e, std::string_view key, std::string_view value);
  // The checks across keys, made once a configuration text has been applied.
  Status Validate() const;
  // Anything set that changes the datagrams.
  bool Active() const { return active_; }

  // The type word of a message of kind t (drawn from its range).
  uint32_t TypeWord(MessageType t) const;
  // Bytes in front of a message of kind t.
  size_t Padding(MessageType t) const { return s_[t - 1]; }
  // A handshake message (type word and macs in place) as sent: padding, protection, trailer.
  std::vector<uint8_t> WrapHandshake(MessageType t, std::span<const uint8_t> msg) const;
  // A transport message sealed at offset Padding(kTransport) of `whole`: fills the padding,
  // sets the type word and protects the header.
  void FinishTransport(std::span<uint8_t> whole) const;
  // A received datagram: its kind and the WireGuard message inside it (in place: protection
  // removed, padding and trailer cut off; a transport message also gets its plain type word
  // back). nullopt: no message of ours, drop it.
  struct Unwrapped {
    MessageType type;
    std::span<uint8_t> msg;
  };
  std::optional<Unwrapped> Unwrap(std::span<uint8_t> d) const;
  // The datagrams sent before an initiation: the signatures in order, then the junk.
  std::vector<std::vector<uint8_t>> Preamble(clock::WallTime now) const;
  // Extra plaintext bytes to add to a transport packet.
  size_t ContentPadding() const { return content_padding_ ? size_t(content_padding_->Draw()) : 0; }
  bool CookiesDisabled() const { return disable_cookies_; }

  // Protocol timers (seconds) and the handshake attempt limit, when configured as ranges.
  std::optional<ValueRange> rekey_after_time, rekey_timeout, reject_after_time, keepalive_timeout,
      max_handshake_attempts;

 private:
  void Protect(std::span<uint8_t> nonce_src, std::span<uint8_t> region) const;
  void Recompute();

  uint64_t jc_ = 0, jmin_ = 0, jmax_ = 0;
  std::array<size_t, 4> s_{};
  std::array<std::optional<ValueRange>, 4> h_{};
  std::array<std::optional<Signature>, 5> i_{};
  std::optional<Key> hp_key_;
  std::optional<ValueRange> content_padding_;
  bool random_trailers_ = false, disable_cookies_ = false;
  bool active_ = false;
};

}  // namespace orvane::transport::wireguard
