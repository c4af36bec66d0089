// ShadowTLS: a proxy stream behind a genuine TLS handshake with a real TLS server (the handshake
// server). What client and server share: whole-record reads, the ServerHello inspection, the
// version 2 record layer and handshake hashes, the version 3 key derivation, HMAC chains and
// wire formats, the client's reader of marked handshake records, the version 3 data connection
// and the fake alert. Nothing here dials, listens or logs.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/net/io.h"

namespace orvane::transport::shadowtls {

using Bytes = std::vector<uint8_t>;
template <class T>
using Task = net::Task<T>;

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kTagLen = 4;
inline constexpr size_t kMaxChunk = 16384;
inline constexpr size_t kV2TagLen = 8;

// "unexpected EOF": a record (or a field of a hello) cut short.
const Error& ErrUnexpectedEOF();

// Versions 1 to 3 pass; others fail with "shadow-tls: unknown protocol version: %d".
Status CheckVersion(int64_t version);

// Reads exactly one record (header and body); nothing beyond it is consumed.
Task<Result<Bytes>> ReadFrame(net::Conn& c);
// Reads exactly b.size() bytes; an end of stream part-way is ErrUnexpectedEOF.
using net::ReadFull;

bool IsServerHelloSupportTLS13(std::span<const uint8_t> record);
std::optional<std::array<uint8_t, 32>> ExtractServerRandom(std::span<const uint8_t> record);
// SHA-256 of the password followed by the server random: the handshake XOR key.
std::array<uint8_t, 32> Kdf(const std::string& password, std::span<const uint8_t> server_random);
// data[i] ^= key[i % key.size()].
void XorSlice(std::span<uint8_t> data, std::span<const uint8_t> key);

// HMAC-SHA1 as a running chain: Write appends, Sum reads the output without ending the chain.
// Copies are independent chains in the same state.
class Hmac {
 public:
  explicit Hmac(std::span<const uint8_t> key);
  explicit Hmac(const std::string& key)
      : Hmac(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {}
  Hmac(const Hmac& o);
  Hmac& operator=(const Hmac& o);
  ~Hmac();
  void Write(std::span<const uint8_t> b);
  std::array<uint8_t, 20> Sum() const;
  void Reset();

 private:
  std::array<uint8_t, 64> ipad_{}, opad_{};
  EVP_MD_CTX* inner_ = nullptr;
};

// Resets h and feeds it the server random and the marker byte.
void HmacReset(Hmac& h, std::span<const uint8_t> server_random, uint8_t marker);
// Checks one version 3 tag (record bytes 5..8 against the chain over bytes 9..); with feed_tag
// the computed tag is fed to the chain afterwards.
bool VerifyApplicationData(std::span<const uint8_t> record, Hmac& h, bool feed_tag);
// Writes the 31-byte fake alert (nothing when the random source fails); the result is ignored.
Task<void> SendAlert(net::Conn& c);

// Version 2 record layer (both sides): type 23 records of at most 16 KiB payload.
class ShadowConn final : public net::ForwardingConn {
 public:
  explicit ShadowConn(net::ConnPtr c) : ForwardingConn(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  size_t FrontHeadroom() const override { return kHeaderLen; }

 private:
  Task<Status> WriteRecord(std::span<const uint8_t> chunk);
  size_t read_remaining_ = 0;
  std::array<uint8_t, kHeaderLen> read_header_{};
  size_t read_header_offset_ = 0;
  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  Bytes wbuf_;
};

// Version 2 client during its handshake: hashes every byte read.
class HashReadConn final : public net::ForwardingConn {
 public:
  HashReadConn(net::ConnPtr c, const std::string& password)
      : ForwardingConn(std::move(c)), hmac_(password) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  std::array<uint8_t, kV2TagLen> Sum() const;

 private:
  Hmac hmac_;
};

// Version 2 server during the relay: hashes every byte written to the client.
class HashWriteConn final : public net::ForwardingConn {
 public:
  HashWriteConn(net::ConnPtr c, const std::string& password)
      : ForwardingConn(std::move(c)), hmac_(std::in_place, password) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  struct Sums {
    std::optional<std::array<uint8_t, kV2TagLen>> current;
    std::optional<std::array<uint8_t, kV2TagLen>> last;
    bool has_content = false;
  };
  Sums sums();
  void Fallback();

 private:
  std::mutex mu_;
  std::optional<Hmac> hmac_;
  bool has_content_ = false;
  std::optional<std::array<uint8_t, kV2TagLen>> last_sum_;
};

// Version 3 client during its handshake: the reader of marked handshake records.
class StreamWrapper final : public net::ForwardingConn {
 public:
  StreamWrapper(net::ConnPtr c, std::string password)
      : ForwardingConn(std::move(c)), password_(std::move(password)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  struct Authorization {
    bool tls13 = false;
    bool authorized = false;
    std::array<uint8_t, 32> server_random{};
    std::optional<Hmac> read_hmac;
  };
  Authorization Authorized() const;

 private:
  std::string password_;
  Bytes pending_;
  size_t pending_off_ = 0;
  std::optional<std::array<uint8_t, 32>> server_random_;
  std::optional<Hmac> read_hmac_;
  std::array<uint8_t, 32> read_hmac_key_{};
  bool tls13_ = false;
  bool authorized_ = false;
};

// Version 3 data connection (both sides): every record tagged from the direction's chain.
class VerifiedConn final : public net::ForwardingConn {
 public:
  VerifiedConn(net::ConnPtr c, Hmac add, Hmac verify, std::optional<Hmac> ignore)
      : ForwardingConn(std::move(c)),
        hmac_add_(std::move(add)),
        hmac_verify_(std::move(verify)),
        hmac_ignore_(std::move(ignore)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  size_t FrontHeadroom() const override { return kHeaderLen + kTagLen; }

 private:
  Task<Result<Bytes>> ReadRecord();
  Task<Status> WriteRecord(std::span<const uint8_t> chunk);
  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  Hmac hmac_add_, hmac_verify_;
  std::optional<Hmac> hmac_ignore_;
  Bytes pending_;
  size_t pending_off_ = 0;
  Bytes read_buffer_;
  size_t read_offset_ = 0;
  bool reading_ = false;
  Bytes wbuf_;
};

}  // namespace orvane::transport::shadowtls
