#include "transport/restls/server.h"

#include <openssl/crypto.h>

#include <mutex>

#include "common/net/io.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "component/tls/client/hello.h"
#include "component/tls/client/messages.h"
#include "transport/jls/jls.h"

namespace orvane::transport::restls {

namespace tc = component::tls::client;

namespace {

constexpr uint16_t kTls13 = 0x0304;
// A hello larger than this is not a restls client's; it is relayed as it is.
constexpr size_t kMaxHello = 65536;

constexpr uint16_t kTls12 = 0x0303;
constexpr uint8_t kServerKeyExchange = 12;
constexpr uint8_t kClientKeyExchange = 16;

// What the client's hello offers for the proofs.
struct HelloProof {
  bool tls13 = false;  // its session id proves the password over its TLS 1.3 key shares
  Bytes session_id;    // 32 bytes: the TLS 1.2 slots, checked against its key exchange
  bool with_ticket = false;
};

// What the site-to-client relay found out, read by the client side once the client's Finished
// is in (by then the server hello has passed).
struct Shared {
  std::mutex mu;
  std::optional<std::array<uint8_t, 32>> server_random;
  bool tls13 = false;
  bool tls12 = false;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;     // TLS 1.2: the curve of the site's key exchange
  bool mark12 = false;    // TLS 1.2: the client's key exchange matched its slot: mark the Finished
  bool relay_only = false;  // the client is not one: the relay may go on unframed
  bool stopped = false;  // the client was taken over: the relay must leave it alone
};

// Whole handshake messages out of the records of one direction, each at most limit bytes.
class MessageSplitter {
 public:
  explicit MessageSplitter(size_t limit) : limit_(limit) {}
  void Add(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // The next whole message (header included); none while it is incomplete; too large: bad().
  std::optional<Bytes> Next() {
    if (buf_.size() < 4) return std::nullopt;
    const size_t len = size_t(buf_[1]) << 16 | size_t(buf_[2]) << 8 | buf_[3];
    if (len > limit_) {
      bad_ = true;
      return std::nullopt;
    }
    if (buf_.size() < 4 + len) return std::nullopt;
    Bytes m(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    return m;
  }
  bool bad() const { return bad_; }

 private:
  size_t limit_;
  Bytes buf_;
  bool bad_ = false;
};

// The named curve of a TLS 1.2 ServerKeyExchange body (curve type 3); 0 for anything else.
uint16_t KeyExchangeCurve(std::span<const uint8_t> body) {
  if (body.size() < 3 || body[0] != 3) return 0;
  return static_cast<uint16_t>(body[1] << 8 | body[2]);
}

// The point of a ClientKeyExchange body of ECDHE: point<1..255>.
std::optional<std::span<const uint8_t>> KeyExchangePoint(std::span<const uint8_t> body) {
  if (body.empty() || body[0] == 0 || body.size() != size_t(1) + body[0]) return std::nullopt;
  return body.subspan(1);
}

using net::WriteAll;

// The site's records to the client; the first protected record after a TLS 1.3 server hello (for
// a hello that proved the password), or the Finished of a TLS 1.2 site (for a client whose key
// exchange did), gets the mark. Ends with the site (then the client's write side is closed,
// unless taken over).
Task<void> SiteToClient(net::ConnPtr site, net::ConnPtr client, Secret secret, bool hello13,
                        std::shared_ptr<Shared> sh, std::shared_ptr<async::Latch> done) {
  RecordReader sr(site);
  Bytes hello;
  // TLS 1.2: the site's messages after its hello, up to its key exchange (a certificate chain may
  // be long).
  MessageSplitter flight(1 << 20);
  bool have_random = false, tls13 = false, tls12 = false, marked = false, site_ccs = false;
  for (;;) {
    auto r = co_await sr.Next();
    if (!r) break;
    if (!have_random && r->type == kHandshake) {
      auto p = r->payload();
      hello.insert(hello.end(), p.begin(), p.end());
      if (hello.size() >= 4) {
        const size_t len = size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3];
        if (hello[0] != tc::kServerHello || len > kMaxHello) {
          have_random = true;  // not one we can work with: a plain relay
          std::lock_guard l(sh->mu);
          sh->relay_only = true;
        } else if (hello.size() >= 4 + len) {
          auto parsed = tc::ParseServerHello(std::span<const uint8_t>(hello).subspan(4, len));
          have_random = true;
          std::lock_guard l(sh->mu);
          if (parsed) {
            tls13 = parsed->supported_version == kTls13 && !parsed->retry;
            tls12 = !parsed->retry && parsed->supported_version == 0 && parsed->legacy_version == kTls12 &&
                    Tls12Suite(parsed->cipher_suite);
            sh->server_random = parsed->random;
            sh->tls13 = tls13;
            sh->tls12 = tls12;
            sh->cipher_suite = parsed->cipher_suite;
            // The rest of the hello's bytes are the site's next messages.
            flight.Add(std::span<const uint8_t>(hello).subspan(4 + len));
          }
          if (!(tls13 && hello13) && !tls12) sh->relay_only = true;
        }
      }
    } else if (r->type == kHandshake && tls12 && !site_ccs) {
      flight.Add(r->payload());
      while (auto m = flight.Next()) {
        if ((*m)[0] != kServerKeyExchange) continue;
        std::lock_guard l(sh->mu);
        sh->group = KeyExchangeCurve(std::span<const uint8_t>(*m).subspan(4));
      }
    } else if (r->type == kChangeCipherSpec && tls12) {
      site_ccs = true;
    } else if (r->type == kHandshake && tls12 && site_ccs && !marked) {
      // The site's Finished, the first record under its keys.
      marked = true;
      std::array<uint8_t, 32> random{};
      bool mark = false;
      uint16_t suite = 0;
      {
        std::lock_guard l(sh->mu);
        random = *sh->server_random;
        mark = sh->mark12;
        suite = sh->cipher_suite;
      }
      if (mark) {
        const auto m = ServerMark(secret, random);
        const size_t at = kHeaderLen + Tls12MarkOffset(suite, r->payload());
        const size_t n = std::min(m.size(), r->raw.size() - at);
        for (size_t i = 0; i < n; ++i) r->raw[at + i] ^= m[i];
      }
    } else if (r->type == kApplicationData && tls13 && hello13 && !marked) {
      marked = true;
      std::array<uint8_t, 32> random{};
      {
        std::lock_guard l(sh->mu);
        random = *sh->server_random;
      }
      const auto mark = ServerMark(secret, random);
      const size_t n = std::min(mark.size(), r->raw.size() - kHeaderLen);
      for (size_t i = 0; i < n; ++i) r->raw[kHeaderLen + i] ^= mark[i];
    }
    bool plain = false;
    {
      std::lock_guard l(sh->mu);
      if (sh->stopped) break;
      plain = sh->relay_only;
    }
    if (auto s = co_await WriteAll(*client, r->raw); !s) break;
    if (plain) break;  // the rest goes on unframed
  }
  // What the site sent after a record it could not frame goes on unframed.
  bool stopped;
  {
    std::lock_guard l(sh->mu);
    stopped = sh->stopped;
  }
  if (!stopped) {
    Bytes rest = sr.TakeBuffered();
    if (rest.empty() || co_await WriteAll(*client, rest)) (void)co_await net::wrap::Copy(client, site);
    {
      std::lock_guard l(sh->mu);
      stopped = sh->stopped;
    }
    if (!stopped) co_await net::wrap::CloseWrite(client);
  }
  done->CountDown();
}

// The client's bytes from here on go to the site unframed, until the client ends.
Task<Error> ClientToSiteRaw(net::ConnPtr client, net::ConnPtr site, Bytes first, std::shared_ptr<async::Latch> done) {
  // The site's session is the client's now: a time the caller gave the handshake does not bind it.
  (void)client->SetReadDeadline({});
  if (!first.empty()) {
    if (auto s = co_await WriteAll(*site, first); !s) {
      (void)site->Close();
      (void)co_await done->Wait();
      co_return ErrRelayed();
    }
  }
  (void)co_await net::wrap::Copy(site, client);
  co_await net::wrap::CloseWrite(site);
  (void)co_await done->Wait();
  (void)site->Close();
  co_return ErrRelayed();
}

// The server side of a taken-over client: the site is gone, records from here on.
net::ConnPtr TakeOver(net::ConnPtr client, Bytes buffered, const RecordKeys& keys, Bytes first_read_prefix,
                      bool explicit_nonce, const ServerConfig* cfg) {
  DataConnParams p;
  p.out = Direction::kServerToClient;
  p.keys = keys;
  p.shaping = DrawShaping(cfg->script, cfg->random);
  p.min_body = cfg->min_record_len;
  p.first_read_prefix = std::move(first_read_prefix);
  p.explicit_nonce = explicit_nonce;
  p.random = cfg->random;
  return DataConn::New(std::move(client), std::move(buffered), std::move(p));
}

// The relay of a client whose hello may be a restls client's (its TLS 1.3 proof held, or a TLS
// 1.2 session id to check against its key exchange), up to its first restls record.
Task<Result<net::ConnPtr>> Watched(const context::Context& ctx, net::ConnPtr client, net::ConnPtr site,
                                   Bytes recorded, HelloProof proof, const ServerConfig* cfg) {
  auto reg = ctx.OnDone([client, site](const Error&) {
    (void)client->Close();
    (void)site->Close();
  });
  if (auto s = co_await WriteAll(*site, recorded); !s) {
    (void)site->Close();
    co_return Fail(s.error());
  }
  auto sh = std::make_shared<Shared>();
  auto done = std::make_shared<async::Latch>(1);
  runtime::Spawn(client->GetExecutor(), SiteToClient(site, client, cfg->secret, proof.tls13, sh, done),
                 "restls handshake relay");

  RecordReader rest_reader(client);
  Bytes finished_raw;
  // TLS 1.2: the client's messages up to its key exchange, and whether that matched its slot.
  MessageSplitter flight12(kMaxHello);
  std::optional<bool> kx12;
  for (;;) {
    auto r = co_await rest_reader.Next();
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) {
        co_await net::wrap::CloseWrite(site);
        (void)co_await done->Wait();
        (void)site->Close();
        co_return Fail(ErrRelayed());
      }
      co_return Fail(co_await ClientToSiteRaw(client, site, rest_reader.TakeBuffered(), done));
    }
    bool tls13 = false, tls12 = false, relay_only = false;
    uint16_t group = 0, suite = 0;
    std::array<uint8_t, 32> random{};
    {
      std::lock_guard l(sh->mu);
      tls13 = sh->tls13;
      tls12 = sh->tls12;
      relay_only = sh->relay_only;
      group = sh->group;
      suite = sh->cipher_suite;
      if (sh->server_random) random = *sh->server_random;
    }
    if (relay_only) {
      Bytes out = std::move(r->raw);
      Bytes more = rest_reader.TakeBuffered();
      out.insert(out.end(), more.begin(), more.end());
      co_return Fail(co_await ClientToSiteRaw(client, site, std::move(out), done));
    }
    if (tls12) {
      if (!kx12) {
        // Up to the key exchange: its point must be the one the session id committed to.
        if (r->type == kHandshake) {
          flight12.Add(r->payload());
          while (auto m = flight12.Next()) {
            if ((*m)[0] != kClientKeyExchange) continue;
            auto point = KeyExchangePoint(std::span<const uint8_t>(*m).subspan(4));
            kx12 = point && Tls12CheckPoint(cfg->secret, proof.session_id, group, *point, proof.with_ticket);
            break;
          }
          if (flight12.bad()) kx12 = false;
        } else {
          kx12 = false;
        }
        if (kx12 == true) {
          // Set before the site has the key exchange, so before its Finished can come.
          std::lock_guard l(sh->mu);
          sh->mark12 = true;
        }
        if (kx12 == false) {
          {
            std::lock_guard l(sh->mu);
            sh->relay_only = true;
          }
          Bytes out = std::move(r->raw);
          Bytes more = rest_reader.TakeBuffered();
          out.insert(out.end(), more.begin(), more.end());
          co_return Fail(co_await ClientToSiteRaw(client, site, std::move(out), done));
        }
      }
      if (r->type == kApplicationData && kx12 == true) {
        // The client's first record after its Finished: a restls record, or the client is
        // someone else after all and talks to the site.
        const bool nonce = Tls12ExplicitNonce(suite);
        const RecordKeys keys{cfg->secret, random};
        auto payload = r->payload();
        const bool ok = (!nonce || payload.size() >= kExplicitNonceLen) &&
                        OpenRecord(keys, Direction::kClientToServer, 0, {},
                                   payload.subspan(nonce ? kExplicitNonceLen : 0));
        if (!ok) {
          {
            std::lock_guard l(sh->mu);
            sh->relay_only = true;
          }
          Bytes out = std::move(r->raw);
          Bytes more = rest_reader.TakeBuffered();
          out.insert(out.end(), more.begin(), more.end());
          co_return Fail(co_await ClientToSiteRaw(client, site, std::move(out), done));
        }
        {
          std::lock_guard l(sh->mu);
          sh->stopped = true;
        }
        (void)site->Close();
        (void)co_await done->Wait();
        Bytes buffered = std::move(r->raw);
        Bytes more = rest_reader.TakeBuffered();
        buffered.insert(buffered.end(), more.begin(), more.end());
        co_return TakeOver(client, std::move(buffered), keys, {}, nonce, cfg);
      }
      if (auto s = co_await WriteAll(*site, r->raw); !s) {
        Bytes none;
        co_return Fail(co_await ClientToSiteRaw(client, site, std::move(none), done));
      }
      continue;
    }
    if (r->type != kApplicationData || !tls13) {
      if (auto s = co_await WriteAll(*site, r->raw); !s) {
        Bytes none;
        co_return Fail(co_await ClientToSiteRaw(client, site, std::move(none), done));
      }
      continue;
    }
    if (finished_raw.empty()) {
      // The client's Finished: held until its next record tells who the client is.
      finished_raw = std::move(r->raw);
      continue;
    }
    const RecordKeys keys{cfg->secret, random};
    const auto finished = std::span<const uint8_t>(finished_raw).subspan(kHeaderLen);
    if (!OpenRecord(keys, Direction::kClientToServer, 0, finished, r->payload())) {
      Bytes out = std::move(finished_raw);
      out.insert(out.end(), r->raw.begin(), r->raw.end());
      Bytes more = rest_reader.TakeBuffered();
      out.insert(out.end(), more.begin(), more.end());
      co_return Fail(co_await ClientToSiteRaw(client, site, std::move(out), done));
    }
    // A restls client: the site is left without the client's Finished.
    {
      std::lock_guard l(sh->mu);
      sh->stopped = true;
    }
    (void)site->Close();
    (void)co_await done->Wait();
    Bytes buffered = std::move(r->raw);
    Bytes more = rest_reader.TakeBuffered();
    buffered.insert(buffered.end(), more.begin(), more.end());
    co_return TakeOver(client, std::move(buffered), keys, Bytes(finished.begin(), finished.end()), false, cfg);
  }
}

}  // namespace

const Error& ErrRelayed() {
  static const Error e = Error::New("restls: connection relayed to the real server");
  return e;
}

Result<ServerConfigPtr> NewServerConfig(const std::string& dest, const std::string& password,
                                        const std::string& script, size_t min_record_len,
                                        uint64_t rate_limit, DialFunc dial, clock::ClockPtr clock) {
  if (dest.empty()) return Fail(Error::New("restls: dest is required"));
  if (!dial) return Fail(Error::New("restls: dial function is required"));
  if (!clock) return Fail(Error::New("restls: no clock given"));
  auto s = ParseScript(script, nullptr);
  if (!s) return Fail(s.error());
  auto c = std::make_shared<ServerConfig>();
  c->dest = dest;
  c->secret = DeriveSecret(password);
  c->script = std::move(*s);
  c->min_record_len = std::min(min_record_len, kMaxBody);
  c->rate_limit = rate_limit;
  c->dial = std::move(dial);
  c->clock = std::move(clock);
  return ServerConfigPtr(std::move(c));
}

Task<Result<net::ConnPtr>> Server(const context::Context& ctx, net::ConnPtr client, const ServerConfig* cfg) {
  if (!cfg) co_return Fail(Error::New("restls: nil server config"));
  RecordReader cr(client);
  Bytes recorded;  // the client's records read so far, for the site
  Bytes hello;
  HelloProof proof;
  for (;;) {
    auto r = co_await cr.Next();
    if (!r) {
      // Not TLS, or ended early: the site gets what came, as it came.
      if (Is(r.error(), net::ErrEOF()) && recorded.empty()) co_return Fail(r.error());
      if (!Is(r.error(), net::ErrEOF()) && !Is(r.error(), ErrNotRecord()) && !Is(r.error(), ErrUnexpectedEOF()))
        co_return Fail(r.error());
      break;
    }
    recorded.insert(recorded.end(), r->raw.begin(), r->raw.end());
    if (r->type != kHandshake) break;
    auto p = r->payload();
    hello.insert(hello.end(), p.begin(), p.end());
    if (hello.size() < 4) continue;
    const size_t len = size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3];
    if (hello[0] != tc::kClientHello || len > kMaxHello) break;
    if (hello.size() < 4 + len) continue;
    auto ch = tc::ParseClientHello(std::span<const uint8_t>(hello).first(4 + len));
    if (ch && ch->session_id.size() == 32) {
      const tc::Extension* ks = ch->Find(tc::kExtKeyShare);
      const tc::Extension* psk = ch->Find(tc::kExtPreSharedKey);
      if (ks) {
        auto want = HelloAuthOf(cfg->secret, &ks->data, psk ? &psk->data : nullptr);
        proof.tls13 = want && CRYPTO_memcmp(want->data(), ch->session_id.data(), 16) == 0;
      }
      // Whether the site answers in TLS 1.2 is not known yet: the slots are checked then.
      proof.session_id = ch->session_id;
      const tc::Extension* ticket = ch->Find(tc::kExtSessionTicket);
      proof.with_ticket = ticket && !ticket->data.empty();
    }
    break;
  }
  Bytes rest = cr.TakeBuffered();
  recorded.insert(recorded.end(), rest.begin(), rest.end());

  auto dialed = co_await cfg->dial(ctx, "tcp", cfg->dest);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr site = jls::NewRateLimitedConn(std::move(*dialed), cfg->rate_limit, cfg->clock);
  // The site's session is the client's now: a time the caller gave the handshake does not bind it.
  if (!proof.tls13 && proof.session_id.empty()) {
    (void)client->SetReadDeadline({});
    net::ConnPtr left = std::make_shared<net::wrap::CachedConn>(client, std::move(recorded));
    (void)co_await net::wrap::RelayContext(ctx, std::move(left), std::move(site));
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(ErrRelayed());
  }
  co_return co_await Watched(ctx, std::move(client), std::move(site), std::move(recorded), std::move(proof), cfg);
}

}  // namespace orvane::transport::restls
