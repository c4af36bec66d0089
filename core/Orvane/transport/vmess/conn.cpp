// The request header, the chunked body and the response header of one VMess stream.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/bytes/endian.h"
#include "common/crypto/aead/aead.h"
#include "common/crypto/cipher/stream.h"
#include "common/net/wrap/relay.h"
#include "common/utils/uuid.h"
#include "transport/vmess/vmess.h"
#include "transport/vmess/vmess_internal.h"

namespace orvane::transport::vmess {

namespace aead = crypto::aead;
namespace cipher = crypto::cipher;

namespace {

std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Id Md5Of(std::span<const uint8_t> a) {
  Id out{};
  unsigned len = 0;
  EVP_Digest(a.data(), a.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

Id Sha256First16(std::span<const uint8_t> a) {
  uint8_t d[32];
  unsigned len = 0;
  EVP_Digest(a.data(), a.size(), d, &len, EVP_sha256(), nullptr);
  Id out;
  std::memcpy(out.data(), d, 16);
  return out;
}

bool HasAesHardware() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#else
  return true;
#endif
}

const Error& ErrVersion() {
  static const Error e = Error::New("unexpected response version");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

}  // namespace

const Error& ErrBadChunk() {
  static const Error e = Error::New("vmess: invalid chunk");
  return e;
}
const Error& ErrResponseHeader() {
  static const Error e = Error::New("vmess: failed to read response header");
  return e;
}

Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto") return HasAesHardware() ? Security::kAes128Gcm : Security::kChaCha20Poly1305;
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  if (name == "aes-128-cfb") return Security::kAes128Cfb;
  if (name == "aes-128-gcm") return Security::kAes128Gcm;
  if (name == "chacha20-poly1305") return Security::kChaCha20Poly1305;
  return Fail(Errorf("vmess: unsupported security type %s", name));
}

// ---- body ------------------------------------------------------------------------------------

Result<aead::AeadPtr> NewBodyAead(Security sec, std::span<const uint8_t> key) {
  if (sec == Security::kAes128Gcm) return aead::NewAesGcm(key);
  uint8_t k[32];
  auto a = Md5Of(key);
  auto b = Md5Of(a);
  std::memcpy(k, a.data(), 16);
  std::memcpy(k + 16, b.data(), 16);
  return aead::NewChaCha20Poly1305(std::span<const uint8_t>(k, 32));
}

Result<Body> Body::New(const Session& s, bool request) {
  Body b;
  b.sec_ = s.sec;
  const Id& key = request ? s.req_key : s.resp_key;
  const Id& iv = request ? s.req_iv : s.resp_iv;
  b.iv_ = iv;
  b.chunked_ = (s.opt & kOptChunkStream) != 0;
  const bool is_aead = s.sec == Security::kAes128Gcm || s.sec == Security::kChaCha20Poly1305;
  if (is_aead) {
    auto a = NewBodyAead(s.sec, key);
    if (!a) return Fail(a.error());
    b.aead_ = std::move(*a);
  }
  if (s.sec == Security::kAes128Cfb && request) {
    auto c = cipher::NewAesCfb(key, iv, true);
    if (!c) return Fail(c.error());
    b.cfb_ = std::move(*c);
  }
  b.auth_len_ = (s.opt & kOptAuthenticatedLength) != 0 && is_aead;
  if (b.auth_len_) {
    b.len_iv_ = s.req_iv;
    auto k = Kdf16(s.req_key, {Text("auth_len")});
    auto a = NewBodyAead(s.sec, k);
    if (!a) return Fail(a.error());
    b.len_aead_ = std::move(*a);
  }
  if (s.opt & kOptChunkMasking) b.mask_.emplace(iv);
  b.pad_ = (s.opt & kOptGlobalPadding) != 0 && b.mask_.has_value();
  return b;
}

size_t Body::Overhead() const {
  if (aead_) return 16;
  if (sec_ == Security::kAes128Cfb) return 4;
  return 0;
}

namespace {

void CountNonce(uint8_t out[12], uint16_t count, const Id& iv) {
  out[0] = uint8_t(count >> 8);
  out[1] = uint8_t(count);
  std::memcpy(out + 2, iv.data() + 2, 10);
}

}  // namespace

Status Body::SealChunk(std::span<const uint8_t> payload, std::vector<uint8_t>& out,
                       const RandFn& rand) {
  const size_t pad = pad_ ? mask_->Next16() % 64 : 0;
  const size_t sealed = payload.size() + Overhead();
  const size_t total = sealed + pad;
  const size_t start = out.size();
  if (auth_len_) {
    uint8_t plain[2] = {uint8_t((total - 16) >> 8), uint8_t(total - 16)};
    uint8_t nonce[12];
    CountNonce(nonce, len_count_++, len_iv_);
    out.resize(start + 18);
    auto n = len_aead_->Seal(nonce, plain, out.data() + start);
    if (!n) return Fail(n.error());
  } else {
    uint16_t len = uint16_t(total);
    if (mask_) len ^= mask_->Next16();
    out.push_back(uint8_t(len >> 8));
    out.push_back(uint8_t(len));
  }
  const size_t data = out.size();
  out.resize(data + sealed + pad);
  if (aead_) {
    uint8_t nonce[12];
    CountNonce(nonce, count_++, iv_);
    auto n = aead_->Seal(nonce, payload, out.data() + data);
    if (!n) return Fail(n.error());
  } else if (sec_ == Security::kAes128Cfb) {
    const uint32_t h = Fnv1a(payload);
    for (int i = 0; i < 4; ++i) out[data + size_t(i)] = uint8_t(h >> (24 - 8 * i));
    if (!payload.empty()) std::memcpy(out.data() + data + 4, payload.data(), payload.size());
  } else if (!payload.empty()) {
    std::memcpy(out.data() + data, payload.data(), payload.size());
  }
  if (pad > 0) rand(std::span<uint8_t>(out.data() + data + sealed, pad));
  if (cfb_) {
    if (auto st = cfb_->XorKeyStream(out.data() + start, out.data() + start, out.size() - start);
        !st)
      return st;
  }
  return Ok();
}

Result<Body::Length> Body::OpenLength(std::span<uint8_t> field) {
  if (cfb_) {
    if (auto st = cfb_->XorKeyStream(field.data(), field.data(), field.size()); !st)
      return Fail(st.error());
  }
  Length l;
  l.padding = pad_ ? mask_->Next16() % 64 : 0;
  if (auth_len_) {
    uint8_t nonce[12];
    CountNonce(nonce, len_count_++, len_iv_);
    uint8_t plain[2];
    auto n = len_aead_->Open(nonce, field, plain);
    if (!n || *n != 2) return Fail(ErrBadChunk());
    l.total = (size_t(plain[0]) << 8 | plain[1]) + 16;
  } else {
    uint16_t len = uint16_t(field[0] << 8 | field[1]);
    if (mask_) len ^= mask_->Next16();
    l.total = len;
  }
  if (l.total < l.padding + Overhead()) return Fail(ErrBadChunk());
  return l;
}

Result<std::span<uint8_t>> Body::OpenData(std::span<uint8_t> chunk, size_t padding,
                                           std::span<uint8_t> into) {
  if (aead_ && !cfb_ && chunk.size() - padding <= into.size() + Overhead()) {
    uint8_t nonce[12];
    CountNonce(nonce, count_++, iv_);
    auto n = aead_->Open(nonce, chunk.first(chunk.size() - padding), into.data());
    if (!n) return Fail(ErrBadChunk());
    return into.first(*n);
  }
  if (cfb_) {
    if (auto st = cfb_->XorKeyStream(chunk.data(), chunk.data(), chunk.size()); !st)
      return Fail(st.error());
  }
  auto sealed = chunk.first(chunk.size() - padding);
  if (aead_) {
    uint8_t nonce[12];
    CountNonce(nonce, count_++, iv_);
    auto n = aead_->Open(nonce, sealed, sealed.data());
    if (!n) return Fail(ErrBadChunk());
    return sealed.first(*n);
  }
  if (sec_ == Security::kAes128Cfb) {
    const uint32_t want = bytes::LoadBE32(sealed.data());
    if (Fnv1a(sealed.subspan(4)) != want) return Fail(ErrBadChunk());
    return sealed.subspan(4);
  }
  return sealed;
}

// ---- connection ------------------------------------------------------------------------------

net::Task<Status> Conn::Need(size_t n) {
  if (rbuf_.empty()) rbuf_.resize(std::max(n, kReadAhead));
  while (w_ - r_ < n) {
    // Bytes already taken are dropped before the next lower read whenever the room left behind
    // them is below one whole chunk, so that a read never lands in a small tail of the buffer.
    if (rbuf_.size() - w_ < std::max(n - (w_ - r_), kMaxChunk + 18)) {
      std::memmove(rbuf_.data(), rbuf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
      if (rbuf_.size() < n) rbuf_.resize(n);
    }
    const size_t room = rbuf_.size() - w_;
    auto got = co_await next_->Read(std::span<uint8_t>(rbuf_).subspan(w_));
    if (!got) {
      if (Is(got.error(), net::ErrEOF()) && w_ > r_) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(got.error());
    }
    w_ += *got;
    // A lower read that filled all the room had more waiting: a stream that keeps doing so
    // (a download) reads ahead further, with fewer lower reads and larger reads above.
    if (*got == room && rbuf_.size() < kBulkReadAhead) rbuf_.resize(kBulkReadAhead);
  }
  co_return Ok();
}

std::span<uint8_t> Conn::Take(size_t n) {
  auto s = std::span<uint8_t>(rbuf_).subspan(r_, n);
  r_ += n;
  return s;
}

net::Task<Status> Conn::ReadResponseHeader() {
  if (s_.aead) {
    if (auto st = co_await Need(18); !st) co_return st;
    auto lk = Kdf16(s_.resp_key, {Text("AEAD Resp Header Len Key")});
    auto ln = Kdf(s_.resp_iv, {Text("AEAD Resp Header Len IV")});
    auto la = aead::NewAesGcm(lk);
    if (!la) co_return Fail(la.error());
    auto field = Take(18);
    auto n = (*la)->Open(ln.data(), field, field.data());
    if (!n || *n != 2) co_return Fail(ErrResponseHeader());
    const size_t len = size_t(field[0]) << 8 | field[1];
    if (len < 4) co_return Fail(ErrResponseHeader());
    if (auto st = co_await Need(len + 16); !st) co_return st;
    auto hk = Kdf16(s_.resp_key, {Text("AEAD Resp Header Key")});
    auto hn = Kdf(s_.resp_iv, {Text("AEAD Resp Header IV")});
    auto ha = aead::NewAesGcm(hk);
    if (!ha) co_return Fail(ha.error());
    auto hdr = Take(len + 16);
    auto m = (*ha)->Open(hn.data(), hdr, hdr.data());
    if (!m) co_return Fail(ErrResponseHeader());
    if (hdr[0] != s_.v) co_return Fail(ErrVersion());
    if (s_.sec == Security::kAes128Cfb) {
      auto c = cipher::NewAesCfb(s_.resp_key, s_.resp_iv, false);
      if (!c) co_return Fail(c.error());
      rx_.cfb_ = std::move(*c);
    }
    co_return Ok();
  }
  auto c = cipher::NewAesCfb(s_.resp_key, s_.resp_iv, false);
  if (!c) co_return Fail(c.error());
  if (auto st = co_await Need(4); !st) co_return st;
  auto hdr = Take(4);
  if (auto st = (*c)->XorKeyStream(hdr.data(), hdr.data(), 4); !st) co_return st;
  if (hdr[0] != s_.v) co_return Fail(ErrVersion());
  const size_t extra = hdr[3];
  if (extra > 0) {
    if (auto st = co_await Need(extra); !st) co_return st;
    auto cmd = Take(extra);
    if (auto st = (*c)->XorKeyStream(cmd.data(), cmd.data(), extra); !st) co_return st;
  }
  // The old header's stream goes on over an AES-CFB body.
  if (s_.sec == Security::kAes128Cfb) rx_.cfb_ = std::move(*c);
  co_return Ok();
}

net::Task<Status> Conn::NextChunk(std::span<uint8_t> into) {
  if (!pending_) {
    const size_t field = rx_.LengthSize();
    if (auto st = co_await Need(field); !st) co_return st;
    auto len = rx_.OpenLength(Take(field));
    if (!len) co_return Fail(len.error());
    pending_ = *len;
  }
  if (auto st = co_await Need(pending_->total); !st) co_return st;
  const Body::Length len = *pending_;
  pending_.reset();
  auto data = rx_.OpenData(Take(len.total), len.padding, into);
  if (!data) co_return Fail(data.error());
  if (data->empty()) co_return Fail(net::ErrEOF());
  held_ = *data;
  co_return Ok();
}

Result<bool> Conn::BufferedChunk(std::span<uint8_t> into) {
  if (!pending_) {
    const size_t field = rx_.LengthSize();
    if (w_ - r_ < field) return false;
    auto len = rx_.OpenLength(Take(field));
    if (!len) return Fail(len.error());
    pending_ = *len;
  }
  if (w_ - r_ < pending_->total) return false;
  const Body::Length len = *pending_;
  pending_.reset();
  auto data = rx_.OpenData(Take(len.total), len.padding, into);
  if (!data) return Fail(data.error());
  if (data->empty()) return Fail(net::ErrEOF());
  held_ = *data;
  return true;
}

net::Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (broken_) co_return Fail(broken_);
  if (b.empty()) co_return 0;
  if (!response_read_) {
    if (auto st = co_await ReadResponseHeader(); !st) {
      broken_ = st.error();
      // What follows a header that is not ours is never read as a stream.
      if (Is(broken_, ErrVersion()) || Is(broken_, ErrResponseHeader())) (void)next_->Close();
      co_return Fail(broken_);
    }
    response_read_ = true;
  }
  if (!rx_.Chunked()) {
    if (r_ < w_) {
      const size_t n = std::min(b.size(), w_ - r_);
      std::memcpy(b.data(), rbuf_.data() + r_, n);
      r_ += n;
      co_return n;
    }
    co_return co_await next_->Read(b);
  }
  if (held_.empty()) {
    const auto into = udp_ ? std::span<uint8_t>() : b;
    if (auto st = co_await NextChunk(into); !st) {
      // A read stopped by its deadline (the tunnel's peek) leaves the chunk half read: what
      // arrived stays buffered and the next read goes on from there.
      if (st.error().Timeout() || Is(st.error(), net::ErrCanceled())) co_return Fail(st.error());
      broken_ = st.error();
      co_return Fail(broken_);
    }
  }
  if (udp_) {
    const size_t n = std::min(b.size(), held_.size());
    std::memcpy(b.data(), held_.data(), n);
    held_ = {};
    co_return n;
  }
  size_t n = Deliver(b, 0);
  // Every further chunk already buffered whole goes into the same read while it fits; a failure
  // (the end chunk included) is kept for the next read, after these bytes.
  while (held_.empty() && n < b.size()) {
    auto more = BufferedChunk(b.subspan(n));
    if (!more) {
      broken_ = more.error();
      break;
    }
    if (!*more) break;
    n += Deliver(b, n);
  }
  co_return n;
}

net::Task<void> Conn::WaitReadable() {
  if (broken_ || r_ < w_ || !held_.empty()) co_return;
  // Only the next layer may be waited for, or what it lets a reader read in its place: below a
  // layer that keeps bytes of its own (a TLS stream's records), the socket can be quiet while
  // that layer has bytes to give.
  net::ReadWaiter* lower = nullptr;
  for (auto c = next_; c && !lower; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
    lower = dynamic_cast<net::ReadWaiter*>(c.get());
  }
  if (!lower) co_return;
  // Nothing is read ahead: the buffer is made again by the read that follows.
  std::vector<uint8_t>().swap(rbuf_);
  r_ = w_ = 0;
  co_await lower->WaitReadable();
}

size_t Conn::Deliver(std::span<uint8_t> b, size_t n) {
  if (held_.data() == b.data() + n) {
    const size_t k = held_.size();
    held_ = {};
    return k;
  }
  const size_t k = std::min(b.size() - n, held_.size());
  std::memcpy(b.data() + n, held_.data(), k);
  held_ = held_.subspan(k);
  return k;
}

namespace {
constexpr size_t kKeptWriteBuffer = 256 * 1024;
}  // namespace

size_t Conn::MaxChunkPayload() const { return kMaxChunk - tx_.Overhead() - 64; }

net::Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (udp_ && b.size() > MaxChunkPayload()) co_return Fail(Error::New("vmess: datagram too large"));
  // The chunks of one write leave in one lower write, built in a buffer kept for the next write
  // (taken out meanwhile, so that a write running at the same time builds its own; one that grew
  // for an unusually large write is let go after it).
  std::vector<uint8_t> out = std::move(wbuf_);
  out.clear();
  // Each chunk adds at most its length field (sealed: 18 bytes), a tag and 63 bytes of padding.
  const size_t chunks = b.size() / MaxChunkPayload() + 1;
  out.reserve(header_.size() + b.size() + chunks * (18 + 16 + 64));
  out.insert(out.end(), header_.begin(), header_.end());
  if (!tx_.Chunked()) {
    out.insert(out.end(), b.begin(), b.end());
  } else {
    size_t done = 0;
    while (done < b.size()) {
      auto piece = b.subspan(done, std::min(MaxChunkPayload(), b.size() - done));
      if (auto st = tx_.SealChunk(piece, out, rand_); !st) co_return Fail(st.error());
      done += piece.size();
    }
  }
  if (out.empty()) co_return 0;
  auto w = co_await next_->Write(out);
  // Only a stream that writes whole chunks (a bulk transfer) keeps its buffer; a small write
  // leaves none behind on a connection that then goes quiet.
  if (b.size() >= MaxChunkPayload() && out.capacity() <= kKeptWriteBuffer) wbuf_ = std::move(out);
  if (!w) co_return Fail(w.error());
  header_.clear();
  co_return b.size();
}

net::Task<Status> Conn::CloseWrite() {
  std::vector<uint8_t> out(header_.begin(), header_.end());
  if (tx_.Chunked() && !ended_) {
    if (auto st = tx_.SealChunk({}, out, rand_); !st) co_return st;
    ended_ = true;
  }
  if (!out.empty()) {
    auto w = co_await next_->Write(out);
    if (!w) co_return Fail(w.error());
    header_.clear();
  }
  co_await net::wrap::CloseWrite(next_);
  co_return Ok();
}

net::Task<Status> Conn::Flush() {
  if (header_.empty()) co_return Ok();
  auto w = co_await next_->Write(header_);
  if (!w) co_return Fail(w.error());
  header_.clear();
  co_return Ok();
}

// ---- request ---------------------------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::New(std::string_view uuid, std::string_view security,
                                            size_t alter_id, ClientOptions opts) {
  auto sec = ParseSecurity(security);
  if (!sec) return Fail(sec.error());
  // Servers derive the legacy ids from a 16-bit count; more would never be recognised.
  if (alter_id > kMaxAlterIds) {
    return Fail(Errorf("vmess: alter id %d is above %d", alter_id, kMaxAlterIds));
  }
  std::shared_ptr<Client> c(new Client());
  c->id_ = utils::UUIDMap(uuid).bytes;
  c->cmd_key_ = CmdKey(c->id_);
  c->alter_ids_ = AlterIds(c->id_, alter_id);
  c->security_ = *sec;
  c->opts_ = std::move(opts);
  if (!c->opts_.rand) c->opts_.rand = CryptoRand;
  if (!c->opts_.now) throw std::invalid_argument("vmess client: no clock given");
  return c;
}

namespace {

// The destination in the instruction's form: port, then type (1 IPv4, 2 name, 3 IPv6), address.
void AppendAddress(std::vector<uint8_t>& out, const netip::SocksAddr& a) {
  auto b = a.Bytes();
  if (b.empty()) {
    out.insert(out.end(), {0, 0, 1, 0, 0, 0, 0});
    return;
  }
  const size_t body = b.size() - 3;  // address bytes (with a name's length byte)
  out.push_back(b[b.size() - 2]);
  out.push_back(b[b.size() - 1]);
  out.push_back(a.Type() == netip::kSocksAtypIPv4         ? 1
                : a.Type() == netip::kSocksAtypDomainName ? 2
                                                          : 3);
  out.insert(out.end(), b.begin() + 1, b.begin() + 1 + long(body));
}

}  // namespace

net::ConnPtr Client::NewConn(net::ConnPtr c, uint8_t command, const netip::SocksAddr& dst) {
  const RandFn& rand = opts_.rand;
  Session s;
  s.sec = security_;
  s.aead = alter_ids_.empty();
  rand(s.req_iv);
  rand(s.req_key);
  uint8_t vp[2];
  rand(vp);
  s.v = vp[0];
  const size_t padding = vp[1] % 16;

  uint8_t wire_sec = uint8_t(security_);
  switch (security_) {
    case Security::kZero:
      wire_sec = uint8_t(Security::kNone);
      s.opt = 0;
      break;
    case Security::kAes128Cfb:
      s.opt = kOptChunkStream;
      break;
    case Security::kNone:
      s.opt = kOptChunkStream | kOptChunkMasking;
      break;
    default:
      s.opt = kOptChunkStream | kOptChunkMasking;
      if (opts_.global_padding) s.opt |= kOptGlobalPadding;
      if (opts_.authenticated_length) s.opt |= kOptAuthenticatedLength;
  }

  std::vector<uint8_t> ins;
  ins.push_back(1);
  ins.insert(ins.end(), s.req_iv.begin(), s.req_iv.end());
  ins.insert(ins.end(), s.req_key.begin(), s.req_key.end());
  ins.push_back(s.v);
  ins.push_back(s.opt);
  ins.push_back(uint8_t(padding << 4 | wire_sec));
  ins.push_back(0);
  ins.push_back(command);
  if (command != kCommandMux) AppendAddress(ins, dst);
  const size_t at = ins.size();
  ins.resize(at + padding);
  rand(std::span<uint8_t>(ins.data() + at, padding));
  const uint32_t f = Fnv1a(ins);
  for (int i = 0; i < 4; ++i) ins.push_back(uint8_t(f >> (24 - 8 * i)));

  const uint64_t now = uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(opts_.now().time_since_epoch()).count());
  std::vector<uint8_t> header;
  if (s.aead) {
    s.resp_key = Sha256First16(s.req_key);
    s.resp_iv = Sha256First16(s.req_iv);
    uint8_t r4[4], nonce[8];
    rand(r4);
    rand(nonce);
    header = SealAeadHeader(cmd_key_, AuthId(cmd_key_, now, r4), nonce, ins);
  } else {
    s.resp_key = Md5Of(s.req_key);
    s.resp_iv = Md5Of(s.req_iv);
    uint8_t pick[3];
    rand(pick);
    const uint64_t t = now + uint64_t(int64_t(pick[0] % 61) - 30);
    const Id& id = alter_ids_[(size_t(pick[1]) << 8 | pick[2]) % alter_ids_.size()];
    header = SealLegacyHeader(cmd_key_, id, t, ins);
  }
  return std::make_shared<Conn>(std::move(c), s, std::move(header), command == kCommandUDP,
                                opts_.rand);
}

std::vector<uint8_t> SealAeadHeader(const Id& cmd_key, const Id& auth_id,
                                    std::span<const uint8_t, 8> nonce,
                                    std::span<const uint8_t> instruction) {
  std::vector<uint8_t> out(auth_id.begin(), auth_id.end());
  out.resize(16 + 18);
  uint8_t len[2] = {uint8_t(instruction.size() >> 8), uint8_t(instruction.size())};
  auto lk = Kdf16(cmd_key, {Text("VMess Header AEAD Key_Length"), auth_id, nonce});
  auto ln = Kdf(cmd_key, {Text("VMess Header AEAD Nonce_Length"), auth_id, nonce});
  auto la = aead::NewAesGcm(lk);
  (void)(*la)->Seal(ln.data(), len, out.data() + 16, auth_id);
  out.insert(out.end(), nonce.begin(), nonce.end());
  const size_t at = out.size();
  out.resize(at + instruction.size() + 16);
  auto hk = Kdf16(cmd_key, {Text("VMess Header AEAD Key"), auth_id, nonce});
  auto hn = Kdf(cmd_key, {Text("VMess Header AEAD Nonce"), auth_id, nonce});
  auto ha = aead::NewAesGcm(hk);
  (void)(*ha)->Seal(hn.data(), instruction, out.data() + at, auth_id);
  return out;
}

std::vector<uint8_t> SealLegacyHeader(const Id& cmd_key, const Id& id, uint64_t t,
                                      std::span<const uint8_t> instruction) {
  uint8_t tb[8];
  for (int i = 0; i < 8; ++i) tb[i] = uint8_t(t >> (56 - 8 * i));
  std::vector<uint8_t> out(16);
  unsigned len = 0;
  HMAC(EVP_md5(), id.data(), int(id.size()), tb, 8, out.data(), &len);
  uint8_t four[32];
  for (int i = 0; i < 4; ++i) std::memcpy(four + 8 * i, tb, 8);
  const Id iv = Md5Of(std::span<const uint8_t>(four, 32));
  auto c = cipher::NewAesCfb(cmd_key, iv, true);
  const size_t at = out.size();
  out.insert(out.end(), instruction.begin(), instruction.end());
  (void)(*c)->XorKeyStream(out.data() + at, out.data() + at, instruction.size());
  return out;
}

net::Task<Result<net::ConnPtr>> Client::Start(net::ConnPtr conn, bool early) {
  if (!early) {
    if (auto st = co_await static_cast<Conn&>(*conn).Flush(); !st) co_return Fail(st.error());
  }
  co_return conn;
}

net::Task<Result<net::ConnPtr>> Client::StreamConn(net::ConnPtr c, const netip::SocksAddr& dst,
                                                   bool early) {
  return Start(NewConn(std::move(c), kCommandTCP, dst), early);
}

net::Task<Result<net::ConnPtr>> Client::StreamPacketConn(net::ConnPtr c,
                                                         const netip::SocksAddr& dst, bool early) {
  return Start(NewConn(std::move(c), kCommandUDP, dst), early);
}

}  // namespace orvane::transport::vmess
