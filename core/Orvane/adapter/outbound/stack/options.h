// The option block every protocol outbound shares instead of declaring its own: the keys of the
// plain TLS layer, the camouflage and security sub-records (ECH, REALITY, ShadowTLS, Restls, JLS,
// TLSMirror) with the client fingerprint and ALPN, and the network word with one sub-record per
// stream transport. A protocol's option record embeds the parts it accepts:
//
//   struct VmessOption {
//     BasicOption basic;
//     std::string name, server; int64_t port = 0;
//     ...the protocol's own keys...
//     bool tls = false; std::string servername;
//     stack::TransportOptions transport;            // structure::Embed<&VmessOption::transport>
//   };
//
// and hands the block to stack::Stack::Build (stack.h), which parses it once and layers every
// dialled connection. The HTTP and SOCKS5 outbounds, and the QUIC ones, embed only TLSOptions.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/outbound/stack/tlsopts.h"
#include "component/ca/ca.h"

namespace orvane::adapter::outbound::stack {

// The client TLS keys every outbound that checks a server certificate reads: the certificate
// checks and the client certificate. The stream protocols and the QUIC ones embed this record
// (the server name, ALPN and ECH keys stay each outbound's own, as their words differ); the same
// keys are read inside the plugin-opts of the ss-style plugins (tag obfs).
struct TLSOptions {
  bool skip_cert_verify = false;
  std::string name_cert_verify;
  std::string fingerprint;  // certificate pin
  std::string certificate;
  std::string private_key;
  static const structure::Fields& StructureFields();

  // A plain TLS client configuration for server_name (no ALPN, no browser hello) completed with
  // the engine's trust pool, certificate pin, name check and client certificate.
  Result<std::shared_ptr<const component::ca::ClientConfig>> PlainClient(
      std::string server_name, const Environment& env) const;
  // The TLS 1.3 client settings of a QUIC handshake with server_name, on the engine's clock,
  // trust pool and paths, offering alpn ("h3" when empty). Without send_name the hello carries
  // no name and the certificate is still checked against server_name. Failures name owner.
  Result<std::shared_ptr<component::ca::ClientConfig>> QuicClient(std::string server_name,
                                                                  std::vector<std::string> alpn,
                                                                  const Environment& env,
                                                                  std::string_view owner,
                                                                  bool send_name = true) const;
};

// `ws-opts`, used with network "ws".
struct WSOptions {
  std::string path;
  std::map<std::string, std::string> headers;
  int64_t max_early_data = 0;
  std::string early_data_header_name;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
  static const structure::Fields& StructureFields();
};

// `http-opts`, used with network "http".
struct HTTPOptions {
  std::string method;
  std::vector<std::string> path;
  std::map<std::string, std::vector<std::string>> headers;
  static const structure::Fields& StructureFields();
};

// `h2-opts`, used with network "h2".
struct HTTP2Options {
  std::vector<std::string> host;
  std::string path;
  static const structure::Fields& StructureFields();
};

// `grpc-opts`, used with network "grpc".
struct GrpcOptions {
  std::string grpc_service_name;
  std::string grpc_user_agent;
  int64_t ping_interval = 0;
  int64_t max_connections = 0;
  int64_t min_streams = 0;
  int64_t max_streams = 0;
  static const structure::Fields& StructureFields();
};

// `mkcp-opts`, used with network "kcp" or "mkcp", and as the `kcp` of `mekya-opts`.
struct MKCPOptions {
  uint32_t mtu = 0;
  uint32_t tti = 0;
  uint32_t uplink_capacity = 0;
  uint32_t downlink_capacity = 0;
  bool congestion = false;
  uint32_t write_buffer = 0;
  uint32_t read_buffer = 0;
  std::string seed;
  std::string header;
  static const structure::Fields& StructureFields();
};

// `mekya-opts`, used with network "mekya".
struct MekyaOptions {
  std::string url;
  int64_t h2_pool_size = 0;
  int64_t max_write_delay = 0;
  int64_t max_request_size = 0;
  int64_t polling_interval_initial = 0;
  int64_t max_write_size = 0;
  int64_t max_write_duration_ms = 0;
  int64_t max_simultaneous_write_connection = 0;
  int64_t packet_writing_buffer = 0;
  MKCPOptions kcp;
  static const structure::Fields& StructureFields();
};

// The carrier traffic generator of `tlsmirror-opts` (`embedded-traffic-generator`).
struct TLSMirrorTimeSpecOptions {
  uint64_t base_nanoseconds = 0;
  uint64_t uniform_random_multiplier_nanoseconds = 0;
  static const structure::Fields& StructureFields();
};

struct TLSMirrorTrafficHeaderOptions {
  std::string name;
  std::string value;
  std::vector<std::string> values;
  static const structure::Fields& StructureFields();
};

struct TLSMirrorTransferCandidateOptions {
  int32_t weight = 0;
  int64_t goto_location = 0;
  static const structure::Fields& StructureFields();
};

struct TLSMirrorTrafficStepOptions {
  std::string name;
  std::string host;
  std::string path;
  std::string method;
  std::vector<TLSMirrorTrafficHeaderOptions> headers;
  std::vector<TLSMirrorTransferCandidateOptions> next_step;
  bool connection_ready = false;
  bool connection_recall_exit = false;
  TLSMirrorTimeSpecOptions wait_time;
  bool h2_do_not_wait_for_download_finish = false;
  static const structure::Fields& StructureFields();
};

struct TLSMirrorTrafficGeneratorOptions {
  std::vector<TLSMirrorTrafficStepOptions> steps;
  static const structure::Fields& StructureFields();
};

// `tlsmirror-opts`: a TLS camouflage layer. An empty primary key means no TLSMirror at all; the
// nested records other than the traffic generator are kept as given and read by the layer.
struct TLSMirrorOptions {
  std::string primary_key;  // standard Base64 of 32 bytes
  std::vector<uint16_t> explicit_nonce_ciphersuites;
  boost::json::value defer_instance_derived_write_time;
  boost::json::value transport_layer_padding;
  boost::json::value connection_enrolment;
  TLSMirrorTrafficGeneratorOptions embedded_traffic_generator;
  bool sequence_watermarking_enabled = false;
  static const structure::Fields& StructureFields();
};

// The security and camouflage keys.
struct SecurityOptions {
  std::string client_fingerprint;  // browser hello to imitate
  std::vector<std::string> alpn;
  ECHOptions ech_opts;
  RealityOptions reality_opts;
  ShadowTLSOptions shadow_tls_opts;
  RestlsOptions restls_opts;
  JLSOptions jls_opts;
  TLSMirrorOptions tlsmirror_opts;
  static const structure::Fields& StructureFields();
};

// The network word ("tcp" when empty) and the sub-record of each stream transport.
struct NetworkOptions {
  std::string network;
  WSOptions ws_opts;
  HTTPOptions http_opts;
  HTTP2Options h2_opts;
  GrpcOptions grpc_opts;
  MKCPOptions mkcp_opts;
  MekyaOptions mekya_opts;
  boost::json::object xhttp_opts;  // typed by the outbound that carries XHTTP
  static const structure::Fields& StructureFields();
};

// The whole block, as the VMess, VLESS and Trojan outbounds embed it.
struct TransportOptions {
  TLSOptions tls;
  SecurityOptions security;
  NetworkOptions net;
  static const structure::Fields& StructureFields();
};

}  // namespace orvane::adapter::outbound::stack
