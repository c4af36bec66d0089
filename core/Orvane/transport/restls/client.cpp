#include "transport/restls/client.h"

#include <algorithm>
#include <cctype>

#include "common/strings/strings.h"
#include "component/tls/client/client.h"
#include "component/tls/client/hello.h"
#include "component/tls/client/messages.h"

namespace orvane::transport::restls {

namespace {

constexpr uint16_t kTls13 = 0x0304;

// The hello's session id: the proof over its shares and identities, then 16 random bytes.
Status SealSessionId(tc::HandshakeState& st, const Secret& secret) {
  const tc::Extension* ks = st.hello.Find(tc::kExtKeyShare);
  const tc::Extension* psk = st.hello.Find(tc::kExtPreSharedKey);
  if (!ks) return Fail(Error::New("restls: the hello profile offers no TLS 1.3 key share"));
  auto auth = HelloAuthOf(secret, &ks->data, psk ? &psk->data : nullptr);
  if (!auth) return Fail(auth.error());
  Bytes id(32);
  std::copy(auth->begin(), auth->end(), id.begin());
  tc::RandomBytes(std::span<uint8_t>(id).subspan(16));
  st.hello.session_id = std::move(id);
  return st.Build();
}

// The TLS 1.2 hello's session id: a key committed to for each curve that has a slot (kept for
// the key exchange), the slots over their points.
Status SealTls12SessionId(tc::HandshakeState& st, const Secret& secret) {
  std::vector<Tls12Point> points;
  st.tls12_keys.clear();
  for (uint16_t g : {kGroupX25519, kGroupP256, kGroupP384}) {
    auto k = tc::GenerateKeyShare(g);
    if (!k) return Fail(k.error());
    points.push_back({g, k->public_share});
    st.tls12_keys.push_back(std::move(*k));
  }
  // A ticket in the hello takes the last slot (this client keeps none of TLS 1.2, but an edited
  // hello may carry one).
  Bytes ticket;
  if (const tc::Extension* t = st.hello.Find(tc::kExtSessionTicket)) ticket = t->data;
  auto id = Tls12SessionId(secret, points, ticket);
  if (!id) return Fail(id.error());
  st.hello.session_id = std::move(*id);
  return st.Build();
}

}  // namespace

const Error& ErrServerAuthFailed() {
  static const Error e = Error::New("restls: server authentication failed");
  return e;
}

tc::HelloID DefaultHello() { return tc::HelloID{"Chrome", "106", std::nullopt, std::nullopt}; }

Result<ClientConfig> NewRestlsConfig(const std::string& server_name, const std::string& password,
                                     const std::string& version_hint, const std::string& script,
                                     const std::string& client_fingerprint, tc::Fingerprints* fingerprints,
                                     ca::CertPoolPtr roots, clock::ClockPtr clock) {
  // The site's chain is checked against the engine's trust pool on the engine's clock: a
  // configuration without them is a wiring mistake, refused here rather than at the first check.
  if (!roots) return Fail(Error::New("restls: no trust pool given"));
  if (!clock) return Fail(Error::New("restls: no clock given"));
  const std::string hint = strings::ToLower(version_hint);
  if (hint != "tls12" && hint != "tls13") {
    return Fail(Error::New("invalid version hint: should be either tls12 or tls13"));
  }
  ClientConfig c;
  c.server_name = server_name;
  c.secret = DeriveSecret(password);
  c.version_hint = hint;
  auto s = ParseScript(script, nullptr);
  if (!s) return Fail(s.error());
  c.script = std::move(*s);
  c.hello = DefaultHello();
  if (fingerprints && !client_fingerprint.empty()) {
    if (auto id = fingerprints->GetFingerprint(client_fingerprint); id && tc::ShapeOf(*id)) c.hello = *id;
  }
  c.roots = std::move(roots);
  c.clock = std::move(clock);
  return c;
}

Status SetFingerprint(ClientConfig& cfg, const std::string& fingerprint, const std::string& verify_name) {
  auto v = ca::NewFingerprintVerifier(fingerprint, cfg.clock);
  if (!v) return Fail(v.error());
  cfg.insecure_skip_verify = true;
  cfg.verify_connection = [v = std::move(*v), verify_name](const std::vector<ca::X509Ptr>& chain,
                                                           const std::string& server_name) {
    return v(chain, verify_name.empty() ? server_name : verify_name);
  };
  return Ok();
}

void SetNameCertVerify(ClientConfig& cfg, const std::string& name) {
  cfg.insecure_skip_verify = true;
  cfg.verify_connection = ca::NewNameCertVerifier(cfg.roots, name, cfg.clock);
}

Task<Result<net::ConnPtr>> NewRestls(const context::Context& ctx, net::ConnPtr conn, const ClientConfig& cfg) {
  if (!cfg.roots) co_return Fail(Error::New("restls: no trust pool given"));
  if (!cfg.clock) co_return Fail(Error::New("restls: no clock given"));
  const bool tls12 = cfg.version_hint == "tls12" || cfg.force_tls12;
  tc::ShapePtr shape = tc::ShapeOf(cfg.hello);
  if (!shape) shape = tc::ShapeOf(DefaultHello());
  if (!shape) co_return Fail(Error::New("restls: no hello profile"));

  auto tls = std::make_shared<ca::ClientConfig>();
  tls->server_name = cfg.server_name;
  tls->next_protos = cfg.alpn;
  tls->insecure_skip_verify = cfg.insecure_skip_verify;
  tls->roots = cfg.roots;
  tls->verify_connection = cfg.verify_connection;
  tls->clock = cfg.clock;
  if (cfg.force_tls12) tls->max_version = tc::kTls12;
  auto c = std::make_shared<tc::Config>();
  c->tls = tls;
  c->shape = shape;
  const Secret secret = cfg.secret;
  const std::vector<std::string> alpn = cfg.alpn;
  c->edit_hello = [secret, alpn, tls12](tc::HandshakeState& st) -> Status {
    if (!alpn.empty()) {
      if (auto* e = st.hello.Find(tc::kExtAlpn)) e->data = tc::AlpnBody(alpn);
    }
    return tls12 ? SealTls12SessionId(st, secret) : SealSessionId(st, secret);
  };
  c->first_record_mark = [secret](std::span<const uint8_t> random) { return ServerMark(secret, random); };
  auto t = tc::Conn::New(conn, c);
  Status hs;
  {
    auto reg = ctx.OnDone([conn](const Error&) { (void)conn->Close(); });
    hs = co_await t->Handshake();
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  if (!hs) co_return Fail(hs.error());
  const auto& state = t->ConnectionState();
  if (tls12 && state.version != tc::kTls12) {
    co_return Fail(Error::New("restls: the site answered in TLS 1.3, not in TLS 1.2 as the version hint says"));
  }
  if (!tls12 && state.version != kTls13) {
    co_return Fail(Error::New("restls: the site answered in TLS 1.2, not in TLS 1.3 as the version hint says"));
  }
  if (tls12 && !Tls12Suite(state.cipher_suite)) {
    co_return Fail(Errorf("restls: TLS 1.2 cipher suite 0x%04x is not supported", state.cipher_suite));
  }
  if (!state.first_record_marked) co_return Fail(ErrServerAuthFailed());
  // From here the site is out of the conversation: the server answers in restls records.
  Bytes buffered = t->TakeUnprocessed();
  DataConnParams p;
  p.out = Direction::kClientToServer;
  p.keys.secret = cfg.secret;
  p.keys.server_random = state.server_random;
  p.shaping = DrawShaping(cfg.script, cfg.random);
  // TLS 1.2: the site has had the client's Finished (it sent its own after it), so no record of
  // the client's is held back for the server to check.
  if (!tls12) p.first_write_prefix = state.client_finished_record;
  p.explicit_nonce = tls12 && Tls12ExplicitNonce(state.cipher_suite);
  p.random = cfg.random;
  auto data = DataConn::New(conn, std::move(buffered), std::move(p));
  // The first record proves the client over its Finished; the server holds the site until it
  // comes, so it goes now rather than with the first data.
  if (auto st = co_await data->SendEmpty(); !st) co_return Fail(st.error());
  co_return net::ConnPtr(std::move(data));
}

}  // namespace orvane::transport::restls
