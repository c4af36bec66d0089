#include "transport/wireguard/amnezia.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/bytes/endian.h"
#include "common/bytes/hex.h"
#include "common/strings/strings.h"

namespace orvane::transport::wireguard {

namespace {

constexpr size_t kMaxPadding = 16384;
constexpr uint64_t kMaxJunkCount = 128;
constexpr size_t kFixedSize[3] = {kInitiationSize, kResponseSize, kCookieReplySize};

std::optional<uint64_t> ParseUint(std::string_view v) {
  uint64_t n = 0;
  if (v.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Padding, junk and drawn values are taken from a per-thread buffer of the system generator's
// output, refilled 4 KiB at a time: one system call per few dozen datagrams instead of several
// per datagram.
void Fill(uint8_t* p, size_t n) {
  constexpr size_t kPool = 4096;
  thread_local std::array<uint8_t, kPool> pool;
  thread_local size_t left = 0;
  if (n >= kPool / 4) {
    RandomBytes(p, n);
    return;
  }
  while (n > 0) {
    if (left == 0) {
      RandomBytes(pool.data(), kPool);
      left = kPool;
    }
    const size_t k = std::min(n, left);
    std::memcpy(p, pool.data() + (kPool - left), k);
    sodium_memzero(pool.data() + (kPool - left), k);
    left -= k;
    p += k;
    n -= k;
  }
}

uint64_t Random64() {
  uint64_t v;
  Fill(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view s) { return bytes::HexDecode(s); }

std::optional<bool> ParseSwitch(std::string_view v) {
  if (v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  return std::nullopt;
}

Status Bad(std::string_view value) {
  return Fail(Errorf("invalid value %q", std::string(value)));
}

}  // namespace

uint64_t ValueRange::Draw() const {
  if (hi <= lo) return lo;
  return lo + Random64() % (hi - lo + 1);
}

std::optional<ValueRange> ParseRange(std::string_view s, uint64_t max) {
  size_t dash = s.find('-');
  auto lo = ParseUint(s.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : ParseUint(s.substr(dash + 1));
  if (!lo || !hi || *lo > *hi || *hi > max) return std::nullopt;
  return ValueRange{*lo, *hi};
}

Result<Signature> ParseSignature(std::string_view s) {
  Signature sig;
  size_t total = 0;
  while (true) {
    s = strings::TrimLeft(s, " \t");
    if (s.empty()) break;
    if (s.front() != '<') return Fail(Errorf("signature packet: expected a tag at %q", std::string(s)));
    size_t end = s.find('>');
    if (end == std::string_view::npos) return Fail(Error::New("signature packet: unterminated tag"));
    std::string_view tag = s.substr(1, end - 1);
    s.remove_prefix(end + 1);
    size_t sp = tag.find(' ');
    std::string_view name = tag.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view{} : tag.substr(sp + 1);
    arg = strings::Trim(arg, " \t");
    SignaturePart part;
    if (name == "b") {
      if (arg.size() < 3 || arg[0] != '0' || (arg[1] != 'x' && arg[1] != 'X'))
        return Fail(Errorf("signature packet: <b> needs 0x and hex digits, got %q", std::string(arg)));
      auto bytes = ParseHex(arg.substr(2));
      if (!bytes) return Fail(Errorf("signature packet: bad hex %q", std::string(arg)));
      part.kind = SignaturePart::kBytes;
      part.bytes = std::move(*bytes);
      total += part.bytes.size();
    } else if (name == "r" || name == "rd" || name == "rc") {
      auto n = ParseUint(arg);
      if (!n || *n == 0 || *n > kMaxDatagram)
        return Fail(Errorf("signature packet: bad length %q in <%s>", std::string(arg), std::string(name)));
      part.kind = name == "r" ? SignaturePart::kRandom : name == "rd" ? SignaturePart::kDigits : SignaturePart::kLetters;
      part.n = size_t(*n);
      total += part.n;
    } else if (name == "t") {
      if (!arg.empty()) return Fail(Error::New("signature packet: <t> takes no value"));
      part.kind = SignaturePart::kTime;
      total += 4;
    } else {
      return Fail(Errorf("signature packet: unknown tag <%s>", std::string(name)));
    }
    if (total > kMaxDatagram) return Fail(Error::New("signature packet: longer than a datagram"));
    sig.push_back(std::move(part));
  }
  if (sig.empty()) return Fail(Error::New("signature packet: no tags"));
  return sig;
}

std::vector<uint8_t> BuildSignature(const Signature& sig, clock::WallTime now) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<uint8_t> out;
  for (const auto& p : sig) {
    switch (p.kind) {
      case SignaturePart::kBytes:
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        break;
      case SignaturePart::kRandom: {
        size_t at = out.size();
        out.resize(at + p.n);
        Fill(out.data() + at, p.n);
        break;
      }
      case SignaturePart::kDigits:
      case SignaturePart::kLetters: {
        size_t at = out.size();
        out.resize(at + p.n);
        Fill(out.data() + at, p.n);
        for (size_t k = at; k < out.size(); ++k)
          out[k] = p.kind == SignaturePart::kDigits ? uint8_t('0' + out[k] % 10) : uint8_t(kLetters[out[k] % 52]);
        break;
      }
      case SignaturePart::kTime: {
        const auto secs = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
        for (int k = 3; k >= 0; --k) out.push_back(uint8_t(secs >> (8 * k)));
        break;
      }
    }
  }
  return out;
}

std::optional<Status> Obfuscation::Set(Engine e, std::string_view key, std::string_view value) {
  if (e == Engine::kWireGuard) return std::nullopt;
  const bool current = e == Engine::kAmneziaCurrent;
  auto done = [this]() -> std::optional<Status> {
    Recompute();
    return Status(Ok());
  };
  if (key == "jc") {
    auto n = ParseUint(value);
    if (!n || *n > kMaxJunkCount) return Bad(value);
    jc_ = *n;
    return done();
  }
  if (key == "jmin" || key == "jmax") {
    auto n = ParseUint(value);
    if (!n || *n > kMaxDatagram) return Bad(value);
    (key == "jmin" ? jmin_ : jmax_) = *n;
    return done();
  }
  if (key.size() == 2 && (key[0] == 's' || key[0] == 'h') && key[1] >= '1' && key[1] <= '4') {
    const size_t i = size_t(key[1] - '1');
    if (key[0] == 's') {
      auto n = ParseUint(value);
      if (!n || *n > kMaxPadding) return Bad(value);
      s_[i] = size_t(*n);
    } else {
      auto r = ParseRange(value, 0xffffffffu);
      if (!r) return Bad(value);
      if (r->hi == 0) h_[i].reset();  // 0 is "not set"
      else h_[i] = *r;
    }
    return done();
  }
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    auto sig = ParseSignature(value);
    if (!sig) return Status(Fail(sig.error()));
    i_[size_t(key[1] - '1')] = std::move(*sig);
    return done();
  }
  if (key == "j1" || key == "j2" || key == "j3" || key == "itime") {
    if (current) return std::nullopt;
    return Status(Fail(Error::New("controlled junk packets are not built yet")));
  }
  if (!current) return std::nullopt;  // the rest is the current generation's
  if (key == "header_protection_key") {
    auto k = ParseHex(value);
    if (!k || k->size() != 32) return Bad(value);
    hp_key_.emplace();
    std::memcpy(hp_key_->data(), k->data(), 32);
    return done();
  }
  if (key == "content_padding_addition") {
    auto r = ParseRange(value, 1024);
    if (!r) return Bad(value);
    content_padding_ = r->hi == 0 ? std::nullopt : std::optional(*r);
    return done();
  }
  std::optional<ValueRange>* timer = key == "rekey_after_time"         ? &rekey_after_time
                                     : key == "rekey_timeout"          ? &rekey_timeout
                                     : key == "reject_after_time"      ? &reject_after_time
                                     : key == "keepalive_timeout"      ? &keepalive_timeout
                                     : key == "max_handshake_attempts" ? &max_handshake_attempts
                                                                       : nullptr;
  if (timer) {
    auto r = ParseRange(value, 1u << 30);
    if (!r || r->lo == 0) return Bad(value);
    *timer = *r;
    return done();
  }
  if (key == "random_trailers" || key == "disable_cookies") {
    auto b = ParseSwitch(value);
    if (!b) return Bad(value);
    (key == "random_trailers" ? random_trailers_ : disable_cookies_) = *b;
    return done();
  }
  return std::nullopt;
}

void Obfuscation::Recompute() {
  active_ = jc_ > 0 || random_trailers_ || hp_key_ || content_padding_;
  for (size_t i = 0; i < 4; ++i) {
    if (s_[i] != 0) active_ = true;
    if (h_[i] && (h_[i]->lo != i + 1 || h_[i]->hi != i + 1)) active_ = true;
  }
  for (const auto& s : i_) active_ = active_ || s.has_value();
}

Status Obfuscation::Validate() const {
  if (jmin_ > jmax_) return Fail(Errorf("jmin %d is greater than jmax %d", int64_t(jmin_), int64_t(jmax_)));
  if (jc_ > 0 && jmax_ == 0) return Fail(Error::New("jc needs a jmax above 0"));
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) {
      ValueRange ra = h_[a].value_or(ValueRange{uint64_t(a + 1), uint64_t(a + 1)});
      ValueRange rb = h_[b].value_or(ValueRange{uint64_t(b + 1), uint64_t(b + 1)});
      if (ra.Overlaps(rb)) return Fail(Errorf("h%d and h%d overlap", a + 1, b + 1));
    }
  }
  if (hp_key_) {
    for (int i = 0; i < 4; ++i)
      if (s_[i] < 12) return Fail(Errorf("header protection needs s%d of 12 or more", i + 1));
  }
  return Ok();
}

uint32_t Obfuscation::TypeWord(MessageType t) const {
  const auto& r = h_[t - 1];
  return r ? uint32_t(r->Draw()) : uint32_t(t);
}

void Obfuscation::Protect(std::span<uint8_t> nonce_src, std::span<uint8_t> region) const {
  crypto_stream_chacha20_ietf_xor(region.data(), region.data(), region.size(), nonce_src.data(), hp_key_->data());
}

std::vector<uint8_t> Obfuscation::WrapHandshake(MessageType t, std::span<const uint8_t> msg) const {
  const size_t pad = s_[t - 1];
  const size_t trailer = random_trailers_ ? size_t(ValueRange{0, kMaxTrailer}.Draw()) : 0;
  std::vector<uint8_t> out(pad + msg.size() + trailer);
  Fill(out.data(), pad);
  std::memcpy(out.data() + pad, msg.data(), msg.size());
  Fill(out.data() + pad + msg.size(), trailer);
  if (hp_key_) Protect(std::span(out).first(12), std::span(out).subspan(pad, msg.size()));
  return out;
}

void Obfuscation::FinishTransport(std::span<uint8_t> whole) const {
  const size_t pad = s_[3];
  Fill(whole.data(), pad);
  bytes::StoreLE32(whole.data() + pad, TypeWord(kTransport));
  if (hp_key_) Protect(whole.first(12), whole.subspan(pad, kTransportHeaderSize));
}

std::optional<Obfuscation::Unwrapped> Obfuscation::Unwrap(std::span<uint8_t> d) const {
  auto word_at = [&](size_t pad) {
    uint32_t w = bytes::LoadLE32(d.data() + pad);
    if (hp_key_) {
      uint8_t ks[4];
      crypto_stream_chacha20_ietf(ks, sizeof ks, d.data(), hp_key_->data());
      w ^= bytes::LoadLE32(ks);
    }
    return w;
  };
  for (int t = kInitiation; t <= kCookieReply; ++t) {
    const size_t pad = s_[t - 1], n = kFixedSize[t - 1];
    const bool fits = random_trailers_ ? d.size() >= pad + n && d.size() <= pad + n + kMaxTrailer
                                       : d.size() == pad + n;
    if (!fits) continue;
    const auto range = h_[t - 1].value_or(ValueRange{uint64_t(t), uint64_t(t)});
    if (!range.Contains(word_at(pad))) continue;
    auto msg = d.subspan(pad, n);
    if (hp_key_) Protect(d.first(12), msg);
    return Unwrapped{MessageType(t), msg};
  }
  const size_t pad = s_[3];
  if (d.size() < pad + kTransportMinSize) return std::nullopt;
  const auto range = h_[3].value_or(ValueRange{kTransport, kTransport});
  if (!range.Contains(word_at(pad))) return std::nullopt;
  auto msg = d.subspan(pad);
  if (hp_key_) Protect(d.first(12), msg.first(kTransportHeaderSize));
  bytes::StoreLE32(msg.data(), kTransport);
  return Unwrapped{kTransport, msg};
}

std::vector<std::vector<uint8_t>> Obfuscation::Preamble(clock::WallTime now) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& s : i_)
    if (s) out.push_back(BuildSignature(*s, now));
  for (uint64_t k = 0; k < jc_; ++k) {
    const size_t n = size_t(ValueRange{jmin_, jmax_}.Draw());
    if (n == 0) continue;
    std::vector<uint8_t> junk(n);
    Fill(junk.data(), n);
    out.push_back(std::move(junk));
  }
  return out;
}

}  // namespace orvane::transport::wireguard
