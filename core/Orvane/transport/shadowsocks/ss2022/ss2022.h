// Shadowsocks 2022: the "2022-blake3-*" methods for streams and datagrams, client and server.
//
// Keys are base64 pre-shared keys of exactly the method's key size (no password hashing). A
// password "k1:k2:...:kn" on a client is a chain of identity keys followed by the user key: every
// request carries one identity header per identity key, so that relays and multi-user servers can
// pick the user key. On a server, "k0:u1:...:un" makes k0 the server's identity key and u1..un the
// user keys it accepts; a single key serves one user without identity headers.
//
// Streams: every direction begins with its own random salt; the session subkey is BLAKE3
// derive_key("shadowsocks 2022 session subkey", key || salt); chunks are sealed with a 12-byte
// little-endian counter nonce. The request header (type, timestamp, target, padding, first payload)
// rides in two sealed chunks behind the salt; the response header carries the request salt. A
// timestamp more than 30 seconds away from the clock is refused, and the server refuses a
// request salt it has seen in the last 60 seconds.
//
// Datagrams: the AES methods (GCM and CCM) encrypt a 16-byte separate header (session id, packet
// id) with the key in one AES block and seal the body under the session's subkey; the ChaCha
// methods seal everything with XChaCha20-Poly1305 (XChaCha8-Poly1305 for the 8-round method)
// under the key itself. Replayed packet ids are refused by a
// sliding window per session.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock/clock.h"
#include "common/crypto/aead/aead.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::shadowsocks::ss2022 {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kMaxPadding = 900;
inline constexpr int64_t kTimestampWindow = 30;  // seconds either way
inline constexpr std::chrono::seconds kSaltTTL{60};
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxChunk = 65535;
inline constexpr uint8_t kTypeClient = 0;
inline constexpr uint8_t kTypeServer = 1;

// Refusals of a request or a reply.
const Error& ErrBadTimestamp();    // "bad timestamp"
const Error& ErrSaltNotUnique();   // "salt not unique"
const Error& ErrBadHeaderType();   // "bad header type"
const Error& ErrBadRequestSalt();  // "bad request salt"
const Error& ErrNoPadding();       // "no padding"
const Error& ErrBadHeader();       // "bad header"
const Error& ErrUserNotFound();    // "user not found"
const Error& ErrPacketReplay();    // "packet id replayed"

// The AEAD of the streams. The AES methods carry datagrams with a separate header; the ChaCha
// methods seal datagrams with the extended-nonce form of their own ChaCha (XChaCha20 or XChaCha8).
enum class Algo { kAesGcm, kChaCha20Poly1305, kAesCcm, kChaCha8Poly1305 };

// The built methods: "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
// "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm",
// "2022-blake3-aes-256-ccm".
bool IsMethod(std::string_view name);

// BLAKE3 derive_key with `context` over key || salt, key.size() bytes.
Bytes DeriveSubkey(std::string_view context, std::span<const uint8_t> key,
                   std::span<const uint8_t> salt);
inline constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
inline constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

// One AES block under a 16- or 32-byte key.
Status AesEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);
Status AesDecryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);

// Sliding-window filter of packet ids.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;
  bool Check(uint64_t id) const;
  void Add(uint64_t id);

 private:
  bool any_ = false;
  uint64_t last_ = 0;
  std::bitset<kSize> seen_;  // bit i: last_ - i was accepted
};

// Request salts seen in the last 60 seconds.
class SaltPool {
 public:
  explicit SaltPool(clock::ClockPtr clock) : clock_(std::move(clock)) {}
  // True and remembered when the salt is new; false when it was seen.
  bool CheckAndAdd(std::span<const uint8_t> salt);

 private:
  clock::ClockPtr clock_;
  std::mutex mu_;
  std::unordered_set<std::string> set_;
  std::deque<std::pair<clock::TimePoint, std::string>> order_;
};

class Method;
using MethodPtr = std::shared_ptr<const Method>;

class Method : public std::enable_shared_from_this<Method> {
 public:
  // Fails with "unknown method: NAME" for other names, and with "bad key" texts for keys that
  // are not base64 of the key size.
  static Result<MethodPtr> New(std::string_view name, std::string_view password,
                               clock::ClockPtr clock);
  // The same refusals without making a method: a configuration's check, which tells no time.
  static Status Check(std::string_view name, std::string_view password);

  Algo algo() const { return algo_; }
  size_t KeySize() const { return key_size_; }
  // The chain of keys in password order (the last one is the user key of a client).
  const std::vector<Bytes>& Keys() const { return keys_; }
  const Bytes& UserKey() const { return keys_.back(); }
  int64_t UnixNow() const;
  bool TimestampOk(int64_t ts) const;
  const clock::ClockPtr& Clock() const { return clock_; }
  // AES methods: datagrams carry an AES-encrypted separate header and identity headers.
  bool SeparateHeader() const { return algo_ == Algo::kAesGcm || algo_ == Algo::kAesCcm; }
  // The stream AEAD (also the datagram body AEAD of the AES methods) under a session subkey.
  Result<crypto::aead::AeadPtr> NewAead(std::span<const uint8_t> key) const;
  // The datagram AEAD of the ChaCha methods, keyed with the pre-shared key itself.
  Result<crypto::aead::AeadPtr> NewPacketAead(std::span<const uint8_t> key) const;

  // Client stream for the SOCKS-form target: nothing is sent until the first write (or
  // WriteHeader), which carries salt, identity headers and request header.
  net::ConnPtr ClientConn(net::ConnPtr c, std::span<const uint8_t> target) const;
  // Client datagrams over a socket bound to the server: WriteTo seals the payload with its
  // destination, ReadFrom gives the payload with its source.
  net::PacketConnPtr ClientPacketConn(net::PacketConnPtr c, netip::NetAddrPtr server) const;

 private:
  Method() = default;
  Algo algo_ = Algo::kAesGcm;
  size_t key_size_ = 0;
  std::vector<Bytes> keys_;
  clock::ClockPtr clock_;
};

// Sends the request header now with random padding and no payload (the client conn only).
net::Task<Status> WriteRequestHeader(net::Conn& client_conn);

// The server side: request headers, the salt pool and the UDP session table.
class Service : public std::enable_shared_from_this<Service> {
 public:
  static Result<std::shared_ptr<Service>> New(std::string_view name, std::string_view password,
                                              clock::ClockPtr clock);
  const MethodPtr& method() const { return method_; }

  struct Accepted {
    net::ConnPtr conn;  // payload both ways; the first payload is already buffered
    netip::SocksAddr target;
  };
  // Reads and checks one request header. On failure nothing has been written.
  net::Task<Result<Accepted>> Handshake(net::ConnPtr c);

  // One client UDP session, keyed by the client's session id.
  struct UdpSession {
    uint64_t client_id = 0;
    uint64_t server_id = 0;
    Bytes user_key;
    crypto::aead::AeadPtr open;  // client -> server body (AES methods)
    crypto::aead::AeadPtr seal;  // server -> client body (AES methods)
    ReplayWindow window;
    uint64_t next_packet = 0;
    netip::NetAddrPtr last_addr;
    clock::TimePoint seen;
    std::mutex mu;
  };
  using UdpSessionPtr = std::shared_ptr<UdpSession>;
  struct UdpInbound {
    UdpSessionPtr session;
    netip::SocksAddr target;
    size_t payload_offset = 0;  // into the datagram given to OpenPacket
    size_t payload_size = 0;
    bool fresh = false;  // a new session
  };
  // Opens one datagram in place (pkt is overwritten) from `from`.
  Result<UdpInbound> OpenPacket(std::span<uint8_t> pkt, const netip::NetAddrPtr& from);
  // The datagram that answers session s with payload from source.
  Result<Bytes> SealPacket(UdpSession& s, std::span<const uint8_t> source,
                           std::span<const uint8_t> payload);
  // Forgets sessions idle for longer than ttl.
  void ExpireSessions(std::chrono::seconds ttl);
  size_t SessionCount();

 private:
  Service() = default;
  Result<Bytes> UserByIdentity(std::span<const uint8_t> salt, const uint8_t eih[16]) const;

  MethodPtr method_;
  // Identity key of the server and the user keys by the first 16 bytes of their BLAKE3 hash;
  // empty without identity headers.
  Bytes identity_key_;
  std::map<std::string, Bytes> users_;
  std::shared_ptr<SaltPool> salts_;
  std::mutex udp_mu_;
  std::unordered_map<uint64_t, UdpSessionPtr> sessions_;
  std::mutex xchacha_mu_;
  crypto::aead::AeadPtr xchacha_;  // ChaCha method: the key itself
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace orvane::transport::shadowsocks::ss2022
