/*
 * Runs the client side of TLS 1.2 and 1.3 over another connection, as a set of coroutines.
 * Handshake builds and sends the hello, and RunHandshake reads the server's answer and branches to
 * Handshake13 or Handshake12, which install the record ciphers that ReadRecord and
 * WriteRecordLocked then use. Handshake messages gather in hs_buf_ and are hashed through
 * transcript_, so the order of AddTranscript calls and hash reads is part of the protocol. Read
 * and Write start the handshake themselves, and a handshake error is kept and returned again.
 * Writes and write-key changes after the hello exchange share write_mu_.
 */
#include "component/tls/client/client.h"

#include <algorithm>
#include <cstring>
#include <list>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "common/crypto/hpke/hpke.h"
#include "component/ech/echparser.h"
#include "component/tls/client/ech.h"
#include "component/tls/client/messages.h"

namespace orvane::component::tls::client {

namespace {

constexpr uint8_t kRecordChangeCipherSpec = 20;
constexpr uint8_t kRecordAlert = 21;
constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kRecordApplicationData = 23;
// ReadMessage returns this value in the type field, so the TLS 1.2 handshake can wait for the
// cipher change in the same sequence as the real messages.
constexpr uint8_t kMessageChangeCipherSpec = 253;  // not a handshake type: a CCS record read
constexpr size_t kMaxPlaintext = 16384;

// Alert descriptions this client sends.
constexpr uint8_t kAlertCloseNotify = 0;
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertBadRecordMac = 20;
constexpr uint8_t kAlertRecordOverflow = 22;
constexpr uint8_t kAlertHandshakeFailure = 40;
constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertIllegalParameter = 47;
constexpr uint8_t kAlertDecodeError = 50;
constexpr uint8_t kAlertDecryptError = 51;
constexpr uint8_t kAlertProtocolVersion = 70;
constexpr uint8_t kAlertUnsupportedExtension = 110;
constexpr uint8_t kAlertNoApplicationProtocol = 120;
constexpr uint8_t kAlertECHRequired = 121;

// A description without a name is still reported by number, for example "alert(49)".
std::string AlertName(uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
  }
  return "alert(" + std::to_string(d) + ")";
}

Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Builds the type byte, a 24-bit length and the body. A Finished with a 32-byte hash starts with
// 14 00 00 20 in hex. The header is included because the transcript hashes whole messages.
Bytes HandshakeMessage(uint8_t type, std::span<const uint8_t> body) {
  Writer w;
  w.U8(type);
  w.PutPrefixed(3, body);
  return w.Take();
}

bool Offered(const ClientHello& h, uint16_t ext) { return h.Find(ext) != nullptr; }

// Reads a list of 16-bit values out of an extension of our own hello; prefix is the size of the
// list's length field, 1 for supported versions and 2 for groups and signature schemes. A missing
// or malformed extension gives an empty list, so a Contains check on it fails and the server's
// choice is refused.
std::vector<uint16_t> U16List(const ClientHello& h, uint16_t ext, int prefix) {
  std::vector<uint16_t> out;
  const Extension* e = h.Find(ext);
  if (!e) return out;
  Reader r(e->data), list;
  if (!r.Prefixed(prefix, &list)) return out;
  uint16_t v;
  while (list.U16(&v)) out.push_back(v);
  return out;
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A bounded map from key to session. order_ holds the keys with the latest Put at the front and
// must name the same keys as map_. A Get does not change the order, so eviction follows the age of
// the last Put. The mutex is there because one cache can serve several connections.
class MemorySessionCache final : public SessionCache {
 public:
  explicit MemorySessionCache(size_t cap) : cap_(cap) {}
  void Put(const std::string& key, Session s) override {
    std::lock_guard l(mu_);
    // Removing the key first keeps it in the list once. With a duplicate, evicting the older copy
    // would erase the fresh session from the map.
    order_.remove(key);
    order_.push_front(key);
    map_[key] = std::move(s);
    // A capacity of 0 works too: the entry just added is evicted again at once.
    while (order_.size() > cap_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
  }
  std::optional<Session> Get(const std::string& key) override {
    std::lock_guard l(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // Returns a copy and leaves the entry in place, so the session stays available to later
    // connections until it is replaced or evicted.
    return it->second;
  }

 private:
  std::mutex mu_;
  size_t cap_;
  std::list<std::string> order_;
  std::map<std::string, Session> map_;
};

}  // namespace

std::shared_ptr<SessionCache> NewMemorySessionCache(size_t capacity) {
  return std::make_shared<MemorySessionCache>(capacity);
}

std::shared_ptr<Conn> Conn::New(net::ConnPtr next, std::shared_ptr<const Config> cfg) {
  return std::shared_ptr<Conn>(new Conn(std::move(next), std::move(cfg)));
}

Conn::Conn(net::ConnPtr next, std::shared_ptr<const Config> cfg)
    : ForwardingConn(std::move(next)), cfg_(std::move(cfg)) {
  // A constructor cannot return an error, so it is stored where Handshake looks before it sends
  // anything. The time checks of tickets and certificates depend on this clock.
  if (!cfg_->tls || !cfg_->tls->clock) hs_err_ = ca::ErrNoClock();
}

Conn::~Conn() = default;

// Notes which alert should go to the peer and passes the error through, so that a return statement
// can do both. The first alert wins. Zero means that none is pending, so close_notify, whose code
// is 0, cannot be queued this way. The alert itself is sent by Handshake or Read.
Error Conn::Failed(Error e, uint8_t alert) {
  if (!pending_alert_) pending_alert_ = alert;
  return e;
}

// Needs suite_, as the suite decides the hash. RunHandshake and the two version handshakes
// therefore set it before the first use.
Bytes Conn::TranscriptHash() const { return Hash(suite_->Md(), transcript_); }

// Prepares the hello once; later calls return the same state. The steps build on each other: the
// shape fills in the hello, the caller's edit may change it, then ECH encrypts an inner hello or
// JLS seals the final bytes. An edit made after either of the last two would no longer be covered
// by what was sealed.
Result<HandshakeState*> Conn::BuildHandshakeState() {
  if (prepared_) return &hs_;
  const auto& t = *cfg_->tls;
  HelloParams p;
  p.server_name = t.server_name;
  p.alpn = t.next_protos;
  // Zero stands for the default, 1.2 as the lower bound and 1.3 as the upper. The lower bound is
  // then raised to 1.2 at least, so a configured maximum below that leaves no version and fails.
  p.min_version = t.min_version == 0 ? kTls12 : static_cast<uint16_t>(t.min_version);
  p.max_version = t.max_version == 0 ? kTls13 : static_cast<uint16_t>(t.max_version);
  p.min_version = std::max(p.min_version, kTls12);
  if (p.max_version < p.min_version) return Fail(Error::New("tls: no supported versions"));
  p.cipher_suites = cfg_->cipher_suites;
  p.groups = cfg_->groups;
  p.key_share_groups = cfg_->key_share_groups;
  const ShapePtr& shape = cfg_->shape ? cfg_->shape : OwnShape();
  auto st = shape->Prepare(p);
  if (!st) return Fail(st.error());
  hs_ = std::move(*st);
  prepared_ = true;
  if (cfg_->edit_hello) {
    if (auto s = cfg_->edit_hello(hs_); !s) return Fail(s.error());
  }
  if (!cfg_->ech_config_list.empty()) {
    if (cfg_->jls) return Fail(Error::New("tls: jls with an encrypted client hello is not supported"));
    if (auto s = ApplyECH(); !s) return Fail(s.error());
  }
  if (cfg_->jls) {
    if (!Contains(U16List(hs_.hello, kExtSupportedVersions, 1), kTls13))
      return Fail(Error::New("jls: the fingerprint's hello does not support TLS 1.3"));
    // The first half of the drawn random is the seed; the random becomes its seal over the hello
    // as it is now (every edit done: the seal covers all of it but the random).
    auto auth = JlsHelloAuthData(hs_.raw, kClientHello);
    if (!auth) return Fail(auth.error());
    auto fake = JlsBuildFakeRandom(
        cfg_->jls->username, cfg_->jls->password, std::span<const uint8_t>(hs_.hello.random.data(), 16),
        [](std::span<uint8_t> b) -> Status {
          RandomBytes(b);
          return Ok();
        },
        *auth);
    if (!fake) return Fail(fake.error());
    std::copy(fake->begin(), fake->end(), hs_.hello.random.begin());
    // The new random has to reach hs_.raw too, because those bytes are what is sent and hashed.
    if (auto s = hs_.Build(); !s) return Fail(s.error());
  }
  return &hs_;
}

// Callers may arrive at the same time: the first one runs the handshake under the lock and the
// others wait for it. That is why handshaken_ is tested again after the lock is taken. A failure
// is stored in hs_err_, so a later call returns it without touching the connection again.
net::Task<Status> Conn::Handshake() {
  if (handshaken_) co_return Ok();
  auto guard = co_await hs_mu_->Lock();
  if (!guard) co_return Fail(guard.error());
  if (handshaken_) co_return Ok();
  if (hs_err_) co_return Fail(hs_err_);
  Status s = co_await RunHandshake();
  if (!s) {
    hs_err_ = s.error();
    // The result of the send is dropped, since the caller should see the handshake error and not a
    // failure to report it.
    if (pending_alert_) (void)co_await SendAlert(pending_alert_);
    co_return s;
  }
  if (ech_inner_ && !state_.ech_accepted) {
    // The outer handshake only proved the public name: the connection is not used.
    hs_err_ = Error::New("tls: server rejected ECH");
    (void)co_await SendAlert(kAlertECHRequired);
    co_return Fail(hs_err_);
  }
  handshaken_ = true;
  state_.handshake_complete = true;
  co_return Ok();
}

// ---- records ----

net::Task<Result<Conn::Record>> Conn::ReadRecord() {
  // Makes at least n unread bytes available from in_off_ on, or fails. Consumed bytes are dropped
  // first, so the buffer does not grow with the stream. It reads up to 4096 bytes or more at once,
  // so in_ may then hold the start of later records. An EOF with nothing buffered is passed on
  // unchanged, while one with bytes left over is reported as a cut record.
  auto need = [&](size_t n) -> net::Task<Status> {
    while (in_.size() - in_off_ < n) {
      if (in_off_ > 0) {
        in_.erase(in_.begin(), in_.begin() + in_off_);
        in_off_ = 0;
      }
      size_t have = in_.size();
      in_.resize(std::max(have + 4096, n));
      auto r = co_await next_->Read(std::span<uint8_t>(in_.data() + have, in_.size() - have));
      if (!r) {
        in_.resize(have);
        if (Is(r.error(), net::ErrEOF()) && have != 0)
          co_return Fail(Error::New("tls: unexpected EOF inside a record"));
        co_return Fail(r.error());
      }
      in_.resize(have + *r);
    }
    co_return Ok();
  };
  if (auto s = co_await need(5); !s) co_return Fail(s.error());
  // Copied out because the next call to need can move the buffer. The ciphers also take the header
  // when they open the record.
  uint8_t header[5];
  std::memcpy(header, in_.data() + in_off_, 5);
  size_t len = size_t(header[3]) << 8 | header[4];
  uint8_t type = header[0];
  if (header[1] != 3) co_return Fail(Failed(Error::New("tls: not a TLS record"), kAlertProtocolVersion));
  bool tls13 = state_.version == kTls13;
  // The limit depends on the state of the read side: 16384 bytes in plaintext, 16640 with TLS 1.3
  // encryption and 18432 with TLS 1.2. It is checked before the body is awaited, so an oversized
  // length does not make the buffer grow.
  size_t limit = !rcipher_ ? kMaxPlaintext : tls13 ? kMaxPlaintext + 256 : kMaxPlaintext + 2048;
  if (len > limit) co_return Fail(Failed(Error::New("tls: oversized record received"), kAlertRecordOverflow));
  if (type < kRecordChangeCipherSpec || type > kRecordApplicationData)
    co_return Fail(Failed(Error::New("tls: unexpected record type"), kAlertUnexpectedMessage));
  if (auto s = co_await need(5 + len); !s) co_return Fail(s.error());
  // The returned record is a span into record_ and stays valid just until the next ReadRecord.
  // Callers copy what they want to keep.
  record_.assign(in_.begin() + in_off_ + 5, in_.begin() + in_off_ + 5 + len);
  in_off_ += 5 + len;
  std::span<uint8_t> data(record_);
  // A plain change_cipher_spec is allowed during a TLS 1.3 handshake and is then dropped.
  if (rcipher_ && !(tls13 && type == kRecordChangeCipherSpec && !handshaken_)) {
    if (tls13 && type != kRecordApplicationData)
      co_return Fail(Failed(Error::New("tls: unexpected plaintext record"), kAlertUnexpectedMessage));
    Result<size_t> n = Fail(Error::New("tls: bad record MAC"));
    // The type test picks the first record that is really encrypted: application data in TLS 1.3,
    // where a change_cipher_spec may come before it, and a handshake record, the Finished, in TLS
    // 1.2.
    if (mark_pending_ && type == (tls13 ? kRecordApplicationData : kRecordHandshake)) {
      // The first protected record may carry the server's mark: open it without the mark first
      // (on a copy, since a failed open may leave the buffer changed), else as it came. A TLS 1.2
      // AES-GCM record whose explicit nonce is zero keeps it: the mark follows it.
      mark_pending_ = false;
      Bytes unmarked(data.begin(), data.end());
      size_t at = 0;
      if (!tls13 && !suite_->chacha && unmarked.size() >= 8 &&
          std::all_of(unmarked.begin(), unmarked.begin() + 8, [](uint8_t b) { return b == 0; }))
        at = 8;
      // XOR takes the mark off again. It stops at the shorter of the mark and the record, so a
      // short record is not overrun.
      for (size_t i = 0; i < std::min<size_t>(unmarked.size() - at, mark_.size()); ++i) unmarked[at + i] ^= mark_[i];
      n = rcipher_->Open(header, unmarked);
      if (n) {
        state_.first_record_marked = true;
        record_ = std::move(unmarked);
        data = std::span<uint8_t>(record_);
      }
    }
    // Reached with n still failed when no mark was expected or the attempt without it did not
    // open. data still points to the untouched bytes then, as the attempt worked on a copy.
    if (!n) n = rcipher_->Open(header, data);
    if (!n) co_return Fail(Failed(n.error(), kAlertBadRecordMac));
    data = data.first(*n);
    // TLS 1.3 hides the real type behind the content, followed by optional zero padding. The bytes
    // "hi", 23, 0, 0 become type 23 with the data "hi". Content that is nothing but zeros has no
    // type and is refused.
    if (tls13) {
      while (!data.empty() && data.back() == 0) data = data.first(data.size() - 1);
      if (data.empty()) co_return Fail(Failed(Error::New("tls: record without content type"), kAlertUnexpectedMessage));
      type = data.back();
      data = data.first(data.size() - 1);
    }
    if (data.size() > kMaxPlaintext)
      co_return Fail(Failed(Error::New("tls: oversized record received"), kAlertRecordOverflow));
  }
  // Empty application data is allowed, as peers may send it to hide traffic patterns; other types
  // must carry something.
  if (data.empty() && type != kRecordApplicationData)
    co_return Fail(Failed(Error::New("tls: empty record"), kAlertUnexpectedMessage));
  co_return Record{type, data};
}

// Returns one handshake message, whether it spans several records or shares one with others. What
// follows it stays in hs_buf_ for the next call, and the handshakes test that buffer to make sure
// no message crosses a key change. Alerts end up as errors here, with close_notify shown as EOF.
net::Task<Result<Conn::Message>> Conn::ReadMessage() {
  for (;;) {
    if (hs_buf_.size() >= 4) {
      size_t len = size_t(hs_buf_[1]) << 16 | size_t(hs_buf_[2]) << 8 | hs_buf_[3];
      // Checked as soon as the length is known, so a peer cannot make the buffer collect up to 16
      // MB, the most that 24 bits can announce.
      if (len > kMaxHandshakeMessage)
        co_return Fail(Failed(Error::New("tls: handshake message too large"), kAlertIllegalParameter));
      if (hs_buf_.size() >= 4 + len) {
        // The message owns a copy of its bytes, header included. Its body therefore stays readable
        // after hs_buf_ is shortened and the next record is read.
        Message m{hs_buf_[0], Bytes(hs_buf_.begin(), hs_buf_.begin() + 4 + len)};
        hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + 4 + len);
        co_return m;
      }
    }
    auto rec = co_await ReadRecord();
    if (!rec) co_return Fail(rec.error());
    switch (rec->type) {
      case kRecordHandshake:
        hs_buf_.insert(hs_buf_.end(), rec->data.begin(), rec->data.end());
        continue;
      case kRecordChangeCipherSpec:
        // A nonempty hs_buf_ means that the record arrived between the pieces of a message or
        // before a message was taken, which would blur what the old and the new keys cover.
        if (rec->data.size() != 1 || rec->data[0] != 1 || !hs_buf_.empty())
          co_return Fail(Failed(Error::New("tls: bad change cipher spec"), kAlertUnexpectedMessage));
        // TLS 1.3 servers may send one for middleboxes (also after a HelloRetryRequest).
        if (state_.version != kTls12) continue;
        co_return Message{kMessageChangeCipherSpec, {}};
      case kRecordAlert: {
        if (rec->data.size() != 2)
          co_return Fail(Failed(Error::New("tls: malformed alert"), kAlertDecodeError));
        if (rec->data[1] == kAlertCloseNotify) {
          peer_closed_ = true;
        state_.close_notify_received = true;
          co_return Fail(net::ErrEOF());
        }
        // Warnings other than close_notify are read past in TLS 1.2 (1.3 has none).
        if (rec->data[0] == 1 && state_.version != kTls13) continue;
        co_return Fail(Error::New("remote error: tls: " + AlertName(rec->data[1])));
      }
      default:
        co_return Fail(Failed(Error::New("tls: unexpected application data"), kAlertUnexpectedMessage));
    }
  }
}

// The caller must hold write_mu_, because a seal and the write that carries it have to stay in the
// same order as those of other writers. Data is cut into chunks of at most 16384 bytes, so 40000
// bytes become records of 16384, 16384 and 7232, and they go out in one Write. The loop runs at
// least once, so empty data still yields one record.
net::Task<Status> Conn::WriteRecordLocked(uint8_t type, std::span<const uint8_t> data, Bytes* sent) {
  Bytes out;
  do {
    auto chunk = data.first(std::min(data.size(), kMaxPlaintext));
    data = data.subspan(chunk.size());
    // The first hello goes out with the record version of TLS 1.0, as clients do for servers
    // that refuse anything newer there.
    uint8_t header[5] = {type, 3, uint8_t(state_.version == 0 && !state_.hello_retried ? 1 : 3), 0, 0};
    if (!wcipher_) {
      header[3] = chunk.size() >> 8;
      header[4] = chunk.size() & 0xff;
      out.insert(out.end(), header, header + 5);
      out.insert(out.end(), chunk.begin(), chunk.end());
    } else if (state_.version == kTls13) {
      // The real type goes inside the encryption and the outer header says application data, the
      // reverse of what ReadRecord undoes.
      Bytes inner(chunk.begin(), chunk.end());
      inner.push_back(type);
      header[0] = kRecordApplicationData;
      if (auto s = wcipher_->Seal(header, inner, &out); !s) co_return s;
    } else {
      if (auto s = wcipher_->Seal(header, chunk, &out); !s) co_return s;
    }
  } while (!data.empty());
  // Hands back the bytes after the 5-byte header as they go out on the wire, so encrypted if a
  // cipher is set.
  if (sent && out.size() >= 5) sent->assign(out.begin() + 5, out.end());
  auto w = co_await next_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Takes the lock for a single call. Code that already holds the guard, such as the final flights,
// calls WriteRecordLocked directly.
net::Task<Status> Conn::WriteRecord(uint8_t type, std::span<const uint8_t> data) {
  auto guard = co_await write_mu_->Lock();
  if (!guard) co_return Fail(guard.error());
  co_return co_await WriteRecordLocked(type, data);
}

net::Task<Status> Conn::SendAlert(uint8_t desc) {
  // The level is 1, warning, for close_notify and 2, fatal, for the rest.
  uint8_t a[2] = {uint8_t(desc == kAlertCloseNotify ? 1 : 2), desc};
  co_return co_await WriteRecord(kRecordAlert, a);
}

// ---- handshake ----

Status Conn::ApplyECH() {
  auto sealed = SealInnerHello(hs_, cfg_->ech_config_list, cfg_->tls->server_name);
  if (!sealed) return Fail(sealed.error());
  ech_public_name_ = std::move(sealed->public_name);
  ech_inner_raw_ = std::move(sealed->inner_raw);
  ech_inner_ = std::move(sealed->inner);
  return Ok();
}

// Appends a pre_shared_key extension with one ticket and one binder, and returns the early secret.
// The binder is a MAC over the hello that contains it, so the hello is first marshalled with a
// zero binder of the right size; that settles the length fields before the hash is taken. The
// extension must be the last one, as the binder is found by counting back from the end.
Bytes OfferPsk(HandshakeState& hs, const Session& s, const SuiteInfo& suite, const clock::ClockPtr& clock) {
  const EVP_MD* md = suite.Md();
  const size_t hl = suite.HashLen();
  const auto binder_len = static_cast<std::ptrdiff_t>(hl);
  Writer w;
  size_t ids = w.Open(2);
  w.PutPrefixed(2, s.ticket);
  // The ticket age in milliseconds, with the server's offset added so that it is not sent openly.
  // A clock that went backwards counts as age 0.
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - s.received_at);
  w.U32(static_cast<uint32_t>(std::max<int64_t>(0, age.count())) + s.age_add);
  w.Close(ids, 2);
  size_t binders = w.Open(2);
  w.PutPrefixed(1, Bytes(hl, 0));
  w.Close(binders, 2);
  hs.hello.extensions.push_back({kExtPreSharedKey, w.Take()});
  hs.raw = hs.hello.Marshal();
  // The binder covers the hello up to the binder list.
  Bytes early_secret = HkdfExtract(md, {}, s.psk);
  Bytes binder_key = ExpandLabel(md, early_secret, "res binder", Hash(md, {}), hl);
  // Cuts off the binder list: its 2-byte length, the 1-byte length of the entry and the binder.
  // With SHA-256 that is 35 bytes.
  Bytes truncated(hs.raw.begin(), hs.raw.end() - (2 + 1 + binder_len));
  Bytes binder = Hmac(md, ExpandLabel(md, binder_key, "finished", {}, hl), Hash(md, truncated));
  // The binder goes into both the raw bytes and the extension, so that marshalling the hello again
  // gives the same message.
  std::copy(binder.begin(), binder.end(), hs.raw.end() - binder_len);
  std::copy(binder.begin(), binder.end(), hs.hello.extensions.back().data.end() - binder_len);
  return early_secret;
}

// Adds a stored ticket to the finished hello if one fits, and otherwise leaves it as it is. It has
// to run before the hello is written, since it changes hs_.raw. The hello must offer TLS 1.3 and
// the PSK modes extension, and must not already carry a pre-shared key.
void Conn::OfferSession() {
  // A JLS hello offers no ticket: its random seals the whole hello, whose binders cover the random.
  // Nor does an encrypted hello: the sealed inner hello is already fixed, and a ticket added to the
  // outer one would break the seal (the server then rejects ECH) and show the ticket in clear.
  if (!cfg_->sessions || cfg_->jls || !cfg_->ech_config_list.empty() || !hs_.hello.Find(kExtPskKeyExchangeModes) ||
      !Contains(U16List(hs_.hello, kExtSupportedVersions, 1), kTls13) ||
      hs_.hello.Find(kExtPreSharedKey))
    return;
  auto s = cfg_->sessions->Get(cfg_->tls->server_name);
  if (!s) return;
  const SuiteInfo* suite = LookupSuite(s->cipher_suite);
  std::time_t now = ca::Now(cfg_->tls->clock);
  // The ticket has to be younger than its lifetime: with 7200 seconds it is offered up to second
  // 7199. A receive time in the future is refused too, as its age is unknown.
  if (!suite || !suite->tls13 || now < s->received || now - s->received >= s->lifetime) return;
  // A pre-shared key is bound to the hash and not to the whole suite. A ticket from an AES-128-GCM
  // session with SHA-256 can therefore be offered as long as some TLS 1.3 suite with SHA-256 is in
  // the hello.
  bool hash_offered = std::any_of(hs_.hello.cipher_suites.begin(), hs_.hello.cipher_suites.end(), [&](uint16_t c) {
    const SuiteInfo* o = LookupSuite(c);
    return o && o->tls13 && o->sha384 == suite->sha384;
  });
  if (!hash_offered) return;
  OfferPsk(hs_, *s, *suite, cfg_->tls->clock);
  // Kept because Handshake13 needs the key and the stored certificates if the server accepts, and
  // refuses a server that picks a key while this is empty.
  offered_session_ = std::move(*s);
}

// Parses the server's list, stores it and applies the checks the configuration asks for. The group
// is passed along for the connection hook, which is why the TLS 1.2 handshake calls this after the
// key exchange message has named one. It does not check that the server holds the private key; the
// signature checks of the callers do.
Status Conn::CheckCertificates(const std::vector<Bytes>& der, uint16_t group) {
  if (der.empty()) return Fail(Failed(Error::New("tls: server sent no certificate"), kAlertDecodeError));
  std::vector<ca::X509Ptr> chain;
  for (const auto& d : der) {
    const unsigned char* p = d.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    // The parser moves p to the end of what it read, so a certificate followed by extra bytes is
    // refused as well. X509_free accepts null, which covers a failed parse.
    if (!x || p != d.data() + d.size()) {
      X509_free(x);
      return Fail(Failed(Error::New("tls: failed to parse certificate from server"), kAlertBadCertificate));
    }
    chain.push_back(ca::AdoptX509(x));
  }
  // Stored before the checks, because both handshakes take the leaf's public key from here for the
  // signature.
  state_.peer_certificates = chain;
  const auto& t = *cfg_->tls;
  // The JLS server proved itself in its random: its certificate is one it made for itself.
  if (state_.jls_authenticated) return Ok();
  // This hook takes the place of both the chain check and the hook of the general TLS settings, so
  // neither runs when it is set.
  if (cfg_->verify_connection) {
    auto s = cfg_->verify_connection(chain, group);
    if (!s) return Fail(Failed(s.error(), kAlertBadCertificate));
    return Ok();
  }
  if (!t.insecure_skip_verify) {
    std::time_t now = ca::Now(t.clock);
    // A server that rejected ECH answers for the configuration's public name.
    const std::string& name = ech_inner_ && !state_.ech_accepted ? ech_public_name_ : t.server_name;
    auto s = ca::VerifyChain(chain, name, t.roots, now);
    if (!s) return Fail(Failed(s.error(), kAlertBadCertificate));
  }
  // Runs in addition to the chain check, and also when that was turned off by
  // insecure_skip_verify.
  if (t.verify_connection) {
    auto s = t.verify_connection(chain, t.server_name);
    if (!s) return Fail(Failed(s.error(), kAlertBadCertificate));
  }
  return Ok();
}

// Sends the hello, deals with at most one HelloRetryRequest, settles whether ECH and JLS were
// accepted, and then leaves the rest to the handshake of the chosen version. The transcript
// receives each message exactly as it was sent or received.
net::Task<Status> Conn::RunHandshake() {
  auto prepared = BuildHandshakeState();
  if (!prepared) co_return Fail(prepared.error());
  state_.server_name = cfg_->tls->server_name;
  OfferSession();
  if (auto s = co_await WriteRecord(kRecordHandshake, hs_.raw); !s) co_return s;
  AddTranscript(hs_.raw);

  auto msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  if (msg->type != kServerHello)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of server hello"), kAlertUnexpectedMessage));
  auto sh = ParseServerHello(msg->body());
  if (!sh) co_return Fail(Failed(sh.error(), kAlertDecodeError));

  if (sh->retry && ech_inner_)
    co_return Fail(Failed(Error::New("tls: HelloRetryRequest with encrypted client hello is not supported"), kAlertHandshakeFailure));
  if (sh->retry) {
    // HelloRetryRequest: the server asks for a share of another group (or returns a cookie).
    const SuiteInfo* s = LookupSuite(sh->cipher_suite);
    auto versions = U16List(hs_.hello, kExtSupportedVersions, 1);
    // The retry has to name TLS 1.3 and a suite we offered, and to echo our session id. Otherwise
    // it does not answer this hello.
    if (sh->supported_version != kTls13 || !Contains(versions, kTls13) || !s || !s->tls13 ||
        !Contains(hs_.hello.cipher_suites, sh->cipher_suite) || sh->session_id != hs_.hello.session_id)
      co_return Fail(Failed(Error::New("tls: server sent an incorrect HelloRetryRequest"), kAlertIllegalParameter));
    for (uint16_t e : sh->extensions)
      if (e != kExtSupportedVersions && e != kExtKeyShare && e != kExtCookie)
        co_return Fail(Failed(Error::New("tls: server sent an unsupported extension"), kAlertUnsupportedExtension));
    // Set early because the transcript hash needs it. Handshake13 later insists that the final
    // server hello names the same suite.
    suite_ = s;
    // The transcript restarts with the hash of the first hello.
    Bytes ch1 = Hash(s->Md(), transcript_);
    // TLS 1.3 replaces the first hello by a synthetic message that holds its hash. With SHA-256
    // the transcript now starts with a 4-byte header and 32 bytes, followed by the retry message.
    transcript_ = HandshakeMessage(kMessageHash, ch1);
    AddTranscript(msg->raw);

    ClientHello& h = hs_.hello;
    bool changed = !sh->cookie.empty();
    if (sh->Has(kExtKeyShare)) {
      uint16_t g = sh->key_share_group;
      // A share for this group was already sent if a key exists for it, so asking again would be
      // pointless. The group must also be one that the hello listed and that this client can
      // compute.
      bool sent = std::any_of(hs_.keys.begin(), hs_.keys.end(), [&](const KeyShareKey& k) { return k.group == g; });
      if (sent || !Contains(U16List(h, kExtSupportedGroups, 2), g) || !GroupSupported(g))
        co_return Fail(Failed(Error::New("tls: server selected an unsupported group"), kAlertIllegalParameter));
      auto k = GenerateKeyShare(g);
      if (!k) co_return Fail(k.error());
      h.Find(kExtKeyShare)->data = KeySharesBody({{g, k->public_share}});
      // The earlier private keys are dropped, since the second hello carries just the new share.
      hs_.keys = {std::move(*k)};
      changed = true;
    }
    if (!changed)
      co_return Fail(Failed(Error::New("tls: HelloRetryRequest changes nothing"), kAlertIllegalParameter));
    // The ticket is not offered again: the second hello asks for a full handshake.
    std::erase_if(h.extensions, [](const Extension& e) {
      return e.type == kExtEarlyData || e.type == kExtCookie || e.type == kExtPreSharedKey;
    });
    offered_session_.reset();
    if (!sh->cookie.empty()) {
      Writer w;
      w.PutPrefixed(2, sh->cookie);
      auto at = std::find_if(h.extensions.begin(), h.extensions.end(),
                             [](const Extension& e) { return e.type == kExtPreSharedKey; });
      h.extensions.insert(at, Extension{kExtCookie, w.Take()});
    }
    hs_.raw = h.Marshal();
    // Read in three places later: the record version goes to 1.2 values, Handshake13 does not send
    // a second change_cipher_spec, and TLS 1.2 is refused.
    state_.hello_retried = true;
    // Middlebox compatibility: a change_cipher_spec before the second flight.
    if (!h.session_id.empty()) {
      uint8_t one = 1;
      if (auto st = co_await WriteRecord(kRecordChangeCipherSpec, {&one, 1}); !st) co_return st;
    }
    if (auto st = co_await WriteRecord(kRecordHandshake, hs_.raw); !st) co_return st;
    AddTranscript(hs_.raw);
    msg = co_await ReadMessage();
    if (!msg) co_return Fail(msg.error());
    if (msg->type != kServerHello)
      co_return Fail(Failed(Error::New("tls: unexpected message instead of server hello"), kAlertUnexpectedMessage));
    // Saved because sh is overwritten by the second server hello and the two suites have to be
    // compared.
    uint16_t retry_suite = sh->cipher_suite;
    sh = ParseServerHello(msg->body());
    if (!sh) co_return Fail(Failed(sh.error(), kAlertDecodeError));
    if (sh->retry || sh->cipher_suite != retry_suite)
      co_return Fail(Failed(Error::New("tls: server sent two HelloRetryRequest messages"), kAlertUnexpectedMessage));
  }
  if (ech_inner_ && sh->supported_version == kTls13) {
    // The server confirms it used the inner hello in the last 8 bytes of its random.
    const SuiteInfo* s = LookupSuite(sh->cipher_suite);
    if (s && s->tls13) {
      // Computed from the inner random, the inner hello and the server hello. A mismatch is not an
      // error yet: the outer handshake goes on, so that the public name can be verified and retry
      // configurations read, and Handshake fails at its end.
      Bytes want = ECHAcceptConfirmation(s->Md(), ech_inner_->random, ech_inner_raw_, msg->raw);
      if (CRYPTO_memcmp(want.data(), sh->random.data() + 24, 8) == 0) {
        state_.ech_accepted = true;
        // From here the inner hello takes the place of the outer one, so the key schedule and the
        // checks of the server's choices use what the server really answered. It must happen
        // before the server hello is added to the transcript.
        transcript_ = ech_inner_raw_;
        hs_.hello = *ech_inner_;
        hs_.raw = ech_inner_raw_;
      }
    }
  }
  AddTranscript(msg->raw);
  state_.server_random = sh->random;
  if (cfg_->jls) {
    // A JLS server seals its random for the same user over its own hello.
    auto auth = JlsHelloAuthData(msg->raw, kServerHello);
    state_.jls_authenticated =
        auth && JlsCheckFakeRandom(cfg_->jls->username, cfg_->jls->password, sh->random, *auth);
  }

  // Every extension of the server hello answers one the client sent.
  for (uint16_t e : sh->extensions)
    if (!Offered(hs_.hello, e))
      co_return Fail(Failed(Error::New("tls: server sent an unsolicited extension"), kAlertUnsupportedExtension));
  const auto& t = *cfg_->tls;
  uint16_t minv = std::max<uint16_t>(kTls12, t.min_version ? t.min_version : kTls12);
  // TLS 1.3 is signalled by this extension and not by the legacy version field, which still says
  // 1.2.
  if (sh->Has(kExtSupportedVersions)) {
    if (sh->supported_version != kTls13 || !Contains(U16List(hs_.hello, kExtSupportedVersions, 1), kTls13))
      co_return Fail(Failed(Error::New("tls: server selected an unsupported protocol version"), kAlertIllegalParameter));
    co_return co_await Handshake13(*sh);
  }
  if (sh->legacy_version != kTls12 || minv > kTls12)
    co_return Fail(Failed(Error::New("tls: server selected an unsupported protocol version"), kAlertProtocolVersion));
  if (state_.hello_retried)
    co_return Fail(Failed(Error::New("tls: TLS 1.2 after a HelloRetryRequest"), kAlertIllegalParameter));
  co_return co_await Handshake12(*sh);
}

// Finishes a TLS 1.3 handshake from the server hello on. The read side moves to the handshake key
// at once and to the application key at the end. The write side stays in plaintext until the
// client's own flight, so an alert sent for an earlier error goes out unencrypted.
net::Task<Status> Conn::Handshake13(const ServerHello& sh) {
  // Set first, because ReadRecord and ReadMessage choose their rules by it.
  state_.version = kTls13;
  const SuiteInfo* s = LookupSuite(sh.cipher_suite);
  if (!s || !s->tls13 || !Contains(hs_.hello.cipher_suites, sh.cipher_suite) ||
      (suite_ && suite_ != s))
    co_return Fail(Failed(Error::New("tls: server chose an unconfigured cipher suite"), kAlertIllegalParameter));
  if (sh.legacy_version != kTls12 || sh.compression != 0 || sh.session_id != hs_.hello.session_id)
    co_return Fail(Failed(Error::New("tls: server hello does not match the client hello"), kAlertIllegalParameter));
  if (sh.has_psk) {
    // One identity was offered, so index 0 is the valid choice. The hash has to match because the
    // key was derived with it.
    const SuiteInfo* ps = offered_session_ ? LookupSuite(offered_session_->cipher_suite) : nullptr;
    if (!ps || sh.psk_identity != 0 || ps->sha384 != s->sha384)
      co_return Fail(Failed(Error::New("tls: server selected an unoffered pre-shared key"), kAlertIllegalParameter));
    state_.resumed = true;
  }
  for (uint16_t e : sh.extensions)
    if (e != kExtSupportedVersions && e != kExtKeyShare && e != kExtPreSharedKey)
      co_return Fail(Failed(Error::New("tls: server sent an unsupported extension"), kAlertUnsupportedExtension));
  suite_ = s;
  state_.cipher_suite = s->id;
  const KeyShareKey* key = nullptr;
  // Finds the private key that belongs to the server's group. Without one there is no shared
  // secret, which is also the case when the server sent no share at all.
  for (const auto& k : hs_.keys)
    if (k.group == sh.key_share_group) key = &k;
  if (!sh.Has(kExtKeyShare) || !key)
    co_return Fail(Failed(Error::New("tls: server selected an unsupported group"), kAlertIllegalParameter));
  state_.group = key->group;
  auto shared = SharedSecret(*key, sh.key_share);
  if (!shared) co_return Fail(Failed(shared.error(), kAlertIllegalParameter));

  const EVP_MD* md = s->Md();
  const size_t hl = s->HashLen();
  Bytes zeros(hl, 0);
  Bytes empty_hash = Hash(md, {});
  // The key schedule mixes in two inputs in turn: first the ticket's key, or zeros without
  // resumption, then the key exchange result. Both traffic secrets depend on the hash up to the
  // server hello, so no message may be added between AddTranscript in RunHandshake and this point.
  Bytes early = HkdfExtract(md, {}, state_.resumed ? std::span<const uint8_t>(offered_session_->psk)
                                                    : std::span<const uint8_t>(zeros));
  Bytes hs_secret = HkdfExtract(md, ExpandLabel(md, early, "derived", empty_hash, hl), *shared);
  Bytes th = TranscriptHash();
  Bytes c_hs = ExpandLabel(md, hs_secret, "c hs traffic", th, hl);
  Bytes s_hs = ExpandLabel(md, hs_secret, "s hs traffic", th, hl);
  // Bytes left here were sent in plaintext after the server hello. Keeping them would let
  // unprotected data pass as part of the encrypted flight.
  if (!hs_buf_.empty())
    co_return Fail(Failed(Error::New("tls: handshake data across a key change"), kAlertUnexpectedMessage));
  auto rc = RecordCipher::Tls13(*s, s_hs);
  if (!rc) co_return Fail(rc.error());
  rcipher_ = std::move(*rc);
  // The mark is made from the server's random and applies to the next protected record alone.
  // ReadRecord clears the flag on its first attempt.
  if (cfg_->first_record_mark) {
    mark_ = cfg_->first_record_mark(sh.random);
    mark_pending_ = true;
  }

  auto msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  if (msg->type != kEncryptedExtensions)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of encrypted extensions"), kAlertUnexpectedMessage));
  auto ee = ParseEncryptedExtensions(msg->body());
  if (!ee) co_return Fail(Failed(ee.error(), kAlertDecodeError));
  // An extension here must answer one we sent. The three named ones are refused even if offered,
  // because they belong in the server hello.
  for (uint16_t e : ee->extensions)
    if (!Offered(hs_.hello, e) || e == kExtKeyShare || e == kExtSupportedVersions || e == kExtPreSharedKey)
      co_return Fail(Failed(Error::New("tls: server sent an unsolicited extension"), kAlertUnsupportedExtension));
  if (ech_inner_ && !state_.ech_accepted) {
    // A server that did not take the inner hello may send configurations to retry with.
    Reader r(msg->body()), block;
    if (r.Prefixed(2, &block)) {
      while (!block.Done()) {
        uint16_t type;
        Bytes data;
        if (!block.U16(&type) || !block.PrefixedBytes(2, &data)) break;
        // The configurations are stored in the state for the caller. This connection still fails,
        // as Handshake refuses it once the public name was verified.
        if (type == kExtEncryptedClientHello) state_.ech_retry_configs = data;
      }
    }
  }
  if (ee->has_alpn) {
    auto offered = ParseAlpnBody(hs_.hello.Find(kExtAlpn)->data);
    if (!offered || std::find(offered->begin(), offered->end(), ee->alpn) == offered->end())
      co_return Fail(Failed(Error::New("tls: server selected an unadvertised ALPN protocol"), kAlertNoApplicationProtocol));
    state_.negotiated_protocol = ee->alpn;
  }
  AddTranscript(msg->raw);

  // With resumption this message is already the Finished, as the server proves itself through the
  // key and sends no certificate. Otherwise the branch below reads up to the Finished, so msg
  // holds it in both cases.
  msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  std::optional<Bytes> cert_request_context;
  if (state_.resumed) {
    // The certificates were checked in the handshake that issued the ticket.
    state_.peer_certificates = offered_session_->peer_certificates;
  } else {
  if (msg->type == kCertificateRequest) {
    auto cr = ParseCertificateRequest(msg->body(), true);
    if (!cr) co_return Fail(Failed(cr.error(), kAlertDecodeError));
    // Stored because the answer has to repeat this context. An optional that is set but empty
    // still means that the server asked.
    cert_request_context = cr->context;
    AddTranscript(msg->raw);
    msg = co_await ReadMessage();
    if (!msg) co_return Fail(msg.error());
  }
  if (msg->type != kCertificate)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of certificate"), kAlertUnexpectedMessage));
  auto cert = ParseCertificate(msg->body(), true);
  if (!cert) co_return Fail(Failed(cert.error(), kAlertDecodeError));
  if (!cert->context.empty())
    co_return Fail(Failed(Error::New("tls: certificate with a request context"), kAlertIllegalParameter));
  if (auto st = CheckCertificates(cert->certificates, state_.group); !st) co_return st;
  // Added before the verify message is read, since the signature covers the transcript up to and
  // including the certificate.
  AddTranscript(msg->raw);

  msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  if (msg->type != kCertificateVerify)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of certificate verify"), kAlertUnexpectedMessage));
  auto cv = ParseCertificateVerify(msg->body());
  if (!cv) co_return Fail(Failed(cv.error(), kAlertDecodeError));
  // A REALITY server proves itself with an Ed25519 certificate whatever the browser offered.
  bool reality_ed25519 = cfg_->verify_connection && cv->scheme == 0x0807;
  if (!reality_ed25519 && !Contains(U16List(hs_.hello, kExtSignatureAlgorithms, 2), cv->scheme))
    co_return Fail(Failed(Error::New("tls: certificate verify with an unoffered signature scheme"), kAlertIllegalParameter));
  {
    // The signed text is 64 spaces, the 33-character context string, a zero byte and the
    // transcript hash, which makes 130 bytes with SHA-256. The prefix keeps this signature from
    // being taken for one made in another setting.
    Bytes signed_data(64, 0x20);
    std::string_view ctx = "TLS 1.3, server CertificateVerify";
    // g++ 12 checks the copy of vector::insert against the old, smaller buffer on its reallocation
    // path (a false positive: the bytes go to the grown buffer)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    signed_data.insert(signed_data.end(), ctx.begin(), ctx.end());
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    signed_data.push_back(0);
    Bytes h = TranscriptHash();
    signed_data.insert(signed_data.end(), h.begin(), h.end());
    EVP_PKEY* pub = X509_get0_pubkey(state_.peer_certificates[0].get());
    if (!pub) co_return Fail(Failed(Error::New("tls: certificate without a public key"), kAlertBadCertificate));
    if (auto st = VerifySignature(pub, cv->scheme, signed_data, cv->signature, true); !st)
      co_return Fail(Failed(st.error(), kAlertDecryptError));
  }
  AddTranscript(msg->raw);

  msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  }
  if (msg->type != kFinished)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of finished"), kAlertUnexpectedMessage));
  {
    // The hash is taken before this Finished is added, because it covers what came before it. The
    // comparison takes constant time for equal lengths.
    Bytes want = Hmac(md, ExpandLabel(md, s_hs, "finished", {}, hl), TranscriptHash());
    auto got = msg->body();
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
      co_return Fail(Failed(Error::New("tls: invalid server finished hash"), kAlertDecryptError));
  }
  AddTranscript(msg->raw);
  if (!hs_buf_.empty())
    co_return Fail(Failed(Error::New("tls: handshake data across a key change"), kAlertUnexpectedMessage));

  Bytes master = HkdfExtract(md, ExpandLabel(md, hs_secret, "derived", empty_hash, hl), zeros);
  // The application secrets cover the transcript up to the server's Finished. Taking the hash
  // after the client's messages are added would give keys that the server does not have.
  th = TranscriptHash();
  Bytes c_ap = ExpandLabel(md, master, "c ap traffic", th, hl);
  Bytes s_ap = ExpandLabel(md, master, "s ap traffic", th, hl);

  // The client's flight, under the client's handshake key.
  auto guard = co_await write_mu_->Lock();
  if (!guard) co_return Fail(guard.error());
  if (!hs_.hello.session_id.empty() && !state_.hello_retried) {
    uint8_t one = 1;
    if (auto st = co_await WriteRecordLocked(kRecordChangeCipherSpec, {&one, 1}); !st) co_return st;
  }
  auto wc = RecordCipher::Tls13(*s, c_hs);
  if (!wc) co_return Fail(wc.error());
  wcipher_ = std::move(*wc);
  Bytes flight;
  if (cert_request_context) {
    // No client certificate: an empty list under the request's context.
    Writer w;
    w.PutPrefixed(1, *cert_request_context);
    w.U24(0);
    Bytes m = HandshakeMessage(kCertificate, w.bytes());
    AddTranscript(m);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  // The hash includes the empty certificate message, if one was sent, so that message must be
  // added first.
  Bytes fin = HandshakeMessage(kFinished, Hmac(md, ExpandLabel(md, c_hs, "finished", {}, hl), TranscriptHash()));
  AddTranscript(fin);
  flight.insert(flight.end(), fin.begin(), fin.end());
  if (auto st = co_await WriteRecordLocked(kRecordHandshake, flight, &state_.client_finished_record); !st)
    co_return st;
  wc = RecordCipher::Tls13(*s, c_ap);
  if (!wc) co_return Fail(wc.error());
  wcipher_ = std::move(*wc);
  guard->Unlock();
  rc = RecordCipher::Tls13(*s, s_ap);
  if (!rc) co_return Fail(rc.error());
  rcipher_ = std::move(*rc);
  read_secret_ = s_ap;
  write_secret_ = c_ap;
  // This secret covers the client's Finished as well, so it comes after the last AddTranscript.
  // HandlePostHandshake derives the keys of new tickets from it.
  resumption_secret_ = ExpandLabel(md, master, "res master", TranscriptHash(), hl);
  transcript_.clear();
  co_return Ok();
}

// Finishes a TLS 1.2 handshake with an ephemeral key exchange. Messages stay in plaintext up to
// the change_cipher_spec of each side, and just the Finished messages are encrypted. The
// transcript must hold every handshake message in order, but not the change_cipher_spec records.
net::Task<Status> Conn::Handshake12(const ServerHello& sh) {
  state_.version = kTls12;
  const SuiteInfo* s = LookupSuite(sh.cipher_suite);
  if (!s || s->tls13 || !Contains(hs_.hello.cipher_suites, sh.cipher_suite))
    co_return Fail(Failed(Error::New("tls: server chose an unconfigured cipher suite"), kAlertIllegalParameter));
  if (sh.compression != 0)
    co_return Fail(Failed(Error::New("tls: server selected unsupported compression format"), kAlertIllegalParameter));
  // A server that could speak TLS 1.3 marks a downgrade in its random (RFC 8446 section 4.1.3).
  if (Contains(U16List(hs_.hello, kExtSupportedVersions, 1), kTls13)) {
    static const uint8_t kDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
    // The mark fills bytes 24 to 30 of the random. The last byte is 1 for a server that settled on
    // TLS 1.2 and 0 for an older version.
    if (std::memcmp(sh.random.data() + 24, kDowngrade, 7) == 0 && sh.random[31] <= 1)
      co_return Fail(Failed(Error::New("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"), kAlertIllegalParameter));
  }
  if (sh.has_renegotiation_info && !sh.renegotiation_info.empty())
    co_return Fail(Failed(Error::New("tls: initial handshake had non-empty renegotiation extension"), kAlertHandshakeFailure));
  if (sh.has_alpn) {
    auto offered = ParseAlpnBody(hs_.hello.Find(kExtAlpn)->data);
    if (!offered || std::find(offered->begin(), offered->end(), sh.alpn) == offered->end())
      co_return Fail(Failed(Error::New("tls: server selected an unadvertised ALPN protocol"), kAlertNoApplicationProtocol));
    state_.negotiated_protocol = sh.alpn;
  }
  suite_ = s;
  state_.cipher_suite = s->id;
  state_.extended_master_secret = sh.extended_master_secret;
  const EVP_MD* md = s->Md();

  auto msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  if (msg->type != kCertificate)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of certificate"), kAlertUnexpectedMessage));
  // The chain is parsed now but checked after the key exchange message, since the connection hook
  // also receives the group.
  auto cert = ParseCertificate(msg->body(), false);
  if (!cert) co_return Fail(Failed(cert.error(), kAlertDecodeError));
  AddTranscript(msg->raw);

  msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  // The stapled status is optional even if we asked for it. It is added to the transcript and
  // otherwise not used.
  if (msg->type == kCertificateStatus && Offered(hs_.hello, kExtStatusRequest)) {
    AddTranscript(msg->raw);
    msg = co_await ReadMessage();
    if (!msg) co_return Fail(msg.error());
  }
  if (msg->type != kServerKeyExchange)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of server key exchange"), kAlertUnexpectedMessage));
  auto ske = ParseServerKeyExchange(msg->body());
  if (!ske) co_return Fail(Failed(ske.error(), kAlertDecodeError));
  if (ske->group == kGroupX25519MLKEM768 || !GroupSupported(ske->group) ||
      !Contains(U16List(hs_.hello, kExtSupportedGroups, 2), ske->group))
    co_return Fail(Failed(Error::New("tls: server selected unsupported curve"), kAlertIllegalParameter));
  state_.group = ske->group;
  if (auto st = CheckCertificates(cert->certificates, ske->group); !st) co_return st;
  {
    EVP_PKEY* pub = X509_get0_pubkey(state_.peer_certificates[0].get());
    int type = pub ? EVP_PKEY_get_base_id(pub) : 0;
    // The suite names the key type for the signature, so an ECDSA suite needs an EC key and the
    // others an RSA key. A certificate without a readable key gives type 0 and fails here, before
    // the key is used.
    if (s->ecdsa ? type != EVP_PKEY_EC : type != EVP_PKEY_RSA)
      co_return Fail(Failed(Error::New("tls: server's certificate does not match the cipher suite"), kAlertBadCertificate));
    if (!Contains(U16List(hs_.hello, kExtSignatureAlgorithms, 2), ske->scheme))
      co_return Fail(Failed(Error::New("tls: server key exchange with an unoffered signature scheme"), kAlertIllegalParameter));
    // The server signs both randoms together with its key exchange parameters, so a signature
    // recorded in one connection does not fit another.
    Bytes signed_data = Concat(hs_.hello.random, sh.random);
    signed_data.insert(signed_data.end(), ske->params.begin(), ske->params.end());
    if (auto st = VerifySignature(pub, ske->scheme, signed_data, ske->signature, false); !st)
      co_return Fail(Failed(st.error(), kAlertDecryptError));
  }
  AddTranscript(msg->raw);

  msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  bool cert_requested = false;
  if (msg->type == kCertificateRequest) {
    auto cr = ParseCertificateRequest(msg->body(), false);
    if (!cr) co_return Fail(Failed(cr.error(), kAlertDecodeError));
    cert_requested = true;
    AddTranscript(msg->raw);
    msg = co_await ReadMessage();
    if (!msg) co_return Fail(msg.error());
  }
  if (msg->type != kServerHelloDone || !msg->body().empty())
    co_return Fail(Failed(Error::New("tls: unexpected message instead of server hello done"), kAlertUnexpectedMessage));
  AddTranscript(msg->raw);

  Result<KeyShareKey> key = Fail(Error::New("tls: no key"));
  // Uses a key that was prepared with the hello if one matches the group, and makes a new one
  // otherwise. The unused prepared keys are dropped.
  if (auto it = std::find_if(hs_.tls12_keys.begin(), hs_.tls12_keys.end(),
                             [&](const KeyShareKey& k) { return k.group == ske->group; });
      it != hs_.tls12_keys.end()) {
    key = std::move(*it);
    hs_.tls12_keys.clear();
  } else {
    key = GenerateKeyShare(ske->group);
  }
  if (!key) co_return Fail(key.error());
  auto pms = SharedSecret(*key, ske->point);
  if (!pms) co_return Fail(Failed(pms.error(), kAlertIllegalParameter));
  Bytes flight;
  if (cert_requested) {
    Writer w;
    w.U24(0);
    Bytes m = HandshakeMessage(kCertificate, w.bytes());
    AddTranscript(m);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  {
    Writer w;
    w.PutPrefixed(1, key->public_share);
    Bytes m = HandshakeMessage(kClientKeyExchange, w.bytes());
    AddTranscript(m);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  // The extended form binds the master secret to the transcript, which at this moment ends with
  // the client key exchange; hashing later would change it. The older form uses the two randoms,
  // client first.
  Bytes master = sh.extended_master_secret
                     ? Prf12(md, *pms, "extended master secret", TranscriptHash(), 48)
                     : Prf12(md, *pms, "master secret", Concat(hs_.hello.random, sh.random), 48);
  size_t iv_len = s->chacha ? 12 : 4;
  // Here the server's random comes first, the reverse of the order in the master secret. For
  // AES-128 the length is 2 * 16 + 2 * 4 = 40 bytes, for ChaCha20 it is 2 * 32 + 2 * 12 = 88.
  Bytes kb = Prf12(md, master, "key expansion", Concat(sh.random, hs_.hello.random),
                   2 * s->key_len + 2 * iv_len);
  std::span<const uint8_t> block(kb);
  // The block is cut in the order client key, server key, client IV, server IV. With AES-128 these
  // are the ranges 0-16, 16-32, 32-36 and 36-40.
  auto ckey = block.subspan(0, s->key_len), skey = block.subspan(s->key_len, s->key_len);
  auto civ = block.subspan(2 * s->key_len, iv_len), siv = block.subspan(2 * s->key_len + iv_len, iv_len);

  {
    // The order in this block is the protocol's: the change_cipher_spec is the last record under
    // the old state, and the Finished is the first under the new cipher. The lock keeps other
    // writers out until both have been sent.
    auto guard = co_await write_mu_->Lock();
    if (!guard) co_return Fail(guard.error());
    if (auto st = co_await WriteRecordLocked(kRecordHandshake, flight); !st) co_return st;
    uint8_t one = 1;
    if (auto st = co_await WriteRecordLocked(kRecordChangeCipherSpec, {&one, 1}); !st) co_return st;
    auto wc = RecordCipher::Tls12(*s, ckey, civ);
    if (!wc) co_return Fail(wc.error());
    wcipher_ = std::move(*wc);
    Bytes fin = HandshakeMessage(kFinished, Prf12(md, master, "client finished", TranscriptHash(), 12));
    AddTranscript(fin);
    if (auto st = co_await WriteRecordLocked(kRecordHandshake, fin); !st) co_return st;
  }

  msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  // The ticket is parsed and added to the transcript, because the server's Finished covers it. It
  // is not stored, as sessions are kept for TLS 1.3 alone.
  if (msg->type == kNewSessionTicket && sh.session_ticket) {
    auto nst = ParseNewSessionTicket(msg->body(), false);
    if (!nst) co_return Fail(Failed(nst.error(), kAlertDecodeError));
    AddTranscript(msg->raw);
    msg = co_await ReadMessage();
    if (!msg) co_return Fail(msg.error());
  }
  // The read key must not be installed before this point, because the records up to here are
  // plaintext.
  if (msg->type != kMessageChangeCipherSpec)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of change cipher spec"), kAlertUnexpectedMessage));
  auto rc = RecordCipher::Tls12(*s, skey, siv);
  if (!rc) co_return Fail(rc.error());
  rcipher_ = std::move(*rc);
  if (cfg_->first_record_mark) {
    mark_ = cfg_->first_record_mark(sh.random);
    mark_pending_ = true;
  }
  msg = co_await ReadMessage();
  if (!msg) co_return Fail(msg.error());
  if (msg->type != kFinished)
    co_return Fail(Failed(Error::New("tls: unexpected message instead of finished"), kAlertUnexpectedMessage));
  // The server's value also covers the client's Finished, which was added when it was sent.
  Bytes want = Prf12(md, master, "server finished", TranscriptHash(), 12);
  auto got = msg->body();
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    co_return Fail(Failed(Error::New("tls: invalid server finished hash"), kAlertDecryptError));
  transcript_.clear();
  co_return Ok();
}

// ---- after the handshake ----

net::Task<Status> Conn::HandlePostHandshake(const Message& m) {
  if (state_.version != kTls13) {
    // A HelloRequest asks for renegotiation, which this client does not do; it is ignored.
    if (m.type == kHelloRequest && m.body().empty()) co_return Ok();
    co_return Fail(Failed(Error::New("tls: unexpected handshake message after the handshake"), kAlertUnexpectedMessage));
  }
  const EVP_MD* md = suite_->Md();
  const size_t hl = suite_->HashLen();
  if (m.type == kNewSessionTicket) {
    auto t = ParseNewSessionTicket(m.body(), true);
    if (!t) co_return Fail(Failed(t.error(), kAlertDecodeError));
    if (cfg_->sessions && t->lifetime > 0) {
      Session s;
      s.cipher_suite = suite_->id;
      s.ticket = t->ticket;
      // The nonce gives each ticket of a connection its own key, although they share one
      // resumption secret.
      s.psk = ExpandLabel(md, resumption_secret_, "resumption", t->nonce, hl);
      s.age_add = t->age_add;
      s.lifetime = t->lifetime;
      s.received = ca::Now(cfg_->tls->clock);
      // Two times are kept: the wall time above is compared with the lifetime, and this one gives
      // the age in milliseconds for OfferPsk.
      s.received_at = cfg_->tls->clock->Now();
      s.alpn = state_.negotiated_protocol;
      s.peer_certificates = state_.peer_certificates;
      cfg_->sessions->Put(cfg_->tls->server_name, std::move(s));
    }
    co_return Ok();
  }
  if (m.type == kKeyUpdate) {
    auto req = ParseKeyUpdate(m.body());
    if (!req) co_return Fail(Failed(req.error(), kAlertDecodeError));
    // The peer switches keys right after this message, so nothing may follow it in the same
    // buffer.
    if (!hs_buf_.empty())
      co_return Fail(Failed(Error::New("tls: handshake data across a key change"), kAlertUnexpectedMessage));
    read_secret_ = ExpandLabel(md, read_secret_, "traffic upd", {}, hl);
    auto rc = RecordCipher::Tls13(*suite_, read_secret_);
    if (!rc) co_return Fail(rc.error());
    rcipher_ = std::move(*rc);
    // The peer may ask us to change our write key too. The answer does not ask back, or the two
    // sides would go on updating each other. After close_notify no answer is sent.
    if (*req && !write_closed_) co_return co_await UpdateKeys(false);
    co_return Ok();
  }
  co_return Fail(Failed(Error::New("tls: unexpected handshake message after the handshake"), kAlertUnexpectedMessage));
}

// Announces a new write key and then switches to it. The message itself must go out under the old
// key, since the peer changes its read key after reading it. The guard covers both steps, so no
// record falls between them.
net::Task<Status> Conn::UpdateKeys(bool request_peer) {
  if (auto s = co_await Handshake(); !s) co_return s;
  if (state_.version != kTls13) co_return Fail(Error::New("tls: key update needs TLS 1.3"));
  auto guard = co_await write_mu_->Lock();
  if (!guard) co_return Fail(guard.error());
  uint8_t body = request_peer ? 1 : 0;
  Bytes m = HandshakeMessage(kKeyUpdate, {&body, 1});
  if (auto s = co_await WriteRecordLocked(kRecordHandshake, m); !s) co_return s;
  // The new secret is derived from the old one, which is overwritten; both sides have to make the
  // same number of steps.
  write_secret_ = ExpandLabel(suite_->Md(), write_secret_, "traffic upd", {}, suite_->HashLen());
  auto wc = RecordCipher::Tls13(*suite_, write_secret_);
  if (!wc) co_return Fail(wc.error());
  wcipher_ = std::move(*wc);
  co_return Ok();
}

// Returns decrypted bytes, reading records until some are available. Handshake data met on the way
// is gathered in hs_buf_ and handled first. An error goes into read_err_ and is returned by the
// loop's next pass and by later calls.
net::Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (auto s = co_await Handshake(); !s) co_return Fail(s.error());
  while (app_off_ >= app_.size()) {
    if (read_err_) co_return Fail(read_err_);
    if (peer_closed_) co_return Fail(net::ErrEOF());
    // Goes through ReadMessage because a message may continue in the next record. Since one read
    // may also bring several, the loop returns here until the buffer is empty.
    if (!hs_buf_.empty()) {
      auto m = co_await ReadMessage();
      if (!m) {
        read_err_ = m.error();
        continue;
      }
      if (auto s = co_await HandlePostHandshake(*m); !s) read_err_ = s.error();
      continue;
    }
    auto rec = co_await ReadRecord();
    if (!rec) {
      read_err_ = rec.error();
      // The exchange clears the pending alert, so it is sent once.
      if (pending_alert_) (void)co_await SendAlert(std::exchange(pending_alert_, 0));
      continue;
    }
    if (rec->type == kRecordApplicationData) {
      // Copied, since the span would not survive the next ReadRecord. An empty record leaves app_
      // empty, and the loop simply reads on.
      app_.assign(rec->data.begin(), rec->data.end());
      app_off_ = 0;
      continue;
    }
    if (rec->type == kRecordHandshake) {
      hs_buf_.insert(hs_buf_.end(), rec->data.begin(), rec->data.end());
      continue;
    }
    if (rec->type == kRecordAlert) {
      if (rec->data.size() != 2) {
        read_err_ = Failed(Error::New("tls: malformed alert"), kAlertDecodeError);
      } else if (rec->data[1] == kAlertCloseNotify) {
        peer_closed_ = true;
        state_.close_notify_received = true;
      } else if (!(rec->data[0] == 1 && state_.version != kTls13)) {
        read_err_ = Error::New("remote error: tls: " + AlertName(rec->data[1]));
      }
      continue;
    }
    read_err_ = Failed(Error::New("tls: unexpected record after the handshake"), kAlertUnexpectedMessage);
    if (pending_alert_) (void)co_await SendAlert(std::exchange(pending_alert_, 0));
  }
  // Hands out what fits into b and keeps the rest for the next call, so a record may be read in
  // several pieces.
  size_t n = std::min(b.size(), app_.size() - app_off_);
  std::memcpy(b.data(), app_.data() + app_off_, n);
  app_off_ += n;
  co_return n;
}

// Moves out the decrypted bytes that Read has not delivered yet and empties that buffer. The min
// guards the iterator in case the offset is past the end.
Bytes Conn::TakeDecrypted() {
  Bytes out(app_.begin() + static_cast<long>(std::min(app_off_, app_.size())), app_.end());
  app_.clear();
  app_off_ = 0;
  return out;
}

// Moves out raw bytes that were read from the connection below but not yet parsed as records.
// Together with TakeDecrypted this lets a caller go on with the connection below without losing
// data that was read ahead.
Bytes Conn::TakeUnprocessed() {
  Bytes out(in_.begin() + static_cast<long>(std::min(in_off_, in_.size())), in_.end());
  in_.clear();
  in_off_ = 0;
  return out;
}

net::Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (auto s = co_await Handshake(); !s) co_return Fail(s.error());
  // Checked after the handshake, and refused because the peer was told that nothing more would
  // come.
  if (write_closed_) co_return Fail(Error::New("tls: write after close_notify"));
  auto s = co_await WriteRecord(kRecordApplicationData, b);
  if (!s) co_return Fail(s.error());
  co_return b.size();
}

net::Task<Status> Conn::CloseWrite() {
  if (write_closed_) co_return Ok();
  // Set before the alert is sent, so a second call or a write in the meantime already sees the
  // closed side. Before the handshake is complete no alert is sent, and the flag alone stops later
  // writes.
  write_closed_ = true;
  if (!handshaken_) co_return Ok();
  co_return co_await SendAlert(kAlertCloseNotify);
}

// Closes the connection below at once and sends no close_notify; a caller that wants one calls
// CloseWrite first.
Status Conn::Close() { return next_->Close(); }

}  // namespace orvane::component::tls::client
