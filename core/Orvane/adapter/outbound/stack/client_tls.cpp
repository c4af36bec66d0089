#include "adapter/outbound/stack/options.h"

#include "common/clock/clock.h"

namespace orvane::adapter::outbound::stack {

namespace {

// The checks and client certificate of opt for the configuration cfg, on env's trust pool.
component::ca::Option CheckOptions(const TLSOptions& opt, std::shared_ptr<component::ca::ClientConfig> cfg,
                                   const Environment& env) {
  component::ca::Option o;
  o.TLSConfig = std::move(cfg);
  o.trust = env.trust;
  o.paths = env.paths;
  o.Fingerprint = opt.fingerprint;
  o.NameCertVerify = opt.name_cert_verify;
  o.Certificate = opt.certificate;
  o.PrivateKey = opt.private_key;
  return o;
}

}  // namespace

Result<std::shared_ptr<const component::ca::ClientConfig>> TLSOptions::PlainClient(
    std::string server_name, const Environment& env) const {
  if (!env.trust) return Fail(ErrNoTrustPool("outbound tls settings"));
  auto cfg = std::make_shared<component::ca::ClientConfig>();
  cfg->server_name = std::move(server_name);
  cfg->insecure_skip_verify = skip_cert_verify;
  cfg->clock = clock::Require(env.Clock(), "outbound tls settings");
  auto done = component::ca::GetTLSConfig(CheckOptions(*this, cfg, env));
  if (!done) return Fail(done.error());
  return std::shared_ptr<const component::ca::ClientConfig>(*done);
}

Result<std::shared_ptr<component::ca::ClientConfig>> TLSOptions::QuicClient(
    std::string server_name, std::vector<std::string> alpn, const Environment& env,
    std::string_view owner, bool send_name) const {
  if (!env.trust) return Fail(ErrNoTrustPool(owner));
  auto cfg = std::make_shared<component::ca::ClientConfig>();
  cfg->server_name = server_name;
  cfg->insecure_skip_verify = skip_cert_verify;
  cfg->min_version = 0x0304;
  cfg->clock = clock::Require(env.Clock(), owner);
  component::ca::Option co = CheckOptions(*this, cfg, env);
  if (!send_name) {
    // No name in the hello; the certificate is still checked against the expected name.
    cfg->server_name.clear();
    if (co.NameCertVerify.empty()) co.NameCertVerify = server_name;
  }
  auto done = component::ca::GetTLSConfig(co);
  if (!done) return Fail(done.error());
  (*done)->next_protos = alpn.empty() ? std::vector<std::string>{"h3"} : std::move(alpn);
  return *done;
}

}  // namespace orvane::adapter::outbound::stack
