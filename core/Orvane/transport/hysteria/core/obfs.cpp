#include "transport/hysteria/core/obfs.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <vector>

#include "log/log.h"

namespace orvane::transport::hysteria {

namespace {

constexpr size_t kMaxDatagram = 65535;

std::array<uint8_t, 32> Pad(const std::string& key, std::span<const uint8_t> salt) {
  std::vector<uint8_t> in(key.begin(), key.end());
  in.insert(in.end(), salt.begin(), salt.end());
  std::array<uint8_t, 32> out{};
  SHA256(in.data(), in.size(), out.data());
  return out;
}

class ObfsConn : public net::BasicForwardingPacketConn<net::PacketConn> {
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

 private:
  ObfuscatorPtr obfs_;
  bool wechat_;
  std::atomic<uint32_t> sn_{0};
  std::vector<uint8_t> rbuf_;  // only the connection's one reading task uses it
};

}  // namespace

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kXPlusSaltLen || out.size() < in.size() - kXPlusSaltLen) return 0;
  const auto pad = Pad(key_, in.first(kXPlusSaltLen));
  const size_t n = in.size() - kXPlusSaltLen;
  for (size_t i = 0; i < n; ++i) out[i] = in[kXPlusSaltLen + i] ^ pad[i % 32];
  return n;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  RAND_bytes(out.data(), kXPlusSaltLen);
  const auto pad = Pad(key_, out.first(kXPlusSaltLen));
  for (size_t i = 0; i < in.size(); ++i) out[kXPlusSaltLen + i] = in[i] ^ pad[i % 32];
  return in.size() + kXPlusSaltLen;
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
