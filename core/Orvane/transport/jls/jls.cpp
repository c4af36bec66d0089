#include "transport/jls/jls.h"

#include <algorithm>

#include "common/netip/hostport.h"
#include "component/tls/client/client.h"
#include "component/tls/client/messages.h"
#include "component/tls/client/reality.h"
#include "component/tls/client/server_conn.h"

namespace orvane::transport::jls {

namespace {

constexpr uint16_t kTls13 = 0x0304;
// How long the decoy visit waits for the site's answer.
constexpr auto kDecoyAnswerWait = std::chrono::seconds(5);

// The browser hello's ALPN made the configured list (dropped when it is empty); the application
// settings extensions go unless h2 stays on offer.
Status OverrideHelloALPN(tc::HandshakeState& st, const std::vector<std::string>& alpn) {
  const bool h2 = std::find(alpn.begin(), alpn.end(), "h2") != alpn.end();
  bool had = false;
  std::vector<tc::Extension> kept;
  for (auto& e : st.hello.extensions) {
    if (e.type == tc::kExtAlpn) {
      had = true;
      if (alpn.empty()) continue;
      e.data = tc::AlpnBody(alpn);
    } else if (!h2 && (e.type == tc::kExtApplicationSettingsOld || e.type == tc::kExtApplicationSettings)) {
      continue;
    }
    kept.push_back(std::move(e));
  }
  if (!had && !alpn.empty()) kept.push_back({tc::kExtAlpn, tc::AlpnBody(alpn)});
  st.hello.extensions = std::move(kept);
  return st.Build();
}

Status CheckUser(const tc::JlsUser& u) {
  if (u.username.empty()) return Fail(Error::New("jls: username is required"));
  if (u.password.empty()) return Fail(Error::New("jls: password is required"));
  return Ok();
}

// Visits the site like a browser that found nothing of interest: one request, the start of the
// answer, then the connection is closed. Nothing that happens here is reported.
net::Task<void> DecoyVisit(std::shared_ptr<tc::Conn> c, std::string server_name, std::string user_agent,
                           const ClientDeps& deps) {
  const uint64_t draw = deps.random ? deps.random() : [] {
    uint8_t b[8];
    tc::RandomBytes(b);
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
  }();
  const bool h2 = c->ConnectionState().negotiated_protocol == "h2";
  auto req = DecoyRequest(h2, server_name, user_agent, 30 + draw % 32);
  if (auto w = co_await c->Write(req); w) {
    (void)c->SetReadDeadline(deps.clock->Now() + kDecoyAnswerWait);
    std::vector<uint8_t> sink(4096);
    (void)co_await c->Read(sink);
  }
  (void)c->Close();
}

}  // namespace

std::vector<std::string> DefaultALPN() { return {"h2", "http/1.1"}; }

const Error& ErrRelayedToFallback() {
  static const Error e = Error::New("jls: connection relayed to fallback");
  return e;
}

Result<ClientConfig> NewClientConfig(std::string server_name, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn) {
  if (server_name.empty()) return Fail(Error::New("jls: server name is required"));
  ClientConfig c{.user = {std::move(username), std::move(password)},
                 .server_name = std::move(server_name),
                 .alpn = std::move(alpn),
                 .client_fingerprint = {}};
  if (auto st = CheckUser(c.user); !st) return Fail(st.error());
  return c;
}

std::vector<uint8_t> DecoyRequest(bool h2, const std::string& server_name, const std::string& user_agent,
                                  size_t cookie_zeros) {
  if (h2) return tc::RealityFallbackRequest(server_name, user_agent, cookie_zeros);
  std::string r = "GET / HTTP/1.1\r\nHost: " + server_name + "\r\nUser-Agent: " + user_agent +
                  "\r\nCookie: padding=" + std::string(cookie_zeros, '0') + "\r\nAccept-Encoding: gzip\r\n\r\n";
  return std::vector<uint8_t>(r.begin(), r.end());
}

net::Task<Result<net::ConnPtr>> NewClient(const context::Context& ctx, net::ConnPtr conn, const ClientConfig* cfg,
                                          const ClientDeps& deps) {
  auto fail = [&](Error e) -> Result<net::ConnPtr> {
    (void)conn->Close();
    return Fail(std::move(e));
  };
  if (!cfg) co_return fail(Error::New("jls: nil client config"));
  if (cfg->server_name.empty()) co_return fail(Error::New("jls: server name is required"));
  if (auto st = CheckUser(cfg->user); !st) co_return fail(st.error());
  if (!deps.clock) co_return fail(Error::New("jls: no clock given"));
  if (!deps.roots) co_return fail(Error::New("jls: no trust pool given"));
  if (!deps.fingerprints) co_return fail(Error::New("jls: no browser-hello words given"));

  std::optional<tc::HelloID> id;
  if (!cfg->client_fingerprint.empty()) id = deps.fingerprints->GetFingerprint(cfg->client_fingerprint);
  tc::ShapePtr shape = id ? tc::ShapeOf(*id) : nullptr;

  auto tls = std::make_shared<ca::ClientConfig>();
  tls->server_name = cfg->server_name;
  tls->next_protos = cfg->alpn ? *cfg->alpn : DefaultALPN();
  tls->roots = deps.roots;
  tls->clock = deps.clock;
  auto c = std::make_shared<tc::Config>();
  if (shape) {
    // A browser's hello as it is, but for the protocol list when one is configured.
    c->shape = shape;
    if (cfg->alpn) {
      c->edit_hello = [alpn = *cfg->alpn](tc::HandshakeState& st) { return OverrideHelloALPN(st, alpn); };
    }
  } else {
    tls->min_version = kTls13;
  }
  c->tls = tls;
  c->jls = cfg->user;
  auto t = tc::Conn::New(conn, c);
  Status hs;
  {
    auto reg = ctx.OnDone([conn](const Error&) { (void)conn->Close(); });
    hs = co_await t->Handshake();
  }
  if (auto e = ctx.Err()) co_return fail(e);
  if (!hs) co_return fail(hs.error());
  const auto& state = t->ConnectionState();
  if (state.jls_authenticated) {
    if (state.version != kTls13) co_return fail(tc::ErrJlsAuthenticationFailed());
    co_return net::ConnPtr(t);
  }
  // An ordinary site with a valid certificate. Posing as a browser, look like one that visited it.
  if (shape) co_await DecoyVisit(t, cfg->server_name, id->client, deps);
  co_return fail(tc::ErrJlsAuthenticationFailed());
}

Result<ServerConfigPtr> NewServerConfig(const std::string& server_name, const std::string& dest,
                                        const std::vector<tc::JlsUser>& users, uint64_t rate_limit,
                                        DialFunc dial, std::optional<std::vector<std::string>> alpn,
                                        clock::ClockPtr clock) {
  if (dest.empty()) return Fail(Error::New("jls: dest is required"));
  auto hp = netip::SplitHostPort(dest);
  if (!hp) return Fail(Errorf("jls: invalid dest address: %w", hp.error()));
  if (users.empty()) return Fail(Error::New("jls: at least one user is required"));
  for (const auto& u : users) {
    if (auto st = CheckUser(u); !st) return Fail(st.error());
  }
  if (!dial) return Fail(Error::New("jls: dial context is required"));
  if (!clock) return Fail(Error::New("jls: no clock given"));
  auto pair = ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Fail(Errorf("jls: generate TLS certificate: %w", pair.error()));
  auto kp = ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  if (!kp) return Fail(Errorf("jls: parse TLS certificate: %w", kp.error()));
  auto tls = std::make_shared<tc::QuicServerConfig>();
  tls->certificate = std::move(*kp);
  tls->alpn = alpn ? *alpn : DefaultALPN();
  tls->clock = clock;
  tls->stream = true;
  auto j = std::make_shared<tc::JlsServerConfig>();
  j->users = users;
  j->server_name = server_name.empty() ? hp->host : server_name;
  tls->jls = j;
  auto out = std::make_shared<ServerConfig>();
  out->tls = tls;
  out->dest = dest;
  out->rate_limit = rate_limit;
  out->dial = std::move(dial);
  out->clock = std::move(clock);
  return ServerConfigPtr(out);
}

net::Task<Result<net::ConnPtr>> Server(const context::Context& ctx, net::ConnPtr conn, const ServerConfig* cfg) {
  if (!cfg || !cfg->tls) co_return Fail(Error::New("jls: nil server config"));
  auto rec = std::make_shared<HandshakeRecorderConn>(conn);
  auto t = tc::ServerConn::New(rec, cfg->tls);
  Status hs;
  {
    auto reg = ctx.OnDone([conn](const Error&) { (void)conn->Close(); });
    hs = co_await t->Handshake();
  }
  if (!hs) {
    const bool wrote = rec->Wrote();
    auto recorded = rec->StopRecording();
    if (wrote) co_return Fail(hs.error());
    if (auto e = ctx.Err()) co_return Fail(e);
    // The relayed session is the site's: a time the caller gave the handshake does not bind it.
    (void)conn->SetReadDeadline({});
    auto st = co_await RelayFallback(ctx, conn, std::move(recorded), *cfg);
    co_return Fail(st.error());
  }
  (void)rec->StopRecording();
  if (t->JlsUserName().empty()) co_return Fail(tc::ErrJlsAuthenticationFailed());
  co_return net::ConnPtr(t);
}

std::optional<std::string> UserFromConn(net::ConnPtr conn) {
  for (net::ConnPtr c = std::move(conn); c; c = c->Upstream()) {
    if (auto t = std::dynamic_pointer_cast<tc::ServerConn>(c)) {
      if (t->JlsUserName().empty()) return std::nullopt;
      return t->JlsUserName();
    }
  }
  return std::nullopt;
}

// ---- recorder ----

net::Task<Result<size_t>> HandshakeRecorderConn::Read(std::span<uint8_t> b) {
  auto r = co_await next_->Read(b);
  if (r && recording_) buffer_.insert(buffer_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*r));
  co_return r;
}

net::Task<Result<size_t>> HandshakeRecorderConn::Write(std::span<const uint8_t> b) {
  // A write that failed may still have put bytes on the wire: any attempt counts.
  if (recording_ && !b.empty()) wrote_ = true;
  co_return co_await next_->Write(b);
}

std::vector<uint8_t> HandshakeRecorderConn::StopRecording() {
  recording_ = false;
  return std::exchange(buffer_, {});
}

}  // namespace orvane::transport::jls
