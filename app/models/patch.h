// The engine settings that the application owns and writes over every profile, with the nested
// TUN and DNS records. Their keys are the engine's own configuration keys.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/common/build_settings.h"
#include "app/models/codec.h"

namespace velora::models {

#define VELORA_ENUM_NAMES(E, ...)                                                         \
  template <>                                                                             \
  struct EnumDef<E> {                                                                     \
    static constexpr std::string_view typeName = #E;                                      \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});        \
  }
#define VELORA_ENUM_TEXTS(E, NAMES, TEXTS)                                                \
  template <>                                                                             \
  struct EnumDef<E> {                                                                     \
    static constexpr std::string_view typeName = #E;                                      \
    static constexpr auto names = std::to_array<std::string_view>(NAMES);                \
    static constexpr auto texts = std::to_array<std::string_view>(TEXTS);                \
  }
#define VELORA_LIST(...) {__VA_ARGS__}

enum class TunStack { gvisor, system, mixed };
VELORA_ENUM_TEXTS(TunStack, VELORA_LIST("gvisor", "system", "mixed"),
                  VELORA_LIST("gvisor", "system", "mixed"));

enum class RouteMode { bypassPrivate, config };
VELORA_ENUM_NAMES(RouteMode, "bypassPrivate", "config");

enum class DnsMode { normal, fakeIp, redirHost, hosts };
VELORA_ENUM_TEXTS(DnsMode, VELORA_LIST("normal", "fakeIp", "redirHost", "hosts"),
                  VELORA_LIST("normal", "fake-ip", "redir-host", "hosts"));

enum class Mode { rule, global, direct };
VELORA_ENUM_TEXTS(Mode, VELORA_LIST("rule", "global", "direct"),
                  VELORA_LIST("rule", "global", "direct"));

enum class LogLevel { debug, info, warning, error, silent };
VELORA_ENUM_TEXTS(LogLevel, VELORA_LIST("debug", "info", "warning", "error", "silent"),
                  VELORA_LIST("debug", "info", "warning", "error", "silent"));

enum class FindProcessMode { always, off };
VELORA_ENUM_TEXTS(FindProcessMode, VELORA_LIST("always", "off"), VELORA_LIST("always", "off"));

enum class InterfaceNameMode { clear, follow, custom };
VELORA_ENUM_TEXTS(InterfaceNameMode, VELORA_LIST("clear", "follow", "custom"),
                  VELORA_LIST("clear", "follow", "custom"));

enum class GeodataLoader { standard, memconservative };
VELORA_ENUM_TEXTS(GeodataLoader, VELORA_LIST("standard", "memconservative"),
                  VELORA_LIST("standard", "memconservative"));

enum class ExternalControllerStatus { close, open };
VELORA_ENUM_TEXTS(ExternalControllerStatus, VELORA_LIST("close", "open"),
                  VELORA_LIST("", "127.0.0.1:9090"));

enum class GeoResource { MMDB, ASN, GEOIP, GEOSITE };
VELORA_ENUM_TEXTS(GeoResource, VELORA_LIST("MMDB", "ASN", "GEOIP", "GEOSITE"),
                  VELORA_LIST("mmdb", "asn", "geoip", "geosite"));

// fromJson of GeoResource: "mmdb", "asn", "geoip"/"geo-ip", "geosite"/"geo-site", case counting.
Result<GeoResource> geoResourceFromJson(std::string_view text);
// "geo_resource_" followed by the member's name.
std::string updatingKey(GeoResource r);

template <>
struct KeyCodec<GeoResource> {
  static std::string toKey(GeoResource r) { return std::string(enumText(r)); }
  static Result<GeoResource> fromKey(std::string_view k) { return geoResourceFromJson(k); }
};

using GeoXUrl = OrderedMap<GeoResource, std::string>;
const GeoXUrl& defaultGeoXUrl();
// geoXUrlFromJson: none gives the default map; an object replaces it as a whole.
Result<GeoXUrl> geoXUrlFromJson(const json::value* v);
// raw: the same values under the text keys.
OrderedMap<std::string, std::string> raw(const GeoXUrl& m);

struct Tun {
  bool enable = false;
  std::string device = "Pondel";
  bool autoRoute = false;
  TunStack stack = TunStack::mixed;
  std::vector<std::string> dnsHijack{"any:53"};
  std::vector<std::string> routeAddress;

  static const RecordDesc<Tun>& descriptor();
  bool operator==(const Tun& o) const { return recordEqual(*this, o); }
};

// safeFormJson of Tun: none gives the default record; a damaged object gives it too, with one
// warning naming "tun config".
Tun tunSafeFromJson(const json::value* v);
// The effective TUN record: auto-route on and no explicit routes, whatever the route mode.
Tun getRealTun(const Tun& tun, RouteMode mode);

struct FallbackFilter {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> geosite;
  std::vector<std::string> ipcidr{"240.0.0.0/4"};
  std::vector<std::string> domain{"+.velora.invalid", "+.velora.example", "+.velora.test"};

  static const RecordDesc<FallbackFilter>& descriptor();
  bool operator==(const FallbackFilter& o) const { return recordEqual(*this, o); }
};

// The first DNS-over-HTTPS upstream of the build, and the host name in it.
std::string_view defaultDoh();
std::string_view defaultDohHost();

struct Dns {
  bool enable = true;
  std::string listen = "0.0.0.0:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = false;
  std::vector<std::string> defaultNameserver{VELORA_DNS_DEFAULT_NAMESERVER};
  DnsMode enhancedMode = DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter{"*.lan", "time.velora.invalid"};
  // The upstreams are settings of the build (build_settings.h).
  OrderedMap<std::string, std::string> nameserverPolicy{
      {std::string(defaultDohHost()), VELORA_DNS_BOOTSTRAP_NAMESERVER},
      {"+.corp.internal", "10.0.0.1"},
      {"geosite:cn", std::string(defaultDoh())}};
  std::vector<std::string> nameserver = VELORA_DNS_NAMESERVERS;
  std::vector<std::string> fallback = VELORA_DNS_FALLBACK;
  std::vector<std::string> proxyServerNameserver{std::string(defaultDoh())};
  FallbackFilter fallbackFilter;

  static const RecordDesc<Dns>& descriptor();
  bool operator==(const Dns& o) const { return recordEqual(*this, o); }
};

// safeDnsFromJson: a damaged object gives the default record, with one warning naming
// "dns config".
Dns dnsSafeFromJson(const json::value* v);

struct PatchBrannocConfig {
  int64_t mixedPort = 7890;
  int64_t socksPort = 0;
  int64_t port = 0;
  int64_t redirPort = 0;
  int64_t tproxyPort = 0;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = false;
  FindProcessMode findProcessMode = FindProcessMode::always;
  InterfaceNameMode interfaceNameMode = InterfaceNameMode::clear;
  std::string interfaceName;
  int64_t keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl = defaultGeoXUrl();
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  std::optional<std::string> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  OrderedMap<std::string, std::string> hosts;
  bool geoAutoUpdate = false;
  int64_t geoUpdateInterval = 24;

  static const RecordDesc<PatchBrannocConfig>& descriptor();
  bool operator==(const PatchBrannocConfig& o) const { return recordEqual(*this, o); }
};

}  // namespace velora::models
