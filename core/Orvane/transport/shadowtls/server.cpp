#include "transport/shadowtls/server.h"

#include <cstring>

#include "common/async/async.h"
#include "common/bytes/hex.h"
#include "common/net/io.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "log/log.h"

namespace orvane::transport::shadowtls {

namespace {

const Error& ErrFallback() {
  static const Error e = Error::New("shadow-tls: connection relayed to fallback");
  return e;
}

struct Outcome {
  net::ConnPtr conn;
  std::string user;
};

using net::WriteAll;

bool ExpectedEnd(const Error& e) {
  return !e || Is(e, net::ErrEOF()) || Is(e, net::ErrClosed()) ||
         Is(e, net::ErrDeadlineExceeded()) ||
         e.Text().find("use of closed network connection") != std::string::npos;
}

Error JoinCopyErrors(std::vector<Error> errs) {
  std::vector<Error> keep;
  for (auto& e : errs) {
    if (!ExpectedEnd(e)) keep.push_back(std::move(e));
  }
  if (keep.empty()) return Error();
  if (keep.size() == 1) return keep[0];
  return Error::Join(std::move(keep));
}

Task<void> FinishCopyDirection(const net::ConnPtr& dst, const net::ConnPtr& src, const Error& e) {
  if (e) {
    (void)dst->Close();
    (void)src->Close();
    co_return;
  }
  co_await net::wrap::CloseWrite(dst);
}

void SetDeadlineNow(const ServerConfig& cfg, const net::ConnPtr& c) {
  (void)c->SetDeadline(clock::Require(cfg.clock, "shadow-tls server")->Now());
}

Task<Status> RelayBoth(const context::Context& ctx, net::ConnPtr a, net::ConnPtr b) {
  auto s = co_await net::wrap::RelayContext(ctx, std::move(a), std::move(b));
  if (!s && !ExpectedEnd(s.error())) co_return s;
  co_return Fail(ErrFallback());
}

// ---- version 1 ----

Task<Status> CopyUntilHandshakeFinished(net::ConnPtr dst, net::ConnPtr src) {
  bool seen_ccs = false;
  for (;;) {
    auto r = co_await ReadFrame(*src);
    if (!r) co_return Fail(r.error());
    if (auto s = co_await WriteAll(*dst, *r); !s) co_return s;
    const uint8_t t = (*r)[0];
    if (t == kHandshake) {
      if (seen_ccs) co_return Ok();
    } else if (t == kChangeCipherSpec) {
      if (seen_ccs) co_return Ok();
      seen_ccs = true;
    } else {
      co_return Fail(Errorf("shadow-tls: unexpected TLS record type: %d", int(t)));
    }
  }
}

Task<Status> RelayHandshake(const ServerConfig& cfg, net::ConnPtr client, net::ConnPtr server) {
  auto ch = std::make_shared<async::Channel<Error>>(2);
  auto ex = client->GetExecutor();
  auto run = [](std::shared_ptr<async::Channel<Error>> ch, net::ConnPtr d,
                net::ConnPtr s) -> Task<void> {
    auto st = co_await CopyUntilHandshakeFinished(d, s);
    ch->TrySend(st ? Error() : st.error());
  };
  runtime::Spawn(ex, run(ch, server, client), "shadowtls v1 relay");
  runtime::Spawn(ex, run(ch, client, server), "shadowtls v1 relay");
  auto first = co_await ch->Receive();
  Error e1 = first ? *first : first.error();
  if (e1) {
    SetDeadlineNow(cfg, client);
    (void)server->Close();
  }
  auto second = co_await ch->Receive();
  Error e2 = second ? *second : second.error();
  if (e1) {
    (void)client->SetDeadline({});
    co_return Fail(e1);
  }
  if (e2) co_return Fail(e2);
  co_return Ok();
}

Task<Result<Outcome>> ServerV1(const context::Context& ctx, net::ConnPtr client,
                               const ServerConfig& cfg) {
  auto hs = co_await cfg.handshake.Dial(ctx);
  if (!hs) co_return Fail(Errorf("shadow-tls: dial handshake server: %w", hs.error()));
  auto st = co_await RelayHandshake(cfg, client, *hs);
  (void)(*hs)->Close();
  if (!st) co_return Fail(Errorf("shadow-tls: relay handshake: %w", st.error()));
  log::Debugln("[ShadowTLS] handshake finished");
  co_return Outcome{client, ""};
}

// ---- version 2 ----

const HandshakeConfig& SelectHandshake(const ServerConfig& cfg, std::span<const uint8_t> hello) {
  auto name = ExtractServerName(hello);
  if (name && cfg.handshake_for_server_name) {
    auto it = cfg.handshake_for_server_name->find(*name);
    if (it != cfg.handshake_for_server_name->end()) return it->second;
  }
  return cfg.handshake;
}

struct V2Match {
  bool fallback = false;
  Bytes payload;
};

Task<Result<V2Match>> CopyUntilHandshakeFinishedV2(net::ConnPtr dst, net::ConnPtr src,
                                                   HashWriteConn& hash) {
  int misses = 0;
  for (;;) {
    auto r = co_await ReadFrame(*src);
    if (!r) co_return Fail(r.error());
    const Bytes& rec = *r;
    if (rec[0] == kApplicationData) {
      auto sums = hash.sums();
      if (sums.has_content && rec.size() >= kHeaderLen + kV2TagLen) {
        const uint8_t* tag = rec.data() + kHeaderLen;
        if (sums.current && std::memcmp(tag, sums.current->data(), kV2TagLen) == 0) {
          log::Debugln("[ShadowTLS] match current hashcode");
          co_return V2Match{false, Bytes(rec.begin() + kHeaderLen + kV2TagLen, rec.end())};
        }
        if (sums.last && std::memcmp(tag, sums.last->data(), kV2TagLen) == 0) {
          log::Debugln("[ShadowTLS] match last hashcode");
          co_return V2Match{false, Bytes(rec.begin() + kHeaderLen + kV2TagLen, rec.end())};
        }
        log::Debugln("[ShadowTLS] hashcode mismatch");
      }
      ++misses;
    }
    if (auto s = co_await WriteAll(*dst, rec); !s) co_return Fail(s.error());
    if (misses > 2) co_return V2Match{true, {}};
  }
}

Task<Result<Outcome>> ServerV2(const context::Context& ctx, net::ConnPtr client,
                               const ServerConfig& cfg) {
  auto hello = co_await ReadFrame(*client);
  if (!hello) co_return Fail(Errorf("shadow-tls: read client handshake: %w", hello.error()));
  const HandshakeConfig& target = SelectHandshake(cfg, *hello);
  auto hsr = co_await target.Dial(ctx);
  if (!hsr) co_return Fail(Errorf("shadow-tls: dial handshake server: %w", hsr.error()));
  net::ConnPtr hs = *hsr;
  auto hash = std::make_shared<HashWriteConn>(client, cfg.password);
  // Both copy directions report on one queue: 0 handshake server to client, 1 the reverse.
  struct Done {
    int dir;
    Error err;
  };
  auto ch = std::make_shared<async::Channel<Done>>(2);
  auto ex = client->GetExecutor();
  runtime::Spawn(
      ex,
      [](std::shared_ptr<async::Channel<Done>> ch, net::ConnPtr d, net::ConnPtr s) -> Task<void> {
        auto r = co_await net::wrap::Copy(d, s);
        ch->TrySend(Done{0, r.err});
      }(ch, hash, hs),
      "shadowtls v2 relay");
  auto stream = std::make_shared<net::wrap::CachedConn>(client, *hello);
  auto m = co_await CopyUntilHandshakeFinishedV2(hs, stream, *hash);
  if (m && !m->fallback) {
    log::Debugln("[ShadowTLS] handshake finished");
    (void)hs->Close();
    (void)co_await ch->Receive();
    net::ConnPtr data = std::make_shared<ShadowConn>(client);
    if (!m->payload.empty()) data = std::make_shared<net::wrap::CachedConn>(data, m->payload);
    co_return Outcome{data, ""};
  }
  if (!m) {
    (void)hs->Close();
    (void)co_await ch->Receive();
    co_return Fail(m.error());
  }
  log::Warnln("[ShadowTLS] fallback connection");
  hash->Fallback();
  runtime::Spawn(
      ex,
      [](std::shared_ptr<async::Channel<Done>> ch, net::ConnPtr d, net::ConnPtr s) -> Task<void> {
        auto r = co_await net::wrap::Copy(d, s);
        ch->TrySend(Done{1, r.err});
      }(ch, hs, stream),
      "shadowtls v2 fallback");
  std::vector<Error> errs(2);
  for (int i = 0; i < 2; ++i) {
    auto d = co_await ch->Receive();
    if (!d) break;
    errs[d->dir == 1 ? 0 : 1] = d->err;
    if (i == 0) {
      if (d->dir == 1) {
        co_await FinishCopyDirection(hs, stream, d->err);
      } else {
        co_await FinishCopyDirection(client, hs, d->err);
      }
    }
  }
  (void)hs->Close();
  if (Error e = JoinCopyErrors(std::move(errs))) co_return Fail(e);
  co_return Fail(ErrFallback());
}

// ---- version 3 ----

Task<Status> RelayFallback(const context::Context& ctx, net::ConnPtr client, const Bytes& hello,
                           const HandshakeConfig& target) {
  auto fb = co_await target.Dial(ctx);
  if (!fb) co_return Fail(Errorf("shadow-tls: dial fallback server: %w", fb.error()));
  co_return co_await RelayBoth(ctx, std::make_shared<net::wrap::CachedConn>(client, hello), *fb);
}

struct V3Done {
  Bytes request;
  bool client = false;
  Error err;
};

Task<void> CopyByFrameUntilHMACMatches(std::shared_ptr<async::Channel<V3Done>> ch,
                                       net::ConnPtr client, net::ConnPtr hs, Hmac c2s,
                                       Bytes random) {
  for (;;) {
    auto r = co_await ReadFrame(*client);
    if (!r) {
      ch->TrySend({{}, true, Errorf("shadow-tls: read client record: %w", r.error())});
      co_return;
    }
    Bytes& rec = *r;
    if (rec[0] == kApplicationData && rec.size() > kHeaderLen + kTagLen) {
      auto body = std::span<const uint8_t>(rec).subspan(kHeaderLen + kTagLen);
      HmacReset(c2s, random, 0x43);
      c2s.Write(body);
      auto sum = c2s.Sum();
      if (std::memcmp(sum.data(), rec.data() + kHeaderLen, kTagLen) == 0) {
        ch->TrySend({Bytes(body.begin(), body.end()), true, Error()});
        co_return;
      }
    }
    if (auto s = co_await WriteAll(*hs, rec); !s) {
      ch->TrySend({{}, true, Errorf("shadow-tls: write client record: %w", s.error())});
      co_return;
    }
  }
}

Task<void> CopyByFrameWithModification(std::shared_ptr<async::Channel<V3Done>> ch,
                                       net::ConnPtr hs, net::ConnPtr client, Hmac hmac,
                                       Bytes key) {
  for (;;) {
    auto r = co_await ReadFrame(*hs);
    if (!r) {
      ch->TrySend({{}, false, Errorf("shadow-tls: read server record: %w", r.error())});
      co_return;
    }
    Bytes& rec = *r;
    if (rec[0] == kApplicationData) {
      auto body = std::span<uint8_t>(rec).subspan(kHeaderLen);
      XorSlice(body, key);
      hmac.Write(body);
      auto sum = hmac.Sum();
      const size_t len = body.size() + kTagLen;
      // Header, tag and body as one write.
      Bytes out(kHeaderLen + kTagLen + body.size());
      out[0] = rec[0];
      out[1] = rec[1];
      out[2] = rec[2];
      out[3] = uint8_t(len >> 8);
      out[4] = uint8_t(len);
      std::memcpy(out.data() + kHeaderLen, sum.data(), kTagLen);
      std::memcpy(out.data() + kHeaderLen + kTagLen, body.data(), body.size());
      if (auto s = co_await WriteAll(*client, out); !s) {
        ch->TrySend(
            {{}, false, Errorf("shadow-tls: write modified server record: %w", s.error())});
        co_return;
      }
    } else if (auto s = co_await WriteAll(*client, rec); !s) {
      ch->TrySend({{}, false, Errorf("shadow-tls: write server record: %w", s.error())});
      co_return;
    }
  }
}

bool RefusedAddr(const netip::Addr& a0) {
  const netip::Addr a = a0.Unmap();
  return !a.IsValid() || a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast() ||
         a.IsUnspecified() || a.IsMulticast() || a.IsLinkLocalMulticast() ||
         a.IsInterfaceLocalMulticast();
}

Task<Result<Outcome>> ServerV3(const context::Context& ctx, net::ConnPtr client,
                               const ServerConfig& cfg) {
  auto hello = co_await ReadFrame(*client);
  if (!hello) co_return Fail(Errorf("shadow-tls: read client handshake: %w", hello.error()));
  auto name = ExtractServerName(*hello);
  if (!name) co_return Fail(Errorf("shadow-tls: extract server name: %w", name.error()));
  auto user = VerifyClientHello(*hello, cfg.users);
  auto target = co_await SelectV3Handshake(ctx, cfg, *name, bool(user));
  if (!user) {
    log::Warnln("[ShadowTLS] client hello verify failed: %v", user.error());
    if (!target) co_return Fail(Errorf("shadow-tls: dial fallback server: %w", target.error()));
    auto s = co_await RelayFallback(ctx, client, *hello, *target);
    co_return Fail(s.error());
  }
  log::Debugln("[ShadowTLS] client hello verify success");
  if (!target) co_return Fail(Errorf("shadow-tls: dial handshake server: %w", target.error()));
  auto hsr = co_await target->Dial(ctx);
  if (!hsr) co_return Fail(Errorf("shadow-tls: dial handshake server: %w", hsr.error()));
  net::ConnPtr hs = *hsr;
  struct Closer {
    net::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{hs};
  if (auto s = co_await WriteAll(*hs, *hello); !s) {
    co_return Fail(Errorf("shadow-tls: write client handshake: %w", s.error()));
  }
  auto sh = co_await ReadFrame(*hs);
  if (!sh) co_return Fail(Errorf("shadow-tls: read server handshake: %w", sh.error()));
  if (auto s = co_await WriteAll(*client, *sh); !s) {
    co_return Fail(Errorf("shadow-tls: write server handshake: %w", s.error()));
  }
  auto random = ExtractServerRandom(*sh);
  if (!random) {
    log::Warnln("[ShadowTLS] server random extract failed, will copy bidirectional");
    co_return Fail((co_await RelayBoth(ctx, client, hs)).error());
  }
  if (cfg.strict_mode && !IsServerHelloSupportTLS13(*sh)) {
    log::Warnln("[ShadowTLS] TLS 1.3 is not supported, will copy bidirectional");
    co_return Fail((co_await RelayBoth(ctx, client, hs)).error());
  }
  if (log::Level() == log::LogLevel::kDebug) {
    log::Debugln("[ShadowTLS] client authenticated, server random extracted: %s",
                 bytes::HexEncode(*random));
  }
  const std::string& pw = (*user)->password;
  Hmac handshake_hmac(pw);
  handshake_hmac.Write(*random);
  Hmac s2c(pw);
  HmacReset(s2c, *random, 0x53);
  Hmac c2s(pw);

  auto ch = std::make_shared<async::Channel<V3Done>>(2);
  auto ex = client->GetExecutor();
  runtime::Spawn(ex, CopyByFrameUntilHMACMatches(ch, client, hs, c2s, Bytes(random->begin(), random->end())),
                 "shadowtls v3 client relay");
  runtime::Spawn(ex, CopyByFrameWithModification(ch, hs, client, handshake_hmac, [&] {
                   auto k = Kdf(pw, *random);
                   return Bytes(k.begin(), k.end());
                 }()),
                 "shadowtls v3 server relay");
  auto first = co_await ch->Receive();
  (void)hs->Close();
  if (first && first->client && !first->err) {
    (void)co_await ch->Receive();
    // The client-to-server chain as the verified first record left it.
    HmacReset(c2s, *random, 0x43);
    c2s.Write(first->request);
    auto sum = c2s.Sum();
    c2s.Write(std::span<const uint8_t>(sum.data(), kTagLen));
    log::Debugln("[ShadowTLS] handshake relay finished");
    net::ConnPtr data =
        std::make_shared<VerifiedConn>(client, std::move(s2c), std::move(c2s), std::nullopt);
    if (!first->request.empty()) {
      data = std::make_shared<net::wrap::CachedConn>(data, std::move(first->request));
    }
    co_return Outcome{data, (*user)->name};
  }
  SetDeadlineNow(cfg, client);
  auto second = co_await ch->Receive();
  (void)client->SetDeadline({});
  Error e = first ? first->err : first.error();
  if (!e && second) e = second->err;
  if (!e) e = Error::New("shadow-tls: handshake relay ended");
  co_return Fail(Errorf("shadow-tls: relay handshake: %w", e));
}

Status ParseServerNameExtension(std::span<const uint8_t> d, std::string* out) {
  if (d.size() < 2) return Fail(ErrUnexpectedEOF());
  const size_t l = (size_t(d[0]) << 8) | d[1];
  if (l > d.size() - 2) return Fail(ErrUnexpectedEOF());
  auto list = d.subspan(2, l);
  while (list.size() >= 3) {
    const uint8_t type = list[0];
    const size_t n = (size_t(list[1]) << 8) | list[2];
    if (n > list.size() - 3) return Fail(ErrUnexpectedEOF());
    if (type == 0 && n > 0) {
      out->assign(reinterpret_cast<const char*>(list.data() + 3), n);
      return Ok();
    }
    list = list.subspan(3 + n);
  }
  return Fail(Error::New("shadow-tls: ClientHello has no host name"));
}

}  // namespace

Task<Result<net::ConnPtr>> HandshakeConfig::Dial(const context::Context& ctx) const {
  if (!valid()) co_return Fail(Error::New("shadow-tls: missing handshake information"));
  co_return co_await dial(ctx, "tcp", server);
}

Result<ServerConfigPtr> NewServerConfig(
    int64_t version, std::string password, std::vector<User> users, HandshakeConfig handshake,
    const std::optional<std::map<std::string, HandshakeConfig>>& per_name, bool strict_mode,
    int wildcard_sni, clock::ClockPtr clock, ResolveFunc resolve) {
  if (auto s = CheckVersion(version); !s) return Fail(s.error());
  if (version == 3 && users.empty()) {
    return Fail(Error::New("shadow-tls: at least one user is required"));
  }
  if (wildcard_sni < 0 || wildcard_sni > 2) {
    return Fail(Error::New("shadow-tls: invalid wildcard SNI mode"));
  }
  if (!handshake.valid() && !(version == 3 && wildcard_sni != 0)) {
    return Fail(Error::New("shadow-tls: missing default handshake information"));
  }
  if (per_name) {
    for (const auto& [name, h] : *per_name) {
      if (name.empty() || !h.valid()) {
        return Fail(Errorf("shadow-tls: invalid handshake for server name %q", name));
      }
    }
  }
  auto c = std::make_shared<ServerConfig>();
  c->version = version;
  c->password = std::move(password);
  c->users = std::move(users);
  c->handshake = std::move(handshake);
  c->handshake_for_server_name = per_name;
  c->strict_mode = strict_mode;
  c->wildcard_sni = static_cast<WildcardSNI>(wildcard_sni);
  c->clock = clock::Require(std::move(clock), "shadow-tls server");
  c->resolve = std::move(resolve);
  return ServerConfigPtr(std::move(c));
}

Task<Result<net::ConnPtr>> Server(const context::Context& ctx, net::ConnPtr conn,
                                  const ServerConfig* cfg) {
  if (!conn || !cfg) co_return Fail(Error::New("shadow-tls: nil connection or server config"));
  Result<Outcome> r = Fail(ErrFallback());
  switch (cfg->version) {
    case 1:
      r = co_await ServerV1(ctx, conn, *cfg);
      break;
    case 2:
      r = co_await ServerV2(ctx, conn, *cfg);
      break;
    default:
      r = co_await ServerV3(ctx, conn, *cfg);
      break;
  }
  if (!r) co_return Fail(r.error());
  if (r->user.empty()) co_return r->conn;
  co_return net::ConnPtr(std::make_shared<AuthenticatedConn>(r->conn, r->user));
}

std::optional<std::string> UserFromConn(net::ConnPtr c) {
  for (; c; c = c->Upstream()) {
    if (auto a = std::dynamic_pointer_cast<AuthenticatedConn>(c)) return a->user();
  }
  return std::nullopt;
}

Result<std::string> ExtractServerName(std::span<const uint8_t> r) {
  if (r.size() < 9 || r[0] != kHandshake || r[5] != 1) {
    return Fail(Error::New("shadow-tls: invalid ClientHello"));
  }
  const size_t n = (size_t(r[6]) << 16) | (size_t(r[7]) << 8) | r[8];
  if (n > r.size() - 9) return Fail(ErrUnexpectedEOF());
  auto B = r.subspan(9, n);
  if (n < 35) return Fail(ErrUnexpectedEOF());
  const size_t s = B[34];
  if (n < s + 37) return Fail(ErrUnexpectedEOF());
  const size_t c = (size_t(B[s + 35]) << 8) | B[s + 36];
  if (n < s + c + 38) return Fail(ErrUnexpectedEOF());
  const size_t m = B[s + c + 37];
  const size_t e = s + c + m + 38;
  if (e == n) return Fail(Error::New("shadow-tls: ClientHello has no SNI"));
  if (n < e + 2) return Fail(ErrUnexpectedEOF());
  const size_t x = (size_t(B[e]) << 8) | B[e + 1];
  if (n < e + 2 + x) return Fail(ErrUnexpectedEOF());
  auto ext = B.subspan(e + 2, x);
  while (ext.size() >= 4) {
    const uint16_t type = uint16_t((ext[0] << 8) | ext[1]);
    const size_t len = (size_t(ext[2]) << 8) | ext[3];
    if (len > ext.size() - 4) return Fail(ErrUnexpectedEOF());
    if (type == 0) {
      std::string name;
      if (auto st = ParseServerNameExtension(ext.subspan(4, len), &name); !st) {
        return Fail(st.error());
      }
      return name;
    }
    ext = ext.subspan(4 + len);
  }
  return Fail(Error::New("shadow-tls: ClientHello has no SNI"));
}

Result<const User*> VerifyClientHello(std::span<const uint8_t> r, const std::vector<User>& users) {
  if (r.size() < 76) return Fail(ErrUnexpectedEOF());
  if (r[0] != kHandshake || r[5] != 1) {
    return Fail(Error::New("shadow-tls: unexpected ClientHello record"));
  }
  if (r[43] != 32) return Fail(Error::New("shadow-tls: unexpected session ID length"));
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  for (const auto& u : users) {
    Hmac h(u.password);
    h.Write(r.subspan(5, 67));
    h.Write(zeros);
    h.Write(r.subspan(76));
    auto sum = h.Sum();
    uint8_t diff = 0;
    for (size_t i = 0; i < 4; ++i) diff |= uint8_t(sum[i] ^ r[72 + i]);
    if (diff == 0) return &u;
  }
  return Fail(Error::New("shadow-tls: ClientHello HMAC mismatch"));
}

Task<Result<HandshakeConfig>> SelectV3Handshake(const context::Context& ctx,
                                                const ServerConfig& cfg,
                                                const std::string& name, bool authed) {
  if (cfg.handshake_for_server_name) {
    auto it = cfg.handshake_for_server_name->find(name);
    if (it != cfg.handshake_for_server_name->end()) co_return it->second;
  }
  const bool wildcard = cfg.wildcard_sni == WildcardSNI::kAll ||
                        (cfg.wildcard_sni == WildcardSNI::kAuthed && authed);
  if (!wildcard) co_return cfg.handshake;
  // The client's own name as the handshake server: an address literal or a name that leads into
  // this host's own or neighbouring networks would let anyone reach them through us, so such
  // names are refused, and an accepted name is pinned to the public address it was checked at.
  Error refused;
  if (netip::ParseAddr(name)) {
    refused = Errorf("shadow-tls: refused server name %q: an address literal", name);
  } else if (!cfg.resolve) {
    refused = Errorf("shadow-tls: refused server name %q: no resolver", name);
  } else {
    auto addrs = co_await cfg.resolve(ctx, name);
    if (!addrs || addrs->empty()) {
      refused = Errorf("shadow-tls: refused server name %q: %v", name,
                       addrs ? Error::New("no address") : addrs.error());
    } else {
      for (const auto& a : *addrs) {
        if (RefusedAddr(a)) {
          refused = Errorf("shadow-tls: refused server name %q: it resolves to %s", name,
                           a.String());
          break;
        }
      }
      if (!refused) {
        HandshakeConfig h;
        h.server = netip::JoinHostPort(addrs->front().Unmap().String(), "443");
        h.dial = cfg.handshake.dial;
        if (h.valid()) co_return h;
        refused = Errorf("shadow-tls: refused server name %q: no dial operation", name);
      }
    }
  }
  log::Warnln("[ShadowTLS] %v", refused);
  if (cfg.handshake.valid()) co_return cfg.handshake;
  co_return Fail(refused);
}

}  // namespace orvane::transport::shadowtls
