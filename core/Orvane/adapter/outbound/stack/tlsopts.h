// The option sections that dress an outbound's server connection in extra TLS layers or
// disguises (encrypted client hello, REALITY, ShadowTLS, Restls, JLS), and their parse into the
// settings the TLS layers use. Each parse runs once, in the outbound's constructor; an empty
// section gives no setting and the layer stays off. The handshakes themselves belong to the TLS
// client that imitates browsers, reached through component/tls's ClientHelloHook.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "component/tls/client/client.h"
#include "transport/restls/client.h"

namespace orvane::adapter::outbound {

// Where an ECH configuration list comes from when it is not given: the HTTPS record of a name.
using ECHResolver = std::function<Task<Result<std::vector<uint8_t>>>(const context::Context& ctx,
                                                                     const std::string& name)>;

// The ECH setting of an outbound: a fixed configuration list, or a lookup per connection.
struct ECHConfig {
  std::optional<std::vector<uint8_t>> config;  // given in the options
  std::string query_server_name;               // empty: the connection's server name
  ECHResolver resolver;

  // The list for a connection to server_name.
  Task<Result<std::vector<uint8_t>>> ClientConfig(const context::Context& ctx,
                                                  const std::string& server_name) const;
};

// A copy of tls carrying the list ech gives for tls's server name (server when tls names none);
// a plain copy when ech is null. Fails with "resolve ECH config error: <reason>".
Task<Result<std::shared_ptr<component::tls::client::Config>>> WithECH(
    const context::Context& ctx, std::shared_ptr<const component::tls::client::Config> tls,
    std::shared_ptr<const ECHConfig> ech, std::string server);

struct ECHOptions {
  bool enable = false;
  std::string config;
  std::string query_server_name;
  static const structure::Fields& StructureFields();
  // None when not enabled.
  Result<std::shared_ptr<const ECHConfig>> Parse(ECHResolver resolver) const;
};

struct RealityConfig {
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 8> short_id{};
  bool support_x25519mlkem768 = false;
};

struct RealityOptions {
  std::string public_key;
  std::string short_id;
  bool support_x25519mlkem768 = false;
  static const structure::Fields& StructureFields();
  Result<std::shared_ptr<const RealityConfig>> Parse() const;
};

struct ShadowTLSConfig {
  std::string password;
  int version = 2;
};

// The ShadowTLS client setting: version 0 means 2; 1 to 3 are known.
Result<ShadowTLSConfig> NewShadowTLSConfig(std::string password, int version);

struct ShadowTLSOptions {
  std::string password;
  int version = 0;
  static const structure::Fields& StructureFields();
  Result<std::optional<ShadowTLSConfig>> Parse() const;
};

// What the Restls client is made from, and the client configuration prepared from it once (its
// script lines chosen once are drawn then); each dial completes a copy with the TLS settings.
struct RestlsConfig {
  std::string server_name;
  std::string password;
  std::string version_hint;
  std::string script;
  std::string fingerprint;
  std::shared_ptr<const transport::restls::ClientConfig> prepared;
};

struct RestlsOptions {
  std::string password;
  std::string version_hint;
  std::string restls_script;
  static const structure::Fields& StructureFields();
  // The version hint and the script are checked here (errors of the restls configuration);
  // The engine's browser words, trust pool and clock are required (options that ask for restls
  // are refused without them: "restls: no browser-hello words given", "restls: no trust pool
  // given", "restls: no clock given").
  Result<std::optional<RestlsConfig>> Parse(const std::string& server_name, const std::string& fingerprint,
                                            component::tls::client::Fingerprints* fingerprints,
                                            component::ca::CertPoolPtr roots,
                                            clock::ClockPtr clock) const;
};

struct JLSConfig {
  std::string username;
  std::string password;
};

struct JLSOptions {
  std::string username;
  std::string password;
  static const structure::Fields& StructureFields();
  Result<std::optional<JLSConfig>> Parse() const;
};

}  // namespace orvane::adapter::outbound
