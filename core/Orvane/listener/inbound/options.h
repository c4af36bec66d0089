// The option sub-records that the inbound types share (`mux-option`, `simple-obfs`,
// `reality-config` and the switch of each camouflage layer), with their builders into the settings
// records, and the block of keys the server inbounds share (ServerOptions).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "listener/config/server.h"

namespace orvane::listener::inbound {

struct BrutalOption {
  bool enabled = false;
  std::string up;
  std::string down;
  static const structure::Fields& StructureFields();
};

struct MuxOption {
  bool padding = false;
  BrutalOption brutal;
  static const structure::Fields& StructureFields();
  config::MuxOption Build() const;
};

// A camouflage or transport layer (`shadow-tls`, `res-tls`, `jls-config`): its required
// `enable` key.
struct LayerOption {
  bool enable = false;
  static const structure::Fields& StructureFields();
  config::LayerSwitch Build() const { return {.enable = enable}; }
};

// `shadow-tls`: the ShadowTLS layer of a server inbound.
struct ShadowTLSHandshakeOption {
  std::string dest;
  std::string proxy;
  static const structure::Fields& StructureFields();
};
struct ShadowTLSUserOption {
  std::string name;
  std::string password;
  static const structure::Fields& StructureFields();
};
struct ShadowTLSOption {
  bool enable = false;
  int64_t version = 0;
  std::string password;
  std::vector<ShadowTLSUserOption> users;
  ShadowTLSHandshakeOption handshake;
  std::map<std::string, ShadowTLSHandshakeOption> handshake_for_server_name;
  bool strict_mode = false;
  std::string wildcard_sni;
  static const structure::Fields& StructureFields();
  config::ShadowTLSSettings Build() const;
};

// `res-tls`: the restls layer of a server inbound.
struct ResTLSOption {
  bool enable = false;
  std::string dest;
  std::string password;
  std::string restls_script;
  int64_t min_record_len = 0;
  uint64_t rate_limit = 0;
  std::string proxy;
  static const structure::Fields& StructureFields();
  config::ResTLS Build() const {
    return {.enable = enable, .dest = dest, .password = password, .restls_script = restls_script,
            .min_record_len = min_record_len, .rate_limit = rate_limit, .proxy = proxy};
  }
};

// `jls-config`: the JLS layer of a server inbound.
struct JLSUserOption {
  std::string username;
  std::string password;
  static const structure::Fields& StructureFields();
};
struct JLSOption {
  bool enable = false;
  std::vector<JLSUserOption> users;
  std::string sni;
  std::string dest;
  std::vector<std::string> alpn;
  std::string proxy;
  uint64_t rate_limit = 0;
  static const structure::Fields& StructureFields();
  config::JLSSettings Build() const;
};

// `tlsmirror-config`: the TLSMirror layer of the VMess server, on when `primary-key` is set.
struct TLSMirrorTimeSpecOption {
  uint64_t base_nanoseconds = 0;
  uint64_t uniform_random_multiplier_nanoseconds = 0;
  static const structure::Fields& StructureFields();
};
struct TLSMirrorTransportLayerPaddingOption {
  bool enabled = false;
  static const structure::Fields& StructureFields();
};
struct TLSMirrorConnectionEnrolmentOption {
  std::string primary_ingress_outbound;
  std::string primary_egress_outbound;
  static const structure::Fields& StructureFields();
};
struct TLSMirrorConfigOption {
  std::string primary_key;
  std::string dest;
  std::string proxy;
  std::vector<uint16_t> explicit_nonce_ciphersuites;
  TLSMirrorTimeSpecOption defer_instance_derived_write_time;
  TLSMirrorTransportLayerPaddingOption transport_layer_padding;
  std::optional<TLSMirrorConnectionEnrolmentOption> connection_enrolment;
  bool sequence_watermarking_enabled = false;
  static const structure::Fields& StructureFields();
  config::TLSMirrorSettings Build() const;
};

// `kcp-tun`: kcptun in place of the Shadowsocks server's TCP sockets; `enable` is required, the
// kcptun keys are optional and stay zero or empty when absent.
struct KcpTunOption {
  bool enable = false;
  std::string key, crypt, mode;
  int64_t conn = 0, auto_expire = 0, scavenge_ttl = 0, mtu = 0, rate_limit = 0, snd_wnd = 0,
          rcv_wnd = 0, data_shard = 0, parity_shard = 0, dscp = 0;
  bool no_comp = false, ack_nodelay = false;
  int64_t no_delay = 0, interval = 0, resend = 0, no_congestion = 0, sock_buf = 0, smux_ver = 0,
          smux_buf = 0, frame_size = 0, stream_buf = 0, keep_alive = 0;
  static const structure::Fields& StructureFields();
  config::KcpTun Build() const;
};

// `mkcp-config`: the mKCP settings (also the `kcp` of `mekya-config`).
struct MKCPConfigOption {
  bool enable = false;
  uint32_t mtu = 0, tti = 0, uplink_capacity = 0, downlink_capacity = 0;
  bool congestion = false;
  uint32_t write_buffer = 0, read_buffer = 0;
  std::string seed, header;
  static const structure::Fields& StructureFields();
  config::MKCPConfig Build() const;
};

// `mekya-config`: mKCP carried in HTTP requests.
struct MekyaConfigOption {
  bool enable = false;
  std::string url;
  int64_t h2_pool_size = 0, max_write_delay = 0, max_request_size = 0,
          polling_interval_initial = 0, max_write_size = 0, max_write_duration_ms = 0,
          max_simultaneous_write_connection = 0, packet_writing_buffer = 0;
  MKCPConfigOption kcp;
  static const structure::Fields& StructureFields();
  config::MekyaConfig Build() const;
};

struct SimpleObfsOption {
  bool enable = false;
  std::string mode;
  static const structure::Fields& StructureFields();
  config::SimpleObfs Build() const { return {.enable = enable, .mode = mode}; }
};

struct RealityLimitFallback {
  uint64_t after_bytes = 0;
  uint64_t bytes_per_sec = 0;
  uint64_t burst_bytes_per_sec = 0;
  static const structure::Fields& StructureFields();
};
struct RealityConfig {
  std::string dest;
  std::string private_key;
  std::vector<std::string> short_id;
  std::vector<std::string> server_names;
  int64_t max_time_difference = 0;
  std::string proxy;
  RealityLimitFallback limit_fallback_upload;
  RealityLimitFallback limit_fallback_download;
  static const structure::Fields& StructureFields();
  // The settings record the listeners take, field by field.
  config::RealitySettings Build() const;
};

// The groups of keys a server inbound takes from the shared block (ServerOptions).
enum ServerKeys : unsigned {
  kServerTLS = 1u << 0,      // `certificate`, `private-key`, `client-auth-type`,
                             // `client-auth-cert`, `ech-key`: the server's own TLS
  kAllowInsecure = 1u << 1,  // `allow-insecure`
  kCamouflage = 1u << 2,     // `shadow-tls`, `res-tls`, `jls-config`
  kReality = 1u << 3,        // `reality-config`
  kCarriers = 1u << 4,       // `ws-path`, `grpc-service-name`
  kMux = 1u << 5,            // `mux-option`
  kCertificateRequired = 1u << 6,  // with kServerTLS: `certificate` and `private-key` are required
};

// The keys the server inbounds share, declared once. A protocol's option record embeds the block
// with the groups of keys it takes; the keys of the other groups are not read:
//
//   struct TrojanOption {
//     BaseOption base;
//     ...the protocol's own keys...
//     ServerOptions<kCarriers | kServerTLS | kAllowInsecure | kCamouflage | kReality | kMux>
//         server;                               // structure::Embed<&TrojanOption::server>
//   };
//
// and CopyTo fills its settings record, whose members carry the same names.
template <unsigned Keys>
struct ServerOptions {
  std::string ws_path;
  std::string grpc_service_name;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  bool allow_insecure = false;
  ShadowTLSOption shadow_tls;
  ResTLSOption res_tls;
  JLSOption jls_config;
  RealityConfig reality_config;
  MuxOption mux_option;

  static const structure::Fields& StructureFields() {
    static const structure::Fields f = [] {
      using O = ServerOptions;
      using structure::Field;
      structure::Fields out;
      if constexpr ((Keys & kCarriers) != 0) {
        out.push_back(Field<&O::ws_path>("WsPath", R"(inbound:"ws-path,omitempty")"));
        out.push_back(Field<&O::grpc_service_name>("GrpcServiceName",
                                                   R"(inbound:"grpc-service-name,omitempty")"));
      }
      if constexpr ((Keys & kServerTLS) != 0 && (Keys & kCertificateRequired) != 0) {
        out.push_back(Field<&O::certificate>("Certificate", R"(inbound:"certificate")"));
        out.push_back(Field<&O::private_key>("PrivateKey", R"(inbound:"private-key")"));
      } else if constexpr ((Keys & kServerTLS) != 0) {
        out.push_back(Field<&O::certificate>("Certificate", R"(inbound:"certificate,omitempty")"));
        out.push_back(Field<&O::private_key>("PrivateKey", R"(inbound:"private-key,omitempty")"));
      }
      if constexpr ((Keys & kServerTLS) != 0) {
        out.push_back(Field<&O::client_auth_type>("ClientAuthType",
                                                  R"(inbound:"client-auth-type,omitempty")"));
        out.push_back(Field<&O::client_auth_cert>("ClientAuthCert",
                                                  R"(inbound:"client-auth-cert,omitempty")"));
        out.push_back(Field<&O::ech_key>("EchKey", R"(inbound:"ech-key,omitempty")"));
      }
      if constexpr ((Keys & kAllowInsecure) != 0) {
        out.push_back(Field<&O::allow_insecure>("AllowInsecure",
                                                R"(inbound:"allow-insecure,omitempty")"));
      }
      if constexpr ((Keys & kCamouflage) != 0) {
        out.push_back(Field<&O::shadow_tls>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"));
        out.push_back(Field<&O::res_tls>("ResTLS", R"(inbound:"res-tls,omitempty")"));
        out.push_back(Field<&O::jls_config>("JLSConfig", R"(inbound:"jls-config,omitempty")"));
      }
      if constexpr ((Keys & kReality) != 0) {
        out.push_back(Field<&O::reality_config>("RealityConfig",
                                                R"(inbound:"reality-config,omitempty")"));
      }
      if constexpr ((Keys & kMux) != 0) {
        out.push_back(Field<&O::mux_option>("MuxOption", R"(inbound:"mux-option,omitempty")"));
      }
      return out;
    }();
    return f;
  }

  // The five keys of kServerTLS into a record with members of their names.
  template <class Record>
  void CopyTLSTo(Record& r) const {
    r.certificate = certificate;
    r.private_key = private_key;
    r.client_auth_type = client_auth_type;
    r.client_auth_cert = client_auth_cert;
    r.ech_key = ech_key;
  }

  // Every key of the block's groups into a settings record with members of their names.
  template <class Record>
  void CopyTo(Record& r) const {
    if constexpr ((Keys & kCarriers) != 0) {
      r.ws_path = ws_path;
      r.grpc_service_name = grpc_service_name;
    }
    if constexpr ((Keys & kServerTLS) != 0) CopyTLSTo(r);
    if constexpr ((Keys & kAllowInsecure) != 0) r.allow_insecure = allow_insecure;
    if constexpr ((Keys & kCamouflage) != 0) {
      r.shadow_tls = shadow_tls.Build();
      r.res_tls = res_tls.Build();
      r.jls_config = jls_config.Build();
    }
    if constexpr ((Keys & kReality) != 0) r.reality_config = reality_config.Build();
    if constexpr ((Keys & kMux) != 0) r.mux_option = mux_option.Build();
  }
};

}  // namespace orvane::listener::inbound
