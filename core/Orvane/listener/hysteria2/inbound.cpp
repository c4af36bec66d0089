#include "listener/hysteria2/inbound.h"

#include "common/jsonw/jsonw.h"

namespace orvane::listener::hysteria2 {

namespace S = structure;

const S::Fields& Hysteria2RealmOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&Hysteria2RealmOption::enable>("Enable", R"(inbound:"enable,omitempty")"),
      S::Field<&Hysteria2RealmOption::server_url>("ServerURL", R"(inbound:"server-url,omitempty")"),
      S::Field<&Hysteria2RealmOption::token>("Token", R"(inbound:"token,omitempty")"),
      S::Field<&Hysteria2RealmOption::realm_id>("RealmID", R"(inbound:"realm-id,omitempty")"),
      S::Field<&Hysteria2RealmOption::stun_servers>("STUNServers", R"(inbound:"stun-servers,omitempty")"),
      S::Field<&Hysteria2RealmOption::sni>("SNI", R"(inbound:"sni,omitempty")"),
      S::Field<&Hysteria2RealmOption::skip_cert_verify>("SkipCertVerify", R"(inbound:"skip-cert-verify,omitempty")"),
      S::Field<&Hysteria2RealmOption::name_cert_verify>("NameCertVerify", R"(inbound:"name-cert-verify,omitempty")"),
      S::Field<&Hysteria2RealmOption::fingerprint>("Fingerprint", R"(inbound:"fingerprint,omitempty")"),
      S::Field<&Hysteria2RealmOption::certificate>("Certificate", R"(inbound:"certificate,omitempty")"),
      S::Field<&Hysteria2RealmOption::private_key>("PrivateKey", R"(inbound:"private-key,omitempty")"),
      S::Field<&Hysteria2RealmOption::alpn>("ALPN", R"(inbound:"alpn,omitempty")"),
      S::Field<&Hysteria2RealmOption::proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
  };
  return f;
}

Hysteria2RealmConfig Hysteria2RealmOption::Build() const {
  return {.enable = enable, .server_url = server_url, .token = token, .realm_id = realm_id, .stun_servers = stun_servers, .sni = sni, .skip_cert_verify = skip_cert_verify, .name_cert_verify = name_cert_verify, .fingerprint = fingerprint, .certificate = certificate, .private_key = private_key, .alpn = alpn, .proxy = proxy};
}

const S::Fields& Hysteria2Option::StructureFields() {
  using T = Hysteria2Option;
  static const S::Fields f = {
      S::Embed<&T::base>("BaseOption"),
      S::Field<&T::users>("Users", R"(inbound:"users,omitempty")"),
      S::Field<&T::obfs>("Obfs", R"(inbound:"obfs,omitempty")"),
      S::Field<&T::obfs_password>("ObfsPassword", R"(inbound:"obfs-password,omitempty")"),
      S::Field<&T::obfs_min_packet_size>("ObfsMinPacketSize",
                                         R"(inbound:"obfs-min-packet-size,omitempty")"),
      S::Field<&T::obfs_max_packet_size>("ObfsMaxPacketSize",
                                         R"(inbound:"obfs-max-packet-size,omitempty")"),
      S::Embed<&Hysteria2Option::server>("ServerOptions"),
      S::Field<&T::max_idle_time>("MaxIdleTime", R"(inbound:"max-idle-time,omitempty")"),
      S::Field<&T::alpn>("ALPN", R"(inbound:"alpn,omitempty")"),
      S::Field<&T::up>("Up", R"(inbound:"up,omitempty")"),
      S::Field<&T::down>("Down", R"(inbound:"down,omitempty")"),
      S::Field<&T::ignore_client_bandwidth>("IgnoreClientBandwidth",
                                            R"(inbound:"ignore-client-bandwidth,omitempty")"),
      S::Field<&T::masquerade>("Masquerade", R"(inbound:"masquerade,omitempty")"),
      S::Field<&T::cwnd>("CWND", R"(inbound:"cwnd,omitempty")"),
      S::Field<&T::bbr_profile>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
      S::Field<&T::udp_mtu>("UdpMTU", R"(inbound:"udp-mtu,omitempty")"),
      S::Field<&T::initial_stream_receive_window>(
          "InitialStreamReceiveWindow", R"(inbound:"initial-stream-receive-window,omitempty")"),
      S::Field<&T::max_stream_receive_window>(
          "MaxStreamReceiveWindow", R"(inbound:"max-stream-receive-window,omitempty")"),
      S::Field<&T::initial_connection_receive_window>(
          "InitialConnectionReceiveWindow", R"(inbound:"initial-connection-receive-window,omitempty")"),
      S::Field<&T::max_connection_receive_window>(
          "MaxConnectionReceiveWindow", R"(inbound:"max-connection-receive-window,omitempty")"),
      S::Field<&T::realm_opts>("RealmOpts", R"(inbound:"realm-opts,omitempty")"),
  };
  return f;
}

Hysteria2Server BuildServer(const Hysteria2Option& o, std::string listen) {
  Hysteria2Server s{.enable = true,
          .listen = std::move(listen),
          .users = o.users,
          .obfs = o.obfs,
          .obfs_password = o.obfs_password,
          .obfs_min_packet_size = o.obfs_min_packet_size,
          .obfs_max_packet_size = o.obfs_max_packet_size,
          .max_idle_time = o.max_idle_time,
          .alpn = o.alpn,
          .up = o.up,
          .down = o.down,
          .ignore_client_bandwidth = o.ignore_client_bandwidth,
          .masquerade = o.masquerade,
          .cwnd = o.cwnd,
          .bbr_profile = o.bbr_profile,
          .udp_mtu = o.udp_mtu,
          .initial_stream_receive_window = o.initial_stream_receive_window,
          .max_stream_receive_window = o.max_stream_receive_window,
          .initial_connection_receive_window = o.initial_connection_receive_window,
          .max_connection_receive_window = o.max_connection_receive_window,
          .realm_opts = o.realm_opts.Build()};
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const Hysteria2Option& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::hysteria2

namespace orvane::listener {

void RegisterHysteria2(inbound::InboundTypes& types) {
  using namespace hysteria2;
  inbound::AddServerListener<Listener>(types, "hysteria2", Hysteria2Option{}, "Hysteria2",
                                       BuildServer, CheckServer);
}

}  // namespace orvane::listener
