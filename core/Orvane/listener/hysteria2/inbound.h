// The Hysteria 2 server as the configuration names it: the `hysteria2` type of `listeners`.
#pragma once

#include <map>

#include "listener/hysteria2/server.h"
#include "listener/inbound/server_options.h"

namespace orvane::listener::hysteria2 {

// `realm-opts`: registration with a realm rendezvous service; every other key is ignored while
// enable is false.
struct Hysteria2RealmOption {
  bool enable = false;
  std::string server_url;
  std::string token;
  std::string realm_id;
  std::vector<std::string> stun_servers;
  std::string sni;
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  std::vector<std::string> alpn;
  std::string proxy;
  static const structure::Fields& StructureFields();
  Hysteria2RealmConfig Build() const;
};

struct Hysteria2Option {
  inbound::BaseOption base;
  std::map<std::string, std::string> users;
  std::string obfs;
  std::string obfs_password;
  int64_t obfs_min_packet_size = 0;
  int64_t obfs_max_packet_size = 0;
  inbound::ServerOptions<inbound::kServerTLS | inbound::kCertificateRequired | inbound::kMux>
      server;
  int64_t max_idle_time = 0;
  std::vector<std::string> alpn;
  std::string up;
  std::string down;
  bool ignore_client_bandwidth = false;
  std::string masquerade;
  int64_t cwnd = 0;
  std::string bbr_profile;
  int64_t udp_mtu = 0;
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;
  Hysteria2RealmOption realm_opts;
  static const structure::Fields& StructureFields();
};

// The settings record of an entry; listen is the base's raw address list.
Hysteria2Server BuildServer(const Hysteria2Option& o, std::string listen);
std::string OptionToString(const Hysteria2Option& o);

}  // namespace orvane::listener::hysteria2

namespace orvane::listener {

// Registers "hysteria2".
void RegisterHysteria2(inbound::InboundTypes& types);

}  // namespace orvane::listener
