#include "adapter/outbound/stack/options.h"

namespace orvane::adapter::outbound::stack {

using structure::Embed;
using structure::Field;

const structure::Fields& TLSOptions::StructureFields() {
  using T = TLSOptions;
  static const structure::Fields f = {
      Field<&T::skip_cert_verify>(
          "SkipCertVerify",
          R"(proxy:"skip-cert-verify,omitempty" obfs:"skip-cert-verify,omitempty")"),
      Field<&T::name_cert_verify>(
          "NameCertVerify",
          R"(proxy:"name-cert-verify,omitempty" obfs:"name-cert-verify,omitempty")"),
      Field<&T::fingerprint>("Fingerprint",
                             R"(proxy:"fingerprint,omitempty" obfs:"fingerprint,omitempty")"),
      Field<&T::certificate>("Certificate",
                             R"(proxy:"certificate,omitempty" obfs:"certificate,omitempty")"),
      Field<&T::private_key>("PrivateKey",
                             R"(proxy:"private-key,omitempty" obfs:"private-key,omitempty")"),
  };
  return f;
}

const structure::Fields& WSOptions::StructureFields() {
  using W = WSOptions;
  static const structure::Fields f = {
      Field<&W::path>("Path", R"(proxy:"path,omitempty")"),
      Field<&W::headers>("Headers", R"(proxy:"headers,omitempty")"),
      Field<&W::max_early_data>("MaxEarlyData", R"(proxy:"max-early-data,omitempty")"),
      Field<&W::early_data_header_name>("EarlyDataHeaderName",
                                        R"(proxy:"early-data-header-name,omitempty")"),
      Field<&W::v2ray_http_upgrade>("V2rayHttpUpgrade", R"(proxy:"v2ray-http-upgrade,omitempty")"),
      Field<&W::v2ray_http_upgrade_fast_open>("V2rayHttpUpgradeFastOpen",
                                              R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"),
  };
  return f;
}

const structure::Fields& HTTPOptions::StructureFields() {
  using H = HTTPOptions;
  static const structure::Fields f = {
      Field<&H::method>("Method", R"(proxy:"method,omitempty")"),
      Field<&H::path>("Path", R"(proxy:"path,omitempty")"),
      Field<&H::headers>("Headers", R"(proxy:"headers,omitempty")"),
  };
  return f;
}

const structure::Fields& HTTP2Options::StructureFields() {
  using H = HTTP2Options;
  static const structure::Fields f = {
      Field<&H::host>("Host", R"(proxy:"host,omitempty")"),
      Field<&H::path>("Path", R"(proxy:"path,omitempty")"),
  };
  return f;
}

const structure::Fields& GrpcOptions::StructureFields() {
  using G = GrpcOptions;
  static const structure::Fields f = {
      Field<&G::grpc_service_name>("GrpcServiceName", R"(proxy:"grpc-service-name,omitempty")"),
      Field<&G::grpc_user_agent>("GrpcUserAgent", R"(proxy:"grpc-user-agent,omitempty")"),
      Field<&G::ping_interval>("PingInterval", R"(proxy:"ping-interval,omitempty")"),
      Field<&G::max_connections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
      Field<&G::min_streams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
      Field<&G::max_streams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
  };
  return f;
}

const structure::Fields& MKCPOptions::StructureFields() {
  using M = MKCPOptions;
  static const structure::Fields f = {
      Field<&M::mtu>("MTU", R"(proxy:"mtu,omitempty")"),
      Field<&M::tti>("TTI", R"(proxy:"tti,omitempty")"),
      Field<&M::uplink_capacity>("UplinkCapacity", R"(proxy:"uplink-capacity,omitempty")"),
      Field<&M::downlink_capacity>("DownlinkCapacity", R"(proxy:"downlink-capacity,omitempty")"),
      Field<&M::congestion>("Congestion", R"(proxy:"congestion,omitempty")"),
      Field<&M::write_buffer>("WriteBuffer", R"(proxy:"write-buffer,omitempty")"),
      Field<&M::read_buffer>("ReadBuffer", R"(proxy:"read-buffer,omitempty")"),
      Field<&M::seed>("Seed", R"(proxy:"seed,omitempty")"),
      Field<&M::header>("Header", R"(proxy:"header,omitempty")"),
  };
  return f;
}

const structure::Fields& MekyaOptions::StructureFields() {
  using M = MekyaOptions;
  static const structure::Fields f = {
      Field<&M::url>("URL", R"(proxy:"url,omitempty")"),
      Field<&M::h2_pool_size>("H2PoolSize", R"(proxy:"h2-pool-size,omitempty")"),
      Field<&M::max_write_delay>("MaxWriteDelay", R"(proxy:"max-write-delay,omitempty")"),
      Field<&M::max_request_size>("MaxRequestSize", R"(proxy:"max-request-size,omitempty")"),
      Field<&M::polling_interval_initial>("PollingIntervalInitial",
                                          R"(proxy:"polling-interval-initial,omitempty")"),
      Field<&M::max_write_size>("MaxWriteSize", R"(proxy:"max-write-size,omitempty")"),
      Field<&M::max_write_duration_ms>("MaxWriteDurationMs",
                                       R"(proxy:"max-write-duration-ms,omitempty")"),
      Field<&M::max_simultaneous_write_connection>(
          "MaxSimultaneousWriteConnection",
          R"(proxy:"max-simultaneous-write-connection,omitempty")"),
      Field<&M::packet_writing_buffer>("PacketWritingBuffer",
                                       R"(proxy:"packet-writing-buffer,omitempty")"),
      Field<&M::kcp>("KCP", R"(proxy:"kcp,omitempty")"),
  };
  return f;
}

const structure::Fields& TLSMirrorTimeSpecOptions::StructureFields() {
  using T = TLSMirrorTimeSpecOptions;
  static const structure::Fields f = {
      Field<&T::base_nanoseconds>("BaseNanoseconds", R"(proxy:"base-nanoseconds,omitempty")"),
      Field<&T::uniform_random_multiplier_nanoseconds>(
          "UniformRandomMultiplierNanoseconds",
          R"(proxy:"uniform-random-multiplier-nanoseconds,omitempty")"),
  };
  return f;
}

const structure::Fields& TLSMirrorTrafficHeaderOptions::StructureFields() {
  using T = TLSMirrorTrafficHeaderOptions;
  static const structure::Fields f = {
      Field<&T::name>("Name", R"(proxy:"name,omitempty")"),
      Field<&T::value>("Value", R"(proxy:"value,omitempty")"),
      Field<&T::values>("Values", R"(proxy:"values,omitempty")"),
  };
  return f;
}

const structure::Fields& TLSMirrorTransferCandidateOptions::StructureFields() {
  using T = TLSMirrorTransferCandidateOptions;
  static const structure::Fields f = {
      Field<&T::weight>("Weight", R"(proxy:"weight,omitempty")"),
      Field<&T::goto_location>("GotoLocation", R"(proxy:"goto-location,omitempty")"),
  };
  return f;
}

const structure::Fields& TLSMirrorTrafficStepOptions::StructureFields() {
  using T = TLSMirrorTrafficStepOptions;
  static const structure::Fields f = {
      Field<&T::name>("Name", R"(proxy:"name,omitempty")"),
      Field<&T::host>("Host", R"(proxy:"host,omitempty")"),
      Field<&T::path>("Path", R"(proxy:"path,omitempty")"),
      Field<&T::method>("Method", R"(proxy:"method,omitempty")"),
      Field<&T::headers>("Headers", R"(proxy:"headers,omitempty")"),
      Field<&T::next_step>("NextStep", R"(proxy:"next-step,omitempty")"),
      Field<&T::connection_ready>("ConnectionReady", R"(proxy:"connection-ready,omitempty")"),
      Field<&T::connection_recall_exit>("ConnectionRecallExit",
                                        R"(proxy:"connection-recall-exit,omitempty")"),
      Field<&T::wait_time>("WaitTime", R"(proxy:"wait-time,omitempty")"),
      Field<&T::h2_do_not_wait_for_download_finish>(
          "H2DoNotWaitForDownloadFinish",
          R"(proxy:"h2-do-not-wait-for-download-finish,omitempty")"),
  };
  return f;
}

const structure::Fields& TLSMirrorTrafficGeneratorOptions::StructureFields() {
  using T = TLSMirrorTrafficGeneratorOptions;
  static const structure::Fields f = {
      Field<&T::steps>("Steps", R"(proxy:"steps,omitempty")"),
  };
  return f;
}

const structure::Fields& TLSMirrorOptions::StructureFields() {
  using T = TLSMirrorOptions;
  static const structure::Fields f = {
      Field<&T::primary_key>("PrimaryKey", R"(proxy:"primary-key,omitempty")"),
      Field<&T::explicit_nonce_ciphersuites>("ExplicitNonceCiphersuites",
                                             R"(proxy:"explicit-nonce-ciphersuites,omitempty")"),
      Field<&T::defer_instance_derived_write_time>(
          "DeferInstanceDerivedWriteTime",
          R"(proxy:"defer-instance-derived-write-time,omitempty")"),
      Field<&T::transport_layer_padding>("TransportLayerPadding",
                                         R"(proxy:"transport-layer-padding,omitempty")"),
      Field<&T::connection_enrolment>("ConnectionEnrolment",
                                      R"(proxy:"connection-enrolment,omitempty")"),
      Field<&T::embedded_traffic_generator>("EmbeddedTrafficGenerator",
                                            R"(proxy:"embedded-traffic-generator,omitempty")"),
      Field<&T::sequence_watermarking_enabled>(
          "SequenceWatermarkingEnabled", R"(proxy:"sequence-watermarking-enabled,omitempty")"),
  };
  return f;
}

const structure::Fields& SecurityOptions::StructureFields() {
  using S = SecurityOptions;
  static const structure::Fields f = {
      Field<&S::client_fingerprint>("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")"),
      Field<&S::alpn>("ALPN", R"(proxy:"alpn,omitempty")"),
      Field<&S::ech_opts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
      Field<&S::reality_opts>("RealityOpts", R"(proxy:"reality-opts,omitempty")"),
      Field<&S::shadow_tls_opts>("ShadowTLSOpts", R"(proxy:"shadow-tls-opts,omitempty")"),
      Field<&S::restls_opts>("RestlsOpts", R"(proxy:"restls-opts,omitempty")"),
      Field<&S::jls_opts>("JLSOpts", R"(proxy:"jls-opts,omitempty")"),
      Field<&S::tlsmirror_opts>("TLSMirrorOpts", R"(proxy:"tlsmirror-opts,omitempty")"),
  };
  return f;
}

const structure::Fields& NetworkOptions::StructureFields() {
  using N = NetworkOptions;
  static const structure::Fields f = {
      Field<&N::network>("Network", R"(proxy:"network,omitempty")"),
      Field<&N::ws_opts>("WSOpts", R"(proxy:"ws-opts,omitempty")"),
      Field<&N::http_opts>("HTTPOpts", R"(proxy:"http-opts,omitempty")"),
      Field<&N::h2_opts>("HTTP2Opts", R"(proxy:"h2-opts,omitempty")"),
      Field<&N::grpc_opts>("GrpcOpts", R"(proxy:"grpc-opts,omitempty")"),
      Field<&N::mkcp_opts>("MKCPOpts", R"(proxy:"mkcp-opts,omitempty")"),
      Field<&N::mekya_opts>("MekyaOpts", R"(proxy:"mekya-opts,omitempty")"),
      Field<&N::xhttp_opts>("XHTTPOpts", R"(proxy:"xhttp-opts,omitempty")"),
  };
  return f;
}

const structure::Fields& TransportOptions::StructureFields() {
  using T = TransportOptions;
  static const structure::Fields f = {
      Embed<&T::tls>("TLSOptions"),
      Embed<&T::security>("SecurityOptions"),
      Embed<&T::net>("NetworkOptions"),
  };
  return f;
}

}  // namespace orvane::adapter::outbound::stack
