#include "transport/shadowtls/records.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "common/net/io.h"

namespace orvane::transport::shadowtls {

const Error& ErrUnexpectedEOF() { return net::ErrUnexpectedEOF(); }

Status CheckVersion(int64_t version) {
  if (version >= 1 && version <= 3) return Ok();
  return Fail(Errorf("shadow-tls: unknown protocol version: %d", version));
}

Task<Result<Bytes>> ReadFrame(net::Conn& c) {
  Bytes rec(kHeaderLen);
  if (auto s = co_await ReadFull(c, rec); !s) co_return Fail(s.error());
  const size_t len = (size_t(rec[3]) << 8) | rec[4];
  rec.resize(kHeaderLen + len);
  if (len > 0) {
    if (auto s = co_await ReadFull(c, std::span<uint8_t>(rec).subspan(kHeaderLen)); !s) {
      co_return Fail(Is(s.error(), net::ErrEOF()) ? ErrUnexpectedEOF() : s.error());
    }
  }
  co_return rec;
}

bool IsServerHelloSupportTLS13(std::span<const uint8_t> r) {
  if (r.size() < 44 || r[0] != kHandshake || r[5] != 2) return false;
  const size_t s = r[43];
  if (r.size() < s + 49) return false;
  const size_t e = (size_t(r[s + 47]) << 8) | r[s + 48];
  if (r.size() < s + 49 + e) return false;
  size_t off = s + 49;
  size_t left = e;
  while (left >= 4) {
    const uint16_t type = uint16_t((r[off] << 8) | r[off + 1]);
    const size_t len = (size_t(r[off + 2]) << 8) | r[off + 3];
    if (len > left - 4) return false;
    if (type == 43) return len == 2 && r[off + 4] == 3 && r[off + 5] == 4;
    off += 4 + len;
    left -= 4 + len;
  }
  return false;
}

std::optional<std::array<uint8_t, 32>> ExtractServerRandom(std::span<const uint8_t> r) {
  if (r.size() <= 42 || r[0] != kHandshake || r[5] != 2) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), r.data() + 11, 32);
  return out;
}

std::array<uint8_t, 32> Kdf(const std::string& password, std::span<const uint8_t> random) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, password.data(), password.size());
  EVP_DigestUpdate(c, random.data(), random.size());
  std::array<uint8_t, 32> out{};
  EVP_DigestFinal_ex(c, out.data(), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

void XorSlice(std::span<uint8_t> data, std::span<const uint8_t> key) {
  if (key.empty()) return;
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

// ---- HMAC-SHA1 chain ----

Hmac::Hmac(std::span<const uint8_t> key) {
  std::array<uint8_t, 64> k{};
  if (key.size() > 64) {
    SHA1(key.data(), key.size(), k.data());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  for (size_t i = 0; i < 64; ++i) {
    ipad_[i] = k[i] ^ 0x36;
    opad_[i] = k[i] ^ 0x5c;
  }
  inner_ = EVP_MD_CTX_new();
  Reset();
}

Hmac::Hmac(const Hmac& o) : ipad_(o.ipad_), opad_(o.opad_), inner_(EVP_MD_CTX_new()) {
  EVP_MD_CTX_copy_ex(inner_, o.inner_);
}

Hmac& Hmac::operator=(const Hmac& o) {
  if (this != &o) {
    ipad_ = o.ipad_;
    opad_ = o.opad_;
    EVP_MD_CTX_copy_ex(inner_, o.inner_);
  }
  return *this;
}

Hmac::~Hmac() { EVP_MD_CTX_free(inner_); }

void Hmac::Reset() {
  EVP_DigestInit_ex(inner_, EVP_sha1(), nullptr);
  EVP_DigestUpdate(inner_, ipad_.data(), ipad_.size());
}

void Hmac::Write(std::span<const uint8_t> b) {
  if (!b.empty()) EVP_DigestUpdate(inner_, b.data(), b.size());
}

std::array<uint8_t, 20> Hmac::Sum() const {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(c, inner_);
  std::array<uint8_t, 20> in{};
  EVP_DigestFinal_ex(c, in.data(), nullptr);
  EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
  EVP_DigestUpdate(c, opad_.data(), opad_.size());
  EVP_DigestUpdate(c, in.data(), in.size());
  std::array<uint8_t, 20> out{};
  EVP_DigestFinal_ex(c, out.data(), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

void HmacReset(Hmac& h, std::span<const uint8_t> random, uint8_t marker) {
  h.Reset();
  h.Write(random);
  h.Write(std::span<const uint8_t>(&marker, 1));
}

bool VerifyApplicationData(std::span<const uint8_t> r, Hmac& h, bool feed_tag) {
  if (r.size() < kHeaderLen + kTagLen || r[0] != kApplicationData || r[1] != 3 || r[2] != 3) {
    return false;
  }
  h.Write(r.subspan(kHeaderLen + kTagLen));
  auto sum = h.Sum();
  if (feed_tag) h.Write(std::span<const uint8_t>(sum.data(), kTagLen));
  uint8_t diff = 0;
  for (size_t i = 0; i < kTagLen; ++i) diff |= uint8_t(sum[i] ^ r[kHeaderLen + i]);
  return diff == 0;
}

Task<void> SendAlert(net::Conn& c) {
  std::array<uint8_t, 31> alert{kAlert, 3, 3, 0, 26};
  if (RAND_bytes(alert.data() + 5, 26) != 1) co_return;
  (void)co_await c.Write(alert);
}

namespace {

// Builds header + chunk into buf (reused between records) and writes it at once.
Task<Status> WriteFramed(net::Conn& c, Bytes& buf, std::span<const uint8_t> head,
                         std::span<const uint8_t> chunk) {
  buf.resize(head.size() + chunk.size());
  std::memcpy(buf.data(), head.data(), head.size());
  if (!chunk.empty()) std::memcpy(buf.data() + head.size(), chunk.data(), chunk.size());
  auto w = co_await c.Write(buf);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace

// ---- version 2 record layer ----

Task<Result<size_t>> ShadowConn::Read(std::span<uint8_t> b) {
  if (read_remaining_ > 0) {
    auto n = co_await next_->Read(b.first(std::min(b.size(), read_remaining_)));
    if (n) read_remaining_ -= *n;
    co_return n;
  }
  while (read_header_offset_ < kHeaderLen) {
    auto n = co_await next_->Read(std::span<uint8_t>(read_header_).subspan(read_header_offset_));
    if (!n) co_return Fail(n.error());
    read_header_offset_ += *n;
  }
  read_header_offset_ = 0;
  if (read_header_[0] != kApplicationData) {
    co_return Fail(Errorf("shadow-tls: unexpected TLS record type: %d", int(read_header_[0])));
  }
  const size_t len = (size_t(read_header_[3]) << 8) | read_header_[4];
  if (len == 0 || b.empty()) {
    read_remaining_ = len;
    co_return size_t(0);
  }
  auto n = co_await next_->Read(b.first(std::min(b.size(), len)));
  if (!n) {
    read_remaining_ = len;
    co_return n;
  }
  read_remaining_ = len - *n;
  co_return n;
}

Task<Status> ShadowConn::WriteRecord(std::span<const uint8_t> chunk) {
  const std::array<uint8_t, kHeaderLen> head{kApplicationData, 3, 3, uint8_t(chunk.size() >> 8),
                                             uint8_t(chunk.size())};
  co_return co_await WriteFramed(*next_, wbuf_, head, chunk);
}

Task<Result<size_t>> ShadowConn::Write(std::span<const uint8_t> b) {
  auto g = co_await write_mu_->Lock();
  if (!g) co_return Fail(g.error());
  if (b.empty()) {
    auto s = co_await WriteRecord(b);
    if (!s) co_return Fail(s.error());
    co_return size_t(0);
  }
  size_t done = 0;
  while (done < b.size()) {
    auto chunk = b.subspan(done, std::min(kMaxChunk, b.size() - done));
    if (auto s = co_await WriteRecord(chunk); !s) co_return Fail(s.error());
    done += chunk.size();
  }
  co_return done;
}

// ---- version 2 handshake hashes ----

Task<Result<size_t>> HashReadConn::Read(std::span<uint8_t> b) {
  auto n = co_await next_->Read(b);
  if (n && *n > 0) hmac_.Write(b.first(*n));
  co_return n;
}

std::array<uint8_t, kV2TagLen> HashReadConn::Sum() const {
  auto s = hmac_.Sum();
  std::array<uint8_t, kV2TagLen> out{};
  std::memcpy(out.data(), s.data(), kV2TagLen);
  return out;
}

Task<Result<size_t>> HashWriteConn::Write(std::span<const uint8_t> b) {
  // The relay task is the only writer; the lock orders its hashing against sums() and
  // Fallback() of the task that inspects the client's records.
  auto n = co_await next_->Write(b);
  if (n && *n > 0) {
    std::lock_guard lk(mu_);
    if (hmac_) {
      if (has_content_) {
        auto s = hmac_->Sum();
        std::array<uint8_t, kV2TagLen> last{};
        std::memcpy(last.data(), s.data(), kV2TagLen);
        last_sum_ = last;
      }
      hmac_->Write(b.first(*n));
      has_content_ = true;
    }
  }
  co_return n;
}

HashWriteConn::Sums HashWriteConn::sums() {
  std::lock_guard lk(mu_);
  Sums out;
  if (hmac_) {
    auto s = hmac_->Sum();
    std::array<uint8_t, kV2TagLen> cur{};
    std::memcpy(cur.data(), s.data(), kV2TagLen);
    out.current = cur;
  }
  out.last = last_sum_;
  out.has_content = has_content_;
  return out;
}

void HashWriteConn::Fallback() {
  std::lock_guard lk(mu_);
  hmac_.reset();
}

// ---- version 3 client handshake reader ----

Task<Result<size_t>> StreamWrapper::Read(std::span<uint8_t> b) {
  if (pending_off_ < pending_.size()) {
    const size_t n = std::min(b.size(), pending_.size() - pending_off_);
    std::memcpy(b.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    co_return n;
  }
  auto rec = co_await ReadFrame(*next_);
  if (!rec) co_return Fail(rec.error());
  Bytes& r = *rec;
  size_t start = 0;
  if (r[0] == kHandshake && r.size() >= 43 && r[5] == 2 && !read_hmac_) {
    std::array<uint8_t, 32> random{};
    std::memcpy(random.data(), r.data() + 11, 32);
    server_random_ = random;
    read_hmac_.emplace(password_);
    read_hmac_->Write(random);
    read_hmac_key_ = Kdf(password_, random);
    tls13_ = IsServerHelloSupportTLS13(r);
    authorized_ = !tls13_;
  } else if (r[0] == kApplicationData) {
    authorized_ = false;
    if (r.size() > kHeaderLen + kTagLen && read_hmac_) {
      auto body = std::span<uint8_t>(r).subspan(kHeaderLen + kTagLen);
      read_hmac_->Write(body);
      auto sum = read_hmac_->Sum();
      if (std::memcmp(sum.data(), r.data() + kHeaderLen, kTagLen) != 0) {
        co_return Fail(Error::New("shadow-tls v3: HMAC mismatch, possible data corruption"));
      }
      XorSlice(body, read_hmac_key_);
      std::memmove(r.data() + kTagLen, r.data(), kHeaderLen);
      const size_t len = r.size() - kHeaderLen - kTagLen;
      r[7] = uint8_t(len >> 8);
      r[8] = uint8_t(len);
      start = kTagLen;
      authorized_ = true;
    }
  }
  pending_ = std::move(r);
  pending_off_ = start;
  const size_t n = std::min(b.size(), pending_.size() - pending_off_);
  std::memcpy(b.data(), pending_.data() + pending_off_, n);
  pending_off_ += n;
  co_return n;
}

StreamWrapper::Authorization StreamWrapper::Authorized() const {
  Authorization a;
  a.tls13 = tls13_;
  a.authorized = authorized_;
  if (server_random_) a.server_random = *server_random_;
  a.read_hmac = read_hmac_;
  return a;
}

// ---- version 3 data connection ----

Task<Status> VerifiedConn::WriteRecord(std::span<const uint8_t> chunk) {
  hmac_add_.Write(chunk);
  auto sum = hmac_add_.Sum();
  hmac_add_.Write(std::span<const uint8_t>(sum.data(), kTagLen));
  const size_t len = chunk.size() + kTagLen;
  const std::array<uint8_t, kHeaderLen + kTagLen> head{
      kApplicationData, 3, 3, uint8_t(len >> 8), uint8_t(len), sum[0], sum[1], sum[2], sum[3]};
  co_return co_await WriteFramed(*next_, wbuf_, head, chunk);
}

Task<Result<size_t>> VerifiedConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  auto g = co_await write_mu_->Lock();
  if (!g) co_return Fail(g.error());
  size_t done = 0;
  while (done < b.size()) {
    auto chunk = b.subspan(done, std::min(kMaxChunk, b.size() - done));
    if (auto s = co_await WriteRecord(chunk); !s) co_return Fail(s.error());
    done += chunk.size();
  }
  co_return done;
}

Task<Result<Bytes>> VerifiedConn::ReadRecord() {
  if (!reading_) {
    read_buffer_.assign(kHeaderLen, 0);
    read_offset_ = 0;
    reading_ = true;
  }
  while (read_offset_ < kHeaderLen) {
    auto n = co_await next_->Read(std::span<uint8_t>(read_buffer_).subspan(read_offset_));
    if (!n) co_return Fail(n.error());
    read_offset_ += *n;
    if (read_offset_ == kHeaderLen) {
      read_buffer_.resize(kHeaderLen + ((size_t(read_buffer_[3]) << 8) | read_buffer_[4]));
    }
  }
  while (read_offset_ < read_buffer_.size()) {
    auto n = co_await next_->Read(std::span<uint8_t>(read_buffer_).subspan(read_offset_));
    if (!n) co_return Fail(n.error());
    read_offset_ += *n;
  }
  reading_ = false;
  read_offset_ = 0;
  co_return std::move(read_buffer_);
}

Task<Result<size_t>> VerifiedConn::Read(std::span<uint8_t> b) {
  for (;;) {
    if (pending_off_ < pending_.size()) {
      const size_t n = std::min(b.size(), pending_.size() - pending_off_);
      std::memcpy(b.data(), pending_.data() + pending_off_, n);
      pending_off_ += n;
      co_return n;
    }
    auto rec = co_await ReadRecord();
    if (!rec) {
      if (!rec.error().Timeout()) co_await SendAlert(*next_);
      co_return Fail(rec.error());
    }
    const Bytes& r = *rec;
    if (r[0] == kAlert) {
      co_return Fail(Error::Wrap("shadow-tls: remote alert", net::ErrClosed()));
    }
    if (r[0] != kApplicationData) {
      co_await SendAlert(*next_);
      co_return Fail(Errorf("shadow-tls: unexpected TLS record type: %d", int(r[0])));
    }
    if (hmac_ignore_) {
      if (VerifyApplicationData(r, *hmac_ignore_, false)) continue;
      hmac_ignore_.reset();
    }
    if (!VerifyApplicationData(r, hmac_verify_, true)) {
      co_await SendAlert(*next_);
      co_return Fail(Error::New("shadow-tls: application data verification failed"));
    }
    pending_.assign(r.begin() + kHeaderLen + kTagLen, r.end());
    pending_off_ = 0;
    if (pending_.empty()) co_return size_t(0);
  }
}

}  // namespace orvane::transport::shadowtls
