// The settings records that the server inbounds are started from, with their text form: the
// record's compact JSON text, members in declaration order. The registry compares these texts to
// decide whether a running server must be re-created, so equal records always give equal texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonw/jsonw.h"
#include "transport/kcptun/config.h"

namespace orvane::listener::config {

// Fixed-rate congestion control of multiplexed streams; rates are bandwidth texts.
struct BrutalOptions {
  bool enabled = false;
  std::string up;
  std::string down;
  void WriteJSON(jsonw::Writer& w) const;
};

// The server side of the stream multiplexer.
struct MuxOption {
  bool padding = false;
  BrutalOptions brutal;
  void WriteJSON(jsonw::Writer& w) const;
};

// A camouflage or transport layer this build carries only as a switch (restls, JLS and the like):
// a server refuses to start when one is switched on.
struct LayerSwitch {
  bool enable = false;
  void WriteJSON(jsonw::Writer& w) const;
};

// The TLSMirror layer of the VMess server (`tlsmirror-config`): on when primary_key is not empty.
// Written with the option keys, each left out when empty.
struct TLSMirrorTimeSpec {
  uint64_t base_nanoseconds = 0;
  uint64_t uniform_random_multiplier_nanoseconds = 0;
};
struct TLSMirrorConnectionEnrolment {
  std::string primary_ingress_outbound;
  std::string primary_egress_outbound;
};
struct TLSMirrorSettings {
  std::string primary_key;
  std::string dest;   // the real TLS server, "host:port"
  std::string proxy;  // the proxy or group that reaches it (empty: the rules decide)
  std::vector<uint16_t> explicit_nonce_cipher_suites;
  TLSMirrorTimeSpec defer_instance_derived_write_time;
  bool transport_layer_padding = false;
  std::optional<TLSMirrorConnectionEnrolment> connection_enrolment;
  bool sequence_watermarking_enabled = false;
  bool Enabled() const { return !primary_key.empty(); }
  // redact masks the primary key (the controller's copy).
  void WriteJSON(jsonw::Writer& w, bool redact = false) const;
};

// The kcptun layer of the Shadowsocks server (`kcp-tun`): its switch and the kcptun settings,
// unset values left unset (the kcptun server fills them when it starts). Switched on, it is
// written with every kcptun key beside `enable`; switched off, as its switch alone.
struct KcpTun {
  bool enable = false;
  transport::kcptun::Config config;
  // redact masks the key (the controller's copy).
  void WriteJSON(jsonw::Writer& w, bool redact = false) const;
  // Those of the kcptun settings.
  void FillDefaults() { config.FillDefaults(); }
  transport::kcp::BlockCryptPtr NewBlock() { return config.NewBlock(); }
};

// The mKCP settings of a server inbound (`mkcp-config`, and the `kcp` of `mekya-config`).
struct MKCPConfig {
  bool enable = false;
  uint32_t mtu = 0, tti = 0, uplink_capacity = 0, downlink_capacity = 0;
  bool congestion = false;
  uint32_t write_buffer = 0, read_buffer = 0;
  std::string seed, header;
  void WriteJSON(jsonw::Writer& w) const;
};

// The mekya settings of the VMess server inbound (`mekya-config`).
struct MekyaConfig {
  bool enable = false;
  std::string url;
  int64_t h2_pool_size = 0, max_write_delay = 0, max_request_size = 0,
          polling_interval_initial = 0, max_write_size = 0, max_write_duration_ms = 0,
          max_simultaneous_write_connection = 0, packet_writing_buffer = 0;
  MKCPConfig kcp;
  void WriteJSON(jsonw::Writer& w) const;
};

// The ShadowTLS camouflage layer of a server inbound.
struct ShadowTLSHandshake {
  std::string dest;   // "host:port" of the handshake server
  std::string proxy;  // the proxy or group that reaches it (empty: the rules decide)
};
struct ShadowTLSUser {
  std::string name;
  std::string password;
};
struct ShadowTLSSettings {
  bool enable = false;
  int64_t version = 0;
  std::string password;
  std::vector<ShadowTLSUser> users;
  ShadowTLSHandshake handshake;
  std::map<std::string, ShadowTLSHandshake> handshake_for_server_name;
  bool strict_mode = false;
  std::string wildcard_sni;  // "all", "authed"; anything else: off
  // Switched off, the record is written as its switch alone.
  void WriteJSON(jsonw::Writer& w, bool redact = false) const;
};

// The JLS camouflage layer of a server inbound (`jls-config`).
struct JLSUser {
  std::string username;
  std::string password;
};
struct JLSSettings {
  bool enable = false;
  std::vector<JLSUser> users;
  std::string sni;                 // the name the layer poses as (empty: dest's host)
  std::string dest;                // "host:port" of the site unauthenticated clients are relayed to
  std::vector<std::string> alpn;   // empty: the layer's default list
  std::string proxy;               // the proxy or group that reaches dest (empty: the rules decide)
  uint64_t rate_limit = 0;         // bits per second of that relay; 0: none
  // Switched off, the record is written as its switch alone.
  void WriteJSON(jsonw::Writer& w, bool redact = false) const;
};

// The restls layer (`res-tls`): clients without the password are relayed to dest, the real
// site whose handshake every client gets.
struct ResTLS {
  bool enable = false;
  std::string dest;           // "host:port"
  std::string password;
  std::string restls_script;  // empty: the default script
  int64_t min_record_len = 0;
  uint64_t rate_limit = 0;    // bits per second of the relay to dest; 0: none
  std::string proxy;          // the proxy or group that reaches dest (empty: the rules decide)
  // All seven fields under their names.
  void WriteJSON(jsonw::Writer& w, bool redact = false) const;
};

// The REALITY camouflage layer of a server inbound or local proxy port (`reality-config`).
struct RealityLimitFallback {
  uint64_t after_bytes = 0;          // bytes relayed before the limit holds
  uint64_t bytes_per_sec = 0;        // 0: no limit
  uint64_t burst_bytes_per_sec = 0;  // the bucket's size (below the rate: the rate)
};
struct RealitySettings {
  std::string dest;                       // "host:port" unauthenticated clients are relayed to
  std::string private_key;                // X25519, unpadded base64url; the layer is on when set
  std::vector<std::string> short_id;      // hex, up to 16 digits each
  std::vector<std::string> server_names;
  int64_t max_time_difference = 0;        // microseconds; 0: no limit
  std::string proxy;                      // the proxy or group that reaches dest (empty: the rules)
  RealityLimitFallback limit_fallback_upload;
  RealityLimitFallback limit_fallback_download;
  bool On() const { return !private_key.empty(); }
  // Switched off, the record is written as its private key alone.
  void WriteJSON(jsonw::Writer& w, bool redact = false) const;
};

struct SimpleObfs {
  bool enable = false;
  std::string mode;  // "http" or "tls"
  void WriteJSON(jsonw::Writer& w) const;
};

struct ShadowsocksServer {
  bool enable = false;
  std::string listen;  // "host:port" pieces joined by ","
  std::string password;
  std::string cipher;
  bool udp = false;
  MuxOption mux_option;
  ShadowTLSSettings shadow_tls;
  ResTLS res_tls;
  JLSSettings jls_config;
  KcpTun kcp_tun;
  SimpleObfs simple_obfs;

  std::string String() const;
  // The same text with the password masked: what the controller is shown.
  std::string RedactedString() const;
};

struct TrojanUser {
  std::string username;
  std::string password;
};

// The Shadowsocks layer under the Trojan request.
struct TrojanSSOption {
  bool enabled = false;
  std::string method;
  std::string password;
};

struct TrojanServer {
  bool enable = false;
  std::string listen;
  std::vector<TrojanUser> users;
  std::string ws_path;
  std::string grpc_service_name;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  bool allow_insecure = false;
  ShadowTLSSettings shadow_tls;
  ResTLS res_tls;
  JLSSettings jls_config;
  RealitySettings reality_config;
  MuxOption mux_option;
  TrojanSSOption ss_option;

  std::string String() const;
};

struct VmessUser {
  std::string username;
  std::string uuid;
  int64_t alter_id = 0;
};

struct VmessServer {
  bool enable = false;
  std::string listen;
  std::vector<VmessUser> users;
  std::string ws_path;
  std::string grpc_service_name;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  ShadowTLSSettings shadow_tls;
  ResTLS res_tls;
  JLSSettings jls_config;
  RealitySettings reality_config;
  TLSMirrorSettings tlsmirror_config;
  MekyaConfig mekya_config;
  MKCPConfig mkcp_config;
  MuxOption mux_option;

  std::string String() const;
  // The same text with every UUID masked: what the controller is shown.
  std::string RedactedString() const;
};

// The XHTTP carrier of a server: the settings copied into the XHTTP server handler.
struct XHTTPConfig {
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
  // True when the carrier is configured (a path, host or mode is set).
  bool Configured() const { return !path.empty() || !host.empty() || !mode.empty(); }
  void WriteJSON(jsonw::Writer& w) const;
};

struct VlessUser {
  std::string username;
  std::string uuid;
  std::string flow;
};

struct VlessServer {
  bool enable = false;
  std::string listen;
  std::vector<VlessUser> users;
  std::string decryption;
  std::string ws_path;
  XHTTPConfig xhttp_config;
  std::string grpc_service_name;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  bool allow_insecure = false;
  ShadowTLSSettings shadow_tls;
  ResTLS res_tls;
  JLSSettings jls_config;
  RealitySettings reality_config;
  MuxOption mux_option;

  std::string String() const;
};

// The text written in place of a secret in what the controller reports.
inline constexpr const char* kRedacted = "******";

// The TUIC server: version 4 with tokens, version 5 with users (UUID text -> password), or both on
// the same sockets. Integers of 0 and empty lists take the server's defaults.
struct TuicServer {
  bool enable = false;
  std::string listen;  // UDP "host:port" pieces joined by ","
  std::vector<std::string> token;
  std::map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::string congestion_controller;
  int64_t max_idle_time = 0;           // milliseconds
  int64_t authentication_timeout = 0;  // milliseconds
  std::vector<std::string> alpn;
  int64_t max_udp_relay_packet_size = 0;
  int64_t max_datagram_frame_size = 0;  // carried, not used
  int64_t cwnd = 0;
  std::string bbr_profile;
  MuxOption mux_option;

  std::string String() const;
};

}  // namespace orvane::listener::config
