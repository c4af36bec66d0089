#include "app/config/builder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>

#include "app/common/common.h"
#include "app/config/yaml.h"
#include "app/models/codec.h"

namespace velora::manager {

namespace fs = std::filesystem;
using orvane::Error;
using orvane::Fail;
using orvane::Status;

namespace {

json::value enumValue(auto e) { return json::value(std::string(models::enumText(e))); }

json::array textArray(const std::vector<std::string>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// A record in its JSON form, keys in declaration order.
template <class R>
json::value recordValue(const R& r) {
  auto v = models::parseJson(models::toJson(r));
  return v ? std::move(*v) : json::value();
}

Error kindError(std::string_view what, std::string_view expected, const json::value& got) {
  return Error::New(std::string(what) + ": " + models::typeError(expected, got).Text());
}

// The map under key; a missing or null value becomes an empty map, anything else but a map fails.
Result<json::object*> ensureMap(json::object& m, std::string_view key) {
  json::value* v = m.if_contains(key);
  if (v == nullptr || v->is_null()) {
    m[key] = json::object();
    return &m[key].get_object();
  }
  if (!v->is_object()) return Fail(kindError(key, "Map", *v));
  return &v->get_object();
}

Result<std::vector<std::string>> textList(std::string_view what, const json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(kindError(what, "List<String>", *v));
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return Fail(kindError(what, "String", item));
    out.emplace_back(item.get_string());
  }
  return out;
}

// Splits at every run of comma, blank and semicolon, dropping empty parts.
std::vector<std::string> splitAddresses(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == ';') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

json::value addressValue(const std::string& text) {
  auto parts = splitAddresses(text);
  if (parts.size() < 2) return json::value(text);
  return textArray(parts);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

void migrateLegacyProviderFile(const std::string& legacy, const std::string& path) {
  if (legacy == path) return;
  std::error_code ec;
  if (fs::exists(path, ec) || ec) return;
  if (!fs::is_regular_file(legacy, ec) || ec) return;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return;
  fs::rename(legacy, path, ec);  // a failure leaves the legacy file; the engine fetches again
}

void confineProviders(json::object& m, std::string_view section, std::string_view kind,
                      const MakeRealProfileState& s) {
  json::value* sv = m.if_contains(section);
  if (sv == nullptr || !sv->is_object()) return;
  for (auto& entry : sv->get_object()) {
    if (!entry.value().is_object()) continue;
    json::object& provider = entry.value().get_object();
    const json::value* type = provider.if_contains("type");
    if (type && type->is_string() && type->get_string() == "inline") continue;
    const json::value* url = provider.if_contains("url");
    const bool remote = url && url->is_string() && !url->get_string().empty();
    const std::string name(entry.key());
    std::string identity =
        remote ? name + "@" + std::string(url->get_string()) : std::string(section) + "/" + name;
    std::string path = providerFilePath(s.profilesPath, s.profileId, kind, identity);
    if (remote) {
      std::string legacy =
          providerFilePath(s.profilesPath, s.profileId, kind, std::string(url->get_string()));
      migrateLegacyProviderFile(legacy, path);
    }
    provider["path"] = path;
  }
}

// The keys through which a profile could open the controller or a resolver for others, or
// secure them with its own secret and certificates. The application has its own controller
// setting ("external-controller") and no others: these never come from a profile, and the
// engine's defaults (off, no secret, no certificates) apply.
constexpr std::string_view kControllerKeys[] = {
    "external-controller-tls", "external-controller-unix", "external-controller-pipe",
    "external-controller-cors", "external-doh-server", "secret", "tls",
};

bool nonEmpty(const json::value* v) {
  if (v == nullptr) return false;
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  return false;
}

std::string textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool cipherProtects(std::string_view cipher) {
  return !cipher.empty() && cipher != "none" && cipher != "dummy" && cipher != "plain";
}

// A "host:port" (or ":port", or "[v6]:port") on the loopback address; a text without a port
// becomes the loopback address itself.
std::string loopbackHostPort(std::string_view hostPort) {
  const size_t colon = hostPort.rfind(':');
  const size_t bracket = hostPort.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return "127.0.0.1";
  }
  return "127.0.0.1" + std::string(hostPort.substr(colon));
}

// Each "host:port" of a comma-separated list on the loopback address.
std::string loopbackHostPorts(std::string_view list) {
  std::string out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string part = common::trim(std::string(list.substr(start, end - start)));
    if (!part.empty()) {
      if (!out.empty()) out += ",";
      out += loopbackHostPort(part);
    }
    start = end + 1;
  }
  return out;
}

// Whether a listener of the profile asks its clients for credentials. The plain proxy kinds
// without a user list of their own take the application's local credentials; a port forward and
// the transparent kinds never ask.
bool listenerAuthenticates(const json::object& entry, const MakeRealProfileState& s) {
  const std::string type = textOf(entry, "type");
  if (type == "http" || type == "socks" || type == "mixed") {
    const json::value* users = entry.if_contains("users");
    if (users == nullptr || users->is_null()) return !s.authentication.empty();
    return nonEmpty(users);
  }
  if (type == "tunnel" || type == "redir" || type == "tproxy") return false;
  if (type == "shadowsocks" && !cipherProtects(textOf(entry, "cipher"))) return false;
  for (std::string_view key : {"users", "password", "psk", "token", "uuid"}) {
    if (nonEmpty(entry.if_contains(key))) return true;
  }
  return false;
}

// A server given as a link ("scheme://user:secret@host:port,..."): its addresses moved to the
// loopback address.
std::string loopbackLink(std::string_view link) {
  const size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) return std::string(link);
  const size_t authorityStart = scheme + 3;
  size_t authorityEnd = link.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = link.size();
  const std::string_view authority = link.substr(authorityStart, authorityEnd - authorityStart);
  const size_t at = authority.rfind('@');
  const std::string_view user =
      at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  const std::string_view hosts =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  return std::string(link.substr(0, authorityStart)) + std::string(user) +
         loopbackHostPorts(hosts) + std::string(link.substr(authorityEnd));
}

// The credentials part of a link ("user:secret" before the "@"), empty when there is none.
std::string linkUser(std::string_view link) {
  const size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t end = link.find_first_of("/?#", scheme + 3);
  if (end == std::string_view::npos) end = link.size();
  const std::string_view authority = link.substr(scheme + 3, end - scheme - 3);
  const size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(authority.substr(0, at));
}

// Every server the profile itself opens listens on the loopback address unless the user allowed
// the LAN, and even then only when it asks its clients for credentials: an open proxy, a port
// forward or a resolver for the LAN is the user's decision, never a provider's. A profile never
// opens a TUN device of its own (the application's "tun" section is the only one).
void confineProfileServers(json::object& m, const MakeRealProfileState& s, bool ownDns) {
  const bool lan = s.realPatchConfig.allowLan;
  if (json::value* v = m.if_contains("listeners"); v && v->is_array()) {
    json::array kept;
    for (auto& item : v->get_array()) {
      if (!item.is_object()) {
        kept.push_back(std::move(item));
        continue;
      }
      json::object& entry = item.get_object();
      if (textOf(entry, "type") == "tun") continue;
      if (!lan || !listenerAuthenticates(entry, s)) entry["listen"] = "127.0.0.1";
      kept.push_back(std::move(item));
    }
    *v = std::move(kept);
  }
  // A port forward asks nobody for credentials: always the loopback address.
  if (json::value* v = m.if_contains("tunnels"); v && v->is_array()) {
    for (auto& item : v->get_array()) {
      if (item.is_object()) {
        json::object& t = item.get_object();
        t["address"] = loopbackHostPorts(textOf(t, "address"));
      } else if (item.is_string()) {
        // network,address,target[,proxy]
        std::string line(item.get_string());
        const size_t a = line.find(',');
        const size_t b = a == std::string::npos ? std::string::npos : line.find(',', a + 1);
        if (b != std::string::npos) {
          line = line.substr(0, a + 1) + loopbackHostPorts(line.substr(a + 1, b - a - 1)) +
                 line.substr(b);
        }
        item = line;
      }
    }
  }
  if (json::value* v = m.if_contains("tuic-server"); v && v->is_object()) {
    json::object& t = v->get_object();
    const bool asks = nonEmpty(t.if_contains("token")) || nonEmpty(t.if_contains("users"));
    if (!lan || !asks) t["listen"] = loopbackHostPorts(textOf(t, "listen"));
  }
  for (std::string_view key : {"ss-config", "vmess-config"}) {
    json::value* v = m.if_contains(key);
    if (v == nullptr || !v->is_string() || v->get_string().empty()) continue;
    const std::string link(v->get_string());
    const std::string user = linkUser(link);
    bool asks = !user.empty();
    if (key == "ss-config") {
      const size_t colon = user.find(':');
      asks = colon != std::string::npos && colon + 1 < user.size() &&
             cipherProtects(std::string_view(user).substr(0, colon));
    }
    if (!lan || !asks) *v = loopbackLink(link);
  }
  // The user's own resolver reaches the LAN when the user allowed it; a profile's never does.
  if (json::value* d = m.if_contains("dns"); d && d->is_object()) {
    json::object& dns = d->get_object();
    if (json::value* listen = dns.if_contains("listen");
        listen && listen->is_string() && !listen->get_string().empty() && (!lan || !ownDns)) {
      *listen = loopbackHostPorts(listen->get_string());
    }
  }
}

Status writeTopLevel(json::object& m, const MakeRealProfileState& s) {
  const auto& p = s.realPatchConfig;
  for (std::string_view key : kControllerKeys) m.erase(key);
  m["external-controller"] = enumValue(p.externalController);
  m["external-ui"] = "";
  switch (p.interfaceNameMode) {
    case models::InterfaceNameMode::clear:
      m["interface-name"] = "";
      break;
    case models::InterfaceNameMode::follow:
      break;
    case models::InterfaceNameMode::custom:
      m["interface-name"] = p.interfaceName;
      break;
  }
  m["external-ui-url"] = "";
  m["tcp-concurrent"] = p.tcpConcurrent;
  m["unified-delay"] = p.unifiedDelay;
  m["ipv6"] = p.ipv6;
  m["log-level"] = enumValue(p.logLevel);
  m["port"] = p.port;
  m["socks-port"] = p.socksPort;
  m["keep-alive-interval"] = p.keepAliveInterval;
  m["mixed-port"] = p.mixedPort;
  m["redir-port"] = p.redirPort;
  m["tproxy-port"] = p.tproxyPort;
  m["find-process-mode"] = enumValue(p.findProcessMode);
  m["allow-lan"] = p.allowLan;
  m["authentication"] = textArray(s.authentication);
  m["skip-auth-prefixes"] = json::array();
  m["mode"] = enumValue(p.mode);
  return {};
}

Status writeTun(json::object& m, const MakeRealProfileState& s) {
  auto tun = ensureMap(m, "tun");
  if (!tun) return Fail(tun.error());
  const auto& t = s.realPatchConfig.tun;
  json::object& o = **tun;
  o["enable"] = t.enable;
  o["device"] = t.device;
  o["dns-hijack"] = textArray(t.dnsHijack);
  o["stack"] = enumValue(t.stack);
  o["route-address"] = textArray(t.routeAddress);
  o["auto-route"] = t.autoRoute;
  return {};
}

Status writeSnifferPorts(json::object& m) {
  json::value* sniffer = m.if_contains("sniffer");
  if (sniffer == nullptr || sniffer->is_null()) return {};
  if (!sniffer->is_object()) return Fail(kindError("sniffer", "Map", *sniffer));
  json::value* sniff = sniffer->get_object().if_contains("sniff");
  if (sniff == nullptr || sniff->is_null()) return {};
  if (!sniff->is_object()) return Fail(kindError("sniff", "Map", *sniff));
  for (auto& proto : sniff->get_object()) {
    if (proto.value().is_null()) continue;
    if (!proto.value().is_object()) return Fail(kindError(proto.key(), "Map", proto.value()));
    json::value* ports = proto.value().get_object().if_contains("ports");
    if (ports == nullptr || !ports->is_array()) continue;
    json::array texts;
    for (const auto& port : ports->get_array()) {
      if (port.is_string()) {
        texts.emplace_back(port.get_string());
      } else if (port.is_int64()) {
        texts.emplace_back(std::to_string(port.get_int64()));
      } else if (port.is_uint64()) {
        texts.emplace_back(std::to_string(port.get_uint64()));
      } else {
        texts.emplace_back(json::serialize(port));
      }
    }
    *ports = std::move(texts);
  }
  return {};
}

Status writeDns(json::object& m, const MakeRealProfileState& s, bool& ownDns) {
  json::object base;
  if (const json::value* d = m.if_contains("dns"); d && d->is_object()) base = d->get_object();
  m["dns"] = base;
  const json::value* enable = base.if_contains("enable");
  const bool profileDns = enable && enable->is_bool() && enable->get_bool();
  ownDns = s.overrideDns || !profileDns;
  if (ownDns) {
    models::Dns dns = s.realPatchConfig.dns;
    if (!s.haveGeoSite) dns.fallbackFilter.geosite.clear();
    if (!s.haveGeoIp) dns.fallbackFilter.geoip = false;
    json::object policy;
    for (const auto& [key, value] : dns.nameserverPolicy) {
      if (!s.haveGeoSite && startsWithIgnoreCase(key, "geosite:")) continue;
      policy[key] = addressValue(value);
    }
    json::object next = base;
    json::value own = recordValue(dns);
    if (own.is_object()) {
      for (const auto& e : own.get_object()) next[e.key()] = e.value();
    }
    next["nameserver-policy"] = std::move(policy);
    m["dns"] = std::move(next);
  }
  if (s.appendSystemDns) {
    json::object& d = m["dns"].get_object();
    auto list = textList("nameserver", d.if_contains("nameserver"));
    if (!list) return Fail(list.error());
    if (std::find(list->begin(), list->end(), "system://") == list->end()) {
      list->push_back("system://");
      d["nameserver"] = textArray(*list);
    }
  }
  return {};
}

Result<std::vector<std::string>> mergeRules(const json::object& m, const MakeRealProfileState& s) {
  std::vector<std::string> lines;
  if (!s.rules.empty()) {
    for (const auto& r : s.rules) lines.push_back(models::rawValue(r));
    return lines;
  }
  auto own = textList("rules", m.if_contains("rules"));
  if (!own) return Fail(own.error());
  if (s.addedRules.empty()) return std::move(*own);
  std::optional<std::string> retarget;
  if (s.matchTarget) {
    std::string t = common::trim(*s.matchTarget);
    if (!t.empty()) retarget = t;
  }
  auto isMatchTarget = [](const models::Rule& r) {
    return r.ruleTarget && equalsIgnoreCase(*r.ruleTarget, "MATCH");
  };
  const bool wantsRetarget = std::any_of(s.addedRules.begin(), s.addedRules.end(), isMatchTarget);
  if (wantsRetarget && !retarget) {
    for (auto it = own->rbegin(); it != own->rend(); ++it) {
      auto rule = models::Rule::parse(*it, 0);
      if (!rule) return Fail(rule.error());
      if (rule->ruleAction == models::RuleAction::MATCH && rule->ruleTarget &&
          !rule->ruleTarget->empty()) {
        retarget = *rule->ruleTarget;
        break;
      }
    }
  }
  for (const auto& r : s.addedRules) {
    if (retarget && isMatchTarget(r)) {
      models::Rule copy = r;
      copy.ruleTarget = *retarget;
      lines.push_back(models::rawValue(copy));
    } else {
      lines.push_back(models::rawValue(r));
    }
  }
  lines.insert(lines.end(), own->begin(), own->end());
  return lines;
}

}  // namespace

std::string toMd5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string providerFilePath(const std::string& profilesPath, int64_t profileId,
                             std::string_view kind, std::string_view identity) {
  return (fs::path(profilesPath) / "providers" / std::to_string(profileId) / std::string(kind) /
          toMd5(identity))
      .string();
}

json::object makeUpdateParams(const models::PatchBrannocConfig& p,
                              const std::vector<std::string>& authentication) {
  json::object o;
  o["tun"] = recordValue(p.tun);
  o["mixed-port"] = p.mixedPort;
  o["allow-lan"] = p.allowLan;
  o["find-process-mode"] = enumValue(p.findProcessMode);
  o["mode"] = enumValue(p.mode);
  o["log-level"] = enumValue(p.logLevel);
  o["ipv6"] = p.ipv6;
  o["tcp-concurrent"] = p.tcpConcurrent;
  o["external-controller"] = enumValue(p.externalController);
  o["unified-delay"] = p.unifiedDelay;
  o["authentication"] = textArray(authentication);
  o["geo-auto-update"] = p.geoAutoUpdate;
  o["geo-update-interval"] = p.geoUpdateInterval;
  return o;
}

GeoDataPresence geoDataIn(const std::string& homeDir) {
  GeoDataPresence found;
  std::error_code ec;
  for (fs::directory_iterator it(homeDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc) || fileEc || it->file_size(fileEc) == 0 || fileEc) continue;
    const std::string name = it->path().filename().string();
    if (equalsIgnoreCase(name, "GeoSite.dat")) found.geoSite = true;
    for (std::string_view db : {"Country.mmdb", "geoip.db", "geoip.orvanedb"}) {
      if (equalsIgnoreCase(name, db)) found.geoIp = true;
    }
  }
  return found;
}

Result<json::object> makeRealProfileMap(MakeRealProfileState s) {
  json::object m = std::move(s.rawConfig);
  const auto& p = s.realPatchConfig;
  if (auto st = writeTopLevel(m, s); !st) return Fail(st.error());
  if (auto st = writeTun(m, s); !st) return Fail(st.error());
  m["geodata-loader"] = enumValue(p.geodataLoader);
  m["geo-auto-update"] = p.geoAutoUpdate;
  m["geo-update-interval"] = p.geoUpdateInterval;
  if (auto st = writeSnifferPorts(m); !st) return Fail(st.error());
  auto profile = ensureMap(m, "profile");
  if (!profile) return Fail(profile.error());
  confineProviders(m, "proxy-providers", "proxies", s);
  confineProviders(m, "rule-providers", "rules", s);
  m["profile"].get_object()["store-selected"] = false;
  json::object geox;
  for (const auto& [resource, url] : p.geoXUrl) geox[models::enumText(resource)] = url;
  m["geox-url"] = std::move(geox);
  m["global-ua"] = p.globalUa ? *p.globalUa : s.defaultUA;
  auto hosts = ensureMap(m, "hosts");
  if (!hosts) return Fail(hosts.error());
  for (const auto& [name, value] : p.hosts) (**hosts)[name] = addressValue(value);
  bool ownDns = false;
  if (auto st = writeDns(m, s, ownDns); !st) return Fail(st.error());
  confineProfileServers(m, s, ownDns);
  auto rules = mergeRules(m, s);
  if (!rules) return Fail(rules.error());
  if (!s.proxyGroups.empty()) {
    json::array groups;
    for (const auto& g : s.proxyGroups) groups.push_back(recordValue(g));
    m["proxy-groups"] = std::move(groups);
  }
  m["rules"] = textArray(*rules);
  return m;
}

Result<std::string> makeRealProfile(MakeRealProfileState state) {
  auto m = makeRealProfileMap(std::move(state));
  if (!m) return Fail(m.error());
  return Yaml::encode(json::value(std::move(*m)));
}

}  // namespace velora::manager
