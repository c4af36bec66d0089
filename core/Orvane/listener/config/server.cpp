#include "listener/config/server.h"

namespace orvane::listener::config {

void BrutalOptions::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject().Key("enabled").Bool(enabled);
  if (!up.empty()) w.Key("up").String(up);
  if (!down.empty()) w.Key("down").String(down);
  w.EndObject();
}

void MuxOption::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject();
  if (padding) w.Key("padding").Bool(true);
  // A nested record is written even when empty.
  w.Key("brutal");
  brutal.WriteJSON(w);
  w.EndObject();
}

void LayerSwitch::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject().Key("Enable").Bool(enable).EndObject();
}

void TLSMirrorSettings::WriteJSON(jsonw::Writer& w, bool redact) const {
  w.BeginObject();
  if (!primary_key.empty()) w.Key("primary-key").String(redact ? kRedacted : primary_key);
  if (!dest.empty()) w.Key("dest").String(dest);
  if (!proxy.empty()) w.Key("proxy").String(proxy);
  if (!explicit_nonce_cipher_suites.empty()) {
    w.Key("explicit-nonce-ciphersuites").BeginArray();
    for (uint16_t c : explicit_nonce_cipher_suites) w.Uint(c);
    w.EndArray();
  }
  const auto& t = defer_instance_derived_write_time;
  if (t.base_nanoseconds || t.uniform_random_multiplier_nanoseconds) {
    w.Key("defer-instance-derived-write-time").BeginObject();
    if (t.base_nanoseconds) w.Key("base-nanoseconds").Uint(t.base_nanoseconds);
    if (t.uniform_random_multiplier_nanoseconds) {
      w.Key("uniform-random-multiplier-nanoseconds").Uint(t.uniform_random_multiplier_nanoseconds);
    }
    w.EndObject();
  }
  if (transport_layer_padding) {
    w.Key("transport-layer-padding").BeginObject().Key("enabled").Bool(true).EndObject();
  }
  if (connection_enrolment) {
    w.Key("connection-enrolment").BeginObject();
    const auto& e = *connection_enrolment;
    if (!e.primary_ingress_outbound.empty()) {
      w.Key("primary-ingress-outbound").String(e.primary_ingress_outbound);
    }
    if (!e.primary_egress_outbound.empty()) {
      w.Key("primary-egress-outbound").String(e.primary_egress_outbound);
    }
    w.EndObject();
  }
  if (sequence_watermarking_enabled) w.Key("sequence-watermarking-enabled").Bool(true);
  w.EndObject();
}

void KcpTun::WriteJSON(jsonw::Writer& w, bool redact) const {
  const auto& c = config;
  w.BeginObject().Key("enable").Bool(enable);
  if (!enable) {
    w.EndObject();
    return;
  }
  w.Key("key").String(redact && !c.key.empty() ? kRedacted : c.key);
  w.Key("crypt").String(c.crypt).Key("mode").String(c.mode);
  const std::pair<const char*, int64_t> before[] = {
      {"conn", c.conn},         {"autoexpire", c.auto_expire}, {"scavengettl", c.scavenge_ttl},
      {"mtu", c.mtu},           {"ratelimit", c.rate_limit},   {"sndwnd", c.snd_wnd},
      {"rcvwnd", c.rcv_wnd},    {"datashard", c.data_shard},   {"parityshard", c.parity_shard},
      {"dscp", c.dscp}};
  for (const auto& [k, v] : before) w.Key(k).Int(v);
  w.Key("nocomp").Bool(c.no_comp).Key("acknodelay").Bool(c.ack_nodelay);
  const std::pair<const char*, int64_t> after[] = {
      {"nodelay", c.no_delay},     {"interval", c.interval},    {"resend", c.resend},
      {"nc", c.no_congestion},     {"sockbuf", c.sock_buf},     {"smuxver", c.smux_ver},
      {"smuxbuf", c.smux_buf},     {"framesize", c.frame_size}, {"streambuf", c.stream_buf},
      {"keepalive", c.keep_alive}};
  for (const auto& [k, v] : after) w.Key(k).Int(v);
  w.EndObject();
}

void MKCPConfig::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject();
  if (enable) w.Key("enable").Bool(enable);
  if (mtu) w.Key("mtu").Uint(mtu);
  if (tti) w.Key("tti").Uint(tti);
  if (uplink_capacity) w.Key("uplink-capacity").Uint(uplink_capacity);
  if (downlink_capacity) w.Key("downlink-capacity").Uint(downlink_capacity);
  if (congestion) w.Key("congestion").Bool(congestion);
  if (write_buffer) w.Key("write-buffer").Uint(write_buffer);
  if (read_buffer) w.Key("read-buffer").Uint(read_buffer);
  if (!seed.empty()) w.Key("seed").String(seed);
  if (!header.empty()) w.Key("header").String(header);
  w.EndObject();
}

void MekyaConfig::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject();
  if (enable) w.Key("enable").Bool(enable);
  if (!url.empty()) w.Key("url").String(url);
  const std::pair<const char*, int64_t> ints[] = {
      {"h2-pool-size", h2_pool_size},
      {"max-write-delay", max_write_delay},
      {"max-request-size", max_request_size},
      {"polling-interval-initial", polling_interval_initial},
      {"max-write-size", max_write_size},
      {"max-write-duration-ms", max_write_duration_ms},
      {"max-simultaneous-write-connection", max_simultaneous_write_connection},
      {"packet-writing-buffer", packet_writing_buffer}};
  for (const auto& [k, v] : ints) {
    if (v) w.Key(k).Int(v);
  }
  w.Key("kcp");
  kcp.WriteJSON(w);
  w.EndObject();
}

void ShadowTLSSettings::WriteJSON(jsonw::Writer& w, bool redact) const {
  w.BeginObject().Key("Enable").Bool(enable);
  if (enable) {
    auto secret = [&](const std::string& p) { return redact && !p.empty() ? kRedacted : p; };
    auto hs = [&](const ShadowTLSHandshake& h) {
      w.BeginObject().Key("Dest").String(h.dest).Key("Proxy").String(h.proxy).EndObject();
    };
    w.Key("Version").Int(version).Key("Password").String(secret(password));
    w.Key("Users").BeginArray();
    for (const auto& u : users) {
      w.BeginObject().Key("Name").String(u.name).Key("Password").String(secret(u.password));
      w.EndObject();
    }
    w.EndArray();
    w.Key("Handshake");
    hs(handshake);
    w.Key("HandshakeForServerName").BeginObject();
    for (const auto& [name, h] : handshake_for_server_name) {
      w.Key(name);
      hs(h);
    }
    w.EndObject();
    w.Key("StrictMode").Bool(strict_mode).Key("WildcardSNI").String(wildcard_sni);
  }
  w.EndObject();
}

void JLSSettings::WriteJSON(jsonw::Writer& w, bool redact) const {
  w.BeginObject().Key("Enable").Bool(enable);
  if (enable) {
    w.Key("Users").BeginArray();
    for (const auto& u : users) {
      w.BeginObject().Key("Username").String(u.username);
      w.Key("Password").String(redact && !u.password.empty() ? kRedacted : u.password).EndObject();
    }
    w.EndArray();
    w.Key("SNI").String(sni).Key("Dest").String(dest);
    if (!alpn.empty()) {
      w.Key("ALPN").BeginArray();
      for (const auto& a : alpn) w.String(a);
      w.EndArray();
    }
    w.Key("Proxy").String(proxy).Key("RateLimit").Uint(rate_limit);
  }
  w.EndObject();
}

void ResTLS::WriteJSON(jsonw::Writer& w, bool redact) const {
  w.BeginObject().Key("Enable").Bool(enable).Key("Dest").String(dest);
  w.Key("Password").String(redact && !password.empty() ? kRedacted : password);
  w.Key("RestlsScript").String(restls_script).Key("MinRecordLen").Int(min_record_len);
  w.Key("RateLimit").Uint(rate_limit).Key("Proxy").String(proxy);
  w.EndObject();
}

namespace {
void WriteFallback(jsonw::Writer& w, const RealityLimitFallback& f) {
  w.BeginObject().Key("AfterBytes").Uint(f.after_bytes).Key("BytesPerSec").Uint(f.bytes_per_sec);
  w.Key("BurstBytesPerSec").Uint(f.burst_bytes_per_sec).EndObject();
}
}  // namespace

void RealitySettings::WriteJSON(jsonw::Writer& w, bool redact) const {
  w.BeginObject();
  if (On()) w.Key("Dest").String(dest);
  w.Key("PrivateKey").String(redact && !private_key.empty() ? kRedacted : private_key);
  if (On()) {
    w.Key("ShortID").BeginArray();
    for (const auto& s : short_id) w.String(s);
    w.EndArray();
    w.Key("ServerNames").BeginArray();
    for (const auto& s : server_names) w.String(s);
    w.EndArray();
    w.Key("MaxTimeDifference").Int(max_time_difference).Key("Proxy").String(proxy);
    w.Key("LimitFallbackUpload");
    WriteFallback(w, limit_fallback_upload);
    w.Key("LimitFallbackDownload");
    WriteFallback(w, limit_fallback_download);
  }
  w.EndObject();
}

void SimpleObfs::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject().Key("Enable").Bool(enable).Key("Mode").String(mode).EndObject();
}

namespace {

std::string ShadowsocksText(const ShadowsocksServer& s, std::string_view password, bool redact) {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("Enable").Bool(s.enable);
  w.Key("Listen").String(s.listen);
  w.Key("Password").String(password);
  w.Key("Cipher").String(s.cipher);
  w.Key("Udp").Bool(s.udp);
  w.Key("mux-option");
  s.mux_option.WriteJSON(w);
  w.Key("shadow-tls");
  s.shadow_tls.WriteJSON(w, redact);
  w.Key("res-tls");
  s.res_tls.WriteJSON(w, redact);
  w.Key("jls-config");
  s.jls_config.WriteJSON(w, redact);
  w.Key("kcp-tun");
  s.kcp_tun.WriteJSON(w, redact);
  w.Key("simple-obfs");
  s.simple_obfs.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string ShadowsocksServer::String() const { return ShadowsocksText(*this, password, false); }

std::string ShadowsocksServer::RedactedString() const {
  return ShadowsocksText(*this, password.empty() ? "" : kRedacted, true);
}

std::string TrojanServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("Enable").Bool(enable);
  w.Key("Listen").String(listen);
  w.Key("Users").BeginArray();
  for (const auto& u : users) {
    w.BeginObject().Key("Username").String(u.username).Key("Password").String(u.password);
    w.EndObject();
  }
  w.EndArray();
  w.Key("WsPath").String(ws_path);
  w.Key("GrpcServiceName").String(grpc_service_name);
  w.Key("Certificate").String(certificate);
  w.Key("PrivateKey").String(private_key);
  w.Key("ClientAuthType").String(client_auth_type);
  w.Key("ClientAuthCert").String(client_auth_cert);
  w.Key("EchKey").String(ech_key);
  w.Key("AllowInsecure").Bool(allow_insecure);
  w.Key("shadow-tls");
  shadow_tls.WriteJSON(w);
  w.Key("res-tls");
  res_tls.WriteJSON(w);
  w.Key("jls-config");
  jls_config.WriteJSON(w);
  w.Key("reality-config");
  reality_config.WriteJSON(w);
  w.Key("MuxOption");
  mux_option.WriteJSON(w);
  w.Key("TrojanSSOption")
      .BeginObject()
      .Key("Enabled")
      .Bool(ss_option.enabled)
      .Key("Method")
      .String(ss_option.method)
      .Key("Password")
      .String(ss_option.password)
      .EndObject();
  w.EndObject();
  return w.Take();
}

namespace {

std::string VmessText(const VmessServer& v, bool redact) {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("Enable").Bool(v.enable);
  w.Key("Listen").String(v.listen);
  w.Key("Users").BeginArray();
  for (const auto& u : v.users) {
    w.BeginObject().Key("Username").String(u.username);
    w.Key("UUID").String(redact && !u.uuid.empty() ? kRedacted : u.uuid);
    w.Key("AlterID").Int(u.alter_id).EndObject();
  }
  w.EndArray();
  w.Key("WsPath").String(v.ws_path);
  w.Key("GrpcServiceName").String(v.grpc_service_name);
  w.Key("Certificate").String(v.certificate);
  w.Key("PrivateKey").String(v.private_key);
  w.Key("ClientAuthType").String(v.client_auth_type);
  w.Key("ClientAuthCert").String(v.client_auth_cert);
  w.Key("EchKey").String(v.ech_key);
  w.Key("shadow-tls");
  v.shadow_tls.WriteJSON(w, redact);
  w.Key("res-tls");
  v.res_tls.WriteJSON(w, redact);
  w.Key("jls-config");
  v.jls_config.WriteJSON(w, redact);
  w.Key("reality-config");
  v.reality_config.WriteJSON(w, redact);
  w.Key("tlsmirror-config");
  v.tlsmirror_config.WriteJSON(w, redact);
  w.Key("mekya-config");
  v.mekya_config.WriteJSON(w);
  w.Key("mkcp-config");
  v.mkcp_config.WriteJSON(w);
  w.Key("mux-option");
  v.mux_option.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string VmessServer::String() const { return VmessText(*this, false); }
std::string VmessServer::RedactedString() const { return VmessText(*this, true); }

void XHTTPConfig::WriteJSON(jsonw::Writer& w) const {
  w.BeginObject();
  w.Key("Path").String(path);
  w.Key("Host").String(host);
  w.Key("Mode").String(mode);
  w.Key("XPaddingBytes").String(x_padding_bytes);
  w.Key("XPaddingObfsMode").Bool(x_padding_obfs_mode);
  w.Key("XPaddingKey").String(x_padding_key);
  w.Key("XPaddingHeader").String(x_padding_header);
  w.Key("XPaddingPlacement").String(x_padding_placement);
  w.Key("XPaddingMethod").String(x_padding_method);
  w.Key("UplinkHTTPMethod").String(uplink_http_method);
  w.Key("SessionPlacement").String(session_placement);
  w.Key("SessionKey").String(session_key);
  w.Key("SeqPlacement").String(seq_placement);
  w.Key("SeqKey").String(seq_key);
  w.Key("UplinkDataPlacement").String(uplink_data_placement);
  w.Key("UplinkDataKey").String(uplink_data_key);
  w.Key("UplinkChunkSize").String(uplink_chunk_size);
  w.Key("NoSSEHeader").Bool(no_sse_header);
  w.Key("ScStreamUpServerSecs").String(sc_stream_up_server_secs);
  w.Key("ScMaxBufferedPosts").String(sc_max_buffered_posts);
  w.Key("ScMaxEachPostBytes").String(sc_max_each_post_bytes);
  w.EndObject();
}

std::string VlessServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("Enable").Bool(enable);
  w.Key("Listen").String(listen);
  w.Key("Users").BeginArray();
  for (const auto& u : users) {
    w.BeginObject().Key("Username").String(u.username).Key("UUID").String(u.uuid);
    w.Key("Flow").String(u.flow).EndObject();
  }
  w.EndArray();
  w.Key("Decryption").String(decryption);
  w.Key("WsPath").String(ws_path);
  w.Key("XHTTPConfig");
  xhttp_config.WriteJSON(w);
  w.Key("GrpcServiceName").String(grpc_service_name);
  w.Key("Certificate").String(certificate);
  w.Key("PrivateKey").String(private_key);
  w.Key("ClientAuthType").String(client_auth_type);
  w.Key("ClientAuthCert").String(client_auth_cert);
  w.Key("EchKey").String(ech_key);
  w.Key("AllowInsecure").Bool(allow_insecure);
  w.Key("shadow-tls");
  shadow_tls.WriteJSON(w);
  w.Key("res-tls");
  res_tls.WriteJSON(w);
  w.Key("jls-config");
  jls_config.WriteJSON(w);
  w.Key("reality-config");
  reality_config.WriteJSON(w);
  w.Key("mux-option");
  mux_option.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

std::string TuicServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("enable").Bool(enable);
  w.Key("listen").String(listen);
  auto texts = [&](std::string_view key, const std::vector<std::string>& l) {
    if (l.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& t : l) w.String(t);
    w.EndArray();
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto number = [&](std::string_view key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  };
  texts("token", token);
  if (!users.empty()) {
    w.Key("users").BeginObject();
    for (const auto& [k, v] : users) w.Key(k).String(v);
    w.EndObject();
  }
  w.Key("certificate").String(certificate);
  w.Key("private-key").String(private_key);
  text("client-auth-type", client_auth_type);
  text("client-auth-cert", client_auth_cert);
  w.Key("ech-key").String(ech_key);
  text("congestion-controller", congestion_controller);
  number("max-idle-time", max_idle_time);
  number("authentication-timeout", authentication_timeout);
  texts("alpn", alpn);
  number("max-udp-relay-packet-size", max_udp_relay_packet_size);
  number("max-datagram-frame-size", max_datagram_frame_size);
  number("cwnd", cwnd);
  text("bbr-profile", bbr_profile);
  w.Key("mux-option");
  mux_option.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

}  // namespace orvane::listener::config
