/*
 * Turns streams and datagrams into sealed Shadowsocks 2022 traffic and back, for both client and
 * server. A Method holds the algorithm, keys and clock; StreamConn uses it at either end of a
 * stream, ClientPackets at the client end of UDP, and Service accepts streams and keeps the
 * server's UDP sessions. Each stream direction has its own salt, derived key and counting nonce,
 * so pieces must be sealed and opened in wire order. A server stream needs its handshake before
 * any write, because that supplies the key and the salt the reply echoes. Datagrams carry session
 * and packet ids, which replay windows check.
 */
#include "transport/shadowsocks/ss2022/ss2022.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/base64/base64.h"
#include "common/bufpool/bufpool.h"
#include "common/bytes/endian.h"
#include "common/crypto/blake3/blake3.h"
#include "common/net/io.h"
#include "common/net/wrap/conns.h"
#include "common/netip/destination.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::shadowsocks::ss2022 {

using net::Task;
namespace aead = crypto::aead;

// Defines a function that returns one Error object, built on the first call and shared by later
// calls, so handing out the same error again builds nothing new.
#define SS2022_ERROR(fn, text)               \
  const Error& fn() {                        \
    static const Error e = Error::New(text); \
    return e;                                \
  }
SS2022_ERROR(ErrBadTimestamp, "bad timestamp")
SS2022_ERROR(ErrSaltNotUnique, "salt not unique")
SS2022_ERROR(ErrBadHeaderType, "bad header type")
SS2022_ERROR(ErrBadRequestSalt, "bad request salt")
SS2022_ERROR(ErrNoPadding, "no padding")
SS2022_ERROR(ErrBadHeader, "bad header")
SS2022_ERROR(ErrUserNotFound, "user not found")
SS2022_ERROR(ErrPacketReplay, "packet id replayed")
#undef SS2022_ERROR

namespace {

struct MethodInfo {
  std::string_view name;
  Algo algo;
  // The exact length in bytes that ParseKeys demands of every key in the password.
  size_t key_size;
};
constexpr MethodInfo kMethods[] = {
    {"2022-blake3-aes-128-gcm", Algo::kAesGcm, 16},
    {"2022-blake3-aes-256-gcm", Algo::kAesGcm, 32},
    {"2022-blake3-chacha20-poly1305", Algo::kChaCha20Poly1305, 32},
    {"2022-blake3-chacha8-poly1305", Algo::kChaCha8Poly1305, 32},
    {"2022-blake3-aes-128-ccm", Algo::kAesCcm, 16},
    {"2022-blake3-aes-256-ccm", Algo::kAesCcm, 32},
};

void RandomBytes(std::span<uint8_t> b) {
  // Callers pass an empty span when there is no padding to fill, as ClientPrelude does when the
  // first write carries payload.
  if (!b.empty()) RAND_bytes(b.data(), static_cast<int>(b.size()));
}
uint64_t RandomU64() {
  uint64_t v = 0;
  RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

// Adds one to the nonce as a little-endian counter: a byte that wraps to zero carries into the
// next. FF FF 00 becomes 00 00 01, while 05 00 becomes 06 00 and stops at the first byte. Both
// ends must step it the same way or the next piece will not open.
void Increment(uint8_t nonce[12]) {
  for (int i = 0; i < 12; ++i) {
    if (++nonce[i] != 0) break;
  }
}

// The length of the SOCKS address at the front of b; 0 when there is no whole one.
size_t SocksLen(std::span<const uint8_t> b) { return netip::SocksAddrLen(b).value_or(0); }

// Encodes an address in SOCKS form for a datagram. A valid IP and port is used directly; anything
// else, such as a host name, is parsed from its text form and may fail there.
Result<Bytes> SocksOf(const net::NetAddr& addr) {
  netip::Destination to;
  if (auto ap = addr.GetAddrPort(); ap && ap->addr().IsValid()) {
    to = netip::Destination::FromAddrPort(netip::AddrPortFrom(ap->addr().Unmap(), ap->port()));
  } else {
    auto d = netip::Destination::Parse(addr.String());
    if (!d) return Fail(d.error());
    to = std::move(*d);
  }
  std::string s;
  if (auto st = to.AppendSocks(s); !st) return Fail(st.error());
  return Bytes(s.begin(), s.end());
}

// The first 16 bytes of the key's BLAKE3 hash: exactly one AES block, which is how a user's key is
// named in an identity header without being sent itself.
std::array<uint8_t, 16> KeyHash16(std::span<const uint8_t> key) {
  auto h = crypto::blake3::Hash(key);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), h.data(), 16);
  return out;
}

// Runs one raw AES block in either direction; the key length picks AES-128 or AES-256 and any
// other length fails. There is no tag, so a wrong key still yields 16 bytes of output, and callers
// have to find that out from a user lookup or from the sealed body.
Status AesBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16], bool enc) {
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                        : key.size() == 32 ? EVP_aes_256_ecb()
                                           : nullptr;
  if (!c) return Fail("ss2022: bad AES key size");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Fail("ss2022: cipher context");
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, 16) == 1 && len == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail("ss2022: AES block failed");
  return Ok();
}

}  // namespace

bool IsMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return true;
  }
  return false;
}

// Derives a key as long as the input key from the key followed by the salt. The context string
// keeps uses apart, so the same key and salt give unrelated results for sessions and for identity
// headers. For streams the salt is the random one sent in front; for datagrams it is the 8-byte
// session id.
Bytes DeriveSubkey(std::string_view context, std::span<const uint8_t> key,
                   std::span<const uint8_t> salt) {
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(key.size());
  crypto::blake3::DeriveKey({reinterpret_cast<const uint8_t*>(context.data()), context.size()},
                            material, out);
  return out;
}

Status AesEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
  return AesBlock(key, in, out, true);
}
Status AesDecryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
  return AesBlock(key, in, out, false);
}

// Tells whether a packet id is still acceptable, without recording it. Anything newer than last_
// passes; an id kSize or more behind is refused, since the window no longer knows whether it was
// seen. With last_ at 100, id 97 looks at bit 3. Callers call Add only once the packet has opened
// and its fields are valid, so a forged packet cannot use up an id.
bool ReplayWindow::Check(uint64_t id) const {
  if (!any_ || id > last_) return true;
  const uint64_t back = last_ - id;
  if (back >= kSize) return false;
  return !seen_[back];
}

// Records an id. Bit n of seen_ stands for the id last_ - n, so a newer id shifts the whole
// window: going from 100 to 103 moves the bit of 100 from 0 to 3 and sets bit 0 for 103.
void ReplayWindow::Add(uint64_t id) {
  if (!any_) {
    any_ = true;
    last_ = id;
    seen_.reset();
    seen_[0] = true;
    return;
  }
  if (id > last_) {
    const uint64_t d = id - last_;
    if (d >= kSize) {
      // The jump is as wide as the window, so nothing recorded before can still be inside it.
      seen_.reset();
    } else {
      seen_ <<= d;
    }
    seen_[0] = true;
    last_ = id;
    return;
  }
  const uint64_t back = last_ - id;
  // An id that has already fallen out of the window needs no mark, because Check refuses it by its
  // distance.
  if (back < kSize) seen_[back] = true;
}

// Returns true and remembers the salt if it is not in the pool, false if it is. Lookup and
// insertion happen under one lock, so of two connections racing with the same salt only one gets
// true.
bool SaltPool::CheckAndAdd(std::span<const uint8_t> salt) {
  const auto now = clock_->Now();
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lk(mu_);
  // Entries are queued in order of arrival with the same lifetime, so clearing can stop at the
  // first one that has not expired. set_ and order_ hold the same salts and have to shrink
  // together.
  while (!order_.empty() && order_.front().first <= now) {
    set_.erase(order_.front().second);
    order_.pop_front();
  }
  // A repeated salt leaves the first entry's expiry as it was; replays do not prolong it.
  if (!set_.insert(key).second) return false;
  order_.emplace_back(now + kSaltTTL, std::move(key));
  return true;
}

namespace {

const MethodInfo* FindMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The password's keys for a method: base64 of the key size each, colon-separated; more than one
// only where the method has identity headers.
Result<std::vector<Bytes>> ParseKeys(const MethodInfo& info, std::string_view password) {
  std::vector<Bytes> keys;
  size_t start = 0;
  for (;;) {
    const size_t colon = password.find(':', start);
    auto piece = password.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto k = base64::Decode(base64::kStdEncoding, piece);
    // The size check also refuses empty pieces, so a trailing or doubled colon is an error and not
    // an extra key.
    if (!k || k->size() != info.key_size) {
      return Fail(Errorf("bad key: a %s key is %d bytes in standard base64", info.name,
                         info.key_size));
    }
    keys.emplace_back(k->begin(), k->end());
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Only the AES methods have identity headers, which are AES blocks made with the keys
  // themselves; with the ChaCha methods a list of keys would have no way to name a user.
  const bool separate_header = info.algo == Algo::kAesGcm || info.algo == Algo::kAesCcm;
  if (keys.size() > 1 && !separate_header) {
    return Fail(Errorf("%s has no identity headers: give one key", info.name));
  }
  return keys;
}

}  // namespace

Result<MethodPtr> Method::New(std::string_view name, std::string_view password,
                              clock::ClockPtr clock) {
  const MethodInfo* info = FindMethod(name);
  if (!info) return Fail(Error::New("unknown method: " + std::string(name)));
  // ClientConn and ClientPacketConn call shared_from_this, which requires the Method to be owned
  // by a shared_ptr from the start.
  auto m = std::shared_ptr<Method>(new Method());
  m->algo_ = info->algo;
  m->key_size_ = info->key_size;
  m->clock_ = clock::Require(std::move(clock), "shadowsocks 2022");
  auto keys = ParseKeys(*info, password);
  if (!keys) return Fail(keys.error());
  m->keys_ = std::move(*keys);
  return MethodPtr(m);
}

// Applies the same name and key checks as New without building a Method, so a configuration can be
// tested without a clock.
Status Method::Check(std::string_view name, std::string_view password) {
  const MethodInfo* info = FindMethod(name);
  if (!info) return Fail(Error::New("unknown method: " + std::string(name)));
  auto keys = ParseKeys(*info, password);
  if (!keys) return Fail(keys.error());
  return Ok();
}

int64_t Method::UnixNow() const {
  // Wall-clock time, since the peer compares it with its own; salt and session lifetimes use the
  // clock's Now instead.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch())
      .count();
}

// Accepts a peer's time up to kTimestampWindow seconds away in either direction, both ends
// included, so a clock that runs ahead is tolerated as much as one that lags.
bool Method::TimestampOk(int64_t ts) const {
  const int64_t d = UnixNow() - ts;
  return d <= kTimestampWindow && d >= -kTimestampWindow;
}

Result<aead::AeadPtr> Method::NewAead(std::span<const uint8_t> key) const {
  switch (algo_) {
    case Algo::kAesGcm:
      return aead::NewAesGcm(key);
    case Algo::kAesCcm:
      return aead::NewAesCcm(key);
    case Algo::kChaCha20Poly1305:
      return aead::NewChaCha20Poly1305(key);
    case Algo::kChaCha8Poly1305:
      return aead::NewChaCha8Poly1305(key);
  }
  return Fail("ss2022: unknown algorithm");
}

// The cipher for datagrams of the methods without a separate header. Its nonce is 24 bytes, long
// enough to be drawn at random per packet, so one key can serve all sessions. Callers test
// SeparateHeader first, because an AES method would fall through to XChaCha20 here.
Result<aead::AeadPtr> Method::NewPacketAead(std::span<const uint8_t> key) const {
  if (algo_ == Algo::kChaCha8Poly1305) return aead::NewXChaCha8Poly1305(key);
  return aead::NewXChaCha20Poly1305(key);
}

namespace {

// Read-ahead storage from the pool (blocks of up to 64 KiB; a larger one from the heap).
class ReadAhead {
 public:
  uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  // Grows to n bytes, keeping the first keep.
  void Grow(size_t n, size_t keep) {
    // The new block is obtained before the old one is replaced, as the kept bytes are copied
    // between them. Spans into the old block are invalid afterwards, and keep must fit in both
    // blocks.
    auto b = bufpool::Get(static_cast<std::ptrdiff_t>(n));
    if (keep > 0) std::memcpy(b.data(), b_.data(), keep);
    b_ = std::move(b);
  }
  void Release() { b_.Release(); }

 private:
  bufpool::Block b_;
};

// A Shadowsocks 2022 stream, either side. The reader keeps a read-ahead block and opens one
// chunk at a time in place; the writer seals each Write into one buffer (salt and header in front
// of the first) and writes it whole. While nothing read ahead is left it holds no read buffer, and
// a relay may wait for its bytes without one of its own (ReadWaiter, through the lower
// connection's wait).
class StreamConn final : public net::ForwardingConn,
                         public net::wrap::HandshakeWaiter,
                         public net::ReadWaiter {
 public:
  StreamConn(net::ConnPtr next, MethodPtr m, bool client)
      : ForwardingConn(std::move(next)), m_(std::move(m)), client_(client) {}

  // Client: prepares the request for target; nothing is sent yet.
  Status InitClient(std::span<const uint8_t> target) {
    // Kept until the first write, which puts the target in the same sealed header as the first
    // payload.
    target_.assign(target.begin(), target.end());
    return InitWriter(m_->UserKey());
  }

  Task<Result<netip::SocksAddr>> ServerHandshake(
      Service& svc, std::span<const uint8_t> identity_key, SaltPool& salts,
      const std::function<Result<Bytes>(std::span<const uint8_t>, const uint8_t*)>& user);

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return 0;
    // A loop and not a single test, because a chunk may be empty: returning 0 for it would look
    // like the end of the stream.
    while (held_off_ == held_.size()) {
      if (broken_) co_return Fail(broken_);
      io_failed_ = false;
      if (auto st = co_await NextChunk(); !st) {
        // A failed read below (a deadline, say) leaves the position intact and may be retried;
        // a chunk that does not open ends the stream for good.
        if (!io_failed_) broken_ = st.error();
        co_return Fail(st.error());
      }
    }
    const size_t n = std::min(b.size(), held_.size() - held_off_);
    std::memcpy(b.data(), held_.data() + held_off_, n);
    held_off_ += n;
    co_return n;
  }

  // Sends all of b or fails. The first round also carries the salt and header, later rounds are
  // plain chunks. On a server that has finished its handshake, kMaxChunk + 10 bytes go out as a
  // first piece of kMaxChunk and a chunk of 10.
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // An empty write does something in one case only: on a client that has not started, it sends
    // the request header alone.
    if (b.empty() && (w_started_ || !client_)) co_return 0;
    size_t done = 0;
    // The test comes last so that the empty first write of a client still goes round once.
    do {
      Bytes out;
      size_t taken = 0;
      if (!w_started_) {
        auto st = client_ ? ClientPrelude(b, out, taken) : ServerPrelude(b, out, taken);
        if (!st) co_return Fail(st.error());
      } else {
        taken = std::min(kMaxChunk, b.size() - done);
        if (auto st = SealChunk(b.subspan(done, taken), out); !st) co_return Fail(st.error());
      }
      if (auto st = co_await WriteAll(out); !st) co_return Fail(st.error());
      w_started_ = true;
      done += taken;
    } while (done < b.size());
    co_return b.size();
  }

  // Sends the client's request before there is payload, by way of an empty Write; ClientPrelude
  // then adds padding. A second call does nothing, and on a server stream the empty Write sends
  // nothing.
  Task<Status> WriteHeaderNow() {
    if (w_started_) co_return Ok();
    auto w = co_await Write({});
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }

  // True on a client until the request has been written, so a caller can tell that the server has
  // not yet heard of the target.
  bool NeedHandshake() const override { return client_ && !w_started_; }
  // ReadWaiter: at once while bytes read ahead or opened are left (or the lower connection cannot
  // wait without a buffer); else the read buffer goes back and the lower connection is waited for.
  Task<void> WaitReadable() override {
    // Waiting below in these cases could block although Read has something to deliver at once, be
    // it bytes or the lasting error.
    if (broken_ || r_ < w_ || held_off_ < held_.size()) co_return;
    net::ReadWaiter* lower = nullptr;
    // Goes down through layers that allow their reader to be bypassed and takes the first that can
    // wait; a layer that does not allow it ends the search.
    for (auto c = next_; c && !lower; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
      lower = dynamic_cast<net::ReadWaiter*>(c.get());
    }
    if (!lower) co_return;
    // Nothing is read ahead: the buffer is made again by the read that follows.
    held_ = {};
    held_off_ = 0;
    rbuf_.Release();
    r_ = w_ = 0;
    co_await lower->WaitReadable();
  }
  // Bytes must pass through the sealing and opening here, and some may already be read ahead, so
  // neither direction may be short-cut to the lower connection.
  bool WriterReplaceable() const override { return false; }
  bool ReaderReplaceable() const override { return false; }
  net::Task<Status> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  net::Task<Status> WriteBuffer(buf::Buffer b) override {
    return net::Conn::WriteBuffer(std::move(b));
  }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  // Starts the sending direction with a fresh random salt, the subkey made from it and a zero
  // nonce. The salt is kept because the prelude sends it and, on a client, the server's reply must
  // repeat it.
  Status InitWriter(std::span<const uint8_t> key) {
    w_key_.assign(key.begin(), key.end());
    w_salt_.resize(m_->KeySize());
    RandomBytes(w_salt_);
    auto a = m_->NewAead(DeriveSubkey(kSessionContext, w_key_, w_salt_));
    if (!a) return Fail(a.error());
    w_aead_ = std::move(*a);
    std::memset(w_nonce_, 0, sizeof w_nonce_);
    return Ok();
  }

  // Appends plain to out and seals it there, growing out by the plaintext plus kTagSize. The nonce
  // steps only on success. As it is a counter, calls must follow the order in which the pieces
  // appear on the wire.
  Status Seal(std::span<const uint8_t> plain, Bytes& out) {
    const size_t at = out.size();
    out.resize(at + plain.size() + kTagSize);
    // An empty piece is still sealed and adds just its tag; the test avoids a memcpy from a span
    // whose pointer may be null.
    if (!plain.empty()) std::memcpy(out.data() + at, plain.data(), plain.size());
    auto n = w_aead_->Seal(w_nonce_, std::span<const uint8_t>(out.data() + at, plain.size()),
                           out.data() + at);
    if (!n) return Fail(n.error());
    Increment(w_nonce_);
    return Ok();
  }
  // A chunk is a sealed two-byte big-endian length and then the sealed payload, using two nonces.
  // For 1000 bytes the length is 03 E8 and out grows by 2 + 1000 + 2 * kTagSize. The length field
  // ends at 65535, so callers must cut the payload first.
  Status SealChunk(std::span<const uint8_t> payload, Bytes& out) {
    uint8_t len[2] = {static_cast<uint8_t>(payload.size() >> 8),
                      static_cast<uint8_t>(payload.size())};
    if (auto st = Seal(len, out); !st) return st;
    return Seal(payload, out);
  }

  // Builds the opening of a request: salt, identity headers, sealed fixed header, sealed variable
  // header with the first payload. taken reports how much of b went in; Write sends the rest as
  // chunks.
  Status ClientPrelude(std::span<const uint8_t> b, Bytes& out, size_t& taken) {
    const auto& keys = m_->Keys();
    out.insert(out.end(), w_salt_.begin(), w_salt_.end());
    // One identity header per step from a key to the next: with keys A:B:C, the hash of B is
    // encrypted under a subkey of A, then that of C under a subkey of B. A single key adds none.
    // The subkeys depend on the salt, so the headers differ between connections.
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      const Bytes sub = DeriveSubkey(kIdentityContext, keys[i], w_salt_);
      const auto plain = KeyHash16(keys[i + 1]);
      uint8_t eih[16];
      if (auto st = AesEncryptBlock(sub, plain.data(), eih); !st) return st;
      out.insert(out.end(), eih, eih + 16);
    }
    size_t pad = 0;
    if (b.empty()) {
      // Gives 1 to kMaxPadding bytes and never 0: ServerHandshake refuses a request that has
      // neither payload nor padding.
      pad = 1 + RandomU64() % kMaxPadding;
    }
    Bytes var(target_);
    bytes::AppendBE16(var, static_cast<uint16_t>(pad));
    var.resize(var.size() + pad);
    RandomBytes(std::span<uint8_t>(var).last(pad));
    // Address, padding and payload share one sealed piece, whose size has to fit the 16-bit field
    // below. An IPv4 target takes 7 bytes and the padding length 2, which leaves kMaxChunk - 9 for
    // payload when there is no padding.
    taken = std::min(b.size(), kMaxChunk - var.size());
    var.insert(var.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(taken));
    // Type, time and the length of the variable part: 1 + 8 + 2 = 11 bytes, the size
    // ServerHandshake opens first. It is sealed before var because the reader needs that length to
    // find the end of the next piece.
    Bytes fixed;
    fixed.push_back(kTypeClient);
    bytes::AppendBE64(fixed, static_cast<uint64_t>(m_->UnixNow()));
    bytes::AppendBE16(fixed, static_cast<uint16_t>(var.size()));
    if (auto st = Seal(fixed, out); !st) return st;
    return Seal(var, out);
  }

  // Builds the opening of a reply: salt, sealed fixed header, first payload. The header's last
  // field is the payload's length, so this first piece needs no length chunk of its own. req_salt_
  // and the writer's key come from ServerHandshake, which must have succeeded.
  Status ServerPrelude(std::span<const uint8_t> b, Bytes& out, size_t& taken) {
    out.insert(out.end(), w_salt_.begin(), w_salt_.end());
    taken = std::min(b.size(), kMaxChunk);
    Bytes fixed;
    fixed.push_back(kTypeServer);
    bytes::AppendBE64(fixed, static_cast<uint64_t>(m_->UnixNow()));
    // Repeating the request's salt ties the reply to that request; ReadResponseHeader refuses any
    // other.
    fixed.insert(fixed.end(), req_salt_.begin(), req_salt_.end());
    bytes::AppendBE16(fixed, static_cast<uint16_t>(taken));
    if (auto st = Seal(fixed, out); !st) return st;
    return Seal(b.first(taken), out);
  }

  Task<Status> WriteAll(std::span<const uint8_t> b) { return net::WriteAll(*next_, b); }

  // Makes at least n bytes available in rbuf_ from r_.
  Task<Status> Need(size_t n) {
    while (w_ - r_ < n) {
      // Moves unread bytes to the front to make room behind them. This overwrites what was opened
      // earlier, so spans from OpenAt do not survive a call that has to read.
      if (r_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + r_, w_ - r_);
        w_ -= r_;
        r_ = 0;
      }
      // Room for a 32 KiB chunk with its sealed length and both tags, so that a typical chunk can
      // arrive in few reads even when n is small.
      const size_t want = std::max(n, size_t{32768} + 2 * kTagSize + 2);
      // r_ is 0 here, so the first w_ bytes are exactly the unread ones to keep.
      if (rbuf_.size() < want) rbuf_.Grow(std::max(want, n + kMaxChunk / 2), w_);
      auto got = co_await next_->Read(std::span<uint8_t>(rbuf_.data() + w_, rbuf_.size() - w_));
      if (!got) {
        // Tells Read that the connection below failed and not the data, so the error is not made
        // permanent. Bytes already received stay in the buffer for a retry.
        io_failed_ = true;
        // The end of the stream is clean only when no unread bytes are left; otherwise a piece was
        // cut off in the middle.
        if (Is(got.error(), net::ErrEOF()) && w_ != r_) co_return Fail(socks5::ErrUnexpectedEOF());
        co_return Fail(got.error());
      }
      w_ += *got;
    }
    co_return Ok();
  }

  // Opens the next sealed piece in place and steps past it. Need must have made n_with_tag bytes
  // available. Nonce and position move only on success, and the span returned stays valid until
  // the buffer is next moved, refilled or released.
  Result<std::span<uint8_t>> OpenAt(size_t n_with_tag) {
    std::span<uint8_t> ct(rbuf_.data() + r_, n_with_tag);
    auto n = r_aead_->Open(r_nonce_, ct, ct.data());
    if (!n) return Fail(n.error());
    Increment(r_nonce_);
    r_ += n_with_tag;
    return ct.first(*n);
  }

  // The payload of the chunk whose length was opened; resumable after a failed read.
  Task<Status> ReadPayload(size_t len) {
    // The length has already been opened and its nonce used, so it cannot be read again.
    // Remembering it lets a later Read go on with the payload after a deadline.
    pending_len_ = len;
    if (auto st = co_await Need(len + kTagSize); !st) {
      // The length promised a payload, so even an end of stream with nothing buffered is premature
      // here.
      co_return Fail(Is(st.error(), net::ErrEOF()) ? socks5::ErrUnexpectedEOF() : st.error());
    }
    pending_len_.reset();
    auto p = OpenAt(len + kTagSize);
    if (!p) co_return Fail(p.error());
    held_ = *p;
    held_off_ = 0;
    co_return Ok();
  }

  // Makes the next payload available in held_. A client first needs the reply header, which brings
  // the reader's key; then comes any payload left over from a failed read; otherwise a new chunk
  // starts with its length.
  Task<Status> NextChunk() {
    if (client_ && !r_started_) co_return co_await ReadResponseHeader();
    if (pending_len_) co_return co_await ReadPayload(*pending_len_);
    if (auto st = co_await Need(2 + kTagSize); !st) co_return st;
    auto l = OpenAt(2 + kTagSize);
    if (!l) co_return Fail(l.error());
    co_return co_await ReadPayload(bytes::LoadBE16(l->data()));
  }

  // Reads the server's salt and fixed header and sets up the reading direction. The whole
  // fixed-size part is awaited before anything is consumed, so a read that fails during that wait
  // can simply be repeated from the start.
  Task<Status> ReadResponseHeader() {
    const size_t ks = m_->KeySize();
    // Type, time, repeated salt and length: with a 32-byte key that is 1 + 8 + 32 + 2 = 43 bytes,
    // and the length sits at offset 41.
    const size_t fixed = 1 + 8 + ks + 2;
    if (auto st = co_await Need(ks + fixed + kTagSize); !st) co_return st;
    std::span<const uint8_t> salt(rbuf_.data() + r_, ks);
    auto a = m_->NewAead(DeriveSubkey(kSessionContext, m_->UserKey(), salt));
    if (!a) co_return Fail(a.error());
    r_aead_ = std::move(*a);
    std::memset(r_nonce_, 0, sizeof r_nonce_);
    r_ += ks;
    auto h = OpenAt(fixed + kTagSize);
    if (!h) co_return Fail(h.error());
    const uint8_t* p = h->data();
    if (p[0] != kTypeServer) co_return Fail(ErrBadHeaderType());
    if (!m_->TimestampOk(static_cast<int64_t>(bytes::LoadBE64(p + 1))))
      co_return Fail(ErrBadTimestamp());
    if (std::memcmp(p + 9, w_salt_.data(), ks) != 0) co_return Fail(ErrBadRequestSalt());
    // Set before the payload is read: if that read fails, the retry must resume at pending_len_
    // and not look for a second header.
    r_started_ = true;
    co_return co_await ReadPayload(bytes::LoadBE16(p + 9 + ks));
  }

  MethodPtr m_;
  bool client_;
  Bytes target_;
  // writer
  Bytes w_key_, w_salt_, req_salt_;
  aead::AeadPtr w_aead_;
  uint8_t w_nonce_[12] = {};
  bool w_started_ = false;
  // reader
  aead::AeadPtr r_aead_;
  uint8_t r_nonce_[12] = {};
  bool r_started_ = false;
  ReadAhead rbuf_;
  size_t r_ = 0, w_ = 0;
  // The opened payload of the last chunk, in place inside rbuf_ (the next lower read waits until
  // it is delivered).
  std::span<uint8_t> held_;
  size_t held_off_ = 0;
  std::optional<size_t> pending_len_;  // a length opened whose payload is not yet read
  bool io_failed_ = false;
  // Once set, every later Read that finds no delivered payload left returns this error, because
  // the reading position can no longer be trusted.
  Error broken_;
};

// Accepts a client's request and returns its target. It finds the user's key, opens the fixed
// header, checks type, time and salt, opens the variable header, leaves the payload that came
// along for the first Read, and finally prepares the writer with the same user's key.
Task<Result<netip::SocksAddr>> StreamConn::ServerHandshake(
    Service&, std::span<const uint8_t> identity_key, SaltPool& salts,
    const std::function<Result<Bytes>(std::span<const uint8_t>, const uint8_t*)>& user) {
  const size_t ks = m_->KeySize();
  // An empty identity key means a single-user service, whose clients send no identity header.
  const size_t eih = identity_key.empty() ? 0 : 16;
  if (auto st = co_await Need(ks + eih + 11 + kTagSize); !st) co_return Fail(st.error());
  // Copied, because a later Need may move the buffer while the salt is still wanted for the replay
  // check and the reply.
  Bytes salt(rbuf_.data() + r_, rbuf_.data() + r_ + ks);
  Bytes ukey = m_->UserKey();
  if (eih) {
    auto u = user(salt, rbuf_.data() + r_ + ks);
    if (!u) co_return Fail(u.error());
    ukey = std::move(*u);
  }
  auto a = m_->NewAead(DeriveSubkey(kSessionContext, ukey, salt));
  if (!a) co_return Fail(a.error());
  r_aead_ = std::move(*a);
  r_ += ks + eih;
  auto h = OpenAt(11 + kTagSize);
  if (!h) co_return Fail(h.error());
  const uint8_t* p = h->data();
  if (p[0] != kTypeClient) co_return Fail(ErrBadHeaderType());
  if (!m_->TimestampOk(static_cast<int64_t>(bytes::LoadBE64(p + 1))))
    co_return Fail(ErrBadTimestamp());
  // Asked only after the header has opened and its time is acceptable, so random connections
  // cannot fill the pool. A correctly sealed copy of an earlier request is stopped here.
  if (!salts.CheckAndAdd(salt)) co_return Fail(ErrSaltNotUnique());
  // Taken out now, since p points into a buffer that the next Need may move.
  const size_t vlen = bytes::LoadBE16(p + 9);
  if (auto st = co_await Need(vlen + kTagSize); !st) {
    co_return Fail(Is(st.error(), net::ErrEOF()) ? socks5::ErrUnexpectedEOF() : st.error());
  }
  auto v = OpenAt(vlen + kTagSize);
  if (!v) co_return Fail(v.error());
  // The variable part is address, two-byte padding length, padding, payload. Each length is
  // checked against what was opened before it is used: an IPv4 target (7 bytes), no padding and
  // 100 bytes of payload make 109 in all.
  const size_t alen = SocksLen(*v);
  if (alen == 0 || v->size() < alen + 2) co_return Fail(ErrBadHeader());
  const size_t pad = bytes::LoadBE16(v->data() + alen);
  if (pad > kMaxPadding || v->size() < alen + 2 + pad) co_return Fail(ErrBadHeader());
  const auto payload = v->subspan(alen + 2 + pad);
  // A request without payload must carry padding, so a header alone does not always have the same
  // length.
  if (payload.empty() && pad == 0) co_return Fail(ErrNoPadding());
  netip::SocksAddr target(Bytes(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(alen)));
  // No read follows in this function, so the payload can stay where it was opened, to be delivered
  // by the first Read.
  held_ = payload;
  held_off_ = 0;
  req_salt_ = std::move(salt);
  if (auto st = InitWriter(ukey); !st) co_return Fail(st.error());
  co_return target;
}

// Client datagrams of one local session.
class ClientPackets final : public net::ForwardingPacketConn {
 public:
  ClientPackets(net::PacketConnPtr next, MethodPtr m, netip::NetAddrPtr server)
      : ForwardingPacketConn(std::move(next)), m_(std::move(m)), server_(std::move(server)) {
    // The id is random and fixed for the object's life; it names the session to the server and,
    // for methods with a separate header, is the salt of the sending key.
    session_id_ = RandomU64();
    const auto& k = m_->UserKey();
    if (m_->SeparateHeader()) {
      uint8_t sid[8];
      bytes::StoreBE64(sid, session_id_);
      // A constructor cannot return the failure, so the cipher stays empty and Build reports it on
      // the first send.
      if (auto a = m_->NewAead(DeriveSubkey(kSessionContext, k, sid))) seal_ = std::move(*a);
    } else if (auto a = m_->NewPacketAead(k)) {
      xchacha_ = std::move(*a);
    }
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    auto dst = SocksOf(addr);
    if (!dst) co_return Fail(dst.error());
    Bytes pkt;
    {
      // Guards the packet counter and the cipher while the packet is made. The block ends before
      // the co_await, so the mutex is not held while the coroutine is suspended.
      std::lock_guard lk(mu_);
      auto st = Build(b, *dst, pkt);
      if (!st) co_return Fail(st.error());
    }
    auto w = co_await next_->WriteTo(pkt, *server_);
    if (!w) co_return Fail(w.error());
    // Reports the caller's payload size, not the larger size of the sealed packet.
    co_return b.size();
  }

  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    Bytes buf(65535 + 64);
    for (;;) {
      auto r = co_await next_->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      auto got = Open(std::span<uint8_t>(buf).first(r->n));
      if (!got) continue;  // not ours, damaged or replayed: dropped
      // A payload larger than the caller's buffer is cut and the remainder dropped, as usual for
      // datagrams.
      const size_t n = std::min(b.size(), got->second.size());
      std::memcpy(b.data(), got->second.data(), n);
      co_return net::ReadFromResult{n, got->first};
    }
  }
  Task<Result<net::Datagram>> WaitReadFrom() override { return net::PacketConn::WaitReadFrom(); }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  // What the client remembers of one server session id. open is filled only for methods with a
  // separate header; the others open everything with xchacha_.
  struct ServerSession {
    aead::AeadPtr open;
    ReplayWindow window;
    clock::TimePoint seen;
  };

  Status Build(std::span<const uint8_t> payload, const Bytes& dst, Bytes& pkt) {
    // Taken before anything can fail, so a failed packet leaves a gap in the numbers and an id,
    // and with it a nonce, is not used twice.
    const uint64_t pid = packet_id_++;
    Bytes body;
    body.push_back(kTypeClient);
    bytes::AppendBE64(body, static_cast<uint64_t>(m_->UnixNow()));
    // A padding length of zero: datagrams are sent unpadded.
    bytes::AppendBE16(body, 0);
    body.insert(body.end(), dst.begin(), dst.end());
    body.insert(body.end(), payload.begin(), payload.end());
    if (m_->SeparateHeader()) {
      if (!seal_) return Fail("ss2022: no session key");
      // The separate header is the session id and the packet id, 8 bytes each. It travels as a
      // single AES block, so the receiver can learn the session before it has that session's key.
      uint8_t sep[16];
      bytes::StoreBE64(sep, session_id_);
      bytes::StoreBE64(sep + 8, pid);
      const auto& keys = m_->Keys();
      pkt.resize(16);
      if (auto st = AesEncryptBlock(keys.front(), sep, pkt.data()); !st) return st;
      for (size_t i = 0; i + 1 < keys.size(); ++i) {
        auto h = KeyHash16(keys[i + 1]);
        // Mixing in the header makes the identity block change with every packet, though the key
        // here is used directly and not derived from a salt.
        for (int j = 0; j < 16; ++j) h[j] ^= sep[j];
        uint8_t eih[16];
        if (auto st = AesEncryptBlock(keys[i], h.data(), eih); !st) return st;
        pkt.insert(pkt.end(), eih, eih + 16);
      }
      const size_t at = pkt.size();
      pkt.resize(at + body.size() + kTagSize);
      std::memcpy(pkt.data() + at, body.data(), body.size());
      // The 12-byte nonce is the last 4 bytes of the session id and the 8-byte packet id. The key
      // belongs to one session, so the packet id alone keeps the nonces distinct.
      auto n = seal_->Seal(sep + 4, std::span<const uint8_t>(pkt.data() + at, body.size()),
                           pkt.data() + at);
      if (!n) return Fail(n.error());
      return Ok();
    }
    if (!xchacha_) return Fail("ss2022: no session key");
    Bytes plain;
    // Without a separate header the two ids go inside the sealed part, behind a random 24-byte
    // nonce that is sent in the clear.
    bytes::AppendBE64(plain, session_id_);
    bytes::AppendBE64(plain, pid);
    plain.insert(plain.end(), body.begin(), body.end());
    pkt.resize(24 + plain.size() + kTagSize);
    RandomBytes(std::span<uint8_t>(pkt).first(24));
    std::memcpy(pkt.data() + 24, plain.data(), plain.size());
    auto n = xchacha_->Seal(pkt.data(), std::span<const uint8_t>(pkt.data() + 24, plain.size()),
                            pkt.data() + 24);
    if (!n) return Fail(n.error());
    return Ok();
  }

  // The source and payload of one reply.
  Result<std::pair<netip::NetAddrPtr, std::span<uint8_t>>> Open(std::span<uint8_t> pkt) {
    std::lock_guard lk(mu_);
    uint64_t sid = 0, pid = 0;
    std::span<uint8_t> body;
    ServerSession* s = nullptr;
    // Stands in for an unknown session until the packet has passed every check; a packet that
    // fails leaves servers_ unchanged.
    ServerSession fresh;
    if (m_->SeparateHeader()) {
      if (pkt.size() < 16 + kTagSize) return Fail(ErrBadHeader());
      uint8_t sep[16];
      if (auto st = AesDecryptBlock(m_->UserKey(), pkt.data(), sep); !st) return Fail(st.error());
      sid = bytes::LoadBE64(sep);
      pid = bytes::LoadBE64(sep + 8);
      auto it = servers_.find(sid);
      if (it != servers_.end()) {
        s = &it->second;
      } else {
        uint8_t sidb[8];
        bytes::StoreBE64(sidb, sid);
        auto a = m_->NewAead(DeriveSubkey(kSessionContext, m_->UserKey(), sidb));
        if (!a) return Fail(a.error());
        fresh.open = std::move(*a);
        s = &fresh;
      }
      // The packet id is readable before the body is opened, so a replay is dropped without the
      // cost of decryption. In the other branch the id is inside the sealed part and can only be
      // checked afterwards.
      if (!s->window.Check(pid)) return Fail(ErrPacketReplay());
      auto ct = pkt.subspan(16);
      auto n = s->open->Open(sep + 4, ct, ct.data());
      if (!n) return Fail(n.error());
      body = ct.first(*n);
    } else {
      if (pkt.size() < 24 + 16 + kTagSize) return Fail(ErrBadHeader());
      auto ct = pkt.subspan(24);
      auto n = xchacha_->Open(pkt.data(), ct, ct.data());
      if (!n) return Fail(n.error());
      if (*n < 16) return Fail(ErrBadHeader());
      sid = bytes::LoadBE64(ct.data());
      pid = bytes::LoadBE64(ct.data() + 8);
      auto it = servers_.find(sid);
      s = it != servers_.end() ? &it->second : &fresh;
      if (!s->window.Check(pid)) return Fail(ErrPacketReplay());
      body = ct.subspan(16, *n - 16);
    }
    // Type, time, the client's session id and the padding length, 19 bytes together; the address
    // starts after them and the padding.
    if (body.size() < 1 + 8 + 8 + 2) return Fail(ErrBadHeader());
    if (body[0] != kTypeServer) return Fail(ErrBadHeaderType());
    if (!m_->TimestampOk(static_cast<int64_t>(bytes::LoadBE64(body.data() + 1)))) {
      return Fail(ErrBadTimestamp());
    }
    // The reply must name this client's own session; one meant for another session under the same
    // key is refused.
    if (bytes::LoadBE64(body.data() + 9) != session_id_) return Fail(ErrBadHeader());
    const size_t pad = bytes::LoadBE16(body.data() + 17);
    if (pad > kMaxPadding || body.size() < 19 + pad) return Fail(ErrBadHeader());
    auto rest = body.subspan(19 + pad);
    const size_t alen = SocksLen(rest);
    if (alen == 0) return Fail(ErrBadHeader());
    auto from =
        netip::SocksAddr(Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(alen)))
            .PacketNetAddr();
    if (!from) return Fail(ErrBadHeader());
    const auto now = m_->Clock()->Now();
    if (s == &fresh) {
      // A new server session (first reply, or the server restarted); old ones are kept a minute.
      for (auto it = servers_.begin(); it != servers_.end();) {
        // Old sessions are cleared only when a new one is added, so the map does not grow as a
        // server restarts.
        it = now - it->second.seen > std::chrono::seconds(60) ? servers_.erase(it) : std::next(it);
      }
      // s now points into the map and no longer at the local object, so the updates below reach
      // the stored session.
      s = &(servers_[sid] = std::move(fresh));
    }
    s->window.Add(pid);
    s->seen = now;
    // The payload still lies in the caller's packet buffer and must be copied before that is
    // reused.
    return std::make_pair(from, rest.subspan(alen));
  }

  MethodPtr m_;
  netip::NetAddrPtr server_;
  // Guards packet_id_, servers_ and the ciphers, as sending and receiving may run at the same
  // time.
  std::mutex mu_;
  uint64_t session_id_ = 0;
  uint64_t packet_id_ = 0;
  aead::AeadPtr seal_;
  aead::AeadPtr xchacha_;
  std::unordered_map<uint64_t, ServerSession> servers_;
};

}  // namespace

net::ConnPtr Method::ClientConn(net::ConnPtr c, std::span<const uint8_t> target) const {
  auto s = std::make_shared<StreamConn>(std::move(c), shared_from_this(), true);
  (void)s->InitClient(target);
  return s;
}

net::PacketConnPtr Method::ClientPacketConn(net::PacketConnPtr c, netip::NetAddrPtr server) const {
  return std::make_shared<ClientPackets>(std::move(c), shared_from_this(), std::move(server));
}

Task<Status> WriteRequestHeader(net::Conn& client_conn) {
  // Works on the stream itself; a connection that wraps one is a different type and gets the
  // error.
  auto* s = dynamic_cast<StreamConn*>(&client_conn);
  if (!s) co_return Fail("ss2022: not a client stream");
  co_return co_await s->WriteHeaderNow();
}

Result<std::shared_ptr<Service>> Service::New(std::string_view name, std::string_view password,
                                              clock::ClockPtr clock) {
  auto m = Method::New(name, password, std::move(clock));
  if (!m) return Fail(m.error());
  auto s = std::shared_ptr<Service>(new Service());
  s->method_ = *m;
  s->salts_ = std::make_shared<SaltPool>((*m)->Clock());
  const auto& keys = (*m)->Keys();
  // On the server the first of several keys is the shared identity key and every other one is a
  // user, whereas a client treats its list as a chain. With a single key identity_key_ stays
  // empty, which the stream and packet paths take as having no identity headers.
  if (keys.size() > 1) {
    s->identity_key_ = keys.front();
    for (size_t i = 1; i < keys.size(); ++i) {
      auto h = KeyHash16(keys[i]);
      // Indexed by the same 16-byte hash that a client encrypts into its header, so finding a user
      // is one lookup and not a trial of every key. A key given twice makes one entry.
      s->users_[std::string(h.begin(), h.end())] = keys[i];
    }
  }
  if (!(*m)->SeparateHeader()) {
    auto x = (*m)->NewPacketAead(keys.front());
    if (!x) return Fail(x.error());
    s->xchacha_ = std::move(*x);
  }
  return s;
}

// Undoes ClientPrelude's step: decrypts the block under the subkey for this salt and looks up the
// hash. A wrong identity key gives an arbitrary block, which shows up as an unknown user.
Result<Bytes> Service::UserByIdentity(std::span<const uint8_t> salt, const uint8_t eih[16]) const {
  const Bytes sub = DeriveSubkey(kIdentityContext, identity_key_, salt);
  uint8_t h[16];
  if (auto st = AesDecryptBlock(sub, eih, h); !st) return Fail(st.error());
  auto it = users_.find(std::string(reinterpret_cast<const char*>(h), 16));
  if (it == users_.end()) return Fail(ErrUserNotFound());
  return it->second;
}

// Runs the server side of a stream's opening. The Service must outlive the call, as the callback
// and the salt pool are used across suspensions.
Task<Result<Service::Accepted>> Service::Handshake(net::ConnPtr c) {
  auto s = std::make_shared<StreamConn>(std::move(c), method_, false);
  const Service* self = this;
  std::function<Result<Bytes>(std::span<const uint8_t>, const uint8_t*)> user =
      [self](std::span<const uint8_t> salt, const uint8_t* eih) {
        return self->UserByIdentity(salt, eih);
      };
  auto target = co_await s->ServerHandshake(*this, identity_key_, *salts_, user);
  if (!target) co_return Fail(target.error());
  co_return Accepted{s, std::move(*target)};
}

// Opens one client datagram in place, finding or creating its session. The result describes the
// payload as an offset into pkt, so the caller must keep that buffer for as long as it needs the
// payload.
Result<Service::UdpInbound> Service::OpenPacket(std::span<uint8_t> pkt,
                                                const netip::NetAddrPtr& from) {
  const auto& m = *method_;
  uint64_t cid = 0, pid = 0;
  Bytes ukey = m.UserKey();
  std::span<uint8_t> ct;
  uint8_t sep[16];
  if (m.SeparateHeader()) {
    const size_t eih = identity_key_.empty() ? 0 : 16;
    if (pkt.size() < 16 + eih + kTagSize) return Fail(ErrBadHeader());
    const auto& outer = identity_key_.empty() ? ukey : identity_key_;
    if (auto st = AesDecryptBlock(outer, pkt.data(), sep); !st) return Fail(st.error());
    if (eih) {
      uint8_t h[16];
      // A datagram has no salt, so the identity key is used directly; undoing the XOR with the
      // header below gives the user's hash.
      if (auto st = AesDecryptBlock(identity_key_, pkt.data() + 16, h); !st) {
        return Fail(st.error());
      }
      for (int j = 0; j < 16; ++j) h[j] ^= sep[j];
      auto it = users_.find(std::string(reinterpret_cast<const char*>(h), 16));
      if (it == users_.end()) return Fail(ErrUserNotFound());
      ukey = it->second;
    }
    cid = bytes::LoadBE64(sep);
    pid = bytes::LoadBE64(sep + 8);
    ct = pkt.subspan(16 + eih);
  } else {
    if (pkt.size() < 24 + 16 + kTagSize) return Fail(ErrBadHeader());
    ct = pkt.subspan(24);
    // One cipher serves all sessions of these methods, and SealPacket uses it too.
    std::lock_guard lk(xchacha_mu_);
    auto n = xchacha_->Open(pkt.data(), ct, ct.data());
    if (!n) return Fail(n.error());
    if (*n < 16) return Fail(ErrBadHeader());
    cid = bytes::LoadBE64(ct.data());
    pid = bytes::LoadBE64(ct.data() + 8);
    ct = ct.subspan(16, *n - 16);
  }
  UdpSessionPtr s;
  bool fresh = false;
  {
    std::lock_guard lk(udp_mu_);
    if (auto it = sessions_.find(cid); it != sessions_.end()) s = it->second;
  }
  // The client picks the session id, so a packet from another user with the same id must not join
  // this session.
  if (s && s->user_key != ukey) return Fail(ErrBadHeader());
  if (!s) {
    fresh = true;
    s = std::make_shared<UdpSession>();
    s->client_id = cid;
    s->server_id = RandomU64();
    s->user_key = ukey;
    if (m.SeparateHeader()) {
      uint8_t idb[8];
      // Each direction has a key of its own, made from the id of its sender: the client's id to
      // open, the server's to seal.
      bytes::StoreBE64(idb, cid);
      auto o = m.NewAead(DeriveSubkey(kSessionContext, ukey, idb));
      bytes::StoreBE64(idb, s->server_id);
      auto w = m.NewAead(DeriveSubkey(kSessionContext, ukey, idb));
      if (!o || !w) return Fail("ss2022: session keys");
      s->open = std::move(*o);
      s->seal = std::move(*w);
    }
  }
  std::unique_lock sl(s->mu);
  // Checked under the session's lock, which is held until Add below, so two copies of a packet
  // cannot both pass in the same session.
  if (!s->window.Check(pid)) return Fail(ErrPacketReplay());
  std::span<uint8_t> body = ct;
  if (m.SeparateHeader()) {
    auto n = s->open->Open(sep + 4, ct, ct.data());
    if (!n) return Fail(n.error());
    body = ct.first(*n);
  }
  if (body.size() < 1 + 8 + 2) return Fail(ErrBadHeader());
  if (body[0] != kTypeClient) return Fail(ErrBadHeaderType());
  if (!m.TimestampOk(static_cast<int64_t>(bytes::LoadBE64(body.data() + 1)))) {
    return Fail(ErrBadTimestamp());
  }
  const size_t pad = bytes::LoadBE16(body.data() + 9);
  if (pad > kMaxPadding || body.size() < 11 + pad) return Fail(ErrBadHeader());
  auto rest = body.subspan(11 + pad);
  const size_t alen = SocksLen(rest);
  if (alen == 0) return Fail(ErrBadHeader());
  // Only a packet that has passed every check moves the window, the reply address and the idle
  // time; a forged one cannot redirect replies.
  s->window.Add(pid);
  s->last_addr = from;
  s->seen = m.Clock()->Now();
  // Must come before udp_mu_ is taken: ExpireSessions locks udp_mu_ first and then a session, so
  // holding both here in the opposite order could deadlock.
  sl.unlock();
  if (fresh) {
    std::lock_guard lk(udp_mu_);
    auto [it, inserted] = sessions_.emplace(cid, s);
    if (!inserted) s = it->second;  // a concurrent first packet won; both are valid
    // Only the call that stored the session reports it as fresh, so the caller does not set it up
    // twice.
    fresh = inserted;
  }
  UdpInbound in;
  in.session = s;
  in.target =
      netip::SocksAddr(Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(alen)));
  // Counted from the start of pkt. With a separate header, no identity header, no padding and an
  // IPv4 target this is 16 + 11 + 7 = 34; without a separate header it is 24 + 16 + 11 + 7 = 58.
  in.payload_offset = static_cast<size_t>(rest.data() + alen - pkt.data());
  in.payload_size = rest.size() - alen;
  in.fresh = fresh;
  return in;
}

// Builds one reply for a session. source must already be in SOCKS form, because it is copied as it
// stands and the client finds the payload by its length.
Result<Bytes> Service::SealPacket(UdpSession& s, std::span<const uint8_t> source,
                                  std::span<const uint8_t> payload) {
  const auto& m = *method_;
  std::lock_guard lk(s.mu);
  const uint64_t pid = s.next_packet++;
  Bytes body;
  body.push_back(kTypeServer);
  bytes::AppendBE64(body, static_cast<uint64_t>(m.UnixNow()));
  // The client compares this with its own session id and drops the reply if it differs.
  bytes::AppendBE64(body, s.client_id);
  bytes::AppendBE16(body, 0);
  body.insert(body.end(), source.begin(), source.end());
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes pkt;
  if (m.SeparateHeader()) {
    uint8_t sep[16];
    bytes::StoreBE64(sep, s.server_id);
    bytes::StoreBE64(sep + 8, pid);
    pkt.resize(16 + body.size() + kTagSize);
    // Encrypted with the user's own key and followed by no identity header; the receiving client
    // already knows which key applies.
    if (auto st = AesEncryptBlock(s.user_key, sep, pkt.data()); !st) return Fail(st.error());
    std::memcpy(pkt.data() + 16, body.data(), body.size());
    auto n = s.seal->Seal(sep + 4, std::span<const uint8_t>(pkt.data() + 16, body.size()),
                          pkt.data() + 16);
    if (!n) return Fail(n.error());
    return pkt;
  }
  Bytes plain;
  bytes::AppendBE64(plain, s.server_id);
  bytes::AppendBE64(plain, pid);
  plain.insert(plain.end(), body.begin(), body.end());
  pkt.resize(24 + plain.size() + kTagSize);
  RandomBytes(std::span<uint8_t>(pkt).first(24));
  std::memcpy(pkt.data() + 24, plain.data(), plain.size());
  // Taken while the session's lock is held. OpenPacket has released this one before it locks a
  // session, so the two orders cannot block each other.
  std::lock_guard xl(xchacha_mu_);
  auto n = xchacha_->Seal(pkt.data(), std::span<const uint8_t>(pkt.data() + 24, plain.size()),
                          pkt.data() + 24);
  if (!n) return Fail(n.error());
  return pkt;
}

// Drops sessions that have been idle for longer than ttl; one idle for exactly ttl stays. A caller
// still holding the session's pointer keeps the object alive after it has left the map.
void Service::ExpireSessions(std::chrono::seconds ttl) {
  const auto now = method_->Clock()->Now();
  std::lock_guard lk(udp_mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    clock::TimePoint seen;
    {
      // The inner block releases the session's lock before a possible erase, which may destroy the
      // session together with its mutex.
      std::lock_guard sl(it->second->mu);
      seen = it->second->seen;
    }
    it = now - seen > ttl ? sessions_.erase(it) : std::next(it);
  }
}

size_t Service::SessionCount() {
  std::lock_guard lk(udp_mu_);
  return sessions_.size();
}

}  // namespace orvane::transport::shadowsocks::ss2022
