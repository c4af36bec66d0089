// The TrustTunnel server as the configuration names it: the `trusttunnel` type of `listeners`.
#pragma once

#include "listener/inbound/inbound.h"
#include "listener/inbound/server_options.h"
#include "listener/trusttunnel/server.h"

namespace orvane::listener::trusttunnel {

struct TrustTunnelOption {
  inbound::BaseOption base;
  std::vector<inbound::AuthUser> users;
  inbound::ServerOptions<inbound::kServerTLS | inbound::kCertificateRequired> server;
  std::vector<std::string> network;
  std::string congestion_controller;
  int64_t cwnd = 0;
  std::string bbr_profile;
  static const structure::Fields& StructureFields();
};

// The server record of an entry: the users as a map (a later entry of the same name wins).
TrustTunnelServer BuildServer(const TrustTunnelOption& o, std::string listen);

std::string OptionToString(const TrustTunnelOption& o);

}  // namespace orvane::listener::trusttunnel

namespace orvane::listener {

// Registers "trusttunnel".
void RegisterTrustTunnel(inbound::InboundTypes& types);

}  // namespace orvane::listener
