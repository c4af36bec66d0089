#include "listener/stream/quic_tls.h"

#include "component/ca/ca.h"
#include "component/ech/keys.h"
#include "component/tls/tls.h"

namespace orvane::listener::stream {

Result<std::shared_ptr<component::tls::client::QuicServerConfig>> QuicServerTLS(
    const Env& env, const QuicTLSFields& f) {
  auto tls = std::make_shared<component::tls::client::QuicServerConfig>();
  tls->clock = env.clock;
  auto loader = component::ca::NewTLSKeyPairLoader(f.certificate, f.private_key, env.paths);
  if (!loader) return Fail(loader.error());
  auto kp = (*loader)();
  if (!kp) return Fail(kp.error());
  tls->certificate = std::move(*kp);
  // A CA pool alone asks for verified certificates.
  ClientAuth mode = ParseClientAuth(f.client_auth_type);
  if (!f.client_auth_cert.empty() && mode == ClientAuth::kNone) mode = ClientAuth::kRequireAndVerify;
  if (mode == ClientAuth::kVerifyIfGiven || mode == ClientAuth::kRequireAndVerify) {
    auto pool = component::ca::LoadCertificates(f.client_auth_cert, env.paths);
    if (!pool) return Fail(pool.error());
    tls->client_cas = *pool;
  }
  tls->client_auth = static_cast<component::tls::ClientAuth>(mode);
  if (!f.ech_key.empty()) {
    component::tls::ServerConfig keys;
    if (auto st = component::ech::LoadECHKey(f.ech_key, keys, env.paths); !st) return Fail(st.error());
    tls->ech_keys = std::move(keys.encrypted_client_hello_keys);
  }
  tls->alpn = f.alpn.empty() ? std::vector<std::string>{"h3"} : f.alpn;
  return tls;
}

}  // namespace orvane::listener::stream
