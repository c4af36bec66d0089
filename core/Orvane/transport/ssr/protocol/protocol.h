// ShadowsocksR protocol plugins: the layer between the stream cipher and the proxied bytes. It
// authenticates the client in the first bytes of a connection and cuts the rest of the stream into
// checked chunks with random filler; some plugins also authenticate each datagram. Client side
// only: plugins encode what the client sends and decode what the server sends.
//
// A plugin object is first a template, made once per outbound by PickProtocol; its StreamConn and
// PacketConn make per-connection instances that hold the counters, flags and hashes of one
// connection. A stream instance supports one reader and one writer at a time: encoding touches only
// the sending state and decoding only the receiving state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/net/conn.h"
#include "transport/ssr/tools/tools.h"

namespace orvane::transport::ssr::protocol {

struct Base {
  std::vector<uint8_t> key;  // at least 16 bytes
  int overhead = 0;          // obfs overhead plus the protocol's (after PickProtocol)
  std::string param;         // protocol-param
  clock::ClockPtr clock;     // wall time of the authentication packets
};
using BasePtr = std::shared_ptr<const Base>;

class Protocol;
using ProtocolPtr = std::shared_ptr<Protocol>;

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Consumes complete chunks from src and appends their payload to dst.
  virtual Status Decode(tools::Buffer& dst, tools::Buffer& src) = 0;
  // The payload of a datagram from the server (a range inside b).
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) = 0;
  // Appends the framed form of b.
  virtual Status Encode(tools::Bytes& dst, std::span<const uint8_t> b) = 0;
  // Appends the datagram form of payload.
  virtual Status EncodePacket(tools::Bytes& dst, std::span<const uint8_t> payload) = 0;
  // Template operations: wrap a datagram or stream connection with a fresh instance.
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr c) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const = 0;
};

// Adds the protocol's overhead to base.overhead, then builds the template from base.
// "protocol %s not supported" for an unknown name (matched exactly).
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);
std::vector<std::string_view> ProtocolNames();

// The identity of one connection: the outbound's client ID and a connection counter.
struct AuthData {
  std::array<uint8_t, 4> client_id{};
  uint32_t connection_id = 0;
};

// The template's shared counter; Next is the one operation on state shared between connections.
class AuthState {
 public:
  AuthData Next();
  // For tests: sets the counter as if connections had been made.
  void Set(AuthData d) {
    std::lock_guard<std::mutex> l(mu_);
    d_ = d;
  }

 private:
  std::mutex mu_;
  AuthData d_;
};

// How many bytes of the first write go into the authentication packet: the whole target address
// (read from its SOCKS type byte) and up to 31 further bytes.
size_t GetDataLength(std::span<const uint8_t> b);
// Time (u32 LE), client ID, connection ID (u32 LE).
void PutAuthData(tools::Bytes& dst, const AuthData& a, const clock::Clock& c);
// The 16-byte AES-128 block of time, client id, connection id, x and y, keyed from user key and
// salt.
Status PutEncryptedData(tools::Bytes& dst, std::span<const uint8_t> user_key,
                        std::string_view salt, const AuthData& a, const clock::Clock& c,
                        uint16_t x, uint16_t y);

// The user id and key of auth_aes128_* and auth_chain_*: "id:key" in the protocol-param.
struct UserData {
  std::vector<uint8_t> user_key;
  std::array<uint8_t, 4> user_id{};
};
// digest null: the key text itself (auth_chain); else the key is its digest.
UserData InitUserData(const Base& b, std::string_view salt,
                      tools::Bytes (*digest)(std::span<const uint8_t>));

// The random part of a chunk for r filler bytes: r <= 127 one length byte r+1, else 0xFF and
// r+3 as u16 (big-endian for auth_sha1_v4, little-endian for auth_aes128_*).
void PackRandData(tools::Bytes& dst, size_t r, bool big_endian);

// Stream wrapper of every framed plugin.
class Conn final : public net::ForwardingConn {
 public:
  Conn(net::ConnPtr next, std::unique_ptr<Protocol> p)
      : ForwardingConn(std::move(next)), p_(std::move(p)) {}
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }
  Protocol& protocol() { return *p_; }

 private:
  std::unique_ptr<Protocol> p_;
  tools::Buffer decoded_;
  tools::Buffer under_;
};

// Datagram wrapper of the plugins that change datagrams.
class PacketConn final : public net::ForwardingPacketConn {
 public:
  PacketConn(net::PacketConnPtr next, std::unique_ptr<Protocol> p)
      : ForwardingPacketConn(std::move(next)), p_(std::move(p)) {}
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  net::Task<Result<net::Datagram>> WaitReadFrom() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  std::unique_ptr<Protocol> p_;
};

// Constructors of the registry.
ProtocolPtr NewOrigin(BasePtr b);
ProtocolPtr NewAuthSHA1V4(BasePtr b);
ProtocolPtr NewAuthAES128MD5(BasePtr b);
ProtocolPtr NewAuthAES128SHA1(BasePtr b);
ProtocolPtr NewAuthChainA(BasePtr b);
ProtocolPtr NewAuthChainB(BasePtr b);

// auth_chain's chunk start position: (next % (2^33 + 17)) % r.
inline uint64_t ChainPos(uint64_t next, uint64_t r) { return (next % 8589934609ULL) % r; }
// The filler-length rules of auth_chain_a and auth_chain_b (size lists of b from the key).
int ChainARandLength(int n, std::span<const uint8_t> hash, tools::XorShift128Plus& g);
struct ChainBSizes {
  std::vector<int> list1, list2;
};
ChainBSizes ChainBInitDataSize(std::span<const uint8_t> key);
int ChainBRandLength(const ChainBSizes& s, int overhead, int n, std::span<const uint8_t> hash,
                     tools::XorShift128Plus& g);
// The RC4 key of an auth_chain payload: Kdf(Base64(user key) || Base64(hash), 16).
std::vector<uint8_t> ChainRC4Key(std::span<const uint8_t> user_key, std::span<const uint8_t> hash);

}  // namespace orvane::transport::ssr::protocol
