// Packet obfuscation of Hysteria (version 1): XPlus, which sends every datagram as 16 random salt
// bytes followed by the payload XORed with SHA-256(key || salt), and the wechat-video disguise,
// which puts a fixed 13-byte video-call header with a running sequence number in front. Neither
// has an integrity check: with a wrong key the datagrams decode to garbage that QUIC drops.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "common/net/conn.h"

// libsodium's SHA-256 state (sodium.h).
struct crypto_hash_sha256_state;

namespace orvane::transport::hysteria {

inline constexpr size_t kXPlusSaltLen = 16;
inline constexpr size_t kWeChatHeaderLen = 13;

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // The payload of one received datagram, written to the start of out; 0 when in is not a valid
  // datagram or out is too short.
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // One datagram carrying in, written to the start of out (which holds in.size() + Overhead()).
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  virtual size_t Overhead() const = 0;
  // The same in place: d holds Overhead() free bytes followed by the payload, and becomes the
  // datagram; and d as it came, whose payload is returned (empty when d is not a valid datagram,
  // or empty itself).
  virtual void ObfuscateInPlace(std::span<uint8_t> d) const = 0;
  virtual std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> d) const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

class XPlusObfuscator final : public Obfuscator {
 public:
  explicit XPlusObfuscator(std::string key);
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Overhead() const override { return kXPlusSaltLen; }
  void ObfuscateInPlace(std::span<uint8_t> d) const override;
  std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> d) const override;

 private:
  // SHA-256(key || salt).
  std::array<uint8_t, 32> Pad(std::span<const uint8_t> salt) const;
  // The hash state with the key absorbed: each datagram goes on from a copy of it.
  std::shared_ptr<const crypto_hash_sha256_state> keyed_;
};

// Copies.
class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Overhead() const override { return 0; }
  void ObfuscateInPlace(std::span<uint8_t>) const override {}
  std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> d) const override { return d; }
};

// Every datagram through obfs; datagrams that decode to nothing are skipped. Closing it closes
// the socket beneath. A payload that would not fit one 65535-byte datagram is refused. Both
// connections are datagram codecs as well (net::DatagramCodec), so that the QUIC endpoint over
// them keeps batching its calls on the socket beneath.
net::PacketConnPtr NewObfsUDPConn(net::PacketConnPtr inner, ObfuscatorPtr obfs);
// The same with the wechat-video header in front of every datagram; the first sequence number
// is random in 0..65535. A received datagram of 13 bytes or fewer reads as 0 bytes.
net::PacketConnPtr NewObfsWeChatUDPConn(net::PacketConnPtr inner, ObfuscatorPtr obfs);
// The wechat-video header for sequence number sn.
std::array<uint8_t, kWeChatHeaderLen> WeChatHeader(uint32_t sn);

}  // namespace orvane::transport::hysteria
