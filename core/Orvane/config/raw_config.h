// The engine's configuration file as a record: RawConfig holds one field per key of the YAML
// document, starting from built-in defaults. The document is read through the YAML bridge
// (common/yamljson) and decoded key by key over the defaults; the same field tables write the
// record back as JSON (the answer of getConfig), so the two forms cannot drift apart.
//
// Every record lists its keys once, in a Visit member that hands (key, member, flags) to a
// visitor: the decoder and the JSON writer are the two visitors.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"
#include "common/yamljson/yamljson.h"
#include "component/process/process.h"
#include "constant/kinds.h"
#include "log/level.h"
#include "tunnel/tunnel.h"

namespace orvane::config {

template <class T>
using List = std::optional<std::vector<T>>;  // absent: neither set nor defaulted (JSON null)

// Field flags of the JSON form.
inline constexpr unsigned kOmitEmpty = 1;

struct RawCors {
  List<std::string> allow_origins;
  bool allow_private_network = true;
  template <class V>
  void Visit(V& v) {
    v("allow-origins", allow_origins);
    v("allow-private-network", allow_private_network);
  }
};

struct RawGeoXUrl {
  std::string geo_ip, mmdb, asn, geo_site;
  template <class V>
  void Visit(V& v) {
    v("geoip", geo_ip);
    v("mmdb", mmdb);
    v("asn", asn);
    v("geosite", geo_site);
  }
};

struct RawFallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  List<std::string> ipcidr;
  List<std::string> domain;
  List<std::string> geosite;
  template <class V>
  void Visit(V& v) {
    v("geoip", geoip);
    v("geoip-code", geoip_code);
    v("ipcidr", ipcidr);
    v("domain", domain);
    v("geosite", geosite);
  }
};

struct RawDNS {
  bool enable = false;
  bool prefer_h3 = false;
  bool ipv6 = false;
  uint32_t ipv6_timeout = 100;
  bool use_hosts = true;
  bool use_system_hosts = true;
  bool respect_rules = false;
  List<std::string> name_server;
  List<std::string> fallback;
  RawFallbackFilter fallback_filter;
  bool fallback_lazy_query = false;
  std::string listen;
  int64_t listen_routing_mark = 0;
  constant::DNSMode enhanced_mode = constant::DNSMode::kMapping;
  std::string fake_ip_range;
  std::string fake_ip_range6;
  List<std::string> fake_ip_filter;
  constant::FilterMode fake_ip_filter_mode = constant::FilterMode::kBlackList;
  int64_t fake_ip_ttl = 1;
  List<std::string> default_nameserver;
  std::string cache_algorithm;
  int64_t cache_max_size = 0;
  // Ordered maps: boost::json::object keeps the document's key order.
  std::optional<boost::json::object> name_server_policy;
  List<std::string> proxy_server_nameserver;
  std::optional<boost::json::object> proxy_server_nameserver_policy;
  List<std::string> direct_nameserver;
  bool direct_nameserver_follow_policy = false;
  template <class V>
  void Visit(V& v) {
    v("enable", enable);
    v("prefer-h3", prefer_h3);
    v("ipv6", ipv6);
    v("ipv6-timeout", ipv6_timeout);
    v("use-hosts", use_hosts);
    v("use-system-hosts", use_system_hosts);
    v("respect-rules", respect_rules);
    v("nameserver", name_server);
    v("fallback", fallback);
    v("fallback-filter", fallback_filter);
    v("fallback-lazy-query", fallback_lazy_query);
    v("listen", listen);
    v("listen-routing-mark", listen_routing_mark);
    v("enhanced-mode", enhanced_mode);
    v("fake-ip-range", fake_ip_range);
    v("fake-ip-range6", fake_ip_range6);
    v("fake-ip-filter", fake_ip_filter);
    v("fake-ip-filter-mode", fake_ip_filter_mode);
    v("fake-ip-ttl", fake_ip_ttl);
    v("default-nameserver", default_nameserver);
    v("cache-algorithm", cache_algorithm);
    v("cache-max-size", cache_max_size);
    v("nameserver-policy", name_server_policy);
    v("proxy-server-nameserver", proxy_server_nameserver);
    v("proxy-server-nameserver-policy", proxy_server_nameserver_policy);
    v("direct-nameserver", direct_nameserver);
    v("direct-nameserver-follow-policy", direct_nameserver_follow_policy);
  }
};

struct RawNTP {
  bool enable = false;
  std::string server;
  int64_t port = 123;
  int64_t interval = 30;
  std::string dialer_proxy;
  bool write_to_system = false;
  template <class V>
  void Visit(V& v) {
    v("enable", enable);
    v("server", server);
    v("port", port);
    v("interval", interval);
    v("dialer-proxy", dialer_proxy);
    v("write-to-system", write_to_system);
  }
};

struct RawTun {
  bool enable = false;
  std::string device;
  constant::TUNStack stack = constant::TUNStack::kGvisor;
  List<std::string> dns_hijack;
  bool auto_route = true;
  bool auto_detect_interface = true;
  uint32_t mtu = 0;
  bool gso = false;
  uint32_t gso_max_size = 0;
  List<netip::Prefix> inet6_address;
  int64_t iproute2_table_index = 0;
  int64_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  uint32_t auto_redirect_input_mark = 0;
  uint32_t auto_redirect_output_mark = 0;
  int64_t auto_redirect_iproute2_fallback_rule_index = 0;
  List<netip::Addr> loopback_address;
  bool strict_route = false;
  List<netip::Prefix> route_address;
  List<std::string> route_address_set;
  List<netip::Prefix> route_exclude_address;
  List<std::string> route_exclude_address_set;
  List<std::string> include_interface;
  List<std::string> exclude_interface;
  List<uint32_t> include_uid;
  List<std::string> include_uid_range;
  List<uint32_t> exclude_uid;
  List<std::string> exclude_uid_range;
  List<uint16_t> exclude_src_port;
  List<std::string> exclude_src_port_range;
  List<uint16_t> exclude_dst_port;
  List<std::string> exclude_dst_port_range;
  List<int64_t> include_android_user;
  List<std::string> include_package;
  List<std::string> exclude_package;
  List<std::string> include_mac_address;
  List<std::string> exclude_mac_address;
  bool endpoint_independent_nat = false;
  int64_t udp_timeout = 0;
  int64_t icmp_timeout = 0;
  bool disable_icmp_forwarding = false;
  int64_t file_descriptor = 0;
  List<netip::Prefix> inet4_route_address;
  List<netip::Prefix> inet6_route_address;
  List<netip::Prefix> inet4_route_exclude_address;
  List<netip::Prefix> inet6_route_exclude_address;
  bool recvmsgx = true;
  bool sendmsgx = false;
  template <class V>
  void Visit(V& v) {
    v("enable", enable);
    v("device", device);
    v("stack", stack);
    v("dns-hijack", dns_hijack);
    v("auto-route", auto_route);
    v("auto-detect-interface", auto_detect_interface);
    v("mtu", mtu, kOmitEmpty);
    v("gso", gso, kOmitEmpty);
    v("gso-max-size", gso_max_size, kOmitEmpty);
    v("inet6-address", inet6_address, kOmitEmpty);
    v("iproute2-table-index", iproute2_table_index, kOmitEmpty);
    v("iproute2-rule-index", iproute2_rule_index, kOmitEmpty);
    v("auto-redirect", auto_redirect, kOmitEmpty);
    v("auto-redirect-input-mark", auto_redirect_input_mark, kOmitEmpty);
    v("auto-redirect-output-mark", auto_redirect_output_mark, kOmitEmpty);
    v("auto-redirect-iproute2-fallback-rule-index", auto_redirect_iproute2_fallback_rule_index,
      kOmitEmpty);
    v("loopback-address", loopback_address, kOmitEmpty);
    v("strict-route", strict_route, kOmitEmpty);
    v("route-address", route_address, kOmitEmpty);
    v("route-address-set", route_address_set, kOmitEmpty);
    v("route-exclude-address", route_exclude_address, kOmitEmpty);
    v("route-exclude-address-set", route_exclude_address_set, kOmitEmpty);
    v("include-interface", include_interface, kOmitEmpty);
    v("exclude-interface", exclude_interface, kOmitEmpty);
    v("include-uid", include_uid, kOmitEmpty);
    v("include-uid-range", include_uid_range, kOmitEmpty);
    v("exclude-uid", exclude_uid, kOmitEmpty);
    v("exclude-uid-range", exclude_uid_range, kOmitEmpty);
    v("exclude-src-port", exclude_src_port, kOmitEmpty);
    v("exclude-src-port-range", exclude_src_port_range, kOmitEmpty);
    v("exclude-dst-port", exclude_dst_port, kOmitEmpty);
    v("exclude-dst-port-range", exclude_dst_port_range, kOmitEmpty);
    v("include-android-user", include_android_user, kOmitEmpty);
    v("include-package", include_package, kOmitEmpty);
    v("exclude-package", exclude_package, kOmitEmpty);
    v("include-mac-address", include_mac_address, kOmitEmpty);
    v("exclude-mac-address", exclude_mac_address, kOmitEmpty);
    v("endpoint-independent-nat", endpoint_independent_nat, kOmitEmpty);
    v("udp-timeout", udp_timeout, kOmitEmpty);
    v("icmp-timeout", icmp_timeout, kOmitEmpty);
    v("disable-icmp-forwarding", disable_icmp_forwarding, kOmitEmpty);
    v("file-descriptor", file_descriptor);
    v("inet4-route-address", inet4_route_address, kOmitEmpty);
    v("inet6-route-address", inet6_route_address, kOmitEmpty);
    v("inet4-route-exclude-address", inet4_route_exclude_address, kOmitEmpty);
    v("inet6-route-exclude-address", inet6_route_exclude_address, kOmitEmpty);
    v("recvmsgx", recvmsgx, kOmitEmpty);
    v("sendmsgx", sendmsgx, kOmitEmpty);
  }
};

struct RawTuicServer {
  bool enable = false;
  std::string listen;
  List<std::string> token;
  std::optional<std::map<std::string, std::string>> users;
  std::string certificate;
  std::string private_key;
  std::string congestion_controller;
  int64_t max_idle_time = 15000;
  int64_t authentication_timeout = 1000;
  List<std::string> alpn;
  int64_t max_udp_relay_packet_size = 1500;
  int64_t cwnd = 0;
  template <class V>
  void Visit(V& v) {
    v("enable", enable);
    v("listen", listen);
    v("token", token);
    v("users", users, kOmitEmpty);
    v("certificate", certificate);
    v("private-key", private_key);
    v("congestion-controller", congestion_controller, kOmitEmpty);
    v("max-idle-time", max_idle_time, kOmitEmpty);
    v("authentication-timeout", authentication_timeout, kOmitEmpty);
    v("alpn", alpn, kOmitEmpty);
    v("max-udp-relay-packet-size", max_udp_relay_packet_size, kOmitEmpty);
    v("cwnd", cwnd, kOmitEmpty);
  }
};

struct RawIPTables {
  bool enable = false;
  std::string inbound_interface = "lo";
  List<std::string> bypass;
  bool dns_redirect = true;
  template <class V>
  void Visit(V& v) {
    v("enable", enable);
    v("inbound-interface", inbound_interface);
    v("bypass", bypass);
    v("dns-redirect", dns_redirect);
  }
};

// The two QUIC transport switches are named by this engine (the format leaves their keys open).
struct RawExperimental {
  List<std::string> fingerprints;
  bool quic_disable_gso = false;
  bool quic_disable_ecn = true;
  bool ip4p_enable = false;
  template <class V>
  void Visit(V& v) {
    v("fingerprints", fingerprints);
    v("quic-disable-gso", quic_disable_gso);
    v("quic-disable-ecn", quic_disable_ecn);
    v("dialer-ip4p-convert", ip4p_enable);
  }
};

struct RawProfile {
  bool store_selected = true;
  bool store_fake_ip = false;
  template <class V>
  void Visit(V& v) {
    v("store-selected", store_selected);
    v("store-fake-ip", store_fake_ip);
  }
};

struct RawSniffingConfig {
  List<std::string> ports;
  std::optional<bool> override_dest;
  template <class V>
  void Visit(V& v) {
    v("ports", ports);
    v("override-destination", override_dest);
  }
};

struct RawSniffer {
  bool enable = false;
  bool override_dest = true;
  List<std::string> sniffing;
  List<std::string> force_domain;
  List<std::string> skip_src_address;
  List<std::string> skip_dst_address;
  List<std::string> skip_domain;
  List<std::string> ports;
  bool force_dns_mapping = true;
  bool parse_pure_ip = true;
  std::optional<std::map<std::string, RawSniffingConfig>> sniff;
  template <class V>
  void Visit(V& v) {
    v("enable", enable);
    v("override-destination", override_dest);
    v("sniffing", sniffing);
    v("force-domain", force_domain);
    v("skip-src-address", skip_src_address);
    v("skip-dst-address", skip_dst_address);
    v("skip-domain", skip_domain);
    v("port-whitelist", ports);
    v("force-dns-mapping", force_dns_mapping);
    v("parse-pure-ip", parse_pure_ip);
    v("sniff", sniff);
  }
};

struct RawTLS {
  std::string certificate, private_key, client_auth_type, client_auth_cert, ech_key;
  List<std::string> custom_trust_cert;
  template <class V>
  void Visit(V& v) {
    v("certificate", certificate);
    v("private-key", private_key);
    v("client-auth-type", client_auth_type);
    v("client-auth-cert", client_auth_cert);
    v("ech-key", ech_key);
    v("custom-certifactes", custom_trust_cert);
  }
};

struct RawBrannocForAndroid {
  bool append_system_dns = false;
  std::string ui_subtitle_pattern;
  template <class V>
  void Visit(V& v) {
    v("append-system-dns", append_system_dns);
    v("ui-subtitle-pattern", ui_subtitle_pattern);
  }
};

// A port forward: the mapping form or the one-line text form "network,address,target[,proxy]"
// (networks joined by "/"), both read into the same record.
struct RawTunnel {
  std::vector<std::string> network;
  std::string address;
  std::string target;
  std::string proxy;
  Status UnmarshalValue(const boost::json::value& v);
  boost::json::value ToJson() const;
};

struct RawConfig {
  int64_t port = 0, socks_port = 0, redir_port = 0, tproxy_port = 0, mixed_port = 0;
  std::string shadowsocks_config, vmess_config;
  bool inbound_tfo = false, inbound_mptcp = false;
  List<std::string> authentication;
  List<netip::Prefix> skip_auth_prefixes;
  List<netip::Prefix> lan_allowed_ips;
  List<netip::Prefix> lan_disallowed_ips;
  bool allow_lan = false;
  std::string bind_address = "*";

  tunnel::TunnelMode mode = tunnel::TunnelMode::kRule;
  bool unified_delay = false;
  log::LogLevel log_level = log::LogLevel::kInfo;
  bool ipv6 = true;
  std::string interface_name;
  int64_t routing_mark = 0;
  bool tcp_concurrent = false;
  component::process::FindProcessMode find_process_mode =
      component::process::FindProcessMode::kStrict;
  std::string global_client_fingerprint;
  std::string global_ua;
  bool etag_support = true;
  int64_t keep_alive_idle = 0, keep_alive_interval = 0;
  bool disable_keep_alive = false;
  List<RawTunnel> tunnels;

  bool geo_auto_update = false;
  int64_t geo_update_interval = 24;
  bool geodata_mode = false;
  std::string geodata_loader = "memconservative";
  std::string geosite_matcher;
  RawGeoXUrl geox_url;

  std::string external_controller;
  int64_t external_controller_routing_mark = 0;
  std::string external_controller_pipe, external_controller_unix, external_controller_tls;
  RawCors external_controller_cors;
  std::string external_ui, external_ui_url, external_ui_name, external_doh_server, secret;

  List<boost::json::object> proxy;
  List<boost::json::object> proxy_group;
  std::optional<std::map<std::string, boost::json::object>> proxy_provider;
  std::optional<std::map<std::string, boost::json::object>> rule_provider;
  List<std::string> rule;
  std::optional<std::map<std::string, std::vector<std::string>>> sub_rules;
  List<boost::json::object> listeners;
  // Values stay as written (a text or a list of texts); the hosts parser reads them.
  std::optional<boost::json::object> hosts;

  RawDNS dns;
  RawNTP ntp;
  RawTun tun;
  RawTuicServer tuic_server;
  RawIPTables iptables;
  RawExperimental experimental;
  RawProfile profile;
  RawSniffer sniffer;
  RawTLS tls;
  RawBrannocForAndroid brannoc_for_android;

  // The JSON form names the rule list "rule"; the document names it "rules".
  template <class V>
  void Visit(V& v, bool json_form) {
    v("port", port);
    v("socks-port", socks_port);
    v("redir-port", redir_port);
    v("tproxy-port", tproxy_port);
    v("mixed-port", mixed_port);
    v("ss-config", shadowsocks_config);
    v("vmess-config", vmess_config);
    v("inbound-tfo", inbound_tfo);
    v("inbound-mptcp", inbound_mptcp);
    v("authentication", authentication);
    v("skip-auth-prefixes", skip_auth_prefixes);
    v("lan-allowed-ips", lan_allowed_ips);
    v("lan-disallowed-ips", lan_disallowed_ips);
    v("allow-lan", allow_lan);
    v("bind-address", bind_address);
    v("mode", mode);
    v("unified-delay", unified_delay);
    v("log-level", log_level);
    v("ipv6", ipv6);
    v("interface-name", interface_name);
    v("routing-mark", routing_mark);
    v("tcp-concurrent", tcp_concurrent);
    v("find-process-mode", find_process_mode);
    v("global-client-fingerprint", global_client_fingerprint);
    v("global-ua", global_ua);
    v("etag-support", etag_support);
    v("keep-alive-idle", keep_alive_idle);
    v("keep-alive-interval", keep_alive_interval);
    v("disable-keep-alive", disable_keep_alive);
    v("tunnels", tunnels);
    v("geo-auto-update", geo_auto_update);
    v("geo-update-interval", geo_update_interval);
    v("geodata-mode", geodata_mode);
    v("geodata-loader", geodata_loader);
    v("geosite-matcher", geosite_matcher);
    v("geox-url", geox_url);
    v("external-controller", external_controller);
    v("external-controller-routing-mark", external_controller_routing_mark);
    v("external-controller-pipe", external_controller_pipe);
    v("external-controller-unix", external_controller_unix);
    v("external-controller-tls", external_controller_tls);
    v("external-controller-cors", external_controller_cors);
    v("external-ui", external_ui);
    v("external-ui-url", external_ui_url);
    v("external-ui-name", external_ui_name);
    v("external-doh-server", external_doh_server);
    v("secret", secret);
    v("proxies", proxy);
    v("proxy-groups", proxy_group);
    v("proxy-providers", proxy_provider);
    v("rule-providers", rule_provider);
    v(json_form ? "rule" : "rules", rule);
    v("sub-rules", sub_rules);
    v("listeners", listeners);
    v("hosts", hosts);
    v("dns", dns);
    v("ntp", ntp);
    v("tun", tun);
    v("tuic-server", tuic_server);
    v("iptables", iptables);
    v("experimental", experimental);
    v("profile", profile);
    v("sniffer", sniffer);
    v("tls", tls);
    v("brannoc-for-android", brannoc_for_android);
  }
};

// A fresh record of defaults; every call builds new lists and maps. geodata-mode defaults to the
// mode the engine has in force (the live settings' geodata_mode).
RawConfig DefaultRawConfig(bool geodata_mode = false);

// Decrypts an age-armoured text (no identities: such a text fails), reads the YAML with the
// bridge's limits and decodes it over the defaults. The first decoding problem ends the call.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes, const yamljson::Limits& limits = {},
                                     bool geodata_mode = false);

// The JSON form (getConfig's answer), and that of the tun section alone.
boost::json::value RawConfigToJson(const RawConfig& raw);
boost::json::value RawTunToJson(const RawTun& tun);

}  // namespace orvane::config
