#include "transport/hysteria/core/obfs.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/net/datagram_codec.h"
#include "log/log.h"
#include "transport/hysteria2/xor_key.h"

namespace orvane::transport::hysteria {

namespace {

constexpr size_t kMaxDatagram = 65535;

class ObfsConn : public net::BasicForwardingPacketConn<net::PacketConn>, public net::DatagramCodec {
 public:
  ObfsConn(net::PacketConnPtr inner, ObfuscatorPtr obfs, bool wechat)
      : BasicForwardingPacketConn(std::move(inner)), obfs_(std::move(obfs)), wechat_(wechat),
        rbuf_(kMaxDatagram) {
    if (wechat_) {
      uint32_t r = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
      sn_.store(r & 0xFFFF);
      log::Infoln("new wechat");
    }
  }

  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    const size_t skip = wechat_ ? kWeChatHeaderLen : 0;
    for (;;) {
      auto r = co_await next_->ReadFrom(rbuf_);
      if (!r) co_return r;
      if (r->n == 0) co_return net::ReadFromResult{0, r->addr};
      if (wechat_ && r->n <= kWeChatHeaderLen) co_return net::ReadFromResult{0, r->addr};
      const size_t n = obfs_->Deobfuscate(std::span(rbuf_).subspan(skip, r->n - skip), b);
      if (n > 0) co_return net::ReadFromResult{n, r->addr};
      // Not a datagram of ours (or too long for b): dropped.
    }
  }

  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    const size_t head = wechat_ ? kWeChatHeaderLen : 0;
    if (head + obfs_->Overhead() + b.size() > kMaxDatagram) {
      co_return Fail("hysteria: datagram too large to obfuscate");
    }
    // The datagram lives until the socket has taken it; writes may overlap.
    std::vector<uint8_t> out(head + obfs_->Overhead() + b.size());
    if (wechat_) {
      const auto h = WeChatHeader(sn_.fetch_add(1));
      std::memcpy(out.data(), h.data(), h.size());
    }
    const size_t n = obfs_->Obfuscate(b, std::span(out).subspan(head));
    auto w = co_await next_->WriteTo(std::span(out).first(head + n), addr);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // DatagramCodec: the same bytes as WriteTo and ReadFrom, in place, numbered in the order the
  // runs are encoded. A wechat-video datagram of the header or less carries nothing.
  size_t CodecOverhead() const override {
    return (wechat_ ? kWeChatHeaderLen : 0) + obfs_->Overhead();
  }
  void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const override {
    for (auto d : datagrams) {
      if (wechat_) {
        const auto h = WeChatHeader(sn_.fetch_add(1));
        std::memcpy(d.data(), h.data(), h.size());
        d = d.subspan(kWeChatHeaderLen);
      }
      obfs_->ObfuscateInPlace(d);
    }
  }
  void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const override {
    for (auto& d : datagrams) {
      if (wechat_) d = d.size() > kWeChatHeaderLen ? d.subspan(kWeChatHeaderLen) : std::span<uint8_t>();
      d = obfs_->DeobfuscateInPlace(d);
    }
  }

 private:
  ObfuscatorPtr obfs_;
  bool wechat_;
  mutable std::atomic<uint32_t> sn_{0};
  std::vector<uint8_t> rbuf_;  // only the connection's one reading task uses it
};

}  // namespace

XPlusObfuscator::XPlusObfuscator(std::string key) {
  auto st = std::make_shared<crypto_hash_sha256_state>();
  crypto_hash_sha256_init(st.get());
  crypto_hash_sha256_update(st.get(), reinterpret_cast<const uint8_t*>(key.data()), key.size());
  sodium_memzero(key.data(), key.size());
  keyed_ = std::move(st);
}

std::array<uint8_t, 32> XPlusObfuscator::Pad(std::span<const uint8_t> salt) const {
  crypto_hash_sha256_state st = *keyed_;
  crypto_hash_sha256_update(&st, salt.data(), salt.size());
  std::array<uint8_t, 32> pad{};
  crypto_hash_sha256_final(&st, pad.data());
  return pad;
}

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kXPlusSaltLen || out.size() < in.size() - kXPlusSaltLen) return 0;
  const auto pad = Pad(in.first(kXPlusSaltLen));
  const size_t n = in.size() - kXPlusSaltLen;
  hysteria2::XorRepeatedKey(in.data() + kXPlusSaltLen, out.data(), n, pad);
  return n;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  RAND_bytes(out.data(), kXPlusSaltLen);
  const auto pad = Pad(out.first(kXPlusSaltLen));
  hysteria2::XorRepeatedKey(in.data(), out.data() + kXPlusSaltLen, in.size(), pad);
  return in.size() + kXPlusSaltLen;
}

void XPlusObfuscator::ObfuscateInPlace(std::span<uint8_t> d) const {
  RAND_bytes(d.data(), kXPlusSaltLen);
  const auto pad = Pad(d.first(kXPlusSaltLen));
  hysteria2::XorRepeatedKey(d.data() + kXPlusSaltLen, d.data() + kXPlusSaltLen,
                            d.size() - kXPlusSaltLen, pad);
}

std::span<uint8_t> XPlusObfuscator::DeobfuscateInPlace(std::span<uint8_t> d) const {
  if (d.size() <= kXPlusSaltLen) return {};
  const auto pad = Pad(d.first(kXPlusSaltLen));
  auto payload = d.subspan(kXPlusSaltLen);
  hysteria2::XorRepeatedKey(payload.data(), payload.data(), payload.size(), pad);
  return payload;
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size()) return 0;
  std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  const size_t n = std::min(in.size(), out.size());
  std::memcpy(out.data(), in.data(), n);
  return n;
}

std::array<uint8_t, kWeChatHeaderLen> WeChatHeader(uint32_t sn) {
  return {0xA1, 0x08, static_cast<uint8_t>(sn >> 24), static_cast<uint8_t>(sn >> 16),
          static_cast<uint8_t>(sn >> 8), static_cast<uint8_t>(sn), 0x00, 0x10, 0x11, 0x18, 0x30,
          0x22, 0x30};
}

net::PacketConnPtr NewObfsUDPConn(net::PacketConnPtr inner, ObfuscatorPtr obfs) {
  return std::make_shared<ObfsConn>(std::move(inner), std::move(obfs), false);
}

net::PacketConnPtr NewObfsWeChatUDPConn(net::PacketConnPtr inner, ObfuscatorPtr obfs) {
  if (!obfs) obfs = std::make_shared<DummyObfuscator>();
  return std::make_shared<ObfsConn>(std::move(inner), std::move(obfs), true);
}

}  // namespace orvane::transport::hysteria
