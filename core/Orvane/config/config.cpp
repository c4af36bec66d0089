/*
 * Turns an unmarshalled configuration into the checked Config that the engine runs on, and renders
 * the general settings back to JSON. Parse and ParseRawConfig drive the section parsers in a fixed
 * order, because later sections look up what earlier ones made: rules need the proxies and rule
 * providers, the TUN address needs the DNS fake-ip range. Constructors for groups, providers,
 * listeners and fake-ip pools come in through ParseEnv, and an entry that needs one that is not
 * set is an error. The first error ends the parse.
 */
#include "config/config.h"

#include <ifaddrs.h>
#include <boost/json/parse.hpp>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "adapter/outbound/builtin.h"
#include "adapter/proxy.h"
#include "common/convert/url.h"
#include "common/netip/hostport.h"
#include "common/strings/strings.h"
#include "common/structure/structure.h"
#include "common/utils/strings.h"
#include "component/cidr/ipcidr_set.h"
#include "config/nameserver.h"
#include "constant/adapter_type.h"
#include "constant/rule_type.h"
#include "dns/front.h"
#include "log/log.h"
#include "rules/common/geo.h"
#include "rules/wrapper/wrapper.h"

namespace orvane::config {

namespace json = boost::json;

namespace {

// Reads an optional list as a plain one. An unset list gives a reference to one static empty
// vector per element type; a set one gives a reference into l itself, so l has to outlive the use.
template <class T>
const std::vector<T>& Or(const List<T>& l) {
  static const std::vector<T> empty;
  return l ? *l : empty;
}

// A proxy name, joined into an error text as "[a b c]".
std::string BracketList(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += " ";
    s += names[i];
  }
  return s + "]";
}

// The two keys of a group that decide the build order.
struct GroupOrderOption {
  std::string name;
  std::vector<std::string> proxies;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Field<&GroupOrderOption::name>("Name", R"(group:"name")"),
        structure::Field<&GroupOrderOption::proxies>("Proxies", R"(group:"proxies,omitempty")"),
    };
    return f;
  }
};

// Lists the IPv4 and IPv6 addresses of the machine's interfaces with their prefix lengths. The
// values are copied out of the list that getifaddrs allocates, so it can be freed before the
// return.
Result<std::vector<netip::Prefix>> SystemInterfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "getifaddrs"));
  }
  std::vector<netip::Prefix> out;
  for (auto* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, and the family must not be read through a
    // null pointer.
    if (!a->ifa_addr) continue;
    int bits = 0;
    auto count = [](const uint8_t* p, size_t n) {
      int b = 0;
      for (size_t i = 0; i < n; ++i) b += __builtin_popcount(p[i]);
      return b;
    };
    std::optional<netip::Addr> ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip = netip::AddrFrom4(*reinterpret_cast<const std::array<uint8_t, 4>*>(&sin->sin_addr));
      if (a->ifa_netmask) {
        auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        bits = count(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip = netip::AddrFrom16(*reinterpret_cast<const std::array<uint8_t, 16>*>(&sin6->sin6_addr));
      if (a->ifa_netmask) {
        auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        bits = count(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      }
    }
    // Entries of another family, such as link-layer addresses, leave ip unset and are dropped
    // here.
    if (ip) out.push_back(netip::PrefixFrom(*ip, bits));
  }
  ::freeifaddrs(list);
  return out;
}

// A hook in env takes the place of the system query, so VerifyIP6 and the "lan" host entry both
// see the addresses it returns.
Result<std::vector<netip::Prefix>> InterfaceAddrs(const ParseEnv& env) {
  if (env.interface_addrs) return env.interface_addrs();
  return SystemInterfaceAddrs();
}


// Used as the starting value of a Result that a constructor from ParseEnv then overwrites. If that
// constructor is not set, this error is what remains and gets reported.
Error NotPlugged(std::string_view what) {
  return Errorf("%s: not available in this engine build", what);
}

constant::ProxyPtr WrapBuiltin(constant::ProxyAdapterPtr a, const ParseEnv& env) {
  return adapter::NewProxy(std::move(a), env.proxy_env.proxy);
}

}  // namespace

// ParseSniffer compares these texts with the upper-cased name from the settings, so they have to
// stay in capitals or the name no longer matches.
std::string_view String(SnifferType t) {
  switch (t) {
    case SnifferType::kTLS:
      return "TLS";
    case SnifferType::kHTTP:
      return "HTTP";
    case SnifferType::kQUIC:
      return "QUIC";
  }
  return "Unknown";
}

// The raw part is compared through its JSON form, so two settings count as equal when they render
// alike; a field that RawTunToJson leaves out would not be seen here.
bool operator==(const TunSettings& a, const TunSettings& b) {
  return RawTunToJson(a.raw) == RawTunToJson(b.raw) && a.inet4_address == b.inet4_address;
}
bool operator==(const TuicServerSettings& a, const TuicServerSettings& b) {
  return a.enable == b.enable && a.listen == b.listen && a.token == b.token && a.users == b.users &&
         a.certificate == b.certificate && a.private_key == b.private_key &&
         a.congestion_controller == b.congestion_controller && a.max_idle_time == b.max_idle_time &&
         a.authentication_timeout == b.authentication_timeout && a.alpn == b.alpn &&
         a.max_udp_relay_packet_size == b.max_udp_relay_packet_size && a.cwnd == b.cwnd;
}
// Field by field, so a new member of Inbound takes part only once it is added here. tun_record,
// which GeneralToJson reads, is not compared.
bool operator==(const Inbound& a, const Inbound& b) {
  return a.port == b.port && a.socks_port == b.socks_port && a.redir_port == b.redir_port &&
         a.tproxy_port == b.tproxy_port && a.mixed_port == b.mixed_port && a.tun == b.tun &&
         a.tuic_server == b.tuic_server && a.shadowsocks_config == b.shadowsocks_config &&
         a.vmess_config == b.vmess_config && a.authentication == b.authentication &&
         a.skip_auth_prefixes == b.skip_auth_prefixes && a.lan_allowed_ips == b.lan_allowed_ips &&
         a.lan_disallowed_ips == b.lan_disallowed_ips && a.allow_lan == b.allow_lan &&
         a.bind_address == b.bind_address && a.inbound_tfo == b.inbound_tfo &&
         a.inbound_mptcp == b.inbound_mptcp;
}

// ---- proxy names ----

std::shared_ptr<const std::vector<std::string>> ProxyNameList::Get() const {
  // Hands out a shared pointer to an immutable list. A reader keeps its own snapshot after the
  // lock is gone, even if Set replaces the list meanwhile.
  std::shared_lock lk(mu_);
  return names_;
}

// The new list is built before the lock is taken, and the old one, swapped into next, is released
// after the unlock, since lk is destroyed before next. Readers wait only for the swap.
void ProxyNameList::Set(std::vector<std::string> names) {
  auto next = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::unique_lock lk(mu_);
  names_.swap(next);
}

// ---- general settings, controller, users ----

General ParseGeneral(const RawConfig& raw) {
  // A removed setting is reported in the log only; the parse goes on without it.
  if (!raw.global_client_fingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set "
        "`client-fingerprint` directly on the proxy instead");
  }
  // Copies values without checking them. The tun and tuic_server parts of inbound keep their
  // defaults here: ParseTun and ParseRawConfig fill them later, once the DNS section is known.
  General g;
  auto& in = g.inbound;
  in.port = raw.port;
  in.socks_port = raw.socks_port;
  in.redir_port = raw.redir_port;
  in.tproxy_port = raw.tproxy_port;
  in.mixed_port = raw.mixed_port;
  in.shadowsocks_config = raw.shadowsocks_config;
  in.vmess_config = raw.vmess_config;
  in.allow_lan = raw.allow_lan;
  in.skip_auth_prefixes = Or(raw.skip_auth_prefixes);
  in.lan_allowed_ips = Or(raw.lan_allowed_ips);
  in.lan_disallowed_ips = Or(raw.lan_disallowed_ips);
  in.bind_address = raw.bind_address;
  in.inbound_tfo = raw.inbound_tfo;
  in.inbound_mptcp = raw.inbound_mptcp;
  g.unified_delay = raw.unified_delay;
  g.mode = raw.mode;
  g.log_level = raw.log_level;
  g.ipv6 = raw.ipv6;
  g.interface_name = raw.interface_name;
  g.routing_mark = raw.routing_mark;
  // Filled by position, so the order has to follow the fields of the target: geo_ip, mmdb, asn,
  // geo_site.
  g.geox_url = {raw.geox_url.geo_ip, raw.geox_url.mmdb, raw.geox_url.asn, raw.geox_url.geo_site};
  g.geo_auto_update = raw.geo_auto_update;
  g.geo_update_interval = raw.geo_update_interval;
  g.geodata_mode = raw.geodata_mode;
  g.geodata_loader = raw.geodata_loader;
  g.geosite_matcher = raw.geosite_matcher;
  g.tcp_concurrent = raw.tcp_concurrent;
  g.find_process_mode = raw.find_process_mode;
  g.global_ua = raw.global_ua;
  g.etag_support = raw.etag_support;
  g.keep_alive_idle = raw.keep_alive_idle;
  g.keep_alive_interval = raw.keep_alive_interval;
  g.disable_keep_alive = raw.disable_keep_alive;
  return g;
}

// Splits at the first colon, so a password may hold more of them: "user:pa:ss" gives "user" and
// "pa:ss". An entry without a colon is skipped silently.
std::vector<AuthUser> ParseAuthentication(const std::vector<std::string>& entries) {
  std::vector<AuthUser> users;
  for (const auto& e : entries) {
    size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  return users;
}

// Checks the dashboard folder and its name before copying the controller settings. An empty folder
// skips the path checks, and then env.paths is not needed.
Result<Controller> ParseController(const RawConfig& raw, const ParseEnv& env) {
  if (!raw.external_ui.empty()) {
    if (!env.paths) return Fail("external-ui: the engine has no path record");
    if (!env.paths->IsSafePath(raw.external_ui)) {
      return Fail(env.paths->ErrNotSafePath(raw.external_ui));
    }
    // An update replaces the whole folder: never the home directory or a folder holding it.
    namespace fs = std::filesystem;
    // Appending an empty element gives both paths a trailing slash, however they were written. The
    // comparison is on text alone, after "." and ".." are worked out; links are not looked at
    // here.
    fs::path home = fs::path(env.paths->HomeDir()).lexically_normal() / "";
    fs::path ui = fs::path(env.paths->Resolve(raw.external_ui)).lexically_normal() / "";
    auto rel = home.lexically_relative(ui);
    // rel leads from the dashboard folder to home. For home /home/u and folder /home it is "u/",
    // and for the same folder it is ".": neither starts with "..", so both are refused. For
    // /home/u/dash it is "../", which passes.
    if (!rel.empty() && (rel.begin() == rel.end() || *rel.begin() != "..")) {
      return Fail(Errorf("external UI folder is the home directory or holds it: %s",
                         raw.external_ui));
    }
  }
  // The name becomes a sub-folder of the dashboard folder, so it has to be a local path. It is
  // checked even when no folder is set.
  if (!raw.external_ui_name.empty() && !constant::path::HostRules().IsLocal(raw.external_ui_name)) {
    return Fail(Errorf("external UI name is not local: %s", raw.external_ui_name));
  }
  Controller c;
  c.external_controller = raw.external_controller;
  c.external_controller_tls = raw.external_controller_tls;
  c.external_controller_unix = raw.external_controller_unix;
  c.external_controller_pipe = raw.external_controller_pipe;
  c.external_controller_routing_mark = raw.external_controller_routing_mark;
  c.external_ui = raw.external_ui;
  c.external_ui_url = raw.external_ui_url;
  c.external_ui_name = raw.external_ui_name;
  c.external_doh_server = raw.external_doh_server;
  c.secret = raw.secret;
  c.cors.allow_origins = Or(raw.external_controller_cors.allow_origins);
  c.cors.allow_private_network = raw.external_controller_cors.allow_private_network;
  return c;
}

// Tells whether the machine has usable IPv6. When it says no, ParseRawConfig drops the IPv6
// fake-ip range and the TUN IPv6 addresses.
bool VerifyIP6(const ParseEnv& env) {
  // The variable skips the check only with one of these spellings of true; another value, "0" for
  // example, leaves the check in place.
  if (const char* v = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    std::string_view s(v);
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  }
  auto addrs = InterfaceAddrs(env);
  // If the addresses cannot be read, IPv6 is taken as present, so a failed query does not remove
  // settings.
  if (!addrs) return true;
  for (const auto& p : *addrs) {
    // An IPv4 address mapped into IPv6 becomes plain IPv4 here and so does not count as IPv6.
    netip::Addr a = p.addr().Unmap();
    if (a.Is6() && a.IsGlobalUnicast()) return true;
  }
  return false;
}

// ---- proxies and groups ----

Status ProxyGroupsDagSort(std::vector<json::object>& groups) {
  // The sort takes names that no remaining group lists and places them from the back of the
  // result. A node is a group or merely a listed name such as a plain proxy, in which case data
  // and option stay unset. indegree counts the listings of the name; outdegree and from are filled
  // only when a loop has to be reported.
  struct Node {
    int indegree = 0;
    int outdegree = 0;
    const json::object* data = nullptr;
    std::optional<GroupOrderOption> option;
    std::vector<std::string> from;
  };
  // Nodes in the order they were first seen, so that the sort is the same on every run.
  std::unordered_map<std::string, Node> graph;
  std::vector<std::string> order;
  // Finds or creates the node and notes new names in order. A node created directly in graph would
  // not be in order and would never be queued.
  auto node = [&](const std::string& name) -> Node& {
    auto [it, fresh] = graph.try_emplace(name);
    if (fresh) order.push_back(name);
    return it->second;
  };
  auto decoder = structure::NewTagDecoder("group");
  // Nodes point into these copies, so the vector must not change while the graph is in use. groups
  // itself is written only on success; a loop leaves it as it was.
  std::vector<json::object> copies = groups;
  for (const auto& mapping : copies) {
    GroupOrderOption opt;
    if (auto s = decoder.Decode(mapping, &opt); !s) {
      return Fail(Errorf("ProxyGroup %s: %s", opt.name, s.error().Text()));
    }
    // The node may exist already because an earlier group listed this name. Then data is still
    // null and is filled in now; data that is set means a second group of the same name.
    auto it = graph.find(opt.name);
    if (it != graph.end()) {
      if (it->second.data != nullptr) {
        return Fail(Errorf("ProxyGroup %s: duplicate group name", opt.name));
      }
      it->second.data = &mapping;
      it->second.option = opt;
    } else {
      Node& n = node(opt.name);
      n.data = &mapping;
      n.option = opt;
    }
    // A name listed twice in one group counts twice here, and the loop that takes the group out
    // subtracts it twice as well, so the numbers stay even.
    for (const auto& p : opt.proxies) {
      if (auto pit = graph.find(p); pit != graph.end()) {
        pit->second.indegree++;
      } else {
        node(p).indegree = 1;
      }
    }
  }

  std::deque<std::string> queue;
  for (const auto& name : order) {
    if (graph.at(name).indegree == 0) queue.push_back(name);
  }
  size_t placed = 0;
  // Filled from the end, so members come before the groups that list them. With A listing B and B
  // listing a plain proxy, A is taken first and goes to index 1, then B to index 0, and B is built
  // before A.
  std::vector<json::object> sorted(groups.size());
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    if (it->second.option) {
      ++placed;
      sorted[groups.size() - placed] = *it->second.data;
      for (const auto& p : it->second.option->proxies) {
        auto pit = graph.find(p);
        if (pit == graph.end()) continue;
        if (--pit->second.indegree == 0) queue.push_back(p);
      }
    }
    graph.erase(it);
  }
  // In a loop each name is listed by another one in it, so no indegree reaches 0 and these nodes
  // stay behind.
  if (graph.empty()) {
    groups = std::move(sorted);
    return Ok();
  }

  // A loop: peel off the groups that only lead into the loop from outside.
  std::vector<std::string> remaining;
  for (const auto& name : order) {
    if (graph.count(name)) remaining.push_back(name);
  }
  // Builds the reverse edges between the nodes that are left. Members already taken out are not in
  // graph and add nothing to outdegree.
  for (const auto& name : remaining) {
    Node& n = graph.at(name);
    if (!n.option) continue;
    for (const auto& p : n.option->proxies) {
      auto pit = graph.find(p);
      if (pit == graph.end()) continue;
      n.outdegree++;
      pit->second.from.push_back(name);
    }
  }
  // Names with no member left, such as a plain proxy listed by a looped group, cannot be part of a
  // loop and go first. Their listers follow when they run out of members too.
  std::deque<std::string> q2;
  for (const auto& name : remaining) {
    if (graph.at(name).outdegree == 0) q2.push_back(name);
  }
  while (!q2.empty()) {
    std::string name = q2.front();
    q2.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const auto& f : it->second.from) {
      auto fit = graph.find(f);
      if (fit == graph.end()) continue;
      if (--fit->second.outdegree == 0) q2.push_back(f);
    }
    graph.erase(it);
  }
  // Example: A lists B, B lists A and p, C lists A. The sort takes out C, the second pass takes
  // out p, and the error names "[A B]".
  std::vector<std::string> loop;
  for (const auto& name : remaining) {
    if (graph.count(name)) loop.push_back(name);
  }
  return Fail(Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s",
                     BracketList(loop)));
}

namespace {

// Follows the single dialer-proxy link from name to name, with path holding the names passed so
// far. a to b to a finds a in the path and reports a cycle; a name that has no dialer-proxy of its
// own ends the walk.
bool DialerCycle(const std::string& name, const std::map<std::string, std::string>& dialers,
                 std::unordered_set<std::string>& visited, std::vector<std::string>& path) {
  for (const auto& p : path) {
    if (p == name) return true;
  }
  if (visited.count(name)) return false;
  visited.insert(name);
  path.push_back(name);
  auto it = dialers.find(name);
  if (it == dialers.end()) return false;
  return DialerCycle(it->second, dialers, visited, path);
}

}  // namespace

// Each proxy and group may name another one to dial through. Both steps need the complete map, so
// ParseProxies calls this after the groups and GLOBAL are in.
Status ValidateDialerProxies(const ProxyMap& proxies) {
  std::map<std::string, std::string> dialers;
  for (const auto& [name, proxy] : proxies) {
    std::string dp = proxy->ProxyInfo().dialer_proxy;
    if (dp.empty()) continue;
    if (!proxies.count(dp)) {
      return Fail(Errorf("proxy [%s] dialer-proxy [%s] not found", name, dp));
    }
    dialers[name] = dp;
  }
  // Every start gets a fresh path and visited set. A proxy that only leads into a cycle is
  // reported as well, since its own walk meets a name twice.
  for (const auto& [name, _] : dialers) {
    std::unordered_set<std::string> visited;
    std::vector<std::string> path;
    if (DialerCycle(name, dialers, visited, path)) {
      return Fail(Errorf("proxy [%s] has circular dialer-proxy dependency", name));
    }
  }
  return Ok();
}

// Builds the built-in proxies, then the configured ones, the providers, the groups in dependency
// order and, where plugged in, the default provider with GLOBAL. raw is not const because its
// group list is sorted in place.
Result<std::pair<ProxyMap, ProviderMap>> ParseProxies(RawConfig& raw, const ParseEnv& env) {
  ProxyMap proxies;
  ProviderMap providers;
  const auto& oenv = env.proxy_env.outbound;
  if (oenv) {
    namespace ob = adapter::outbound;
    proxies["DIRECT"] = WrapBuiltin(ob::NewDirect(oenv), env);
    proxies["REJECT"] = WrapBuiltin(ob::NewReject(oenv), env);
    proxies["REJECT-DROP"] = WrapBuiltin(ob::NewRejectDrop(oenv), env);
    proxies["COMPATIBLE"] = WrapBuiltin(ob::NewCompatible(oenv), env);
    proxies["PASS"] = WrapBuiltin(ob::NewPass(oenv), env);
    proxies["PASS-RULE"] = WrapBuiltin(ob::NewPassRule(oenv), env);
  }
  // Collects the names in the order of the configuration, groups included, for the default
  // provider and for env.proxy_names. REJECT-DROP, COMPATIBLE and the PASS proxies are in the map
  // but not in this list.
  std::vector<std::string> names = {"DIRECT", "REJECT"};
  std::vector<std::string> proxy_names;

  const auto& entries = Or(raw.proxy);
  for (size_t i = 0; i < entries.size(); ++i) {
    // A constructor in env comes first, then the engine's own parser if the outbound environment
    // is set; with neither, the error stays. A configuration without proxies never gets here and
    // needs no constructor.
    Result<constant::ProxyPtr> p = Fail(NotPlugged("proxies"));
    if (env.proxy) {
      p = env.proxy(entries[i]);
    } else if (oenv) {
      p = adapter::ParseProxy(entries[i], env.proxy_env, {adapter::WithTunnelForAPI(env.tunnel)});
    }
    if (!p) return Fail(Errorf("proxy %d: %w", i, p.error()));
    std::string name = (*p)->Name();
    // The built-ins are in the map already, so a configured proxy called DIRECT is refused as a
    // duplicate too.
    if (proxies.count(name)) return Fail(Errorf("proxy %s is the duplicate name", name));
    proxies[name] = *p;
    names.push_back(name);
    proxy_names.push_back(name);
  }

  // An unset group list becomes an empty one, so the code below has one list to work on and the
  // sort changes raw directly.
  auto& groups = raw.proxy_group ? *raw.proxy_group : raw.proxy_group.emplace();
  bool has_global = false;
  // Names are taken before the sort, which keeps them in the written order. This also makes sure
  // each group has a text name before the sort decodes it.
  for (size_t k = 0; k < groups.size(); ++k) {
    auto it = groups[k].find("name");
    if (it == groups[k].end() || !it->value().is_string()) {
      return Fail(Errorf("proxy group %d: missing name", k));
    }
    std::string name(it->value().get_string());
    names.push_back(name);
    if (name == "GLOBAL") has_global = true;
  }
  if (auto s = ProxyGroupsDagSort(groups); !s) return Fail(s.error());

  std::vector<std::string> provider_names;
  if (raw.proxy_provider) {
    for (const auto& [name, options] : *raw.proxy_provider) {
      // Reserved, because the provider built from all the names is stored under this key further
      // down and would overwrite it.
      if (name == "default") {
        return Fail(Errorf("can not defined a provider called `%s`", name));
      }
      Result<constant::provider::ProxyProviderPtr> pd = Fail(NotPlugged("proxy providers"));
      if (env.proxy_provider) pd = env.proxy_provider(name, options);
      if (!pd) return Fail(Errorf("parse proxy provider %s error: %w", name, pd.error()));
      providers[name] = *pd;
      provider_names.push_back(name);
    }
  }
  // Groups get both name lists sorted, so what they are handed does not depend on the order of the
  // entries in the configuration.
  std::sort(proxy_names.begin(), proxy_names.end());
  std::sort(provider_names.begin(), provider_names.end());

  // Runs over the sorted list, so the groups a group lists are in proxies by the time it is built.
  for (size_t m = 0; m < groups.size(); ++m) {
    Result<constant::ProxyPtr> g = Fail(NotPlugged("proxy groups"));
    if (env.proxy_group)
      g = env.proxy_group(groups[m], proxies, providers, proxy_names, provider_names);
    if (!g) return Fail(Errorf("proxy group[%d]: %w", m, g.error()));
    std::string name = (*g)->Name();
    // Also catches a group that shares its name with a proxy; the sort only finds two groups of
    // one name.
    if (proxies.count(name)) return Fail(Errorf("proxy group %s: the duplicate name", name));
    proxies[name] = *g;
  }

  // The provider "default" and the built-in "GLOBAL" exist only where their constructors are
  // plugged in; without them a rule or port forward naming GLOBAL fails as any unknown name.
  if (env.default_provider) {
    std::vector<constant::ProxyPtr> members;
    for (const auto& n : names) {
      auto it = proxies.find(n);
      // DIRECT and REJECT are always in names but reach the map only with an outbound environment,
      // hence the lookup.
      if (it == proxies.end()) continue;
      auto t = it->second->Type();
      if (t == constant::AdapterType::kPass || t == constant::AdapterType::kPassRule) continue;
      members.push_back(it->second);
    }
    auto def = env.default_provider(members);
    if (!def) return Fail(def.error());
    providers["default"] = *def;
    // A configured group called GLOBAL takes the place of the built-in one. GLOBAL is added after
    // members is filled and so is not a member of the default provider.
    if (!has_global && env.global_group) {
      auto global = env.global_group(*def, proxies["COMPATIBLE"]);
      if (!global) return Fail(Errorf("new GLOBAL proxy group error: %w", global.error()));
      proxies["GLOBAL"] = *global;
    }
  }

  if (auto s = ValidateDialerProxies(proxies); !s) return Fail(s.error());
  // Published last, so an error anywhere above leaves the earlier list in place.
  if (env.proxy_names) env.proxy_names->Set(std::move(names));
  return std::make_pair(std::move(proxies), std::move(providers));
}

// ---- rules ----

Result<RuleProviderMap> ParseRuleProviders(const RawConfig& raw, const ParseEnv& env) {
  RuleProviderMap out;
  if (!raw.rule_provider) return out;
  for (const auto& [name, options] : *raw.rule_provider) {
    // Asked inside the loop, so an empty provider section needs no constructor.
    if (!env.rule_provider) return Fail(NotPlugged("rule providers"));
    auto p = env.rule_provider(name, json::value(options));
    if (!p) return Fail(p.error());
    out[name] = *p;
  }
  return out;
}

// Serves both the main rules and the sub-rules. format is the label for the error texts, and the
// value "rules" also decides whether the rules get wrapped. Order is kept, one rule for each line.
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines,
                                                  const ProxyMap& proxies,
                                                  const RuleProviderMap& providers,
                                                  const rules::common::SubRuleMapPtr& sub_rules,
                                                  std::string_view format, const ParseEnv& env) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::common::ParseRulePayload(line, true);
    if (p.target.empty()) return Fail(Errorf("%s[%d] [%s] error: format invalid", format, i, line));
    // The target has to be a known proxy or group. Otherwise only the type SUB-RULE is accepted,
    // with the name of a known sub-rule as its target.
    if (!proxies.count(p.target)) {
      if (p.type == "SUB-RULE") {
        if (!sub_rules || !sub_rules->count(p.target)) {
          return Fail(
              Errorf("%s[%d] [%s] error: sub-rule [%s] not found", format, i, line, p.target));
        }
      } else {
        return Fail(Errorf("%s[%d] [%s] error: proxy [%s] not found", format, i, line, p.target));
      }
    }
    auto r = rules::ParseRule(p.type, p.payload, p.target, p.params, sub_rules, env.rule_ctx);
    if (!r) return Fail(Errorf("%s[%d] [%s] error: %s", format, i, line, r.error().Text()));
    // A rule may refer to rule sets by name. They are checked now, so a wrong name fails the parse
    // with the index of its line.
    for (const auto& name : (*r)->ProviderNames()) {
      if (!providers.count(name)) {
        return Fail(Errorf("%s[%d] [%s] error: rule set [%s] not found", format, i, line, name));
      }
    }
    // Only the main list is wrapped; sub-rules keep the bare rule objects.
    if (format == "rules") {
      out.push_back(std::make_shared<rules::wrapper::RuleWrapper>(*r));
    } else {
      out.push_back(*r);
    }
  }
  return out;
}

namespace {

// Walks depth first through the SUB-RULE targets, with path holding the way from the start to
// name. name has to be in map: the caller passes its keys, and the recursion checks the target
// first.
Status VerifySubRuleCircularReferences(const std::string& name,
                                       const rules::common::SubRuleMap& map,
                                       std::vector<std::string> path) {
  path.push_back(name);
  const auto& list = map.at(name);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->RuleType() != constant::RuleType::kSubRules) continue;
    std::string target = list[i]->Adapter();
    if (!map.count(target)) {
      return Fail(Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target));
    }
    // path is passed by value, so each branch sees only its own ancestors. Two rules that reach
    // the same sub-rule on separate ways are no cycle; a to b to a is, and is reported as
    // "a->b->a".
    for (const auto& p : path) {
      if (p == target) {
        std::string chain;
        for (const auto& q : path) chain += q + "->";
        return Fail(Errorf("sub-rule error: circular references [%s]", chain + target));
      }
    }
    if (auto s = VerifySubRuleCircularReferences(target, map, path); !s) return s;
  }
  return Ok();
}

}  // namespace

// Three passes: reserve the names, parse the lists, look for cycles. Without a sub-rule section
// the result is an empty map, not a null pointer.
Result<rules::common::SubRuleMapPtr> ParseSubRules(const RawConfig& raw, const ProxyMap& proxies,
                                                   const RuleProviderMap& providers,
                                                   const ParseEnv& env) {
  auto map = std::make_shared<rules::common::SubRuleMap>();
  if (!raw.sub_rules) return map;
  // An empty list under each name lets a sub-rule refer to one written later: ParseRules asks only
  // whether the target is in the map.
  for (const auto& [name, _] : *raw.sub_rules) (*map)[name];
  for (const auto& [name, lines] : *raw.sub_rules) {
    if (name.empty()) return Fail(Error::New("sub-rule name is empty"));
    auto list = ParseRules(lines, proxies, providers, map, "sub-rules[" + name + "]", env);
    if (!list) return Fail(list.error());
    (*map)[name] = std::move(*list);
  }
  // Runs only after all lists are filled, since a list still empty would hide its references.
  for (const auto& [name, _] : *raw.sub_rules) {
    if (auto s = VerifySubRuleCircularReferences(name, *map, {}); !s) return Fail(s.error());
  }
  return map;
}

// ---- hosts ----

Result<std::shared_ptr<HostsTrie>> ParseHosts(const RawConfig& raw, const ParseEnv& env) {
  auto trie = std::make_shared<HostsTrie>();
  // Goes in before the configured hosts. A failure here is logged and does not end the parse.
  if (auto s = trie->Insert("localhost", HostValue{false, {netip::MustParseAddr("127.0.0.1")}, {}});
      !s) {
    log::Errorln("insert localhost to host error: %s", s.error().Text());
  }
  if (raw.hosts) {
    for (const auto& kv : *raw.hosts) {
      std::string key(kv.key());
      auto texts = utils::ToStringSlice(kv.value());
      if (!texts) return Fail(texts.error());
      // The single value "lan" stands for the machine's own addresses. It is replaced only when it
      // is alone; in a longer list it is an ordinary text.
      if (texts->size() == 1 && (*texts)[0] == "lan") {
        auto addrs = InterfaceAddrs(env);
        if (!addrs) {
          log::Errorln("insert lan to host error: %s", addrs.error().Text());
        } else {
          texts->clear();
          for (const auto& p : *addrs) {
            netip::Addr a = p.addr();
            // Loopback and link-local addresses are left out. If nothing else remains, the list is
            // empty and the entry is refused below.
            if (a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
            texts->push_back(a.String());
          }
        }
      }
      // The value as written, for the error text.
      auto written = [&] {
        if (kv.value().is_string()) return std::string(kv.value().get_string());
        std::string s = "[";
        for (size_t i = 0; i < texts->size(); ++i) s += (i ? " " : "") + (*texts)[i];
        return s + "]";
      };
      // An empty list, a bad address or an alias without a dot (leading and trailing dots
      // dropped) is not a host entry.
      auto made = dns::NewHostValue(*texts);
      if (!made) return Fail(Errorf("%s is not a valid value", written()));
      HostValue hv{made->IsDomain, std::move(made->IPs), std::move(made->Domain)};
      if (hv.is_domain) {
        // Walk the alias chain already in the trie; stop at an entry met before, which a
        // wildcard that covers its own target would return again and again.
        std::unordered_set<const void*> seen;
        // With a.test pointing to b.test already in the trie, adding b.test pointing to a.test
        // finds the first entry, whose target is the new key, and fails. The check has to come
        // before the insert, which moves hv away.
        const auto* n = trie->Search(hv.domain);
        while (n && n->Data().is_domain) {
          if (n->Data().domain == key) {
            return Fail(Errorf("%s, there is a cycle in domain name mapping", key));
          }
          if (!seen.insert(n).second) break;
          n = trie->Search(n->Data().domain);
        }
      }
      (void)trie->Insert(key, std::move(hv));
    }
  }
  // Done once, after the last insert.
  trie->Optimize();
  return trie;
}

// ---- DNS ----

namespace {

bool PureIPServer(const dns::NameServer& ns) {
  if (auto hp = netip::SplitHostPort(ns.Addr); hp && netip::ParseAddr(hp->host)) return true;
  auto u = common::convert::ParseUrl(ns.Addr);
  if (!u) return true;
  std::string host = u->Hostname();
  if (netip::ParseAddr(host)) return true;
  if (auto hp = netip::SplitHostPort(host); hp && netip::ParseAddr(hp->host)) return true;
  return false;
}

}  // namespace

// Checks and converts the DNS section. Much of it runs with DNS switched off too: only the empty
// name server list is tied to enable, while bad server entries or ranges fail in either case.
Result<DNS> ParseDNS(const RawConfig& raw, const RuleProviderMap& providers, const ParseEnv& env) {
  const RawDNS& cfg = raw.dns;
  if (cfg.enable && Or(cfg.name_server).empty()) {
    return Fail(Error::New("if DNS configuration is turned on, NameServer cannot be empty"));
  }
  if (cfg.respect_rules && Or(cfg.proxy_server_nameserver).empty()) {
    return Fail(Error::New(
        "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be "
        "empty"));
  }
  DNS d;
  d.enable = cfg.enable;
  d.prefer_h3 = cfg.prefer_h3;
  d.ipv6 = cfg.ipv6;
  d.ipv6_timeout = cfg.ipv6_timeout;
  d.use_hosts = cfg.use_hosts;
  d.use_system_hosts = cfg.use_system_hosts;
  d.listen = cfg.listen;
  d.listen_routing_mark = cfg.listen_routing_mark;
  d.enhanced_mode = cfg.enhanced_mode;
  d.cache_algorithm = cfg.cache_algorithm;
  d.cache_max_size = cfg.cache_max_size;

  // Holds the address of providers, not a copy, for the domain and address lists that may refer to
  // rule sets.
  MatcherEnv menv{env.rule_ctx.geo, &providers};
  auto ns = ParseNameServer(Or(cfg.name_server), cfg.respect_rules, cfg.prefer_h3);
  if (!ns) return Fail(ns.error());
  d.name_server = std::move(*ns);
  auto fb = ParseNameServer(Or(cfg.fallback), cfg.respect_rules, cfg.prefer_h3);
  if (!fb) return Fail(fb.error());
  d.fallback = std::move(*fb);
  auto pol = ParseNameServerPolicy(cfg.name_server_policy ? &*cfg.name_server_policy : nullptr,
                                   menv, cfg.respect_rules, cfg.prefer_h3);
  if (!pol) return Fail(pol.error());
  d.name_server_policy = std::move(*pol);
  // respect_rules is passed for the main and fallback servers and the main policy. The servers for
  // proxy names, their policy, and the direct and default servers get false, whatever the setting
  // says.
  auto psn = ParseNameServer(Or(cfg.proxy_server_nameserver), false, cfg.prefer_h3);
  if (!psn) return Fail(psn.error());
  d.proxy_server_nameserver = std::move(*psn);
  auto psp = ParseNameServerPolicy(
      cfg.proxy_server_nameserver_policy ? &*cfg.proxy_server_nameserver_policy : nullptr, menv,
      false, cfg.prefer_h3);
  if (!psp) return Fail(psp.error());
  d.proxy_server_policy = std::move(*psp);
  // A policy only refines the choice among proxy name servers, so it is refused when there is no
  // such server to begin with.
  if (!d.proxy_server_policy.empty() && d.proxy_server_nameserver.empty()) {
    return Fail(Error::New(
        "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"));
  }
  auto direct = ParseNameServer(Or(cfg.direct_nameserver), false, cfg.prefer_h3);
  if (!direct) return Fail(direct.error());
  d.direct_nameserver = std::move(*direct);
  d.direct_follow_policy = cfg.direct_nameserver_follow_policy;

  // Required even when DNS is off.
  if (Or(cfg.default_nameserver).empty()) {
    return Fail(Error::New("default nameserver should have at least one nameserver"));
  }
  auto def = ParseNameServer(Or(cfg.default_nameserver), false, cfg.prefer_h3);
  if (!def) return Fail(def.error());
  // Each entry has to be given by address, as a name would itself need resolving. The system
  // resolver is exempt, having no address to look at.
  for (const auto& s : *def) {
    if (s.Net == "system") continue;
    if (!PureIPServer(s)) return Fail(Error::New("default nameserver should be pure IP"));
  }
  d.default_nameserver = std::move(*def);

  if (!cfg.fake_ip_range.empty()) {
    auto p = netip::ParsePrefix(cfg.fake_ip_range);
    if (!p) return Fail(p.error());
    if (!p->addr().Is4()) return Fail(Error::New("dns.fake-ip-range must be a IPv4 prefix"));
    d.fake_ip_range = *p;
  }
  if (!cfg.fake_ip_range6.empty()) {
    auto p = netip::ParsePrefix(cfg.fake_ip_range6);
    if (!p) return Fail(p.error());
    if (!p->addr().Is6()) return Fail(Error::New("dns.fake-ip-range6 must be a IPv6 prefix"));
    d.fake_ip_range6 = *p;
  }

  if (cfg.enhanced_mode == constant::DNSMode::kFakeIP) {
    std::unique_ptr<component::trie::DomainTrie<bool>> host;
    // Without fallback servers host stays null, and ParseDomain starts from no trie.
    if (!d.fallback.empty()) {
      host = std::make_unique<component::trie::DomainTrie<bool>>();
      // The names of the fallback servers always get real answers. Their addresses carry a
      // port ("dns.test:853"), which no domain pattern accepts, so the host part is what goes in.
      for (const auto& f : d.fallback) {
        std::string name = f.Addr;
        if (auto hp = netip::SplitHostPort(f.Addr)) name = hp->host;
        // A server given by address has no name to except from fake answers.
        if (netip::ParseAddr(name)) continue;
        (void)host->Insert(name, true);
      }
    }
    FakeIPSkipper skipper;
    skipper.mode = cfg.fake_ip_filter_mode;
    // In rule mode the filter lines are rules that end in an action; in the other modes they are
    // domain patterns. The skipper gets either rules or host, never both.
    if (cfg.fake_ip_filter_mode == constant::FilterMode::kRule) {
      auto r = ParseFakeIPRules(Or(cfg.fake_ip_filter), providers, env);
      if (!r) return Fail(r.error());
      skipper.rules = std::move(*r);
    } else {
      auto h = ParseDomain(Or(cfg.fake_ip_filter), std::move(host), "dns.fake-ip-filter", menv);
      if (!h) return Fail(h.error());
      skipper.host = std::move(*h);
    }
    d.fake_ip_skipper = std::move(skipper);
    d.fake_ip_ttl = cfg.fake_ip_ttl;
    // Handles the IPv4 and the IPv6 range alike, through pointers to the fields of d. A range that
    // is not set gets no pool, and the pool constructor is needed only if one is.
    for (auto [range, pool] : {std::pair{&d.fake_ip_range, &d.fake_ip_pool},
                               std::pair{&d.fake_ip_range6, &d.fake_ip_pool6}}) {
      if (!*range) continue;
      if (!env.fake_ip_pool) return Fail(NotPlugged("fake-ip pools"));
      auto p = env.fake_ip_pool(**range, 1000, raw.profile.store_fake_ip);
      if (!p) return Fail(p.error());
      *pool = *p;
    }
    // One range is enough. Because ParseRawConfig clears the IPv6 range when IPv6 is off or not
    // found, a configuration with only that range fails here on such a machine.
    if (!d.fake_ip_range && !d.fake_ip_range6) {
      return Fail(
          Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"));
    }
  }

  // The filters judge answers against the fallback servers, so without any they are not read at
  // all, and a bad filter entry goes unreported.
  if (!d.fallback.empty()) {
    const auto& ff = cfg.fallback_filter;
    if (ff.geoip) {
      auto g = rules::common::NewGEOIP(env.rule_ctx.geo, ff.geoip_code, "dns.fallback-filter.geoip",
                                       false, true);
      if (!g) return Fail(Errorf("load GeoIP dns fallback filter error, %w", g.error()));
      auto geoip = std::dynamic_pointer_cast<rules::common::GEOIP>(*g);
      d.fallback_ip_filter.push_back(geoip->DnsFallbackFilter());
    }
    if (!Or(ff.ipcidr).empty()) {
      auto set = std::make_shared<component::cidr::IpCidrSet>();
      const auto& list = *ff.ipcidr;
      for (size_t i = 0; i < list.size(); ++i) {
        if (auto s = set->AddIpCidrForString(list[i]); !s) {
          return Fail(Errorf("DNS FallbackIP[%d] format error: %w", i, s.error()));
        }
      }
      // Comes after the last range and before the set is shared as a filter.
      if (auto s = set->Merge(); !s) return Fail(s.error());
      d.fallback_ip_filter.push_back(set);
    }
    if (!Or(ff.domain).empty()) {
      component::trie::DomainTrie<bool> trie;
      const auto& list = *ff.domain;
      for (size_t i = 0; i < list.size(); ++i) {
        if (auto s = trie.Insert(list[i], true); !s) {
          return Fail(Errorf("DNS FallbackDomain[%d] format error: %w", i, s.error()));
        }
      }
      // The trie is local and only a builder: the filter keeps the set made from it. No set, no
      // filter.
      if (auto set = trie.NewDomainSet()) d.fallback_domain_filter.push_back(set);
    }
    if (!Or(ff.geosite).empty()) {
      log::Warnln(
          "replace fallback-filter.geosite with nameserver-policy, it will be removed in the "
          "future");
      const auto& list = *ff.geosite;
      for (size_t i = 0; i < list.size(); ++i) {
        auto g =
            rules::common::NewGEOSITE(env.rule_ctx.geo, list[i], "dns.fallback-filter.geosite");
        if (!g) return Fail(Errorf("DNS FallbackGeosite[%d] format error: %w", i, g.error()));
        d.fallback_domain_filter.push_back(
            std::dynamic_pointer_cast<const constant::DomainMatcher>(*g));
      }
    }
    d.fallback_lazy_query = cfg.fallback_lazy_query;
  }
  return d;
}

// Reads "type,payload,action" lines, where the action stands in the place a proxy name has in
// ordinary rules. The rules keep their order, and the first bad line ends the parse with its
// index.
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderMap& providers,
                                                        const ParseEnv& env) {
  using constant::provider::RuleBehavior;
  std::vector<constant::RulePtr> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::common::ParseRulePayload(line, true);
    // Lower-cased first, so "Real-IP" is accepted, and the rule is made with the lower-case form
    // as its target.
    std::string action = strings::ToLower(p.target);
    if (action != "fake-ip" && action != "real-ip") {
      return Fail(Errorf(
          "dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'",
          i, line, action));
    }
    if (p.type == "RULE-SET") {
      auto it = providers.find(p.payload);
      if (it == providers.end()) {
        return Fail(Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", i, line,
                           p.payload));
      }
      auto behavior = it->second->Behavior();
      // Address ranges cannot decide here, because the question is asked about a name before there
      // is an address. A classical set may mix both kinds, so it is accepted with a warning.
      if (behavior == RuleBehavior::kIPCIDR) {
        return Fail(
            Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set behavior is %s, must be domain or "
                   "classical",
                   i, line, constant::provider::String(behavior)));
      }
      if (behavior == RuleBehavior::kClassical) {
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", p.payload,
                    constant::provider::String(behavior));
      }
    }
    // Sub-rules are not offered: the map is null.
    auto r = rules::ParseRule(p.type, p.payload, action, p.params, nullptr, env.rule_ctx);
    if (!r) return Fail(Errorf("dns.fake-ip-filter[%d] [%s] error: %w", i, line, r.error()));
    static const std::unordered_set<std::string> kAllowed = {
        "DOMAIN",          "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX",
        "DOMAIN-WILDCARD", "GEOSITE",       "RULE-SET",       "MATCH"};
    // Asked after the rule was parsed, so a malformed line is reported as such first. A
    // well-formed IP-CIDR line gets as far as this and is refused.
    if (!kAllowed.count(p.type)) {
      return Fail(Errorf(
          "dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based "
          "rules allowed",
          i, line, p.type));
    }
    out.push_back(*r);
  }
  return out;
}

// ---- TUN and sniffer ----

void ParseTun(const RawTun& tun, const DNS& dns, General& general) {
  // Needs the parsed DNS section. The fallback range applies when no fake-ip range is set.
  netip::Prefix range =
      dns.fake_ip_range ? *dns.fake_ip_range : netip::MustParsePrefix("198.18.0.1/16");
  TunSettings t;
  t.raw = tun;
  t.inet4_address = {netip::PrefixFrom(range.addr(), 30)};
  general.inbound.tun = std::move(t);
}

// Accepts two ways of writing the protocols: the sniff map with ports and override for each, or
// the older list with one port set for all. The older one is read only if the map is unset or
// empty.
Result<SnifferSettings> ParseSniffer(const RawSniffer& raw, const RuleProviderMap& providers,
                                     const ParseEnv& env) {
  SnifferSettings s;
  s.enable = raw.enable;
  s.force_dns_mapping = raw.force_dns_mapping;
  s.parse_pure_ip = raw.parse_pure_ip;
  constexpr SnifferType kTypes[] = {SnifferType::kTLS, SnifferType::kHTTP, SnifferType::kQUIC};
  // Stores cfg under the protocol of that name, in any letter case: "tls" and "TLS" are the same.
  // An unknown name is an error; a name given twice keeps the later settings.
  auto assign = [&](const std::string& name, SnifferConfig cfg) -> Status {
    bool found = false;
    for (auto t : kTypes) {
      if (String(t) == strings::ToUpper(name)) {
        s.sniffers[t] = cfg;
        found = true;
      }
    }
    if (!found) return Fail(Errorf("not find the sniffer[%s]", name));
    return Ok();
  };
  if (raw.sniff && !raw.sniff->empty()) {
    for (const auto& [name, entry] : *raw.sniff) {
      auto ports = utils::NewUnsignedRangesFromList<uint16_t>(Or(entry.ports));
      if (!ports) return Fail(ports.error());
      // The override of the entry wins; without one the general setting applies.
      SnifferConfig cfg{entry.override_dest.value_or(raw.override_dest), *ports};
      if (auto st = assign(name, cfg); !st) return Fail(st.error());
    }
  } else {
    if (raw.enable && !Or(raw.sniffing).empty()) log::Warnln("Deprecated: Use Sniff instead");
    auto ports = utils::NewUnsignedRangesFromList<uint16_t>(Or(raw.ports));
    if (!ports) return Fail(ports.error());
    for (const auto& name : Or(raw.sniffing)) {
      if (auto st = assign(name, SnifferConfig{raw.override_dest, *ports}); !st) {
        return Fail(st.error());
      }
    }
  }
  // From here on the lists are read whether or not sniffing is enabled, so a bad entry fails in
  // both cases.
  MatcherEnv menv{env.rule_ctx.geo, &providers};
  auto force = ParseDomain(Or(raw.force_domain), nullptr, "sniffer.force-domain", menv);
  if (!force) return Fail(Errorf("error in force-domain, error:%w", force.error()));
  s.force_domain = std::move(*force);
  auto src = ParseIPCIDR(Or(raw.skip_src_address), "sniffer.skip-src-address", menv);
  if (!src) return Fail(Errorf("error in skip-src-address, error:%w", src.error()));
  s.skip_src_address = std::move(*src);
  auto dst = ParseIPCIDR(Or(raw.skip_dst_address), "sniffer.skip-dst-address", menv);
  if (!dst) return Fail(Errorf("error in skip-dst-address, error:%w", dst.error()));
  s.skip_dst_address = std::move(*dst);
  auto skip = ParseDomain(Or(raw.skip_domain), nullptr, "sniffer.skip-domain", menv);
  if (!skip) return Fail(Errorf("error in skip-domain, error:%w", skip.error()));
  s.skip_domain = std::move(*skip);
  return s;
}

// Writes the listener ports and server settings as JSON under the keys of the configuration. The
// tuic part holds the same twelve fields that its operator== compares, certificate, private key
// and users included.
json::object FixedServerSettings(const Inbound& in) {
  auto texts = [](const std::vector<std::string>& l) {
    json::array a;
    for (const auto& t : l) a.push_back(json::string(t));
    return a;
  };
  const auto& t = in.tuic_server;
  json::object users;
  for (const auto& [k, v] : t.users) users[k] = v;
  json::object tuic{{"enable", t.enable},
                    {"listen", t.listen},
                    {"token", texts(t.token)},
                    {"users", std::move(users)},
                    {"certificate", t.certificate},
                    {"private-key", t.private_key},
                    {"congestion-controller", t.congestion_controller},
                    {"max-idle-time", t.max_idle_time},
                    {"authentication-timeout", t.authentication_timeout},
                    {"alpn", texts(t.alpn)},
                    {"max-udp-relay-packet-size", t.max_udp_relay_packet_size},
                    {"cwnd", t.cwnd}};
  return json::object{{"port", in.port},
                      {"socks-port", in.socks_port},
                      {"redir-port", in.redir_port},
                      {"tproxy-port", in.tproxy_port},
                      {"mixed-port", in.mixed_port},
                      {"ss-config", in.shadowsocks_config},
                      {"vmess-config", in.vmess_config},
                      {"tuic-server", std::move(tuic)}};
}

// Renders the general settings with the keys of the configuration. Unlike FixedServerSettings, it
// shows only enable and listen of the tuic server.
json::value GeneralToJson(const General& g) {
  const auto& in = g.inbound;
  auto prefixes = [](const std::vector<netip::Prefix>& l) {
    json::array a;
    for (const auto& p : l) a.push_back(json::string(p.String()));
    return a;
  };
  json::object o;
  o["port"] = in.port;
  o["socks-port"] = in.socks_port;
  o["redir-port"] = in.redir_port;
  o["tproxy-port"] = in.tproxy_port;
  o["mixed-port"] = in.mixed_port;
  boost::system::error_code ec;
  // A recorded TUN state is used as it is when it parses to an object. An empty, broken or
  // non-object record falls back to the configured settings with the derived IPv4 address added.
  json::value tun = in.tun_record.empty() ? json::value() : json::parse(in.tun_record, ec);
  if (in.tun_record.empty() || ec || !tun.is_object()) {
    tun = RawTunToJson(in.tun.raw);
    tun.as_object()["inet4-address"] = prefixes(in.tun.inet4_address);
  }
  o["tun"] = std::move(tun);
  json::object tuic;
  tuic["enable"] = in.tuic_server.enable;
  tuic["listen"] = in.tuic_server.listen;
  o["tuic-server"] = std::move(tuic);
  o["ss-config"] = in.shadowsocks_config;
  o["vmess-config"] = in.vmess_config;
  json::array auth;
  for (const auto& a : in.authentication) auth.push_back(json::string(a));
  o["authentication"] = std::move(auth);
  o["skip-auth-prefixes"] = prefixes(in.skip_auth_prefixes);
  o["lan-allowed-ips"] = prefixes(in.lan_allowed_ips);
  o["lan-disallowed-ips"] = prefixes(in.lan_disallowed_ips);
  o["allow-lan"] = in.allow_lan;
  o["bind-address"] = in.bind_address;
  o["inbound-tfo"] = in.inbound_tfo;
  o["inbound-mptcp"] = in.inbound_mptcp;
  o["mode"] = tunnel::MarshalText(g.mode);
  o["unified-delay"] = g.unified_delay;
  o["log-level"] = log::MarshalText(g.log_level);
  o["ipv6"] = g.ipv6;
  o["interface-name"] = g.interface_name;
  o["routing-mark"] = g.routing_mark;
  o["geox-url"] = json::object{{"geo-ip", g.geox_url.geo_ip},
                               {"mmdb", g.geox_url.mmdb},
                               {"asn", g.geox_url.asn},
                               {"geo-site", g.geox_url.geo_site}};
  o["geo-auto-update"] = g.geo_auto_update;
  o["geo-update-interval"] = g.geo_update_interval;
  o["geodata-mode"] = g.geodata_mode;
  o["geodata-loader"] = g.geodata_loader;
  o["geosite-matcher"] = g.geosite_matcher;
  o["tcp-concurrent"] = g.tcp_concurrent;
  o["find-process-mode"] = std::string(component::process::String(g.find_process_mode));
  o["sniffing"] = g.sniffing;
  o["global-ua"] = g.global_ua;
  o["etag-support"] = g.etag_support;
  o["keep-alive-idle"] = g.keep_alive_idle;
  o["keep-alive-interval"] = g.keep_alive_interval;
  o["disable-keep-alive"] = g.disable_keep_alive;
  return o;
}

// ---- the pipeline ----

namespace {

// Restores the saved general settings on every way out of the pipeline.
class GeneralRestore {
 public:
  GeneralRestore(std::shared_ptr<LiveGeneral> live, General saved)
      : live_(std::move(live)), saved_(std::move(saved)) {}
  // The second argument is the same false as in ParseRawConfig, so putting the settings back goes
  // the same way as putting them in. Without a live record there is nothing to do.
  ~GeneralRestore() {
    if (live_) live_->Update(saved_, false);
  }
  GeneralRestore(const GeneralRestore&) = delete;
  GeneralRestore& operator=(const GeneralRestore&) = delete;

 private:
  std::shared_ptr<LiveGeneral> live_;
  General saved_;
};

}  // namespace

// Runs the sections in dependency order and returns the finished Config or the first error. raw is
// changed on the way: its groups get sorted, and its IPv6 settings may be cleared.
Result<Config> ParseRawConfig(RawConfig& raw, const ParseEnv& env) {
  if (!env.clock) return Fail(Error::New("config parse: no clock given"));
  log::Infoln("Start initial configuration in progress");
  auto start = env.clock->Now();
  Config cfg;
  cfg.general = ParseGeneral(raw);

  std::optional<GeneralRestore> restore;
  if (env.live) {
    // The old settings are read before the new ones go in, and restore holds its own copy of them.
    // They come back on success as well: during the parse the live record shows the new settings,
    // afterwards the old ones, and the caller has the new ones in the Config.
    General saved = env.live->Get();
    env.live->Update(cfg.general, false);
    restore.emplace(env.live, std::move(saved));
  }

  auto controller = ParseController(raw, env);
  if (!controller) return Fail(controller.error());
  cfg.controller = std::move(*controller);

  cfg.experimental = {raw.experimental.quic_disable_gso, raw.experimental.quic_disable_ecn,
                      raw.experimental.ip4p_enable};
  cfg.iptables = raw.iptables;
  cfg.ntp = raw.ntp;
  cfg.profile = raw.profile;
  cfg.tls = raw.tls;

  auto proxies = ParseProxies(raw, env);
  if (!proxies) return Fail(proxies.error());
  cfg.proxies = std::move(proxies->first);
  cfg.providers = std::move(proxies->second);

  const auto& listeners = Or(raw.listeners);
  for (size_t i = 0; i < listeners.size(); ++i) {
    // A listener without a constructor is an error, as with providers and groups. The constructor
    // returns the name along with the object, and the name has to be unique.
    Result<std::pair<std::string, InboundListenerPtr>> l = Fail(NotPlugged("listeners"));
    if (env.listener) l = env.listener(listeners[i]);
    if (!l) return Fail(Errorf("listener %d: %w", i, l.error()));
    if (cfg.listeners.count(l->first)) {
      return Fail(Errorf("listener %s is the duplicate name", l->first));
    }
    cfg.listeners.emplace(std::move(*l));
  }

  {
    General live = env.live ? env.live->Get() : cfg.general;
    log::Infoln("Geodata Loader mode: %s", live.geodata_loader);
    log::Infoln("Geosite Matcher implementation: %s", live.geosite_matcher);
  }

  auto rule_providers = ParseRuleProviders(raw, env);
  if (!rule_providers) return Fail(rule_providers.error());
  cfg.rule_providers = std::move(*rule_providers);

  // Before the main rules, which may name a sub-rule as their target.
  auto sub_rules = ParseSubRules(raw, cfg.proxies, cfg.rule_providers, env);
  if (!sub_rules) return Fail(sub_rules.error());
  cfg.sub_rules = *sub_rules;

  auto rules =
      ParseRules(Or(raw.rule), cfg.proxies, cfg.rule_providers, cfg.sub_rules, "rules", env);
  if (!rules) return Fail(rules.error());
  cfg.rules = std::move(*rules);

  auto hosts = ParseHosts(raw, env);
  if (!hosts) return Fail(hosts.error());
  cfg.hosts = std::move(*hosts);

  // Has to happen before ParseDNS and ParseTun read these fields. VerifyIP6 is asked only if IPv6
  // is switched on.
  if (!raw.ipv6 || !VerifyIP6(env)) {
    raw.dns.fake_ip_range6.clear();
    raw.tun.inet6_address.reset();
  }

  auto dns = ParseDNS(raw, cfg.rule_providers, env);
  if (!dns) return Fail(dns.error());
  cfg.dns = std::move(*dns);

  // After ParseDNS, whose IPv4 fake-ip range gives the TUN address.
  ParseTun(raw.tun, cfg.dns, cfg.general);

  const auto& ts = raw.tuic_server;
  // Filled by position, in the field order of TuicServerSettings; the optional lists and users
  // become empty ones.
  cfg.general.inbound.tuic_server = {ts.enable,
                                     ts.listen,
                                     Or(ts.token),
                                     ts.users.value_or(std::map<std::string, std::string>{}),
                                     ts.certificate,
                                     ts.private_key,
                                     ts.congestion_controller,
                                     ts.max_idle_time,
                                     ts.authentication_timeout,
                                     Or(ts.alpn),
                                     ts.max_udp_relay_packet_size,
                                     ts.cwnd};

  cfg.users = ParseAuthentication(Or(raw.authentication));

  cfg.tunnels = Or(raw.tunnels);
  // An empty proxy name is allowed. Any other has to be in the finished map, where groups and
  // GLOBAL count too.
  for (const auto& t : cfg.tunnels) {
    if (!t.proxy.empty() && !cfg.proxies.count(t.proxy)) {
      return Fail(Errorf("tunnel proxy %s not found", t.proxy));
    }
  }

  auto sniffer = ParseSniffer(raw.sniffer, cfg.rule_providers, env);
  if (!sniffer) return Fail(sniffer.error());
  cfg.sniffer = std::move(*sniffer);

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      env.clock->Now() - start);
  log::Infoln("Initial configuration complete, total time: %dms",
              static_cast<int64_t>(elapsed.count()));
  return cfg;
}

// Unmarshals the text and runs the pipeline on it. raw lives only for this call, so the changes
// ParseRawConfig makes to it reach nobody else.
Result<Config> Parse(std::string_view bytes, const ParseEnv& env) {
  // geodata-mode defaults to the mode in force.
  auto raw = UnmarshalRawConfig(bytes, {}, env.live ? env.live->Get().geodata_mode : false);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(*raw, env);
}

}  // namespace orvane::config
