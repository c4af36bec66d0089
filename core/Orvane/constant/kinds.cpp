#include "constant/kinds.h"

#include "constant/adapter_type.h"
#include "constant/inbound_type.h"
#include "constant/rule_type.h"

#include <array>

#include "common/jsonw/jsonw.h"
#include "common/strings/strings.h"

namespace orvane::constant {
namespace {

constexpr std::array<std::string_view, 36> kAdapterNames = {
    "Direct",      "Reject",      "RejectDrop",   "Compatible", "Pass",      "PassRule",
    "Rematch",     "Dns",         "Relay",        "Selector",   "Fallback",  "URLTest",
    "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",      "Socks5",    "Http",
    "Vmess",       "Vless",       "Trojan",       "Hysteria",   "Hysteria2", "WireGuard",
    "Tuic",        "Ssh",         "Mieru",        "AnyTLS",     "Sudoku",    "Masque",
    "TrustTunnel", "ShadowQuic",  "OpenVPN",      "Tailscale",  "ZeroTier",  "GostRelay",
};

constexpr std::array<std::string_view, 36> kRuleNames = {
    "Domain",
    "DomainSuffix",
    "DomainKeyword",
    "DomainRegex",
    "DomainWildcard",
    "GeoSite",
    "GeoIP",
    "SrcGeoIP",
    "IPASN",
    "SrcIPASN",
    "IPCIDR",
    "SrcIPCIDR",
    "IPSuffix",
    "SrcIPSuffix",
    "SrcPort",
    "DstPort",
    "InPort",
    "DSCP",
    "InUser",
    "InName",
    "InType",
    "ProcessName",
    "ProcessPath",
    "ProcessNameRegex",
    "ProcessPathRegex",
    "ProcessNameWildcard",
    "ProcessPathWildcard",
    "RematchName",
    "RuleSet",
    "Network",
    "Uid",
    "SubRules",
    "Match",
    "AND",
    "OR",
    "NOT",
};

constexpr std::array<std::string_view, 21> kTypeNames = {
    "HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell",      "Vmess",
    "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",        "Tuic",
    "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "ShadowQuic", "Inner",
};

constexpr std::array<std::string_view, 21> kTypeParseWords = {
    "HTTP",      "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",      "VMESS",
    "VLESS",     "REDIR",  "TPROXY", "TROJAN", "TUNNEL",      "TUN",        "TUIC",
    "HYSTERIA2", "ANYTLS", "MIERU",  "SUDOKU", "TRUSTTUNNEL", "SHADOWQUIC", "INNER",
};

constexpr std::array<std::string_view, 3> kNetWorkNames = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 4> kDNSModeNames = {"normal", "fake-ip", "redir-host",
                                                           "hosts"};
constexpr std::array<std::string_view, 5> kDNSPreferNames = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                             "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeNames = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 3> kTUNStackNames = {"gVisor", "System", "Mixed"};

template <class E, size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& table, E v,
                        std::string_view fallback) {
  auto i = static_cast<int64_t>(v);
  if (i < 0 || i >= static_cast<int64_t>(N)) return fallback;
  return table[static_cast<size_t>(i)];
}

// Index of word in the first `count` entries of table, compared exactly; -1 when absent.
template <size_t N>
int Find(const std::array<std::string_view, N>& table, std::string_view word, size_t count = N) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i] == word) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string_view String(AdapterType t) { return Lookup(kAdapterNames, t, "Unknown"); }
std::string_view String(RuleType t) { return Lookup(kRuleNames, t, "Unknown"); }
std::string_view String(Type t) { return Lookup(kTypeNames, t, "Unknown"); }
std::string_view String(NetWork n) { return Lookup(kNetWorkNames, n, "invalid"); }
std::string_view String(DNSMode m) { return Lookup(kDNSModeNames, m, "unknown"); }
std::string_view String(DNSPrefer p) { return Lookup(kDNSPreferNames, p, "dual"); }
std::string_view String(FilterMode m) { return Lookup(kFilterModeNames, m, "unknown"); }
std::string_view String(TUNStack s) { return Lookup(kTUNStackNames, s, "unknown"); }

std::string_view String(AddrType t) {
  switch (t) {
    case AddrType::kIPv4:
      return "IPv4";
    case AddrType::kDomainName:
      return "DomainName";
    case AddrType::kIPv6:
      return "IPv6";
  }
  return "Unknown";
}

std::string MarshalJSON(Type t) { return jsonw::Quote(String(t)); }
std::string MarshalJSON(NetWork n) { return jsonw::Quote(String(n)); }

std::string MarshalText(DNSMode m) { return std::string(String(m)); }
std::string MarshalText(DNSPrefer p) { return std::string(String(p)); }
std::string MarshalText(FilterMode m) { return std::string(String(m)); }
std::string MarshalText(TUNStack s) { return std::string(String(s)); }

Status UnmarshalText(std::string_view text, DNSMode& out) {
  // "hosts" only arises inside the engine, so it is not a configuration word.
  int i = Find(kDNSModeNames, strings::ToLower(text), 3);
  if (i < 0) return Fail("invalid mode");
  out = static_cast<DNSMode>(i);
  return Ok();
}

Status UnmarshalText(std::string_view text, DNSPrefer& out) {
  int i = Find(kDNSPreferNames, strings::ToLower(text));
  out = i < 0 ? DNSPrefer::kDualStack : static_cast<DNSPrefer>(i);
  return Ok();
}

Status UnmarshalText(std::string_view text, FilterMode& out) {
  int i = Find(kFilterModeNames, strings::ToLower(text));
  if (i < 0) return Fail("invalid mode");
  out = static_cast<FilterMode>(i);
  return Ok();
}

Status UnmarshalText(std::string_view text, TUNStack& out) {
  constexpr std::array<std::string_view, 3> kWords = {"gvisor", "system", "mixed"};
  int i = Find(kWords, strings::ToLower(text));
  if (i < 0) return Fail("invalid tun stack");
  out = static_cast<TUNStack>(i);
  return Ok();
}

Result<Type> ParseType(std::string_view word) {
  int i = Find(kTypeParseWords, word);
  if (i < 0) return Fail(Errorf("unknown type: %s", word));
  return static_cast<Type>(i);
}

}  // namespace orvane::constant
