// TLS 1.3 application-data records (RFC 8446, section 5) for a stream whose handshake the library
// ran: the keys of one direction come from its traffic secret by HKDF-Expand-Label, each direction
// keeps one cipher context with its key set once (only the nonce changes per record), and a
// KeyUpdate moves the secret on. Writer seals records straight into the caller's send block;
// Reader opens received records straight into the caller's buffer when it holds them, in place
// otherwise, and reads the inner content type behind the padding.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::component::tls::record {

inline constexpr size_t kHeader = 5;
inline constexpr size_t kTag = 16;
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
// What one sealed record of n bytes of data takes: header, data, content type, tag.
inline constexpr size_t SealedSize(size_t n) { return kHeader + n + 1 + kTag; }

inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

inline constexpr uint8_t kAlertCloseNotify = 0;
inline constexpr uint8_t kAlertUnexpectedMessage = 10;
inline constexpr uint8_t kAlertBadRecordMac = 20;
inline constexpr uint8_t kAlertRecordOverflow = 22;
inline constexpr uint8_t kAlertIllegalParameter = 47;
inline constexpr uint8_t kAlertDecodeError = 50;
inline constexpr uint8_t kAlertUserCanceled = 90;

// The cipher suites this record layer carries; nullopt for every other suite (the library keeps
// those).
enum class Suite { kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256 };
std::optional<Suite> SuiteOf(uint16_t iana);
size_t HashLen(Suite s);

// A traffic secret: at most 48 bytes, wiped when it goes.
struct Secret {
  std::array<uint8_t, 48> bytes{};
  size_t len = 0;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }
  void Wipe();
  std::span<const uint8_t> view() const { return {bytes.data(), len}; }
};

// HKDF-Expand-Label (RFC 8446, section 7.1) with an empty context; out.size() <= 2 hash lengths.
bool ExpandLabel(Suite s, std::span<const uint8_t> secret, std::string_view label,
                 std::span<uint8_t> out);

// One direction's keys: the secret (kept for KeyUpdate), the cipher context holding the key and
// the per-record nonce base.
class TrafficKey {
 public:
  TrafficKey() = default;
  TrafficKey(const TrafficKey&) = delete;
  TrafficKey& operator=(const TrafficKey&) = delete;
  ~TrafficKey();
  // Takes the secret (copied, and the source wiped) and the number of records already protected
  // under it.
  Status Init(Suite s, bool seal, Secret& secret, uint64_t seq);
  // The next generation: secret' = HKDF-Expand-Label(secret, "traffic upd", "", Hash.length).
  Status Update();
  uint64_t seq() const { return seq_; }

  // Seals one record of type (data up to kMaxPlaintext) into out (SealedSize(data.size())
  // bytes); out may not overlap data.
  bool Seal(uint8_t type, std::span<const uint8_t> data, uint8_t* out);
  // Opens body (the record after header, tag included) into out (body.size() - kTag bytes; may
  // be body itself). False: the tag does not match.
  bool Open(const uint8_t* header, std::span<const uint8_t> body, uint8_t* out);

 private:
  Status Rekey();
  void Nonce(uint8_t out[12]) const;
  Suite suite_ = Suite::kAes128GcmSha256;
  bool seal_ = true;
  Secret secret_;
  std::array<uint8_t, 12> iv_{};
  uint64_t seq_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// What a received record held.
struct Opened {
  size_t consumed = 0;       // bytes of input the record took (0: not whole yet)
  std::span<uint8_t> data;   // application data: in out, or in the input's own bytes
  bool in_place = false;     // data lies in the input (out was too small for the record)
};

// Opens the records a peer sends under its application traffic keys.
class Reader {
 public:
  // client: this side is the client (the peer may send session tickets, which are dropped).
  Reader(bool client) : client_(client) {}
  TrafficKey& key() { return key_; }

  // Opens the record at the front of in (which starts at a record boundary). A failure carries
  // the alert this side sends (alert()), or none when the peer's own alert ended the stream.
  Result<Opened> Next(std::span<uint8_t> in, std::span<uint8_t> out);

  bool closed() const { return closed_; }           // close_notify read
  bool TakeUpdateRequest() { return std::exchange(update_requested_, false); }
  std::optional<uint8_t> alert() const { return alert_; }          // ours to send after a failure
  std::optional<uint8_t> peer_alert() const { return peer_alert_; }  // the peer's, fatal

 private:
  Status Handshake(std::span<const uint8_t> fragment, bool* updated);
  Error Failure(uint8_t alert, std::string_view what);
  bool client_;
  TrafficKey key_;
  std::vector<uint8_t> hs_;  // an incomplete post-handshake message
  bool closed_ = false;
  bool update_requested_ = false;
  std::optional<uint8_t> alert_, peer_alert_;
};

}  // namespace orvane::component::tls::record
