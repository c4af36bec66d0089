#include "transport/restls/server.h"

#include <openssl/crypto.h>

#include <mutex>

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

// What the site-to-client relay found out, read by the client side once the client's Finished
// is in (by then the server hello has passed).
struct Shared {
  std::mutex mu;
  std::optional<std::array<uint8_t, 32>> server_random;
  bool tls13 = false;
  bool stopped = false;  // the client was taken over: the relay must leave it alone
};

Task<Status> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto w = co_await c.Write(b);
    if (!w) co_return Fail(w.error());
    if (*w == 0) co_return Fail(Error::New("short write"));
    b = b.subspan(*w);
  }
  co_return Ok();
}

// The site's records to the client; the first protected record after a TLS 1.3 server hello gets
// the mark. Ends with the site (then the client's write side is closed, unless taken over).
Task<void> SiteToClient(net::ConnPtr site, net::ConnPtr client, Secret secret, std::shared_ptr<Shared> sh,
                        std::shared_ptr<async::Latch> done) {
  RecordReader sr(site);
  Bytes hello;
  bool have_random = false, tls13 = false, marked = false;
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
        } else if (hello.size() >= 4 + len) {
          auto parsed = tc::ParseServerHello(std::span<const uint8_t>(hello).subspan(4, len));
          have_random = true;
          if (parsed) {
            tls13 = parsed->supported_version == kTls13 && !parsed->retry;
            std::lock_guard l(sh->mu);
            sh->server_random = parsed->random;
            sh->tls13 = tls13;
          }
        }
      }
    } else if (r->type == kApplicationData && tls13 && !marked) {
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
    {
      std::lock_guard l(sh->mu);
      if (sh->stopped) break;
    }
    if (auto s = co_await WriteAll(*client, r->raw); !s) break;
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

// The relay of a client whose hello proved the password, up to its first restls record.
Task<Result<net::ConnPtr>> Authenticated(const context::Context& ctx, net::ConnPtr client, net::ConnPtr site,
                                         Bytes recorded, const ServerConfig* cfg) {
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
  runtime::Spawn(client->GetExecutor(), SiteToClient(site, client, cfg->secret, sh, done), "restls handshake relay");

  RecordReader rest_reader(client);
  Bytes finished_raw;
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
    bool tls13 = false;
    std::array<uint8_t, 32> random{};
    {
      std::lock_guard l(sh->mu);
      tls13 = sh->tls13;
      if (sh->server_random) random = *sh->server_random;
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
    DataConnParams p;
    p.out = Direction::kServerToClient;
    p.keys = keys;
    p.shaping = DrawShaping(cfg->script, cfg->random);
    p.min_body = cfg->min_record_len;
    p.first_read_prefix.assign(finished.begin(), finished.end());
    p.random = cfg->random;
    Bytes buffered = std::move(r->raw);
    Bytes more = rest_reader.TakeBuffered();
    buffered.insert(buffered.end(), more.begin(), more.end());
    co_return net::ConnPtr(DataConn::New(client, std::move(buffered), std::move(p)));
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
  bool authed = false;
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
        authed = want && CRYPTO_memcmp(want->data(), ch->session_id.data(), 16) == 0;
      }
    }
    break;
  }
  Bytes rest = cr.TakeBuffered();
  recorded.insert(recorded.end(), rest.begin(), rest.end());

  auto dialed = co_await cfg->dial(ctx, "tcp", cfg->dest);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr site = jls::NewRateLimitedConn(std::move(*dialed), cfg->rate_limit, cfg->clock);
  // The site's session is the client's now: a time the caller gave the handshake does not bind it.
  if (!authed) {
    (void)client->SetReadDeadline({});
    net::ConnPtr left = std::make_shared<net::wrap::CachedConn>(client, std::move(recorded));
    (void)co_await net::wrap::RelayContext(ctx, std::move(left), std::move(site));
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(ErrRelayed());
  }
  co_return co_await Authenticated(ctx, std::move(client), std::move(site), std::move(recorded), cfg);
}

}  // namespace orvane::transport::restls
