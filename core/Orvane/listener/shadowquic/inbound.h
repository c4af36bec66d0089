// The ShadowQUIC server as the configuration names it: the `shadowquic` type of `listeners`.
#pragma once

#include "listener/inbound/server_options.h"
#include "listener/shadowquic/server.h"

namespace orvane::listener::shadowquic {

struct ShadowQuicUserOption {
  std::string username;
  std::string password;
  static const structure::Fields& StructureFields();
};

struct ShadowQuicJLSUpstreamOption {
  std::string addr;
  std::string sni;
  std::string proxy;
  uint64_t rate_limit = 0;
  static const structure::Fields& StructureFields();
};

struct ShadowQuicOption {
  inbound::BaseOption base;
  std::vector<ShadowQuicUserOption> users;
  ShadowQuicJLSUpstreamOption jls_upstream;
  std::vector<std::string> alpn = {"h3"};
  std::vector<std::string> quic_versions;
  bool zero_rtt = true;
  std::string congestion_controller = "bbr";
  std::string up;
  std::string down;
  bool ignore_client_bandwidth = false;
  int64_t max_idle_time = 30000;
  int64_t max_datagram_frame_size = 1400;
  int64_t receive_window_conn = 0;
  int64_t receive_window = 0;
  bool disable_mtu_discovery = false;
  int64_t cwnd = 0;
  std::string bbr_profile;
  inbound::ServerOptions<inbound::kMux> server;
  static const structure::Fields& StructureFields();
};

// The settings record of an entry; listen is the base's raw address list.
ShadowQuicServer BuildServer(const ShadowQuicOption& o, std::string listen);
std::string OptionToString(const ShadowQuicOption& o);

}  // namespace orvane::listener::shadowquic

namespace orvane::listener {

// Registers "shadowquic".
void RegisterShadowQuic(inbound::InboundTypes& types);

}  // namespace orvane::listener
