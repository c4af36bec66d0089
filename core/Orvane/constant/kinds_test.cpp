#include "constant/kinds.h"
#include "constant/adapter_type.h"
#include "constant/inbound_type.h"
#include "constant/rule_type.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::constant {
namespace {

// Every value of a table, then values just outside it, against the expected words.
template <class E>
void CheckNames(const std::vector<std::string_view>& words, std::string_view fallback,
                int64_t first = 0) {
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(String(static_cast<E>(first + static_cast<int64_t>(i))), words[i]) << i;
  }
  EXPECT_EQ(String(static_cast<E>(first + static_cast<int64_t>(words.size()))), fallback);
  if constexpr (std::is_signed_v<std::underlying_type_t<E>>) {
    EXPECT_EQ(String(static_cast<E>(-1)), fallback);
  }
}

TEST(Kinds, AdapterTypeNames) {
  CheckNames<AdapterType>(
      {"Direct",      "Reject",      "RejectDrop",   "Compatible", "Pass",      "PassRule",
       "Rematch",     "Dns",         "Relay",        "Selector",   "Fallback",  "URLTest",
       "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",      "Socks5",    "Http",
       "Vmess",       "Vless",       "Trojan",       "Hysteria",   "Hysteria2", "WireGuard",
       "Tuic",        "Ssh",         "Mieru",        "AnyTLS",     "Sudoku",    "Masque",
       "TrustTunnel", "ShadowQuic",  "OpenVPN",      "Tailscale",  "ZeroTier",  "GostRelay"},
      "Unknown");
  EXPECT_EQ(String(AdapterType::kGostRelay), "GostRelay");
  EXPECT_EQ(String(AdapterType::kPass), "Pass");
}

TEST(Kinds, RuleTypeNames) {
  CheckNames<RuleType>({"Domain",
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
                        "NOT"},
                       "Unknown");
  EXPECT_EQ(String(RuleType::kNOT), "NOT");
}

TEST(Kinds, InboundTypeNamesJsonAndParse) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"HTTP", "HTTP"},
      {"HTTPS", "HTTPS"},
      {"Socks4", "SOCKS4"},
      {"Socks5", "SOCKS5"},
      {"ShadowSocks", "SHADOWSOCKS"},
      {"Snell", "SNELL"},
      {"Vmess", "VMESS"},
      {"Vless", "VLESS"},
      {"Redir", "REDIR"},
      {"TProxy", "TPROXY"},
      {"Trojan", "TROJAN"},
      {"Tunnel", "TUNNEL"},
      {"Tun", "TUN"},
      {"Tuic", "TUIC"},
      {"Hysteria2", "HYSTERIA2"},
      {"AnyTLS", "ANYTLS"},
      {"Mieru", "MIERU"},
      {"Sudoku", "SUDOKU"},
      {"TrustTunnel", "TRUSTTUNNEL"},
      {"ShadowQuic", "SHADOWQUIC"},
      {"Inner", "INNER"},
  };
  std::vector<std::string_view> names;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [name, word] = table[i];
    names.push_back(name);
    auto t = ParseType(word);
    ASSERT_TRUE(t) << word;
    EXPECT_EQ(static_cast<size_t>(*t), i) << word;
    EXPECT_EQ(MarshalJSON(static_cast<Type>(i)), "\"" + std::string(name) + "\"");
  }
  CheckNames<Type>(names, "Unknown");
  EXPECT_EQ(MarshalJSON(static_cast<Type>(21)), "\"Unknown\"");
  EXPECT_EQ(*ParseType("SOCKS5"), Type::kSocks5);
  EXPECT_EQ(*ParseType("TUN"), Type::kTun);
  for (std::string_view bad : {"socks5", "Socks5", "SOCKS", "", "HTTP "}) {
    auto t = ParseType(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Text(), "unknown type: " + std::string(bad));
  }
}

TEST(Kinds, NetWorkAndAddrType) {
  CheckNames<NetWork>({"tcp", "udp", "all"}, "invalid");
  EXPECT_EQ(MarshalJSON(NetWork::kUDP), "\"udp\"");
  EXPECT_EQ(MarshalJSON(static_cast<NetWork>(3)), "\"invalid\"");
  EXPECT_EQ(String(AddrType::kIPv4), "IPv4");
  EXPECT_EQ(String(AddrType::kDomainName), "DomainName");
  EXPECT_EQ(String(AddrType::kIPv6), "IPv6");
  for (uint8_t v : {0, 2, 5, 255}) EXPECT_EQ(String(static_cast<AddrType>(v)), "Unknown");
}

// A parse table row: input text, whether it parses, and the value it gives.
struct ParseCase {
  std::string_view text;
  bool ok;
  int64_t value;
};

template <class E>
void CheckParse(const std::vector<ParseCase>& cases, std::string_view failure) {
  for (const auto& c : cases) {
    E v = static_cast<E>(77);  // a sentinel to see whether a failure leaves the target alone
    auto st = UnmarshalText(c.text, v);
    if (c.ok) {
      ASSERT_TRUE(st) << c.text;
      EXPECT_EQ(static_cast<int64_t>(v), c.value) << c.text;
      // The word written back parses to the same value.
      E again{};
      ASSERT_TRUE(UnmarshalText(MarshalText(v), again)) << c.text;
      EXPECT_EQ(again, v);
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Text(), failure) << c.text;
      EXPECT_EQ(static_cast<int64_t>(v), 77) << c.text;
    }
  }
}

TEST(Kinds, DNSMode) {
  CheckNames<DNSMode>({"normal", "fake-ip", "redir-host", "hosts"}, "unknown");
  EXPECT_EQ(MarshalText(DNSMode::kHosts), "hosts");
  CheckParse<DNSMode>({{"normal", true, 0},
                       {"fake-ip", true, 1},
                       {"Fake-IP", true, 1},
                       {"REDIR-HOST", true, 2},
                       {"hosts", false, 0},
                       {"fakeip", false, 0},
                       {"", false, 0}},
                      "invalid mode");
}

TEST(Kinds, DNSPreferFallsBackToDual) {
  CheckNames<DNSPrefer>({"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"}, "dual");
  EXPECT_EQ(String(static_cast<DNSPrefer>(9)), "dual");
  CheckParse<DNSPrefer>({{"dual", true, 0},
                         {"ipv4", true, 1},
                         {"IPv6", true, 2},
                         {"ipv4-prefer", true, 3},
                         {"IPV6-PREFER", true, 4},
                         {"ipv5", true, 0},
                         {"", true, 0}},
                        "");
}

TEST(Kinds, FilterMode) {
  CheckNames<FilterMode>({"blacklist", "whitelist", "rule"}, "unknown");
  CheckParse<FilterMode>({{"blacklist", true, 0},
                          {"WhiteList", true, 1},
                          {"rule", true, 2},
                          {"graylist", false, 0},
                          {"", false, 0}},
                         "invalid mode");
}

TEST(Kinds, TUNStack) {
  CheckNames<TUNStack>({"gVisor", "System", "Mixed"}, "unknown");
  EXPECT_EQ(MarshalText(TUNStack::kGvisor), "gVisor");
  CheckParse<TUNStack>({{"GVISOR", true, 0},
                        {"gvisor", true, 0},
                        {"System", true, 1},
                        {"mixed", true, 2},
                        {"lwip", false, 0},
                        {"", false, 0}},
                       "invalid tun stack");
}

}  // namespace
}  // namespace orvane::constant
