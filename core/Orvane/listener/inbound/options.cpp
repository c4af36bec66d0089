#include "listener/inbound/options.h"

namespace orvane::listener::inbound {

namespace S = structure;

const S::Fields& BrutalOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&BrutalOption::enabled>("Enabled", R"(inbound:"enabled,omitempty")"),
      S::Field<&BrutalOption::up>("Up", R"(inbound:"up,omitempty")"),
      S::Field<&BrutalOption::down>("Down", R"(inbound:"down,omitempty")"),
  };
  return f;
}

const S::Fields& MuxOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&MuxOption::padding>("Padding", R"(inbound:"padding,omitempty")"),
      S::Field<&MuxOption::brutal>("Brutal", R"(inbound:"brutal,omitempty")"),
  };
  return f;
}

config::MuxOption MuxOption::Build() const {
  return {.padding = padding,
          .brutal = {.enabled = brutal.enabled, .up = brutal.up, .down = brutal.down}};
}

const S::Fields& LayerOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&LayerOption::enable>("Enable", R"(inbound:"enable")"),
  };
  return f;
}

const S::Fields& ShadowTLSHandshakeOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&ShadowTLSHandshakeOption::dest>("Dest", R"(inbound:"dest")"),
      S::Field<&ShadowTLSHandshakeOption::proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
  };
  return f;
}

const S::Fields& ShadowTLSUserOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&ShadowTLSUserOption::name>("Name", R"(inbound:"name,omitempty")"),
      S::Field<&ShadowTLSUserOption::password>("Password", R"(inbound:"password,omitempty")"),
  };
  return f;
}

const S::Fields& ShadowTLSOption::StructureFields() {
  using O = ShadowTLSOption;
  static const S::Fields f = {
      S::Field<&O::enable>("Enable", R"(inbound:"enable")"),
      S::Field<&O::version>("Version", R"(inbound:"version,omitempty")"),
      S::Field<&O::password>("Password", R"(inbound:"password,omitempty")"),
      S::Field<&O::users>("Users", R"(inbound:"users,omitempty")"),
      S::Field<&O::handshake>("Handshake", R"(inbound:"handshake,omitempty")"),
      S::Field<&O::handshake_for_server_name>("HandshakeForServerName",
                                              R"(inbound:"handshake-for-server-name,omitempty")"),
      S::Field<&O::strict_mode>("StrictMode", R"(inbound:"strict-mode,omitempty")"),
      S::Field<&O::wildcard_sni>("WildcardSNI", R"(inbound:"wildcard-sni,omitempty")"),
  };
  return f;
}

config::ShadowTLSSettings ShadowTLSOption::Build() const {
  config::ShadowTLSSettings s{.enable = enable,
                              .version = version,
                              .password = password,
                              .users = {},
                              .handshake = {handshake.dest, handshake.proxy},
                              .handshake_for_server_name = {},
                              .strict_mode = strict_mode,
                              .wildcard_sni = wildcard_sni};
  for (const auto& u : users) s.users.push_back({u.name, u.password});
  for (const auto& [name, h] : handshake_for_server_name) {
    s.handshake_for_server_name[name] = {h.dest, h.proxy};
  }
  return s;
}

const S::Fields& JLSUserOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&JLSUserOption::username>("Username", R"(inbound:"username")"),
      S::Field<&JLSUserOption::password>("Password", R"(inbound:"password")"),
  };
  return f;
}

const S::Fields& ResTLSOption::StructureFields() {
  using O = ResTLSOption;
  static const S::Fields f = {
      S::Field<&O::enable>("Enable", R"(inbound:"enable")"),
      S::Field<&O::dest>("Dest", R"(inbound:"dest")"),
      S::Field<&O::password>("Password", R"(inbound:"password")"),
      S::Field<&O::restls_script>("RestlsScript", R"(inbound:"restls-script,omitempty")"),
      S::Field<&O::min_record_len>("MinRecordLen", R"(inbound:"min-record-len,omitempty")"),
      S::Field<&O::rate_limit>("RateLimit", R"(inbound:"rate-limit,omitempty")"),
      S::Field<&O::proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
  };
  return f;
}

const S::Fields& JLSOption::StructureFields() {
  using O = JLSOption;
  static const S::Fields f = {
      S::Field<&O::enable>("Enable", R"(inbound:"enable")"),
      S::Field<&O::users>("Users", R"(inbound:"users")"),
      S::Field<&O::sni>("SNI", R"(inbound:"sni,omitempty")"),
      S::Field<&O::dest>("Dest", R"(inbound:"dest")"),
      S::Field<&O::alpn>("ALPN", R"(inbound:"alpn,omitempty")"),
      S::Field<&O::proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
      S::Field<&O::rate_limit>("RateLimit", R"(inbound:"rate-limit,omitempty")"),
  };
  return f;
}

config::JLSSettings JLSOption::Build() const {
  config::JLSSettings s{.enable = enable,
                        .users = {},
                        .sni = sni,
                        .dest = dest,
                        .alpn = alpn,
                        .proxy = proxy,
                        .rate_limit = rate_limit};
  for (const auto& u : users) s.users.push_back({u.username, u.password});
  return s;
}

const S::Fields& TLSMirrorTimeSpecOption::StructureFields() {
  using T = TLSMirrorTimeSpecOption;
  static const S::Fields f = {
      S::Field<&T::base_nanoseconds>("BaseNanoseconds", R"(inbound:"base-nanoseconds,omitempty")"),
      S::Field<&T::uniform_random_multiplier_nanoseconds>(
          "UniformRandomMultiplierNanoseconds",
          R"(inbound:"uniform-random-multiplier-nanoseconds,omitempty")"),
  };
  return f;
}

const S::Fields& TLSMirrorTransportLayerPaddingOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&TLSMirrorTransportLayerPaddingOption::enabled>("Enabled",
                                                               R"(inbound:"enabled,omitempty")"),
  };
  return f;
}

const S::Fields& TLSMirrorConnectionEnrolmentOption::StructureFields() {
  using E = TLSMirrorConnectionEnrolmentOption;
  static const S::Fields f = {
      S::Field<&E::primary_ingress_outbound>("PrimaryIngressOutbound",
                                             R"(inbound:"primary-ingress-outbound,omitempty")"),
      S::Field<&E::primary_egress_outbound>("PrimaryEgressOutbound",
                                            R"(inbound:"primary-egress-outbound,omitempty")"),
  };
  return f;
}

const S::Fields& TLSMirrorConfigOption::StructureFields() {
  using T = TLSMirrorConfigOption;
  static const S::Fields f = {
      S::Field<&T::primary_key>("PrimaryKey", R"(inbound:"primary-key,omitempty")"),
      S::Field<&T::dest>("Dest", R"(inbound:"dest,omitempty")"),
      S::Field<&T::proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
      S::Field<&T::explicit_nonce_ciphersuites>("ExplicitNonceCipherSuites",
                                                R"(inbound:"explicit-nonce-ciphersuites,omitempty")"),
      S::Field<&T::defer_instance_derived_write_time>(
          "DeferInstanceDerivedWriteTime", R"(inbound:"defer-instance-derived-write-time,omitempty")"),
      S::Field<&T::transport_layer_padding>("TransportLayerPadding",
                                            R"(inbound:"transport-layer-padding,omitempty")"),
      S::Field<&T::connection_enrolment>("ConnectionEnrolment",
                                         R"(inbound:"connection-enrolment,omitempty")"),
      S::Field<&T::sequence_watermarking_enabled>(
          "SequenceWatermarkingEnabled", R"(inbound:"sequence-watermarking-enabled,omitempty")"),
  };
  return f;
}

config::TLSMirrorSettings TLSMirrorConfigOption::Build() const {
  config::TLSMirrorSettings s{
      .primary_key = primary_key,
      .dest = dest,
      .proxy = proxy,
      .explicit_nonce_cipher_suites = explicit_nonce_ciphersuites,
      .defer_instance_derived_write_time =
          {.base_nanoseconds = defer_instance_derived_write_time.base_nanoseconds,
           .uniform_random_multiplier_nanoseconds =
               defer_instance_derived_write_time.uniform_random_multiplier_nanoseconds},
      .transport_layer_padding = transport_layer_padding.enabled,
      .connection_enrolment = std::nullopt,
      .sequence_watermarking_enabled = sequence_watermarking_enabled};
  if (connection_enrolment) {
    s.connection_enrolment = config::TLSMirrorConnectionEnrolment{
        connection_enrolment->primary_ingress_outbound, connection_enrolment->primary_egress_outbound};
  }
  return s;
}

const S::Fields& KcpTunOption::StructureFields() {
  using K = KcpTunOption;
  static const S::Fields f = {
      S::Field<&K::enable>("Enable", R"(inbound:"enable")"),
      S::Field<&K::key>("Key", R"(inbound:"key,omitempty")"),
      S::Field<&K::crypt>("Crypt", R"(inbound:"crypt,omitempty")"),
      S::Field<&K::mode>("Mode", R"(inbound:"mode,omitempty")"),
      S::Field<&K::conn>("Conn", R"(inbound:"conn,omitempty")"),
      S::Field<&K::auto_expire>("AutoExpire", R"(inbound:"autoexpire,omitempty")"),
      S::Field<&K::scavenge_ttl>("ScavengeTTL", R"(inbound:"scavengettl,omitempty")"),
      S::Field<&K::mtu>("MTU", R"(inbound:"mtu,omitempty")"),
      S::Field<&K::rate_limit>("RateLimit", R"(inbound:"ratelimit,omitempty")"),
      S::Field<&K::snd_wnd>("SndWnd", R"(inbound:"sndwnd,omitempty")"),
      S::Field<&K::rcv_wnd>("RcvWnd", R"(inbound:"rcvwnd,omitempty")"),
      S::Field<&K::data_shard>("DataShard", R"(inbound:"datashard,omitempty")"),
      S::Field<&K::parity_shard>("ParityShard", R"(inbound:"parityshard,omitempty")"),
      S::Field<&K::dscp>("DSCP", R"(inbound:"dscp,omitempty")"),
      S::Field<&K::no_comp>("NoComp", R"(inbound:"nocomp,omitempty")"),
      S::Field<&K::ack_nodelay>("AckNodelay", R"(inbound:"acknodelay,omitempty")"),
      S::Field<&K::no_delay>("NoDelay", R"(inbound:"nodelay,omitempty")"),
      S::Field<&K::interval>("Interval", R"(inbound:"interval,omitempty")"),
      S::Field<&K::resend>("Resend", R"(inbound:"resend,omitempty")"),
      S::Field<&K::no_congestion>("NoCongestion", R"(inbound:"nc,omitempty")"),
      S::Field<&K::sock_buf>("SockBuf", R"(inbound:"sockbuf,omitempty")"),
      S::Field<&K::smux_ver>("SmuxVer", R"(inbound:"smuxver,omitempty")"),
      S::Field<&K::smux_buf>("SmuxBuf", R"(inbound:"smuxbuf,omitempty")"),
      S::Field<&K::frame_size>("FrameSize", R"(inbound:"framesize,omitempty")"),
      S::Field<&K::stream_buf>("StreamBuf", R"(inbound:"streambuf,omitempty")"),
      S::Field<&K::keep_alive>("KeepAlive", R"(inbound:"keepalive,omitempty")"),
  };
  return f;
}

config::KcpTun KcpTunOption::Build() const {
  return {.enable = enable,
          .config = {.key = key,
                     .crypt = crypt,
                     .mode = mode,
                     .conn = conn,
                     .auto_expire = auto_expire,
                     .scavenge_ttl = scavenge_ttl,
                     .mtu = mtu,
                     .rate_limit = rate_limit,
                     .snd_wnd = snd_wnd,
                     .rcv_wnd = rcv_wnd,
                     .data_shard = data_shard,
                     .parity_shard = parity_shard,
                     .dscp = dscp,
                     .no_comp = no_comp,
                     .ack_nodelay = ack_nodelay,
                     .no_delay = no_delay,
                     .interval = interval,
                     .resend = resend,
                     .no_congestion = no_congestion,
                     .sock_buf = sock_buf,
                     .smux_ver = smux_ver,
                     .smux_buf = smux_buf,
                     .frame_size = frame_size,
                     .stream_buf = stream_buf,
                     .keep_alive = keep_alive}};
}

const S::Fields& MKCPConfigOption::StructureFields() {
  using M = MKCPConfigOption;
  static const S::Fields f = {
      S::Field<&M::enable>("Enable", R"(inbound:"enable,omitempty")"),
      S::Field<&M::mtu>("MTU", R"(inbound:"mtu,omitempty")"),
      S::Field<&M::tti>("TTI", R"(inbound:"tti,omitempty")"),
      S::Field<&M::uplink_capacity>("UplinkCapacity", R"(inbound:"uplink-capacity,omitempty")"),
      S::Field<&M::downlink_capacity>("DownlinkCapacity",
                                      R"(inbound:"downlink-capacity,omitempty")"),
      S::Field<&M::congestion>("Congestion", R"(inbound:"congestion,omitempty")"),
      S::Field<&M::write_buffer>("WriteBuffer", R"(inbound:"write-buffer,omitempty")"),
      S::Field<&M::read_buffer>("ReadBuffer", R"(inbound:"read-buffer,omitempty")"),
      S::Field<&M::seed>("Seed", R"(inbound:"seed,omitempty")"),
      S::Field<&M::header>("Header", R"(inbound:"header,omitempty")"),
  };
  return f;
}

config::MKCPConfig MKCPConfigOption::Build() const {
  return {.enable = enable,
          .mtu = mtu,
          .tti = tti,
          .uplink_capacity = uplink_capacity,
          .downlink_capacity = downlink_capacity,
          .congestion = congestion,
          .write_buffer = write_buffer,
          .read_buffer = read_buffer,
          .seed = seed,
          .header = header};
}

const S::Fields& MekyaConfigOption::StructureFields() {
  using M = MekyaConfigOption;
  static const S::Fields f = {
      S::Field<&M::enable>("Enable", R"(inbound:"enable,omitempty")"),
      S::Field<&M::url>("URL", R"(inbound:"url,omitempty")"),
      S::Field<&M::h2_pool_size>("H2PoolSize", R"(inbound:"h2-pool-size,omitempty")"),
      S::Field<&M::max_write_delay>("MaxWriteDelay", R"(inbound:"max-write-delay,omitempty")"),
      S::Field<&M::max_request_size>("MaxRequestSize",
                                     R"(inbound:"max-request-size,omitempty")"),
      S::Field<&M::polling_interval_initial>("PollingIntervalInitial",
                                             R"(inbound:"polling-interval-initial,omitempty")"),
      S::Field<&M::max_write_size>("MaxWriteSize", R"(inbound:"max-write-size,omitempty")"),
      S::Field<&M::max_write_duration_ms>("MaxWriteDurationMs",
                                          R"(inbound:"max-write-duration-ms,omitempty")"),
      S::Field<&M::max_simultaneous_write_connection>(
          "MaxSimultaneousWriteConnection",
          R"(inbound:"max-simultaneous-write-connection,omitempty")"),
      S::Field<&M::packet_writing_buffer>("PacketWritingBuffer",
                                          R"(inbound:"packet-writing-buffer,omitempty")"),
      S::Field<&M::kcp>("KCP", R"(inbound:"kcp,omitempty")"),
  };
  return f;
}

config::MekyaConfig MekyaConfigOption::Build() const {
  return {.enable = enable,
          .url = url,
          .h2_pool_size = h2_pool_size,
          .max_write_delay = max_write_delay,
          .max_request_size = max_request_size,
          .polling_interval_initial = polling_interval_initial,
          .max_write_size = max_write_size,
          .max_write_duration_ms = max_write_duration_ms,
          .max_simultaneous_write_connection = max_simultaneous_write_connection,
          .packet_writing_buffer = packet_writing_buffer,
          .kcp = kcp.Build()};
}

const S::Fields& SimpleObfsOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&SimpleObfsOption::enable>("Enable", R"(inbound:"enable,omitempty")"),
      S::Field<&SimpleObfsOption::mode>("Mode", R"(inbound:"mode,omitempty")"),
  };
  return f;
}

const S::Fields& RealityLimitFallback::StructureFields() {
  static const S::Fields f = {
      S::Field<&RealityLimitFallback::after_bytes>("AfterBytes",
                                                   R"(inbound:"after-bytes,omitempty")"),
      S::Field<&RealityLimitFallback::bytes_per_sec>("BytesPerSec",
                                                     R"(inbound:"bytes-per-sec,omitempty")"),
      S::Field<&RealityLimitFallback::burst_bytes_per_sec>(
          "BurstBytesPerSec", R"(inbound:"burst-bytes-per-sec,omitempty")"),
  };
  return f;
}

config::RealitySettings RealityConfig::Build() const {
  auto limit = [](const RealityLimitFallback& f) {
    return config::RealityLimitFallback{f.after_bytes, f.bytes_per_sec, f.burst_bytes_per_sec};
  };
  return {.dest = dest,
          .private_key = private_key,
          .short_id = short_id,
          .server_names = server_names,
          .max_time_difference = max_time_difference,
          .proxy = proxy,
          .limit_fallback_upload = limit(limit_fallback_upload),
          .limit_fallback_download = limit(limit_fallback_download)};
}

const S::Fields& RealityConfig::StructureFields() {
  static const S::Fields f = {
      S::Field<&RealityConfig::dest>("Dest", R"(inbound:"dest")"),
      S::Field<&RealityConfig::private_key>("PrivateKey", R"(inbound:"private-key")"),
      S::Field<&RealityConfig::short_id>("ShortID", R"(inbound:"short-id")"),
      S::Field<&RealityConfig::server_names>("ServerNames", R"(inbound:"server-names")"),
      S::Field<&RealityConfig::max_time_difference>("MaxTimeDifference",
                                                    R"(inbound:"max-time-difference,omitempty")"),
      S::Field<&RealityConfig::proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
      S::Field<&RealityConfig::limit_fallback_upload>(
          "LimitFallbackUpload", R"(inbound:"limit-fallback-upload,omitempty")"),
      S::Field<&RealityConfig::limit_fallback_download>(
          "LimitFallbackDownload", R"(inbound:"limit-fallback-download,omitempty")"),
  };
  return f;
}

}  // namespace orvane::listener::inbound
