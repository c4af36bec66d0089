// The TUIC server as the configuration names it: the `tuic` type of `listeners` and the fixed
// `tuic-server` slot (a settings record).
#pragma once

#include <map>

#include "listener/inbound/server_options.h"
#include "listener/tuic/server.h"

namespace orvane::listener::tuic {

struct TuicOption {
  inbound::BaseOption base;
  std::vector<std::string> token;
  std::map<std::string, std::string> users;
  inbound::ServerOptions<inbound::kServerTLS | inbound::kCertificateRequired | inbound::kMux>
      server;
  std::string congestion_controller;
  int64_t max_idle_time = 0;
  int64_t authentication_timeout = 0;
  std::vector<std::string> alpn;
  int64_t max_udp_relay_packet_size = 0;
  int64_t cwnd = 0;
  std::string bbr_profile;
  static const structure::Fields& StructureFields();
};

// The settings record of an entry; listen is the base's raw address list.
config::TuicServer BuildServer(const TuicOption& o, std::string listen);
std::string OptionToString(const TuicOption& o);

// The record a `tuic-server` value asks for (disabled when it is not a mapping). Fails on a key of
// the wrong type.
Result<config::TuicServer> FromSetting(const boost::json::value& v);

}  // namespace orvane::listener::tuic

namespace orvane::listener {

// Registers "tuic" and `tuic-server`.
void RegisterTuic(inbound::InboundTypes& types);

}  // namespace orvane::listener
