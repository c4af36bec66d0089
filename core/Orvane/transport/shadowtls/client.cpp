#include "transport/shadowtls/client.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>

#include "common/bytes/hex.h"
#include "common/errors/require.h"
#include "common/net/wrap/handshake.h"
#include "component/tls/client/client.h"
#include "component/tls/tls.h"
#include "log/log.h"

namespace orvane::transport::shadowtls {

namespace tlsc = component::tls::client;

namespace {

constexpr uint16_t kExtALPN = 16;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtKeyShare = 51;
constexpr uint16_t kX25519MLKEM768 = 0x11ec;

// Runs step on conn; a context that ends meanwhile closes conn and becomes the result.
Task<Status> Guarded(const context::Context& ctx, const net::ConnPtr& conn,
                     std::function<Task<Status>()> step) {
  auto finish = net::wrap::SetupContextForConn(ctx, conn);
  Status s = co_await step();
  Error err = s ? Error() : s.error();
  finish(&err);
  if (err) co_return Fail(err);
  co_return Ok();
}

Status RemoveGroup(tlsc::HandshakeState& hs, uint16_t group) {
  if (auto* e = hs.hello.Find(kExtSupportedGroups)) {
    auto g = tlsc::ParseGroupsBody(e->data);
    if (!g) return Fail(g.error());
    std::erase(*g, group);
    e->data = tlsc::GroupsBody(*g);
  }
  if (auto* e = hs.hello.Find(kExtKeyShare)) {
    auto k = tlsc::ParseKeySharesBody(e->data);
    if (!k) return Fail(k.error());
    std::erase_if(*k, [&](const tlsc::KeyShareEntry& x) { return x.group == group; });
    e->data = tlsc::KeySharesBody(*k);
  }
  return hs.Build();
}

Status OnlyHTTP11(tlsc::HandshakeState& hs) {
  auto body = tlsc::AlpnBody({"http/1.1"});
  if (auto* e = hs.hello.Find(kExtALPN)) {
    e->data = std::move(body);
  } else {
    hs.hello.extensions.push_back({kExtALPN, std::move(body)});
  }
  return hs.Build();
}

// Puts a generated session ID into the prepared hello, in its values and its bytes.
Status ApplySessionID(tlsc::HandshakeState& hs, const TLSSessionIDGeneratorFunc& gen) {
  if (hs.hello.session_id.size() != 32) {
    hs.hello.session_id.assign(32, 0);
    if (auto s = hs.Build(); !s) return s;
  }
  std::array<uint8_t, 32> sid{};
  if (auto s = gen(hs.raw, sid); !s) return s;
  std::memcpy(hs.hello.session_id.data(), sid.data(), 32);
  std::memcpy(hs.raw.data() + 39, sid.data(), 32);
  return Ok();
}

}  // namespace

Result<Config> NewConfig(std::string password, int64_t version) {
  if (version == 0) version = 2;
  if (auto s = CheckVersion(version); !s) return Fail(s.error());
  return Config{std::move(password), version};
}

TLSSessionIDGeneratorFunc GenerateSessionID(std::string password) {
  return [password = std::move(password)](std::span<const uint8_t> m,
                                          std::span<uint8_t> s) -> Status {
    if (m.size() < 71 || s.size() < 32) {
      return Fail(Error::New("shadow-tls: unexpected ClientHello length"));
    }
    if (RAND_bytes(s.data(), 28) != 1) return Fail(Error::New("shadow-tls: random source failed"));
    std::memset(s.data() + 28, 0, 4);
    Hmac h(password);
    h.Write(m.first(39));
    h.Write(s.first(32));
    h.Write(m.subspan(71));
    auto sum = h.Sum();
    std::memcpy(s.data() + 28, sum.data(), 4);
    return Ok();
  };
}

TLSHandshakeFunc MakeHandshake(std::shared_ptr<const component::ca::ClientConfig> base,
                               int64_t version, std::string client_fingerprint,
                               std::shared_ptr<tlsc::Fingerprints> fingerprints) {
  RequireParts("shadow-tls", {{fingerprints != nullptr, "browser-hello words"}});
  return [base, version, client_fingerprint, fingerprints](
             const context::Context& ctx, net::ConnPtr conn,
             TLSSessionIDGeneratorFunc gen) -> Task<Status> {
    auto cfg = std::make_shared<component::ca::ClientConfig>(*base);
    cfg->hello = nullptr;  // the hello is chosen here
    std::optional<tlsc::HelloID> id;
    if (version != 1) id = fingerprints->GetFingerprint(client_fingerprint);
    tlsc::ShapePtr shape = id ? tlsc::ShapeOf(*id) : nullptr;
    if (version == 1) cfg->max_version = TLS1_2_VERSION;
    if (!shape && !gen) {
      // The library's client, with its own hello.
      auto tls = component::tls::Conn::Client(conn, cfg);
      // A named step: g++ 12 destroys a lambda temporary twice when its full expression also
      // holds a co_await.
      std::function<Task<Status>()> step = [tls]() { return tls->Handshake(); };
      co_return co_await Guarded(ctx, conn, std::move(step));
    }
    // The engine's own client: a browser's hello, or its own hello carrying the session-ID tag.
    auto own = std::make_shared<tlsc::Config>();
    own->tls = cfg;
    own->shape = shape;
    const bool http11 = cfg->next_protos == std::vector<std::string>{"http/1.1"};
    own->edit_hello = [shape, http11, version, gen](tlsc::HandshakeState& hs) -> Status {
      if (shape && http11) {
        if (auto s = OnlyHTTP11(hs); !s) return s;
      }
      if (shape && version == 2) {
        if (auto s = RemoveGroup(hs, kX25519MLKEM768); !s) return s;
      }
      if (gen) return ApplySessionID(hs, gen);
      return Ok();
    };
    auto tls = tlsc::Conn::New(conn, own);
    std::function<Task<Status>()> step = [tls]() { return tls->Handshake(); };
    co_return co_await Guarded(ctx, conn, std::move(step));
  };
}

Result<Client> Client::New(int64_t version, std::string password, bool strict_mode,
                           TLSHandshakeFunc handshake) {
  Client c;
  c.version_ = version;
  c.password_ = std::move(password);
  c.strict_mode_ = strict_mode;
  c.handshake_ = std::move(handshake);
  return c;
}

Task<Result<net::ConnPtr>> Client::DialContextConn(const context::Context& ctx,
                                                   net::ConnPtr conn) const {
  if (!conn || !handshake_) {
    co_return Fail(Error::New("shadow-tls: connection and TLS handshake are required"));
  }
  // A version outside the known ones is refused here, on every dial, not when it is configured.
  if (auto s = CheckVersion(version_); !s) co_return Fail(s.error());
  if (version_ == 1) {
    if (auto s = co_await handshake_(ctx, conn, nullptr); !s) co_return Fail(s.error());
    log::Debugln("[ShadowTLS] client handshake finished");
    co_return conn;
  }
  if (version_ == 2) {
    auto hash = std::make_shared<HashReadConn>(conn, password_);
    if (auto s = co_await handshake_(ctx, hash, nullptr); !s) co_return Fail(s.error());
    log::Debugln("[ShadowTLS] client handshake finished");
    co_return net::ConnPtr(std::make_shared<ClientConn>(conn, std::move(hash)));
  }
  auto wrapper = std::make_shared<StreamWrapper>(conn, password_);
  if (auto s = co_await handshake_(ctx, wrapper, GenerateSessionID(password_)); !s) {
    co_return Fail(s.error());
  }
  log::Debugln("[ShadowTLS] handshake success");
  auto a = wrapper->Authorized();
  if (strict_mode_ && !a.tls13) co_return Fail(Error::New("shadow-tls: TLS 1.3 is not supported"));
  if (!a.authorized) co_return Fail(Error::New("shadow-tls: traffic hijacked"));
  if (log::Level() == log::LogLevel::kDebug) {
    log::Debugln("[ShadowTLS] authorized, server random extracted: %s",
                 bytes::HexEncode(a.server_random));
  }
  Hmac add(password_), verify(password_);
  HmacReset(add, a.server_random, 0x43);
  HmacReset(verify, a.server_random, 0x53);
  co_return net::ConnPtr(std::make_shared<VerifiedConn>(conn, std::move(add), std::move(verify),
                                                        std::move(a.read_hmac)));
}

Task<Result<size_t>> ClientConn::Write(std::span<const uint8_t> b) {
  auto g = co_await mu_->Lock();
  if (!g) co_return Fail(g.error());
  if (hash_) {
    auto tag = hash_->Sum();
    hash_.reset();
    Bytes first(tag.begin(), tag.end());
    first.insert(first.end(), b.begin(), b.end());
    auto w = co_await next_->Write(first);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  g->Unlock();
  co_return co_await next_->Write(b);
}

Result<Client> NewClientFromOption(const ShadowTLSOption* option, const ClientDeps& deps) {
  if (!option) return Fail(Error::New("shadow-tls: nil client option"));
  if (!deps.fingerprints) return Fail(Error::New("shadow-tls: no browser-hello words given"));
  auto cfg = std::make_shared<component::ca::ClientConfig>();
  cfg->next_protos = option->alpn;
  cfg->min_version = TLS1_2_VERSION;
  cfg->insecure_skip_verify = option->skip_cert_verify;
  cfg->server_name = option->host;
  cfg->clock = deps.clock;  // required: GetTLSConfig refuses settings without it
  component::ca::Option o;
  o.TLSConfig = cfg;
  o.trust = deps.trust;
  o.paths = deps.paths;
  o.Fingerprint = option->fingerprint;
  o.NameCertVerify = option->name_cert_verify;
  o.ZeroTrust = false;
  o.Certificate = option->certificate;
  o.PrivateKey = option->private_key;
  auto done = component::ca::GetTLSConfig(o);
  if (!done) return Fail(done.error());
  if (option->version == 1) (*done)->max_version = TLS1_2_VERSION;
  auto hs = MakeHandshake(*done, option->version, option->client_fingerprint, deps.fingerprints);
  return Client::New(option->version, option->password, false, std::move(hs));
}

Task<Result<net::ConnPtr>> NewShadowTLS(const context::Context& ctx, net::ConnPtr conn,
                                        const ShadowTLSOption* option, const ClientDeps& deps) {
  auto c = NewClientFromOption(option, deps);
  if (!c) co_return Fail(c.error());
  co_return co_await c->DialContextConn(ctx, std::move(conn));
}

}  // namespace orvane::transport::shadowtls
