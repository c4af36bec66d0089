#include "transport/hysteria2/salamander.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

#include "common/net/datagram_codec.h"
#include "transport/hysteria2/xor_key.h"


namespace orvane::transport::hysteria2 {

namespace {

// libsodium picks its fastest BLAKE2b for this CPU on sodium_init (idempotent, thread-safe).
void SodiumReady() {
  static const int ready = sodium_init();
  (void)ready;
}

// Salts come from a per-thread stock of random bytes, filled 4 KiB at a time: one generator call
// per 512 datagrams instead of one each.
void FreshSalt(uint8_t* out) {
  static thread_local std::array<uint8_t, 4096> stock;
  static thread_local size_t left = 0;
  if (left < kSalamanderSaltLen) {
    RAND_bytes(stock.data(), static_cast<int>(stock.size()));
    left = stock.size();
  }
  std::memcpy(out, stock.data() + stock.size() - left, kSalamanderSaltLen);
  left -= kSalamanderSaltLen;
}

class SalamanderConn final : public net::BasicForwardingPacketConn<net::PacketConn>,
                             public net::DatagramCodec {
 public:
  SalamanderConn(net::PacketConnPtr inner, Salamander s)
      : BasicForwardingPacketConn(std::move(inner)), s_(std::move(s)), rbuf_(65536) {}

  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await next_->ReadFrom(rbuf_);
      if (!r) co_return r;
      if (r->n <= kSalamanderSaltLen) continue;
      const size_t n = r->n - kSalamanderSaltLen;
      if (b.size() >= n) {
        s_.Deobfuscate(std::span(rbuf_).first(r->n), b);
        co_return net::ReadFromResult{n, r->addr};
      }
      // The caller's buffer is short: decode whole, hand over what fits.
      Bytes tmp(n);
      s_.Deobfuscate(std::span(rbuf_).first(r->n), tmp);
      std::memcpy(b.data(), tmp.data(), b.size());
      co_return net::ReadFromResult{b.size(), r->addr};
    }
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    Bytes out(b.size() + kSalamanderSaltLen);
    const size_t n = s_.Obfuscate(b, out);
    auto w = co_await next_->WriteTo(std::span(out).first(n), addr);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  // DatagramCodec
  size_t CodecOverhead() const override { return kSalamanderSaltLen; }
  void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const override {
    for (auto d : datagrams) s_.ObfuscateInPlace(d);
  }
  void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const override {
    for (auto& d : datagrams) d = s_.DeobfuscateInPlace(d);
  }

 private:
  using Bytes = std::vector<uint8_t>;
  Salamander s_;
  Bytes rbuf_;  // only the connection's one reading task uses it
};

}  // namespace

std::array<uint8_t, 32> Blake2b256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  SodiumReady();
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, 32);
  crypto_generichash_blake2b_update(&st, a.data(), a.size());
  crypto_generichash_blake2b_update(&st, b.data(), b.size());
  std::array<uint8_t, 32> out{};
  crypto_generichash_blake2b_final(&st, out.data(), out.size());
  return out;
}

Result<Salamander> Salamander::New(std::string password) {
  if (password.size() < kSalamanderMinPSK) return Fail("salamander: password too short");
  return Salamander(std::move(password));
}

Salamander::Salamander(std::string psk) {
  SodiumReady();
  // The password is absorbed once; each datagram goes on from a copy of this state with its salt.
  auto st = std::make_shared<crypto_generichash_blake2b_state>();
  crypto_generichash_blake2b_init(st.get(), nullptr, 0, 32);
  crypto_generichash_blake2b_update(st.get(), reinterpret_cast<const uint8_t*>(psk.data()),
                                    psk.size());
  sodium_memzero(psk.data(), psk.size());
  keyed_ = std::move(st);
}

std::array<uint8_t, 32> Salamander::Key(std::span<const uint8_t> salt) const {
  crypto_generichash_blake2b_state st = *keyed_;
  crypto_generichash_blake2b_update(&st, salt.data(), salt.size());
  std::array<uint8_t, 32> key{};
  crypto_generichash_blake2b_final(&st, key.data(), key.size());
  return key;
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  FreshSalt(out.data());
  const auto key = Key(out.first(kSalamanderSaltLen));
  XorRepeatedKey(in.data(), out.data() + kSalamanderSaltLen, in.size(), key);
  return in.size() + kSalamanderSaltLen;
}

size_t Salamander::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSalamanderSaltLen || out.size() < in.size() - kSalamanderSaltLen) return 0;
  const auto key = Key(in.first(kSalamanderSaltLen));
  const size_t n = in.size() - kSalamanderSaltLen;
  XorRepeatedKey(in.data() + kSalamanderSaltLen, out.data(), n, key);
  return n;
}

void Salamander::ObfuscateInPlace(std::span<uint8_t> d) const {
  FreshSalt(d.data());
  const auto key = Key(d.first(kSalamanderSaltLen));
  XorRepeatedKey(d.data() + kSalamanderSaltLen, d.data() + kSalamanderSaltLen,
         d.size() - kSalamanderSaltLen, key);
}

std::span<uint8_t> Salamander::DeobfuscateInPlace(std::span<uint8_t> d) const {
  if (d.size() <= kSalamanderSaltLen) return {};
  const auto key = Key(d.first(kSalamanderSaltLen));
  auto packet = d.subspan(kSalamanderSaltLen);
  XorRepeatedKey(packet.data(), packet.data(), packet.size(), key);
  return packet;
}

net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr inner, Salamander s) {
  return std::make_shared<SalamanderConn>(std::move(inner), std::move(s));
}

}  // namespace orvane::transport::hysteria2
