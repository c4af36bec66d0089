#include "transport/vless/encryption/server.h"

#include <openssl/crypto.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>

#include "common/crypto/mlkem/mlkem.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::vless::encryption {

namespace mlkem = crypto::mlkem;

const Error& ErrZeroRttNotAllowed() {
  static const Error e = Error::New("0-RTT is not allowed");
  return e;
}
const Error& ErrReplayDetected() {
  static const Error e = Error::New("replay detected");
  return e;
}
const Error& ErrExpiredTicket() {
  static const Error e = Error::New("expired ticket");
  return e;
}
const Error& ErrTooShortLength() {
  static const Error e = Error::New("too short length");
  return e;
}

namespace {

constexpr auto kCleanInterval = std::chrono::seconds(60);

int64_t UnixSeconds(const clock::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.WallNow().time_since_epoch()).count();
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

ServerInstance::ServerInstance(clock::ClockPtr clock, net::Executor executor)
    : clock_(clock::Require(std::move(clock), "vless encryption server")),
      executor_(std::move(executor)) {}

Status ServerInstance::Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xor_mode,
                            int64_t seconds_from, int64_t seconds_to, std::string_view padding) {
  if (!keys_.empty()) return Fail("already initialized");
  if (keys.empty()) return Fail("empty nfsSKeysBytes");
  std::vector<Key> parsed;
  std::vector<std::vector<uint8_t>> publics;
  int relays = 0;
  for (const auto& b : keys) {
    Key k;
    std::vector<uint8_t> pub;
    if (b.size() == kX25519KeySize) {
      auto p = X25519Public(b);
      if (!p) return Fail(p.error());
      k.x25519 = true;
      k.secret = b;
      pub.assign(p->begin(), p->end());
      relays += kX25519RelayBytes;
    } else {
      auto kp = mlkem::KeyFromSeed(b);
      if (!kp) return Fail(kp.error());
      k.secret = std::move(kp->decapsulation_key);
      pub = std::move(kp->encapsulation_key);
      relays += kMlkemRelayBytes;
    }
    k.hash = KeyHash(pub);
    parsed.push_back(std::move(k));
    publics.push_back(std::move(pub));
  }
  std::vector<PaddingItem> lens, gaps;
  if (auto st = ParsePadding(padding, lens, gaps); !st) return st;
  keys_ = std::move(parsed);
  public_keys_ = std::move(publics);
  relays_length_ = relays - 32;
  xor_mode_ = xor_mode;
  seconds_from_ = seconds_from;
  seconds_to_ = seconds_to;
  padding_lens_ = std::move(lens);
  padding_gaps_ = std::move(gaps);
  if (seconds_from_ <= 0 && seconds_to_ <= 0) return Ok();
  if (!executor_) return Fail("vless encryption server: no executor for the ticket cleaner");
  std::weak_ptr<ServerInstance> weak = weak_from_this();
  if (weak.expired()) return Fail("vless encryption server: not held by a shared_ptr");
  cleaner_started_ = true;
  cleaner_ = std::make_shared<Cleaner>();
  cleaner_->timer = clock_->NewTimer(executor_);
  runtime::Spawn(
      executor_,
      [weak, cleaner = cleaner_, clock = clock_]() -> Task<void> {
        while (!cleaner->stopped) {
          if (!co_await cleaner->timer->Wait(clock->Now() + kCleanInterval)) co_return;
          auto self = weak.lock();
          if (!self || !self->CleanTickets()) co_return;
        }
      },
      "vless encryption ticket cleaner");
  return Ok();
}

Status ServerInstance::Close() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  if (cleaner_) {
    boost::asio::post(executor_, [cleaner = cleaner_] {
      cleaner->stopped = true;
      cleaner->timer->Cancel();
    });
  }
  return Ok();
}

size_t ServerInstance::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

bool ServerInstance::CleanTickets() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  const int64_t m = UnixSeconds(*clock_) / 60;
  auto it = lasts_.find(m);
  if (it == lasts_.end()) {
    lasts_.erase(m - 1);
    return true;
  }
  const Ticket last = it->second;
  lasts_.erase(it);
  lasts_.erase(m - 1);
  size_t walked = 0;
  for (const Ticket& t : tickets_) {
    sessions_.erase(t);
    ++walked;
    if (t == last) break;
  }
  tickets_.erase(tickets_.begin(), tickets_.begin() + static_cast<std::ptrdiff_t>(walked));
  return true;
}

Task<Status> ServerInstance::AnswerUnknownTicket(net::Conn& conn) {
  std::vector<uint8_t> noise(static_cast<size_t>(RandBetween(1279, 2279)));
  // The client reads 16 bytes and then a record header: neither the first five bytes nor the
  // five after those 16 may look like a valid header.
  do {
    if (auto st = RandomBytes(noise); !st) co_return Fail(st.error());
  } while (!DecodeHeader(noise.data()).err || !DecodeHeader(noise.data() + 16).err);
  (void)co_await conn.Write(noise);
  co_return Fail(ErrExpiredTicket());
}

Task<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(ConnPtr conn,
                                                                    std::vector<uint8_t>* fallback) {
  if (keys_.empty()) co_return Fail(ErrUninitialized());
  CommonState st;
  st.use_aes = true;
  const size_t t = static_cast<size_t>(relays_length_);

  std::vector<uint8_t> start(16 + t);
  if (auto s = co_await ReadFull(*conn, start); !s) co_return Fail(s.error());
  if (fallback) fallback->insert(fallback->end(), start.begin(), start.end());
  const std::span<const uint8_t> R(start.data(), 16);
  size_t pos = 16;
  crypto::cipher::StreamPtr prev;
  Key32 nfs{};
  for (size_t i = 0; i < keys_.size(); ++i) {
    const Key& k = keys_[i];
    const size_t len = k.x25519 ? kX25519KeySize : kMlkemCiphertextSize;
    uint8_t* mat = start.data() + pos;
    if (prev) {
      if (auto s = prev->XorKeyStream(mat, mat, 32); !s) co_return Fail(s.error());
    }
    if (xor_mode_ != kNative) {
      auto ctr = NewCTR(public_keys_[i], R);
      if (!ctr) co_return Fail(ctr.error());
      if (auto s = (*ctr)->XorKeyStream(mat, mat, len); !s) co_return Fail(s.error());
    }
    if (k.x25519) {
      if (mat[31] & 0x80) {
        co_return Fail(
            "the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      }
      auto secret = X25519Shared(k.secret, std::span<const uint8_t>(mat, len));
      if (!secret) co_return Fail(secret.error());
      nfs = *secret;
    } else {
      auto secret = mlkem::Decapsulate(k.secret, std::span<const uint8_t>(mat, len));
      if (!secret) co_return Fail(secret.error());
      nfs = *secret;
    }
    pos += len;
    if (i + 1 < keys_.size()) {
      auto ctr = NewCTR(nfs, R);
      if (!ctr) co_return Fail(ctr.error());
      uint8_t* h = start.data() + pos;
      if (auto s = (*ctr)->XorKeyStream(h, h, 32); !s) co_return Fail(s.error());
      if (std::memcmp(h, keys_[i + 1].hash.data(), 32) != 0) {
        co_return Fail(Errorf("unexpected hash32: %s", ByteList({h, 32})));
      }
      pos += 32;
      prev = std::move(*ctr);
    }
  }
  auto kx = AEAD::New(R, nfs, st.use_aes);
  if (!kx) co_return Fail(kx.error());

  uint8_t length[18];
  if (auto s = co_await ReadFull(*conn, length); !s) co_return Fail(s.error());
  if (fallback) fallback->insert(fallback->end(), length, length + sizeof length);
  uint8_t plain[2];
  if (!(*kx)->Open(plain, nullptr, length)) {
    // The client may have chosen ChaCha20-Poly1305 (no AES-GCM in its hardware).
    st.use_aes = false;
    kx = AEAD::New(R, nfs, st.use_aes);
    if (!kx) co_return Fail(kx.error());
    if (auto o = (*kx)->Open(plain, nullptr, length); !o) co_return Fail(o.error());
  }
  if (fallback) fallback->clear();
  const size_t n = size_t{plain[0]} << 8 | plain[1];

  if (n == 32) {
    if (seconds_from_ <= 0 && seconds_to_ <= 0) co_return Fail(ErrZeroRttNotAllowed());
    uint8_t sealed_ticket[32];
    if (auto s = co_await ReadFull(*conn, sealed_ticket); !s) co_return Fail(s.error());
    Ticket ticket{};
    if (auto o = (*kx)->Open(ticket.data(), nullptr, sealed_ticket); !o) co_return Fail(o.error());
    std::shared_ptr<Session> session;
    {
      std::shared_lock lock(mu_);
      auto it = sessions_.find(ticket);
      if (it != sessions_.end()) session = it->second;
    }
    if (!session) co_return Fail((co_await AnswerUnknownTicket(*conn)).error());
    {
      std::lock_guard lock(session->mu);
      if (!session->nfs_keys.insert(nfs).second) co_return Fail(ErrReplayDetected());
    }
    st.united_key = session->pfs_key;
    st.united_key.insert(st.united_key.end(), nfs.begin(), nfs.end());
    std::vector<uint8_t> q(16);
    if (auto s = RandomBytes(q); !s) co_return Fail(s.error());
    auto send = AEAD::New(q, st.united_key, st.use_aes);
    if (!send) co_return Fail(send.error());
    auto recv = AEAD::New(sealed_ticket, st.united_key, st.use_aes);
    if (!recv) co_return Fail(recv.error());
    st.aead = std::move(*send);
    st.peer_aead = std::move(*recv);
    std::shared_ptr<XorConn> x;
    if (xor_mode_ == kRandom) {
      auto ctr = NewCTR(st.united_key, q);
      if (!ctr) co_return Fail(ctr.error());
      auto peer_ctr = NewCTR(st.united_key, R);
      if (!peer_ctr) co_return Fail(peer_ctr.error());
      x = std::make_shared<XorConn>(conn, std::move(*ctr), std::move(*peer_ctr), 16, 0);
    }
    st.pre_write = std::move(q);
    co_return std::make_shared<CommonConn>(x ? x : conn, x, std::move(st));
  }
  if (n <= 1231) co_return Fail(ErrTooShortLength());

  // A full handshake: the client's fresh ML-KEM-768 encapsulation key and X25519 public key.
  std::vector<uint8_t> client_pub(n);
  if (auto s = co_await ReadFull(*conn, client_pub); !s) co_return Fail(s.error());
  auto opened = (*kx)->Open(client_pub.data(), nullptr, client_pub);
  if (!opened) co_return Fail(opened.error());
  client_pub.resize(kMlkemEncapsulationKeySize + kX25519KeySize);
  const std::span<const uint8_t> client_ek(client_pub.data(), kMlkemEncapsulationKeySize);
  const std::span<const uint8_t> client_x(client_pub.data() + kMlkemEncapsulationKeySize, 32);
  auto enc = mlkem::Encapsulate(client_ek);
  if (!enc) co_return Fail(enc.error());
  auto xkp = X25519Generate();
  if (!xkp) co_return Fail(xkp.error());
  auto x_secret = X25519Shared(xkp->priv, client_x);
  if (!x_secret) co_return Fail(x_secret.error());
  std::vector<uint8_t> pfs(enc->shared_key.begin(), enc->shared_key.end());
  pfs.insert(pfs.end(), x_secret->begin(), x_secret->end());
  st.united_key = pfs;
  st.united_key.insert(st.united_key.end(), nfs.begin(), nfs.end());
  std::vector<uint8_t> server_pub = enc->ciphertext;
  server_pub.insert(server_pub.end(), xkp->pub.begin(), xkp->pub.end());
  auto send = AEAD::New(server_pub, st.united_key, st.use_aes);
  if (!send) co_return Fail(send.error());
  auto recv = AEAD::New(client_pub, st.united_key, st.use_aes);
  if (!recv) co_return Fail(recv.error());
  st.aead = std::move(*send);
  st.peer_aead = std::move(*recv);

  Ticket ticket{};
  if (auto s = RandomBytes(ticket); !s) co_return Fail(s.error());
  const int64_t lifetime = seconds_to_ != 0 ? RandBetween(seconds_from_, seconds_to_)
                                            : RandBetween(50, 100) * seconds_from_ / 100;
  ticket[0] = static_cast<uint8_t>(lifetime >> 8);
  ticket[1] = static_cast<uint8_t>(lifetime);
  if (lifetime > 0) {
    auto session = std::make_shared<Session>();
    session->pfs_key = pfs;
    std::unique_lock lock(mu_);
    lasts_[(UnixSeconds(*clock_) + std::max(seconds_from_, seconds_to_)) / 60 + 2] = ticket;
    tickets_.push_back(ticket);
    sessions_[ticket] = std::move(session);
  }

  const PaddingPlan plan = CreatPadding(padding_lens_, padding_gaps_);
  const size_t h = static_cast<size_t>(plan.total);
  std::vector<uint8_t> reply(1136 + 32 + h);
  uint8_t* p = reply.data();
  std::memcpy(p, server_pub.data(), server_pub.size());
  if (auto s = (*kx)->Seal(p, &kMaxNonce, std::span<const uint8_t>(p, server_pub.size())); !s) {
    co_return Fail(s.error());
  }
  p += 1136;
  std::memcpy(p, ticket.data(), 16);
  if (auto s = st.aead->Seal(p, nullptr, std::span<const uint8_t>(p, 16)); !s) {
    co_return Fail(s.error());
  }
  p += 32;
  p[0] = static_cast<uint8_t>((h - 18) >> 8);
  p[1] = static_cast<uint8_t>(h - 18);
  if (auto s = st.aead->Seal(p, nullptr, std::span<const uint8_t>(p, 2)); !s) {
    co_return Fail(s.error());
  }
  p += 18;
  std::memset(p, 0, h - 34);
  if (auto s = st.aead->Seal(p, nullptr, std::span<const uint8_t>(p, h - 34)); !s) {
    co_return Fail(s.error());
  }
  if (auto s = co_await WritePieces(*conn, reply, plan, 1168, *clock_); !s) {
    co_return Fail(s.error());
  }

  // The client's padding, opened and dropped.
  uint8_t padding_len[18];
  if (auto s = co_await ReadFull(*conn, padding_len); !s) co_return Fail(s.error());
  if (auto o = (*kx)->Open(padding_len, nullptr, padding_len); !o) co_return Fail(o.error());
  const size_t m = size_t{padding_len[0]} << 8 | padding_len[1];
  std::vector<uint8_t> padding(m);
  if (auto s = co_await ReadFull(*conn, padding); !s) co_return Fail(s.error());
  if (m < kTagSize) co_return Fail(crypto::aead::ErrOpen());
  if (auto o = (*kx)->Open(padding.data(), nullptr, padding); !o) co_return Fail(o.error());

  std::shared_ptr<XorConn> x;
  if (xor_mode_ == kRandom) {
    auto ctr = NewCTR(st.united_key, ticket);
    if (!ctr) co_return Fail(ctr.error());
    auto peer_ctr = NewCTR(st.united_key, R);
    if (!peer_ctr) co_return Fail(peer_ctr.error());
    x = std::make_shared<XorConn>(conn, std::move(*ctr), std::move(*peer_ctr), 0, 0);
  }
  co_return std::make_shared<CommonConn>(x ? x : conn, x, std::move(st));
}

Result<ServerInstancePtr> NewServer(std::string_view setting, clock::ClockPtr clock,
                                    net::Executor executor) {
  auto invalid = [&] { return Fail(Errorf("invaild vless decryption value: %s", setting)); };
  const auto parts = SplitText(setting, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return invalid();
  const auto mode = ParseXorMode(parts[1]);
  if (!mode) return invalid();
  std::string_view life = parts[2];
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  const size_t dash = life.find('-');
  const auto from = ParseDecimal(life.substr(0, dash));
  if (!from) return invalid();
  int64_t to = 0;
  if (dash != std::string_view::npos) {
    const auto v = ParseDecimal(life.substr(dash + 1));
    if (!v) return invalid();
    to = *v;
  }
  auto tail = ParseSettingTail(std::span<const std::string_view>(parts).subspan(3),
                               {kX25519KeySize, kMlkemSeedSize});
  if (!tail) return invalid();
  auto s = std::make_shared<ServerInstance>(std::move(clock), std::move(executor));
  if (auto st = s->Init(tail->keys, *mode, *from, to, tail->padding); !st) {
    return Fail(Errorf("failed to use decryption: %w", st.error()));
  }
  return s;
}

}  // namespace orvane::transport::vless::encryption
