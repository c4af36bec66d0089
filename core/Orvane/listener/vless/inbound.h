// The VLESS server as the configuration names it: the `vless` type of `listeners`.
#pragma once

#include "listener/inbound/server_options.h"
#include "listener/vless/server.h"

namespace orvane::listener::vless {

struct VlessUserOption {
  std::string username;
  std::string uuid;
  std::string flow;
  static const structure::Fields& StructureFields();
};

// `xhttp-config`: every key optional, copied unchanged into the settings record.
struct XHTTPOption {
  std::string path;
  std::string host;
  std::string mode;
  std::string x_padding_bytes;
  bool x_padding_obfs_mode = false;
  std::string x_padding_key;
  std::string x_padding_header;
  std::string x_padding_placement;
  std::string x_padding_method;
  std::string uplink_http_method;
  std::string session_placement;
  std::string session_key;
  std::string seq_placement;
  std::string seq_key;
  std::string uplink_data_placement;
  std::string uplink_data_key;
  std::string uplink_chunk_size;
  bool no_sse_header = false;
  std::string sc_stream_up_server_secs;
  std::string sc_max_buffered_posts;
  std::string sc_max_each_post_bytes;
  static const structure::Fields& StructureFields();
  config::XHTTPConfig Build() const;
};

struct VlessOption {
  inbound::BaseOption base;
  std::vector<VlessUserOption> users;
  std::string decryption;
  inbound::ServerOptions<inbound::kCarriers | inbound::kServerTLS | inbound::kAllowInsecure |
                         inbound::kCamouflage | inbound::kReality | inbound::kMux>
      server;
  XHTTPOption xhttp_config;
  static const structure::Fields& StructureFields();
};

config::VlessServer BuildServer(const VlessOption& o, std::string listen);
// The text the registry compares entries by.
std::string OptionToString(const VlessOption& o);

}  // namespace orvane::listener::vless

namespace orvane::listener {

// Registers "vless".
void RegisterVless(inbound::InboundTypes& types);

}  // namespace orvane::listener
