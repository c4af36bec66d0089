/*
 * Defines how the patch settings, with their tun, dns and geo resource parts, map to stored JSON
 * keys, and how much damage each part tolerates. Each descriptor pairs record members with keys,
 * and a field can name its own codec to replace the strict default reading. PatchBrannocConfig
 * uses this to send tun and dns through their safe readers, which restore a whole record after
 * damage inside it. Other damage, such as an unknown mode, fails the reading of the entire config.
 */
#include "app/models/patch.h"

#include "app/common/downloads.h"
#include "app/models/tolerant.h"

namespace velora::models {

namespace {

// Enumerations whose unknown texts read as a fixed member instead of failing.
template <Enumeration E, E kFallback>
struct LenientEnum : Codec<E> {
  // Hides the strict read of Codec<E>; writing is still inherited. Only unknown text is forgiven:
  // a number or null is a type error and fails the record.
  static Result<E> read(const json::value& v) {
    if (!v.is_string()) return Fail(typeError("String", v));
    auto r = enumFromText<E>(v.get_string());
    return r ? *r : kFallback;
  }
};

// "tun" and "dns" must hold objects; inside, damage costs only that record.
struct TunField : Codec<Tun> {
  // The object check must come before the safe reader, which would turn a wrong type into
  // defaults. So "tun":true fails the config, while "tun":{"stack":"lwip"} gives Tun{} and a
  // warning.
  static Result<Tun> read(const json::value& v) {
    if (!v.is_object()) return Fail(typeError("Map", v));
    return tunSafeFromJson(&v);
  }
};
struct DnsField : Codec<Dns> {
  static Result<Dns> read(const json::value& v) {
    if (!v.is_object()) return Fail(typeError("Map", v));
    return dnsSafeFromJson(&v);
  }
};
struct GeoXUrlField : Codec<GeoXUrl> {
  // Goes through geoXUrlFromJson so that an explicit null gives the default addresses.
  static Result<GeoXUrl> read(const json::value& v) { return geoXUrlFromJson(&v); }
};

}  // namespace

// Accepts lower-case names only, with a hyphenated alias for geoip and geosite.
Result<GeoResource> geoResourceFromJson(std::string_view text) {
  if (text == "mmdb") return GeoResource::MMDB;
  if (text == "asn") return GeoResource::ASN;
  if (text == "geoip" || text == "geo-ip") return GeoResource::GEOIP;
  if (text == "geosite" || text == "geo-site") return GeoResource::GEOSITE;
  return Fail(Error::New("Invalid argument (value): Invalid geo resource: \"" + std::string(text) +
                         "\""));
}

// Uses the member name, not the stored text, so ASN gives "geo_resource_ASN" in capitals.
std::string updatingKey(GeoResource r) { return "geo_resource_" + std::string(enumName(r)); }

std::string_view defaultDoh() {
  // The returned view points into this list, which is static so that the view stays valid after
  // the call. The list must not be empty, because front() needs an element.
  static const std::vector<std::string> list = VELORA_DNS_NAMESERVERS;
  return list.front();
}

// Cuts the host out of the first default nameserver without copying; the result is a view into the
// same static text.
std::string_view defaultDohHost() {
  std::string_view url = defaultDoh();
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  // An IPv6 host contains colons, so it is cut at the closing bracket and keeps both brackets:
  // "[::1]:443" gives "[::1]".
  if (url.starts_with('[')) return url.substr(0, url.find(']') + 1);
  // Stops at a port, path, query or fragment: "host:443/q" gives "host". With none of them, npos
  // takes the rest of the text.
  return url.substr(0, url.find_first_of(":/?#"));
}

const GeoXUrl& defaultGeoXUrl() {
  static const GeoXUrl m{
      {GeoResource::MMDB, std::string(common::kDefaultMmdbUrl)},
      {GeoResource::ASN, std::string(common::kDefaultAsnUrl)},
      {GeoResource::GEOIP, std::string(common::kDefaultGeoIpUrl)},
      {GeoResource::GEOSITE, std::string(common::kDefaultGeoSiteUrl)},
  };
  return m;
}

Result<GeoXUrl> geoXUrlFromJson(const json::value* v) {
  // Defaults apply only when the value is absent or null. A present object is used as it stands,
  // so one that names only geosite yields a map with that single entry.
  if (v == nullptr || v->is_null()) return defaultGeoXUrl();
  return Codec<GeoXUrl>::read(*v);
}

// Replaces the enumeration keys by their stored texts and keeps the order of the entries.
OrderedMap<std::string, std::string> raw(const GeoXUrl& m) {
  OrderedMap<std::string, std::string> out;
  for (const auto& [k, v] : m) out.set(std::string(enumText(k)), v);
  return out;
}

// Each field gives the member name first and the stored key second. Changing a stored key makes
// existing settings read as if that member were missing.
const RecordDesc<Tun>& Tun::descriptor() {
  static const RecordDesc<Tun> d{
      "Tun",
      {
          field<&Tun::enable>("enable", "enable"),
          field<&Tun::device>("device", "device"),
          field<&Tun::autoRoute>("autoRoute", "auto-route"),
          field<&Tun::stack>("stack", "stack"),
          field<&Tun::dnsHijack>("dnsHijack", "dns-hijack"),
          field<&Tun::routeAddress>("routeAddress", "route-address"),
      }};
  return d;
}

Tun tunSafeFromJson(const json::value* v) {
  if (v == nullptr || v->is_null()) return Tun{};
  // One bad member gives up the whole record, since Tun is decoded as a unit. The fallback runs
  // only after a failure.
  return decodeOrRestoreDefault<Tun>(
      "tun config", [&] { return readRecord<Tun>(*v); }, [] { return Tun{}; });
}

// The mode has no influence on the result. Routing is always automatic with an empty route list,
// whatever the stored record says; the other four members are carried over.
Tun getRealTun(const Tun& tun, RouteMode) {
  Tun t;
  t.enable = tun.enable;
  t.device = tun.device;
  t.stack = tun.stack;
  t.dnsHijack = tun.dnsHijack;
  t.autoRoute = true;
  t.routeAddress = {};
  return t;
}

const RecordDesc<FallbackFilter>& FallbackFilter::descriptor() {
  static const RecordDesc<FallbackFilter> d{
      "FallbackFilter",
      {
          field<&FallbackFilter::geoip>("geoip", "geoip"),
          field<&FallbackFilter::geoipCode>("geoipCode", "geoip-code"),
          field<&FallbackFilter::geosite>("geosite", "geosite"),
          field<&FallbackFilter::ipcidr>("ipcidr", "ipcidr"),
          field<&FallbackFilter::domain>("domain", "domain"),
      }};
  return d;
}

// The fallback-filter field has no tolerant codec of its own, so damage inside it discards the
// complete Dns record.
const RecordDesc<Dns>& Dns::descriptor() {
  static const RecordDesc<Dns> d{
      "Dns",
      {
          field<&Dns::enable>("enable", "enable"),
          field<&Dns::listen>("listen", "listen"),
          field<&Dns::preferH3>("preferH3", "prefer-h3"),
          field<&Dns::useHosts>("useHosts", "use-hosts"),
          field<&Dns::useSystemHosts>("useSystemHosts", "use-system-hosts"),
          field<&Dns::respectRules>("respectRules", "respect-rules"),
          field<&Dns::ipv6>("ipv6", "ipv6"),
          field<&Dns::defaultNameserver>("defaultNameserver", "default-nameserver"),
          field<&Dns::enhancedMode>("enhancedMode", "enhanced-mode"),
          field<&Dns::fakeIpRange>("fakeIpRange", "fake-ip-range"),
          field<&Dns::fakeIpFilter>("fakeIpFilter", "fake-ip-filter"),
          field<&Dns::nameserverPolicy>("nameserverPolicy", "nameserver-policy"),
          field<&Dns::nameserver>("nameserver", "nameserver"),
          field<&Dns::fallback>("fallback", "fallback"),
          field<&Dns::proxyServerNameserver>("proxyServerNameserver", "proxy-server-nameserver"),
          field<&Dns::fallbackFilter>("fallbackFilter", "fallback-filter"),
      }};
  return d;
}

// Absent or null gives the defaults silently; damage gives the same defaults with one warning.
Dns dnsSafeFromJson(const json::value* v) {
  if (v == nullptr || v->is_null()) return Dns{};
  return decodeOrRestoreDefault<Dns>(
      "dns config", [&] { return readRecord<Dns>(*v); }, [] { return Dns{}; });
}

// Fields without a second template argument are read strictly. The five that name a codec differ:
// two enumerations take a fixed member for unknown text, tun and dns recover from inner damage,
// and geox-url turns null into its defaults.
const RecordDesc<PatchBrannocConfig>& PatchBrannocConfig::descriptor() {
  using P = PatchBrannocConfig;
  static const RecordDesc<P> d{
      "PatchBrannocConfig",
      {
          field<&P::mixedPort>("mixedPort", "mixed-port"),
          field<&P::socksPort>("socksPort", "socks-port"),
          field<&P::port>("port", "port"),
          field<&P::redirPort>("redirPort", "redir-port"),
          field<&P::tproxyPort>("tproxyPort", "tproxy-port"),
          field<&P::mode>("mode", "mode"),
          field<&P::allowLan>("allowLan", "allow-lan"),
          field<&P::logLevel>("logLevel", "log-level"),
          field<&P::ipv6>("ipv6", "ipv6"),
          field<&P::findProcessMode, LenientEnum<FindProcessMode, FindProcessMode::always>>(
              "findProcessMode", "find-process-mode"),
          field<&P::interfaceNameMode, LenientEnum<InterfaceNameMode, InterfaceNameMode::clear>>(
              "interfaceNameMode", "interface-name-mode"),
          field<&P::interfaceName>("interfaceName", "interface-name"),
          field<&P::keepAliveInterval>("keepAliveInterval", "keep-alive-interval"),
          field<&P::unifiedDelay>("unifiedDelay", "unified-delay"),
          field<&P::tcpConcurrent>("tcpConcurrent", "tcp-concurrent"),
          field<&P::tun, TunField>("tun", "tun"),
          field<&P::dns, DnsField>("dns", "dns"),
          field<&P::geoXUrl, GeoXUrlField>("geoXUrl", "geox-url"),
          field<&P::geodataLoader>("geodataLoader", "geodata-loader"),
          field<&P::globalUa>("globalUa", "global-ua"),
          field<&P::externalController>("externalController", "external-controller"),
          field<&P::hosts>("hosts", "hosts"),
          field<&P::geoAutoUpdate>("geoAutoUpdate", "geo-auto-update"),
          field<&P::geoUpdateInterval>("geoUpdateInterval", "geo-update-interval"),
      }};
  return d;
}

}  // namespace velora::models
