// The record crypto, the length trailer, the watermark key stream, and the record reader.
#include "component/tls/client/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/base64/base64.h"
#include "common/bytes/endian.h"
#include "transport/tlsmirror/internal.h"

namespace orvane::transport::tlsmirror {

namespace {

// The labels of the derivations; both ends must use the same ones.
constexpr std::string_view kEncryptionLabel = "velora tlsmirror: hidden stream record encryption key";
constexpr std::string_view kNonceMaskLabel = "velora tlsmirror: hidden stream record nonce mask ::";
constexpr std::string_view kWatermarkKeyLabel =
    "velora tlsmirror: record sequence watermark key stream encryption key/v1";
constexpr std::string_view kWatermarkNonceLabel =
    "velora tlsmirror: record sequence watermark key stream of nonce mask/v1";
static_assert(kEncryptionLabel.size() == 53 && kNonceMaskLabel.size() == 52);
static_assert(kWatermarkKeyLabel.size() == 72 && kWatermarkNonceLabel.size() == 71);
static_assert(kC2SMarker.size() == 4 && kS2CMarker.size() == 4 && kC2SMarker != kS2CMarker);

Result<Bytes> KeyMaterial(std::span<const uint8_t> primary_key, const Random& cr, const Random& sr) {
  if (primary_key.size() != 32) return Fail(Error::New("tlsmirror: invalid primary key size"));
  Bytes ikm(primary_key.begin(), primary_key.end());
  ikm.insert(ikm.end(), cr.begin(), cr.end());
  ikm.insert(ikm.end(), sr.begin(), sr.end());
  return ikm;
}

Bytes Expand(std::span<const uint8_t> prk, std::string_view label, std::string_view suffix,
             size_t len) {
  std::string info(label);
  info += suffix;
  return component::tls::client::HkdfExpand(
      EVP_sha256(), prk, {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, len);
}

}  // namespace

Result<clock::Duration> TimeSpec::Duration() const {
  uint64_t ns = base_nanoseconds;
  if (uniform_random_multiplier_nanoseconds > 0) {
    // Uniform in [0, m): draw below the largest multiple of m to avoid a bias.
    const uint64_t m = uniform_random_multiplier_nanoseconds;
    const uint64_t limit = UINT64_MAX - UINT64_MAX % m;
    uint64_t v = 0;
    do {
      if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) {
        return Fail(Error::New("tlsmirror: random source failed"));
      }
    } while (v >= limit);
    ns += v % m;
  }
  return clock::Duration(std::chrono::nanoseconds(int64_t(std::min<uint64_t>(ns, INT64_MAX))));
}

Result<PrimaryKey> DecodePrimaryKey(const std::string& text) {
  if (text.empty()) return Fail(Error::New("missing tlsmirror primary key"));
  auto d = base64::Decode(base64::kStdEncoding.Strict(), text);
  if (!d || d->size() != 32) {
    return Fail(Error::New("tlsmirror primary key must be standard base64 and decode to 32 bytes"));
  }
  PrimaryKey k;
  std::memcpy(k.data(), d->data(), 32);
  return k;
}

Result<DerivedKey> DeriveEncryptionKey(std::span<const uint8_t> primary_key, std::string_view suffix,
                                       const Random& cr, const Random& sr) {
  auto ikm = KeyMaterial(primary_key, cr, sr);
  if (!ikm) return Fail(ikm.error());
  DerivedKey out;
  Bytes k = Expand(*ikm, kEncryptionLabel, suffix, 16);
  Bytes m = Expand(*ikm, kNonceMaskLabel, suffix, 12);
  if (k.size() != 16 || m.size() != 12) return Fail(Error::New("tlsmirror: key derivation failed"));
  std::memcpy(out.key.data(), k.data(), 16);
  std::memcpy(out.nonce_mask.data(), m.data(), 12);
  return out;
}

Result<WatermarkKey> DeriveSequenceWatermarkingKey(std::span<const uint8_t> primary_key,
                                                   std::string_view marker, const Random& cr,
                                                   const Random& sr) {
  auto ikm = KeyMaterial(primary_key, cr, sr);
  if (!ikm) return Fail(ikm.error());
  WatermarkKey out;
  Bytes k = Expand(*ikm, kWatermarkKeyLabel, marker, 32);
  Bytes n = Expand(*ikm, kWatermarkNonceLabel, marker, 24);
  if (k.size() != 32 || n.size() != 24) return Fail(Error::New("tlsmirror: key derivation failed"));
  std::memcpy(out.key.data(), k.data(), 32);
  std::memcpy(out.nonce.data(), n.data(), 24);
  return out;
}

std::array<uint8_t, 8> NonceGenerator::Next() {
  for (auto& b : next_) {
    if (++b != 0) break;
  }
  return next_;
}

void NonceGenerator::Back() {
  for (auto& b : next_) {
    if (b-- != 0) break;
  }
}

std::array<uint8_t, 8> ExplicitNonceGenerator::Next() {
  for (int i = 7; i >= 0; --i) {
    if (++next_[size_t(i)] != 0) break;
  }
  return next_;
}

Result<std::unique_ptr<XorNonceAead>> XorNonceAead::New(std::span<const uint8_t> key,
                                                        std::span<const uint8_t> mask) {
  if (mask.size() != 12) return Fail(Error::New("tlsmirror: invalid nonce mask size"));
  auto a = crypto::aead::NewAesGcm(key);
  if (!a) return Fail(a.error());
  auto out = std::unique_ptr<XorNonceAead>(new XorNonceAead());
  std::memcpy(out->mask_.data(), mask.data(), 12);
  out->aead_ = std::move(*a);
  return out;
}

std::array<uint8_t, 12> XorNonceAead::Nonce(const std::array<uint8_t, 8>& n) const {
  std::array<uint8_t, 12> out = mask_;
  for (size_t i = 0; i < 8; ++i) out[4 + i] ^= n[i];
  return out;
}

Status XorNonceAead::Seal(Bytes& out, const std::array<uint8_t, 8>& nonce,
                          std::span<const uint8_t> plaintext) {
  const size_t at = out.size();
  out.resize(at + plaintext.size() + 16);
  if (!plaintext.empty()) std::memcpy(out.data() + at, plaintext.data(), plaintext.size());
  const auto n = Nonce(nonce);
  auto r = aead_->Seal(n.data(), {out.data() + at, plaintext.size()}, out.data() + at);
  if (!r) {
    out.resize(at);
    return Fail(r.error());
  }
  return Ok();
}

Result<Bytes> XorNonceAead::Open(const std::array<uint8_t, 8>& nonce,
                                 std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() < 16) return Fail(crypto::aead::ErrOpen());
  Bytes out(ciphertext.size() - 16);
  const auto n = Nonce(nonce);
  auto r = aead_->Open(n.data(), ciphertext, out.empty() ? nullptr : out.data());
  if (!r) return Fail(r.error());
  out.resize(*r);
  return out;
}

Result<Bytes> Decryptor::Open(std::span<const uint8_t> ciphertext) {
  if (!next_) next_ = nonce_.Next();
  auto r = aead_->Open(*next_, ciphertext);
  if (!r) return Fail(r.error());
  next_.reset();
  return r;
}

Bytes PackPadding(std::span<const uint8_t> chunk) {
  Bytes out(chunk.begin(), chunk.end());
  const uint32_t n = uint32_t(chunk.size());
  out.push_back(uint8_t(n >> 24));
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  return out;
}

std::optional<std::span<const uint8_t>> UnpackPadding(std::span<const uint8_t> p) {
  if (p.size() < 4) return std::nullopt;
  const size_t t = p.size() - 4;
  const uint32_t n = bytes::LoadBE32(p.data() + t);
  if (n > t) return std::nullopt;
  return p.first(n);
}

Result<std::unique_ptr<SequenceWatermark>> SequenceWatermark::New(const WatermarkKey& k) {
  auto s = crypto::cipher::NewXChaCha20(k.key, k.nonce);
  if (!s) return Fail(s.error());
  auto out = std::make_unique<SequenceWatermark>();
  out->stream_ = std::move(*s);
  return out;
}

Status SequenceWatermark::Apply(uint8_t type, Bytes& f) {
  if ((type != kAlert && type != kApplicationData) || f.size() < 16) return Ok();
  uint8_t* tail = f.data() + f.size() - 16;
  return stream_->XorKeyStream(tail, tail, 16);
}

// ---- records ----

const Error& ErrRecordTooLarge() {
  static const Error e = Error::New("tlsmirror: tls record is too large");
  return e;
}

Bytes EncodeRecord(const Record& r) {
  Bytes out(5 + r.fragment.size());
  out[0] = r.type;
  out[1] = r.version[0];
  out[2] = r.version[1];
  out[3] = uint8_t(r.fragment.size() >> 8);
  out[4] = uint8_t(r.fragment.size());
  if (!r.fragment.empty()) std::memcpy(out.data() + 5, r.fragment.data(), r.fragment.size());
  return out;
}

Peek PeekFirstHandshakeRecord(std::span<const uint8_t> b, size_t* len) {
  if (b.size() < 5) return Peek::kNeedMore;
  if (b[0] != kHandshake) return Peek::kBadType;
  const bool version_ok = b[1] == 1 || b[1] == 2 || (b[1] == 3 && b[2] <= 3);
  if (!version_ok) return Peek::kBadVersion;
  const size_t n = size_t(b[3]) << 8 | b[4];
  if (n > kMaxHiddenFragment) return Peek::kTooLarge;
  if (b.size() < 5 + n) return Peek::kNeedMore;
  *len = 5 + n;
  return Peek::kComplete;
}

std::optional<Random> ParseClientRandom(const Record& r) {
  const auto& f = r.fragment;
  if (f.size() < 38 || f[0] != 1) return std::nullopt;
  Random out;
  std::memcpy(out.data(), f.data() + 6, 32);
  return out;
}

std::optional<ServerHello> ParseServerHello(const Record& r) {
  const auto& f = r.fragment;
  if (f.size() < 41 || f[0] != 2) return std::nullopt;
  const size_t l = f[38];
  if (f.size() < 41 + l) return std::nullopt;
  ServerHello out;
  std::memcpy(out.random.data(), f.data() + 6, 32);
  out.cipher_suite = uint16_t(f[39 + l] << 8 | f[40 + l]);
  return out;
}

BufReader::BufReader(net::ConnPtr c, Bytes initial) : c_(std::move(c)), buf_(std::move(initial)) {
  end_ = buf_.size();
  if (buf_.size() < 64 * 1024) buf_.resize(64 * 1024);
}

net::Task<Result<size_t>> BufReader::Read(std::span<uint8_t> b) {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    auto n = co_await c_->Read(buf_);
    if (!n) co_return Fail(n.error());
    end_ = *n;
  }
  const size_t n = std::min(b.size(), end_ - pos_);
  std::memcpy(b.data(), buf_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

net::Task<std::pair<size_t, Error>> BufReader::ReadFull(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await Read(b.subspan(got));
    if (!n) co_return std::pair<size_t, Error>{got, n.error()};
    got += *n;
  }
  co_return std::pair<size_t, Error>{got, Error()};
}

net::Task<ReadResult> ReadRecord(BufReader& r) {
  ReadResult out;
  std::array<uint8_t, 5> h{};
  auto [hn, herr] = co_await r.ReadFull(h);
  if (herr) {
    out.raw.assign(h.begin(), h.begin() + hn);
    out.err = herr;
    co_return out;
  }
  const size_t n = size_t(h[3]) << 8 | h[4];
  if (n > kMaxRecordFragment) {
    out.raw.assign(h.begin(), h.end());
    out.err = ErrRecordTooLarge();
    co_return out;
  }
  Record rec;
  rec.type = h[0];
  rec.version = {h[1], h[2]};
  rec.fragment.resize(n);
  auto [got, err] = co_await r.ReadFull(rec.fragment);
  if (err) {
    out.raw.assign(h.begin(), h.end());
    out.raw.insert(out.raw.end(), rec.fragment.begin(), rec.fragment.begin() + got);
    out.err = err;
    co_return out;
  }
  out.record = std::move(rec);
  co_return out;
}

}  // namespace orvane::transport::tlsmirror
