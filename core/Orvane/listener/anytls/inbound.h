// The AnyTLS server as the configuration names it: the `anytls` type of `listeners`.
#pragma once

#include "listener/anytls/server.h"
#include "listener/inbound/server_options.h"

namespace orvane::listener::anytls {

struct AnyTLSOption {
  inbound::BaseOption base;
  std::map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  inbound::ShadowTLSOption shadow_tls;
  inbound::ResTLSOption res_tls;
  inbound::JLSOption jls_config;
  bool allow_insecure = false;
  std::string padding_scheme;
  static const structure::Fields& StructureFields();
};

AnyTLSServer BuildServer(const AnyTLSOption& o, std::string listen);
std::string OptionToString(const AnyTLSOption& o);

// Registers "anytls".
void Register(inbound::InboundTypes& types);

}  // namespace orvane::listener::anytls
