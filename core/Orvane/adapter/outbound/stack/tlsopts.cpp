#include "adapter/outbound/stack/tlsopts.h"

#include <openssl/evp.h>

#include "common/base64/base64.h"
#include "common/bytes/hex.h"

namespace orvane::adapter::outbound {

const structure::Fields& ECHOptions::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&ECHOptions::enable>("Enable",
                                            R"(proxy:"enable,omitempty" obfs:"enable,omitempty")"),
      structure::Field<&ECHOptions::config>("Config",
                                            R"(proxy:"config,omitempty" obfs:"config,omitempty")"),
      structure::Field<&ECHOptions::query_server_name>(
          "QueryServerName",
          R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty")"),
  };
  return f;
}

Task<Result<std::vector<uint8_t>>> ECHConfig::ClientConfig(const context::Context& ctx,
                                                           const std::string& server_name) const {
  if (config) co_return *config;
  if (!resolver) co_return Fail(Error::New("ech: no resolver for the configuration list"));
  const auto& name = query_server_name.empty() ? server_name : query_server_name;
  co_return co_await resolver(ctx, name);
}

Task<Result<std::shared_ptr<component::tls::client::Config>>> WithECH(
    const context::Context& ctx, std::shared_ptr<const component::tls::client::Config> tls,
    std::shared_ptr<const ECHConfig> ech, std::string server) {
  auto out = std::make_shared<component::tls::client::Config>(*tls);
  if (ech) {
    const auto& name = tls->tls->server_name.empty() ? server : tls->tls->server_name;
    auto list = co_await ech->ClientConfig(ctx, name);
    if (!list) co_return Fail(Errorf("resolve ECH config error: %w", list.error()));
    out->ech_config_list = std::move(*list);
  }
  co_return out;
}

Result<std::shared_ptr<const ECHConfig>> ECHOptions::Parse(ECHResolver resolver) const {
  if (!enable) return std::shared_ptr<const ECHConfig>();
  auto cfg = std::make_shared<ECHConfig>();
  if (!config.empty()) {
    auto b = base64::Decode(base64::kStdEncoding, config);
    if (!b) return Fail(Errorf("base64 decode ech config string failed: %v", b.error()));
    cfg->config = std::vector<uint8_t>(b->begin(), b->end());
  } else {
    cfg->query_server_name = query_server_name;
    cfg->resolver = std::move(resolver);
  }
  return std::shared_ptr<const ECHConfig>(std::move(cfg));
}

const structure::Fields& RealityOptions::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&RealityOptions::public_key>("PublicKey", R"(proxy:"public-key")"),
      structure::Field<&RealityOptions::short_id>("ShortID", R"(proxy:"short-id,omitempty")"),
      structure::Field<&RealityOptions::support_x25519mlkem768>(
          "SupportX25519MLKEM768", R"(proxy:"support-x25519mlkem768,omitempty")"),
  };
  return f;
}

Result<std::shared_ptr<const RealityConfig>> RealityOptions::Parse() const {
  if (public_key.empty()) return std::shared_ptr<const RealityConfig>();
  auto key = base64::Decode(base64::kRawURLEncoding, public_key);
  if (!key || key->size() != 32) return Fail(Error::New("invalid REALITY public key"));
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32);
  if (!pk) {
    return Fail(Errorf("fail to create REALITY public key: %w",
                       Error::New("crypto/ecdh: invalid public key")));
  }
  EVP_PKEY_free(pk);
  auto cfg = std::make_shared<RealityConfig>();
  std::copy_n(key->begin(), 32, cfg->public_key.begin());
  // Half the length, remainder dropped, must fit the 8 bytes.
  if (short_id.size() / 2 > cfg->short_id.size())
    return Fail(Error::New("invalid REALITY short id"));
  if (short_id.size() % 2 != 0) return Fail(Error::New("invalid REALITY short ID"));
  for (size_t i = 0; i < short_id.size(); i += 2) {
    int hi = bytes::HexValue(short_id[i]), lo = bytes::HexValue(short_id[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid REALITY short ID"));
    cfg->short_id[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  cfg->support_x25519mlkem768 = support_x25519mlkem768;
  return std::shared_ptr<const RealityConfig>(std::move(cfg));
}

Result<ShadowTLSConfig> NewShadowTLSConfig(std::string password, int version) {
  if (version == 0) version = 2;
  if (version < 1 || version > 3)
    return Fail(Errorf("shadow-tls: unknown protocol version: %d", version));
  return ShadowTLSConfig{std::move(password), version};
}

const structure::Fields& ShadowTLSOptions::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&ShadowTLSOptions::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&ShadowTLSOptions::version>("Version", R"(proxy:"version,omitempty")"),
  };
  return f;
}

Result<std::optional<ShadowTLSConfig>> ShadowTLSOptions::Parse() const {
  if (password.empty() && version == 0) return std::optional<ShadowTLSConfig>();
  auto c = NewShadowTLSConfig(password, version);
  if (!c) return Fail(c.error());
  return std::optional<ShadowTLSConfig>(std::move(*c));
}

const structure::Fields& RestlsOptions::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&RestlsOptions::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&RestlsOptions::version_hint>("VersionHint",
                                                     R"(proxy:"version-hint,omitempty")"),
      structure::Field<&RestlsOptions::restls_script>("RestlsScript",
                                                      R"(proxy:"restls-script,omitempty")"),
  };
  return f;
}

Result<std::optional<RestlsConfig>> RestlsOptions::Parse(const std::string& server_name,
                                                         const std::string& fingerprint,
                                                         component::tls::client::Fingerprints* fingerprints,
                                                         component::ca::CertPoolPtr roots,
                                                         clock::ClockPtr clock) const {
  if (password.empty() && version_hint.empty() && restls_script.empty()) {
    return std::optional<RestlsConfig>();
  }
  if (!fingerprints) return Fail(ErrNoBrowserWords("restls"));
  auto prepared = transport::restls::NewRestlsConfig(server_name, password, version_hint, restls_script,
                                                     fingerprint, fingerprints, std::move(roots),
                                                     std::move(clock));
  if (!prepared) return Fail(prepared.error());
  return std::optional<RestlsConfig>(RestlsConfig{
      server_name, password, version_hint, restls_script, fingerprint,
      std::make_shared<const transport::restls::ClientConfig>(std::move(*prepared))});
}

const structure::Fields& JLSOptions::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&JLSOptions::username>("Username", R"(proxy:"username")"),
      structure::Field<&JLSOptions::password>("Password", R"(proxy:"password")"),
  };
  return f;
}

Result<std::optional<JLSConfig>> JLSOptions::Parse() const {
  if (username.empty() && password.empty()) return std::optional<JLSConfig>();
  if (password.empty()) return Fail(Error::New("jls: password is required"));
  if (username.empty()) return Fail(Error::New("jls: username is required"));
  return std::optional<JLSConfig>(JLSConfig{username, password});
}

}  // namespace orvane::adapter::outbound
