// The parsed configuration and the parse pipeline that makes it from a RawConfig.
//
// The pipeline builds what it can with the engine packages that exist; the parts other packages
// build (proxy groups and providers, inbound listeners, fake-IP pools) are reached through the
// builders of ParseEnv. A builder left empty refuses the section that needs it with an error that
// names it, so a document never half-parses.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "common/clock/clock.h"
#include "common/utils/ranges.h"
#include "component/trie/domain.h"
#include "config/matchers.h"
#include "config/raw_config.h"
#include "constant/adapters.h"
#include "constant/path/path.h"
#include "constant/provider/provider.h"
#include "dns/resolver.h"
#include "rules/parser.h"

namespace orvane::config {

using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;

// ---- records of the parsed configuration ----

struct GeoXUrl {
  std::string geo_ip, mmdb, asn, geo_site;
  bool operator==(const GeoXUrl&) const = default;
};

// The TUN settings: every key of the tun section plus the IPv4 address derived from the fake-IP
// range.
struct TunSettings {
  RawTun raw;
  std::vector<netip::Prefix> inet4_address;
};

// The TUIC server settings copied from the tuic-server section.
struct TuicServerSettings {
  bool enable = false;
  std::string listen;
  std::vector<std::string> token;
  std::map<std::string, std::string> users;
  std::string certificate, private_key, congestion_controller;
  int64_t max_idle_time = 0, authentication_timeout = 0;
  std::vector<std::string> alpn;
  int64_t max_udp_relay_packet_size = 0, cwnd = 0;
};

struct Inbound {
  int64_t port = 0, socks_port = 0, redir_port = 0, tproxy_port = 0, mixed_port = 0;
  TunSettings tun;
  // The TUN record as reported (JSON): the running TUN listener's, or the listeners' last TUN
  // settings; empty: `tun` is reported.
  std::string tun_record;
  TuicServerSettings tuic_server;
  std::string shadowsocks_config, vmess_config;
  std::vector<std::string> authentication;
  std::vector<netip::Prefix> skip_auth_prefixes, lan_allowed_ips, lan_disallowed_ips;
  bool allow_lan = false;
  std::string bind_address;
  bool inbound_tfo = false, inbound_mptcp = false;
};

// Declared before General so that its defaulted comparison finds them.
bool operator==(const TunSettings& a, const TunSettings& b);
bool operator==(const TuicServerSettings& a, const TuicServerSettings& b);
bool operator==(const Inbound& a, const Inbound& b);

struct General {
  Inbound inbound;
  tunnel::TunnelMode mode = tunnel::TunnelMode::kRule;
  bool unified_delay = false;
  log::LogLevel log_level = log::LogLevel::kInfo;
  bool ipv6 = false;
  std::string interface_name;
  int64_t routing_mark = 0;
  GeoXUrl geox_url;
  bool geo_auto_update = false;
  int64_t geo_update_interval = 0;
  bool geodata_mode = false;
  std::string geodata_loader, geosite_matcher;
  bool tcp_concurrent = false;
  component::process::FindProcessMode find_process_mode =
      component::process::FindProcessMode::kStrict;
  bool sniffing = false;
  std::string global_ua;
  bool etag_support = false;
  int64_t keep_alive_idle = 0, keep_alive_interval = 0;
  bool disable_keep_alive = false;

  bool operator==(const General&) const = default;
};

struct Cors {
  std::vector<std::string> allow_origins;
  bool allow_private_network = false;
};

struct Controller {
  std::string external_controller, external_controller_tls, external_controller_unix,
      external_controller_pipe;
  int64_t external_controller_routing_mark = 0;
  std::string external_ui, external_ui_url, external_ui_name, external_doh_server, secret;
  Cors cors;
};

struct Experimental {
  bool quic_disable_gso = false;
  bool quic_disable_ecn = false;
  bool ip4p_enable = false;
};

struct AuthUser {
  std::string user, pass;
  bool operator==(const AuthUser&) const = default;
};

// A hosts entry: addresses, or an alias that sends the name on to another domain.
struct HostValue {
  bool is_domain = false;
  std::vector<netip::Addr> ips;
  std::string domain;
};
using HostsTrie = component::trie::DomainTrie<HostValue>;

// A fake-IP pool made by the DNS package; opaque here.
using FakeIPPoolPtr = std::shared_ptr<void>;

struct FakeIPSkipper {
  std::vector<constant::RulePtr> rules;
  std::vector<DomainMatcherPtr> host;
  constant::FilterMode mode = constant::FilterMode::kBlackList;
};

struct DNS {
  bool enable = false, prefer_h3 = false, ipv6 = false;
  uint32_t ipv6_timeout = 0;
  bool use_hosts = false, use_system_hosts = false;
  std::vector<dns::NameServer> name_server, fallback, default_nameserver, proxy_server_nameserver,
      direct_nameserver;
  std::vector<IpMatcherPtr> fallback_ip_filter;
  std::vector<DomainMatcherPtr> fallback_domain_filter;
  bool fallback_lazy_query = false;
  std::string listen;
  int64_t listen_routing_mark = 0;
  constant::DNSMode enhanced_mode = constant::DNSMode::kNormal;
  std::string cache_algorithm;
  int64_t cache_max_size = 0;
  std::optional<netip::Prefix> fake_ip_range, fake_ip_range6;
  FakeIPPoolPtr fake_ip_pool, fake_ip_pool6;
  std::optional<FakeIPSkipper> fake_ip_skipper;
  int64_t fake_ip_ttl = 0;
  std::vector<dns::Policy> name_server_policy, proxy_server_policy;
  bool direct_follow_policy = false;
};

enum class SnifferType { kTLS = 0, kHTTP = 1, kQUIC = 2 };
std::string_view String(SnifferType t);  // "TLS", "HTTP", "QUIC"

struct SnifferConfig {
  bool override_dest = false;
  utils::IntRanges<uint16_t> ports;
};

struct SnifferSettings {
  bool enable = false;
  std::map<SnifferType, SnifferConfig> sniffers;
  std::vector<DomainMatcherPtr> force_domain, skip_domain;
  std::vector<IpMatcherPtr> skip_src_address, skip_dst_address;
  bool force_dns_mapping = false, parse_pure_ip = false;
};

// An inbound listener made by the listener package; opaque here.
using InboundListenerPtr = std::shared_ptr<void>;

struct Config {
  General general;
  Controller controller;
  Experimental experimental;
  RawIPTables iptables;
  RawNTP ntp;
  DNS dns;
  std::shared_ptr<HostsTrie> hosts;
  RawProfile profile;
  std::vector<constant::RulePtr> rules;
  rules::common::SubRuleMapPtr sub_rules;
  std::vector<AuthUser> users;
  ProxyMap proxies;
  std::map<std::string, InboundListenerPtr> listeners;
  ProviderMap providers;
  RuleProviderMap rule_providers;
  std::vector<RawTunnel> tunnels;
  SnifferSettings sniffer;
  RawTLS tls;
};

// ---- what the pipeline needs from the engine ----

// The proxy names of the engine's last parsed document in document order ("DIRECT", "REJECT",
// proxies, groups): written by the parse, read by the engine's proxy listing.
class ProxyNameList {
 public:
  std::shared_ptr<const std::vector<std::string>> Get() const;
  void Set(std::vector<std::string> names);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::vector<std::string>> names_ =
      std::make_shared<const std::vector<std::string>>();
};
using ProxyNameListPtr = std::shared_ptr<ProxyNameList>;

// The engine's live general settings: read before a parse, applied for its duration and
// restored at its end.
class LiveGeneral {
 public:
  virtual ~LiveGeneral() = default;
  virtual General Get() const = 0;
  // logging: whether the two information lines of an apply may be written.
  virtual void Update(const General& g, bool logging) = 0;
};

struct ParseEnv {
  // Times the parse (required: a parse without one fails).
  clock::ClockPtr clock;
  // The live general settings; null: the parse does not touch them.
  std::shared_ptr<LiveGeneral> live;
  // Where the parse publishes the proxy names in their document order; null (a parse that only
  // checks a document): not published.
  ProxyNameListPtr proxy_names;

  // Proxies: the parser of one `proxies` entry (default: adapter::ParseProxy with proxy_env and
  // the tunnel for the API), and the outbound environment the built-in outbounds are made with.
  adapter::ParseEnv proxy_env;
  constant::TunnelPtr tunnel;
  std::function<Result<constant::ProxyPtr>(const boost::json::object&)> proxy;

  // Proxy groups: built from their option map once every group they list exists; a group may
  // add its own provider to `providers`. UseGroupsAndProviders (config/groups.h) plugs in the
  // group and provider packages.
  std::function<Result<constant::ProxyPtr>(
      const boost::json::object& options, const ProxyMap& proxies, ProviderMap& providers,
      const std::vector<std::string>& proxy_names, const std::vector<std::string>& provider_names)>
      proxy_group;
  std::function<Result<constant::provider::ProxyProviderPtr>(const std::string& name,
                                                             const boost::json::object& options)>
      proxy_provider;
  // The provider "default" over the given members (its health check included).
  std::function<Result<constant::provider::ProxyProviderPtr>(
      const std::vector<constant::ProxyPtr>& members)>
      default_provider;
  // The built-in select group "GLOBAL" over the provider "default", "COMPATIBLE" while empty.
  std::function<Result<constant::ProxyPtr>(const constant::provider::ProxyProviderPtr& def,
                                           const constant::ProxyPtr& compatible)>
      global_group;
  // Inbound listeners of `listeners`: (name, listener).
  std::function<Result<std::pair<std::string, InboundListenerPtr>>(const boost::json::object&)>
      listener;
  // Rule providers of `rule-providers`.
  std::function<Result<constant::provider::RuleProviderPtr>(const std::string& name,
                                                            const boost::json::value& options)>
      rule_provider;
  // Fake-IP pools: (range, size, persisted).
  std::function<Result<FakeIPPoolPtr>(const netip::Prefix& range, int size, bool store)>
      fake_ip_pool;

  // What rules and matchers read: geo data and the RULE-SET lookup.
  rules::ParseContext rule_ctx;

  // The machine's interface addresses (address and prefix length); "lan" hosts and the IPv6
  // probe read them. Default: the system's list.
  std::function<Result<std::vector<netip::Prefix>>()> interface_addrs;
  // The engine's paths (external-ui must be a safe path).
  constant::path::RecordPtr paths;
};

// Parse = UnmarshalRawConfig + ParseRawConfig.
Result<Config> Parse(std::string_view bytes, const ParseEnv& env);
// Runs the pipeline; it changes `raw` (IPv6 ranges, group order).
Result<Config> ParseRawConfig(RawConfig& raw, const ParseEnv& env);

General ParseGeneral(const RawConfig& raw);
std::vector<AuthUser> ParseAuthentication(const std::vector<std::string>& entries);
Result<Controller> ParseController(const RawConfig& raw, const ParseEnv& env);

// Whether the machine has a global IPv6 address (SKIP_SYSTEM_IPV6_CHECK forces true).
bool VerifyIP6(const ParseEnv& env);

// The groups sorted so that each stands after every group it lists.
Status ProxyGroupsDagSort(std::vector<boost::json::object>& groups);
Status ValidateDialerProxies(const ProxyMap& proxies);

Result<std::pair<ProxyMap, ProviderMap>> ParseProxies(RawConfig& raw, const ParseEnv& env);
Result<RuleProviderMap> ParseRuleProviders(const RawConfig& raw, const ParseEnv& env);
Result<rules::common::SubRuleMapPtr> ParseSubRules(const RawConfig& raw, const ProxyMap& proxies,
                                                   const RuleProviderMap& providers,
                                                   const ParseEnv& env);
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines,
                                                  const ProxyMap& proxies,
                                                  const RuleProviderMap& providers,
                                                  const rules::common::SubRuleMapPtr& sub_rules,
                                                  std::string_view format, const ParseEnv& env);
Result<std::shared_ptr<HostsTrie>> ParseHosts(const RawConfig& raw, const ParseEnv& env);
Result<DNS> ParseDNS(const RawConfig& raw, const RuleProviderMap& providers, const ParseEnv& env);
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderMap& providers,
                                                        const ParseEnv& env);
void ParseTun(const RawTun& tun, const DNS& dns, General& general);
Result<SnifferSettings> ParseSniffer(const RawSniffer& raw, const RuleProviderMap& providers,
                                     const ParseEnv& env);


// The JSON form of the general settings (the keys of the configuration file).
boost::json::value GeneralToJson(const General& g);
// The values of the fixed top-level server keys by key, as the listener registry takes them: the
// five ports, `ss-config`, `vmess-config` and the whole `tuic-server` record.
boost::json::object FixedServerSettings(const Inbound& in);

}  // namespace orvane::config
