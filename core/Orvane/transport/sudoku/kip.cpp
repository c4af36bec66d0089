#include "transport/sudoku/kip.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/bytes/endian.h"
#include "common/bytes/hex.h"
#include "common/strings/strings.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/protocol.h"

namespace orvane::transport::sudoku {

namespace {

constexpr std::array<uint8_t, 3> kMagic = {'k', 'i', 'p'};

// Hex of either case; nothing when the text is not hex.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) { return bytes::HexDecode(s); }

Bytes32 Sha256(std::span<const uint8_t> b) {
  Bytes32 out{};
  SHA256(b.data(), b.size(), out.data());
  return out;
}
Bytes32 Sha256(std::string_view s) {
  return Sha256(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Bytes32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> a,
                   std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> in(a.begin(), a.end());
  in.insert(in.end(), b.begin(), b.end());
  Bytes32 out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), in.data(), in.size(), out.data(), &len);
  return out;
}

// HKDF-Expand (RFC 5869) for one 32-byte block: HMAC(prk, info || 0x01).
Bytes32 ExpandOne(std::span<const uint8_t> prk, std::string_view info) {
  std::vector<uint8_t> in(info.begin(), info.end());
  in.push_back(1);
  return HmacSha256(prk, in);
}

// Plain Ed25519 point decoding: y is the low 255 bits (reduced mod p), x the square root of
// (y^2 - 1) / (d y^2 + 1) whose parity the top bit picks; 32 bytes decode when that root exists.
// Small-order points and points outside the prime-order subgroup decode too. Gives the point's
// canonical encoding.
std::optional<Bytes32> DecodePoint(std::span<const uint8_t> b) {
  if (b.size() != 32) return std::nullopt;
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return BnPtr(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p = bn(), d = bn(), y = bn(), yy = bn(), u = bn(), v = bn(), x = bn(), t = bn();
  if (!ctx || !p || !d || !y || !yy || !u || !v || !x || !t) return std::nullopt;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return std::nullopt;
  BN_mul_word(d.get(), 121665);
  BN_mod(d.get(), d.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());
  std::array<uint8_t, 32> le{};
  std::copy(b.begin(), b.end(), le.begin());
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  if (!BN_lebin2bn(le.data(), 32, y.get())) return std::nullopt;
  BN_mod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), yy.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return std::nullopt;
  BN_mod_mul(t.get(), u.get(), t.get(), p.get(), ctx.get());  // x^2
  if (BN_is_zero(t.get())) {
    BN_zero(x.get());
  } else if (!BN_mod_sqrt(x.get(), t.get(), p.get(), ctx.get())) {
    ERR_clear_error();  // not a square: no point
    return std::nullopt;
  }
  if (!BN_is_zero(x.get()) && BN_is_odd(x.get()) != sign) BN_sub(x.get(), p.get(), x.get());
  Bytes32 out{};
  if (BN_bn2lebinpad(y.get(), out.data(), 32) != 32) return std::nullopt;
  if (BN_is_odd(x.get())) out[31] |= 0x80;
  return out;
}

}  // namespace

const Error& ErrKIPProtocol() {
  static const Error e = Error::New("kip protocol error");
  return e;
}

Task<Status> WriteKIPMessage(net::Conn* w, uint8_t type, std::span<const uint8_t> payload) {
  if (!w) co_return Fail(Errorf("%w: nil writer", ErrKIPProtocol()));
  if (payload.size() > kKIPMaxPayload) {
    co_return Fail(Errorf("%w: payload too large: %d", ErrKIPProtocol(), payload.size()));
  }
  std::array<uint8_t, 6> h = {kMagic[0], kMagic[1], kMagic[2], type,
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
  if (auto n = co_await w->Write(h); !n) co_return Fail(n.error());
  if (!payload.empty()) {
    if (auto n = co_await w->Write(payload); !n) co_return Fail(n.error());
  }
  co_return Ok();
}

Task<Result<KIPMessage>> ReadKIPMessage(net::Conn* r) {
  if (!r) co_return Fail(Errorf("%w: nil reader", ErrKIPProtocol()));
  std::array<uint8_t, 6> h{};
  if (auto st = co_await ReadFull(*r, h); !st) co_return Fail(st.error());
  if (!std::equal(kMagic.begin(), kMagic.end(), h.begin())) {
    co_return Fail(Errorf("%w: bad magic", ErrKIPProtocol()));
  }
  KIPMessage m;
  m.type = h[3];
  const size_t n = size_t{h[4]} << 8 | h[5];
  if (n > 0) {
    m.payload.resize(n);
    if (auto st = co_await ReadFull(*r, m.payload); !st) {
      co_return Fail(Is(st.error(), net::ErrEOF()) ? ErrUnexpectedEOF() : st.error());
    }
  }
  co_return m;
}

namespace {}  // namespace

std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  std::vector<uint8_t> o;
  o.reserve(72);
  const auto ts = static_cast<uint64_t>(timestamp);
  for (int s = 56; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(ts >> s));
  o.insert(o.end(), user_hash.begin(), user_hash.end());
  o.insert(o.end(), nonce.begin(), nonce.end());
  o.insert(o.end(), client_pub.begin(), client_pub.end());
  bytes::AppendBE32(o, features);
  if (has_table_hint) bytes::AppendBE32(o, table_hint);
  return o;
}

std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  std::vector<uint8_t> o(nonce.begin(), nonce.end());
  o.insert(o.end(), server_pub.begin(), server_pub.end());
  bytes::AppendBE32(o, selected_feats);
  return o;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b) {
  if (b.size() < 68) return Fail(Errorf("%w: client hello too short", ErrKIPProtocol()));
  KIPClientHello h;
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | b[i];
  h.timestamp = static_cast<int64_t>(ts);
  std::copy_n(b.begin() + 8, 8, h.user_hash.begin());
  std::copy_n(b.begin() + 16, 16, h.nonce.begin());
  std::copy_n(b.begin() + 32, 32, h.client_pub.begin());
  h.features = bytes::LoadBE32(b.data() + 64);
  if (b.size() >= 72) {
    h.table_hint = bytes::LoadBE32(b.data() + 68);
    h.has_table_hint = true;
  }
  return h;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b) {
  if (b.size() != 52) return Fail(Errorf("%w: server hello bad len: %d", ErrKIPProtocol(), b.size()));
  KIPServerHello h;
  std::copy_n(b.begin(), 16, h.nonce.begin());
  std::copy_n(b.begin() + 16, 32, h.server_pub.begin());
  h.selected_feats = bytes::LoadBE32(b.data() + 48);
  return h;
}

Result<obfs::TablePtr> ResolveClientHelloTable(const obfs::TablePtr& probed,
                                               const std::vector<obfs::TablePtr>& candidates,
                                               const KIPClientHello* hello) {
  if (!probed) return Fail(Error::New("nil selected table"));
  if (!hello || !hello->has_table_hint) return probed;
  if (hello->table_hint == probed->Hint()) return probed;
  if (candidates.empty()) return Fail(Error::New("no table candidates"));
  for (const auto& c : candidates) {
    if (!c || c->Hint() != hello->table_hint) continue;
    if (c == probed || (c->is_ascii && probed->is_ascii)) return c;
    return Fail(Errorf("table hint %d mismatches probed uplink table", hello->table_hint));
  }
  return Fail(Errorf("unknown table hint: %d", hello->table_hint));
}

std::string ClientAEADSeed(std::string_view key) {
  const std::string k = std::string(strings::TrimSpace(key));
  if (k.empty()) return {};
  auto raw = DecodeHex(k);
  if (!raw) return k;
  if (auto point = DecodePoint(*raw)) return bytes::HexEncode(*point);
  if (raw->size() == 32 || raw->size() == 64) {
    auto p = crypto::RecoverPublicKey(k);
    if (p) return crypto::EncodePoint(*p);
  }
  return k;
}

std::string ServerAEADSeed(std::string_view key) {
  const std::string k = std::string(strings::TrimSpace(key));
  if (auto raw = DecodeHex(k)) {
    if (auto point = DecodePoint(*raw)) return bytes::HexEncode(*point);
  }
  return ClientAEADSeed(key);
}

std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key) {
  std::array<uint8_t, 8> out{};
  const std::string k = std::string(strings::TrimSpace(key));
  if (k.empty()) return out;
  Bytes32 d;
  if (auto raw = DecodeHex(k); raw && !raw->empty()) {
    d = Sha256(std::span<const uint8_t>(*raw));
  } else {
    d = Sha256(std::string_view(k));
  }
  std::copy_n(d.begin(), 8, out.begin());
  return out;
}

std::string UserHashText(const std::array<uint8_t, 8>& h) { return bytes::HexEncode(h); }

DirectionalBases DerivePSKDirectionalBases(std::string_view seed) {
  const Bytes32 k = Sha256(seed);
  return {ExpandOne(k, kPskLabelC2S), ExpandOne(k, kPskLabelS2C)};
}

Result<DirectionalBases> DeriveSessionDirectionalBases(std::string_view seed, const Bytes32& shared,
                                                       const std::array<uint8_t, 16>& nonce) {
  const Bytes32 salt = Sha256(seed);
  const Bytes32 prk = HmacSha256(salt, shared, nonce);
  return DirectionalBases{ExpandOne(prk, kSessionLabelC2S), ExpandOne(prk, kSessionLabelS2C)};
}

Status RandomBytes(std::span<uint8_t> b) {
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(Error::New("crypto/rand: read failed"));
  }
  return Ok();
}

Result<X25519KeyPair> GenerateX25519() {
  X25519KeyPair kp;
  if (auto st = RandomBytes(kp.priv); !st) return Fail(st.error());
  if (crypto_scalarmult_curve25519_base(kp.pub.data(), kp.priv.data()) != 0) {
    return Fail(Error::New("x25519 base multiplication failed"));
  }
  return kp;
}

Result<Bytes32> X25519SharedSecret(const Bytes32* priv, std::span<const uint8_t> peer_pub) {
  if (!priv) return Fail(Error::New("nil priv"));
  if (peer_pub.size() != 32) {
    return Fail(Errorf("parse peer pub: %w", Error::New("crypto/ecdh: invalid public key")));
  }
  Bytes32 out{};
  if (crypto_scalarmult_curve25519(out.data(), priv->data(), peer_pub.data()) != 0) {
    return Fail(Errorf("ecdh: %w", Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point")));
  }
  return out;
}

int64_t UnixSeconds(const clock::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.WallNow().time_since_epoch()).count();
}

}  // namespace orvane::transport::sudoku
