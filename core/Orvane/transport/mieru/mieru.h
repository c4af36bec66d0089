// The mieru wire over a stream: keys, the 32-byte metadata block, segments, and the session
// stream that both the client and the server side hand out.
//
// Segment: [nonce 24, first segment of a direction only] enc(metadata 32) tag 16,
// padding1 (prefix length), enc(payload) tag 16 (absent when the payload length is 0),
// padding2 (suffix length). Every encryption increments the direction's nonce by one.
// Key = PBKDF2-HMAC-SHA256(SHA-256(password 0x00 username), SHA-256(u64 2-minute unix time), 64).
// The cipher is XChaCha20-Poly1305; the nonce's last 4 bytes carry the user hint
// SHA-256(username nonce[0:16])[0:4].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/aead/aead.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/netip/socks_addr.h"
#include "transport/mieru/constants.h"

namespace orvane::transport::mieru {

using net::Task;
using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 24>;

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
inline constexpr size_t kMaxFragment = 32768;
inline constexpr size_t kMaxSessionPayload = 1024;

enum Type : uint8_t {
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
  kLowEntropyClientToServer = 10,
  kLowEntropyServerToClient = 11,
};

Key HashedPassword(std::string_view username, std::string_view password);
// The key of the 2-minute slot nearest to unix_seconds.
Key DeriveKey(const Key& hashed_password, int64_t unix_seconds);
// The slot times a server tries for a peer at unix_seconds: nearest slot first, then neighbours.
std::array<int64_t, kTimeSlotsTried> CandidateTimes(int64_t unix_seconds);
void SetUserHint(Nonce& nonce, std::string_view username);
bool MatchesUserHint(const Nonce& nonce, std::string_view username);

// Metadata of both layouts: session segments (types 2-5) use session_id, seq, status,
// payload_len, suffix_len; data/ack segments (6-9) also unack_seq, window, fragment, prefix_len.
struct Metadata {
  uint8_t type = 0;
  uint32_t timestamp = 0;  // minutes since the epoch
  uint32_t session_id = 0;
  uint32_t seq = 0;
  uint32_t unack_seq = 0;
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t status = 0;
  uint8_t prefix_len = 0;
  uint16_t payload_len = 0;
  uint8_t suffix_len = 0;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
bool IsSessionType(uint8_t type);
void EncodeMetadata(const Metadata& m, std::span<uint8_t, kMetadataSize> out);
// Refuses unknown types, low-entropy segments (not spoken here), payloads over the limit of
// the type, and a prefix on a session segment.
Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> in);

// One direction's AEAD and running nonce.
class Cipher {
 public:
  static Result<Cipher> New(const Key& key, const Nonce& nonce);
  const Nonce& nonce() const { return nonce_; }
  // Datagram segments: each starts from a nonce of its own.
  void SetNonce(const Nonce& n) { nonce_ = n; }
  // In place: data holds the plaintext and room for the tag behind it.
  Status Seal(std::span<uint8_t> plaintext_and_tag);
  // In place; returns the plaintext length.
  Result<size_t> Open(std::span<uint8_t> ciphertext_and_tag);

 private:
  void Increment();
  std::shared_ptr<crypto::aead::Aead> aead_;
  Nonce nonce_{};
};

// Appends one sealed segment (no nonce) to out. m's lengths are filled from payload and the
// paddings, which are random when not given.
Status AppendSegment(Cipher& c, Metadata m, std::span<const uint8_t> payload,
                     std::vector<uint8_t>& out, std::optional<uint8_t> prefix = {},
                     std::optional<uint8_t> suffix = {});

// Bytes that follow the sealed metadata of a segment with metadata m.
size_t BodySize(const Metadata& m);
// Opens the sealed metadata.
Result<Metadata> OpenMetadata(Cipher& c, std::span<const uint8_t, kSealedMetadataSize> sealed);
// Opens the body (BodySize(m) bytes, modified in place); returns the payload inside it.
Result<std::span<uint8_t>> OpenBody(Cipher& c, const Metadata& m, std::span<uint8_t> body);

struct DecodedSegment {
  Metadata meta;
  std::vector<uint8_t> payload;
  size_t consumed = 0;
};
// Decodes the first segment of in (no nonce); ErrShortSegment() when in ends inside it.
Result<DecodedSegment> DecodeSegment(Cipher& c, std::span<const uint8_t> in);
const Error& ErrShortSegment();

// The proxy request and reply carried in the open-session segments.
std::vector<uint8_t> EncodeRequest(uint8_t command, const netip::SocksAddr& target);
struct Request {
  uint8_t command = 0;
  netip::SocksAddr target;
};
Result<Request> DecodeRequest(std::span<const uint8_t> b);
std::vector<uint8_t> EncodeReply(uint8_t code, const netip::SocksAddr& bound);
Result<netip::SocksAddr> DecodeReply(std::span<const uint8_t> b);

// An open session as a stream: writes go out as data segments, reads return data payloads.
// Close sends a close-session request and closes the stream below.
class SessionConn final : public net::Conn {
 public:
  SessionConn(net::ConnPtr under, bool is_client, uint32_t session_id, Cipher send,
              std::optional<Cipher> recv, std::vector<uint8_t> first_nonce_to_send);

  net::Executor GetExecutor() const override { return under_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return under_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return under_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return under_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return under_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return under_; }

  // Sends one segment of type t (with the nonce first when this direction has not sent it).
  Task<Status> SendSegment(uint8_t type, std::span<const uint8_t> payload, uint8_t status = 0);
  // Reads the next segment (the peer's nonce first when not yet known).
  Task<Result<DecodedSegment>> ReadSegment();
  // Server side: the recv cipher is known after the handshake; client side: built from the
  // peer's nonce with this key.
  void SetRecvKey(const Key& k) { recv_key_ = k; }
  // The wall time stamped into the segments (minutes since the epoch): the handshake's.
  void SetTimestamp(int64_t unix_seconds) { minutes_ = uint32_t(unix_seconds / 60); }

 private:
  net::ConnPtr under_;
  bool is_client_;
  uint32_t session_id_;
  Cipher send_;
  std::optional<Cipher> recv_;
  std::optional<Key> recv_key_;
  std::vector<uint8_t> pending_nonce_;
  uint32_t send_seq_ = kInitialSeq;
  std::vector<uint8_t> leftover_;
  size_t leftover_off_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  uint32_t minutes_ = 0;
};

// Client: opens a session on under for target and waits for the server's reply. A reply code
// other than 0 fails with socks5::SocksError of that code.
Task<Result<std::shared_ptr<SessionConn>>> ClientHandshake(
    net::ConnPtr under, std::string_view username, std::string_view password, uint8_t command,
    const netip::SocksAddr& target, int64_t unix_seconds);

struct ServerUser {
  std::string name;
  Key hashed_password;
};
struct ServerOptions {
  std::vector<ServerUser> users;
  bool user_hint_is_mandatory = false;
};
ServerOptions MakeServerOptions(const std::map<std::string, std::string>& users,
                                bool user_hint_is_mandatory);

struct ServerRequest {
  std::shared_ptr<SessionConn> conn;
  std::string user;
  Request request;
};
// Server: reads the client's open-session request. The caller answers with Reply.
Task<Result<ServerRequest>> ServerHandshake(net::ConnPtr under, const ServerOptions& opts,
                                            int64_t unix_seconds);
Task<Status> Reply(SessionConn& c, uint8_t code, const netip::SocksAddr& bound);

}  // namespace orvane::transport::mieru
