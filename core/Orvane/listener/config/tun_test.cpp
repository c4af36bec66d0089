#include "listener/config/tun.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace orvane::listener::config {
namespace {

Tun Decode(std::string_view json) {
  Tun t;
  auto st = structure::NewTagDecoder("inbound").Decode(boost::json::parse(json).as_object(), &t);
  EXPECT_TRUE(st) << json << ": " << (st ? "" : st.error().Text());
  return t;
}

std::vector<Prefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (const char* t : texts) out.emplace_back(netip::MustParsePrefix(t));
  return out;
}

TEST(TunRecord, SortOrdersEachOrderFreeListByItsKind) {
  Tun t;
  t.inet4_address = Prefixes({"10.0.0.9/24", "10.0.0.1/24", "9.0.0.0/8", "::/0", "10.0.0.1/16"});
  t.route_exclude_address = Prefixes({"fd00::1/64", "192.168.0.0/32", "fd00::/8"});
  t.include_interface = {"eth1", "Eth0", "eth1", "eth0"};
  t.include_uid = {100, 9, 10};
  t.include_android_user = {5, -1, 0};
  t.loopback_address = {netip::MustParseAddr("10.0.0.2"), netip::MustParseAddr("10.0.0.1")};
  t.exclude_src_port = {443, 22};
  t.exclude_dst_port_range = {"9:10", "1:2"};
  const Tun before = t;
  Sort(t);
  EXPECT_EQ(t.inet4_address,
            Prefixes({"9.0.0.0/8", "10.0.0.1/16", "10.0.0.1/24", "10.0.0.9/24", "::/0"}))
      << "family, then length, then address; host bits kept";
  EXPECT_EQ(t.route_exclude_address, Prefixes({"192.168.0.0/32", "fd00::/8", "fd00::1/64"}));
  EXPECT_EQ(t.include_interface, (std::vector<std::string>{"Eth0", "eth0", "eth1", "eth1"}))
      << "texts by their bytes, duplicates kept";
  EXPECT_EQ(t.include_uid, (std::vector<uint32_t>{9, 10, 100})) << "numbers by value";
  EXPECT_EQ(t.include_android_user, (std::vector<int64_t>{-1, 0, 5}));
  EXPECT_EQ(t.loopback_address, before.loopback_address);
  EXPECT_EQ(t.exclude_src_port, before.exclude_src_port);
  EXPECT_EQ(t.exclude_dst_port_range, before.exclude_dst_port_range);
}

// Every key of the record decodes into a field that Equal compares and the JSON form writes:
// one record per key, each unequal to the empty record and to the record of any other key.
TEST(TunRecord, EveryKeyDecodesComparesAndIsWritten) {
  const std::pair<const char*, const char*> keys[] = {
      {"device", R"("utun9")"},
      {"stack", R"("mixed")"},
      {"dns-hijack", R"(["any:53"])"},
      {"auto-route", "true"},
      {"auto-detect-interface", "true"},
      {"mtu", "9000"},
      {"gso", "true"},
      {"gso-max-size", "65536"},
      {"inet4-address", R"(["198.18.0.1/30"])"},
      {"inet6-address", R"(["fdfe:dcba:9876::1/126"])"},
      {"iproute2-table-index", "2022"},
      {"iproute2-rule-index", "9000"},
      {"auto-redirect", "true"},
      {"auto-redirect-input-mark", "8227"},
      {"auto-redirect-output-mark", "8228"},
      {"auto-redirect-iproute2-fallback-rule-index", "32768"},
      {"loopback-address", R"(["10.7.0.1"])"},
      {"strict-route", "true"},
      {"route-address", R"(["0.0.0.0/1"])"},
      {"route-address-set", R"(["set-a"])"},
      {"route-exclude-address", R"(["10.0.0.0/8"])"},
      {"route-exclude-address-set", R"(["set-b"])"},
      {"include-interface", R"(["eth0"])"},
      {"exclude-interface", R"(["eth1"])"},
      {"include-uid", "[1000]"},
      {"include-uid-range", R"(["1000:2000"])"},
      {"exclude-uid", "[0]"},
      {"exclude-uid-range", R"(["0:99"])"},
      {"exclude-src-port", "[22]"},
      {"exclude-src-port-range", R"(["1:1024"])"},
      {"exclude-dst-port", "[25]"},
      {"exclude-dst-port-range", R"(["25:26"])"},
      {"include-android-user", "[10]"},
      {"include-package", R"(["pkg.a"])"},
      {"exclude-package", R"(["pkg.b"])"},
      {"include-mac-address", R"(["02:00:00:00:00:01"])"},
      {"exclude-mac-address", R"(["02:00:00:00:00:02"])"},
      {"endpoint-independent-nat", "true"},
      {"udp-timeout", "300"},
      {"icmp-timeout", "10"},
      {"disable-icmp-forwarding", "true"},
      {"file-descriptor", "3"},
      {"inet4-route-address", R"(["1.0.0.0/8"])"},
      {"inet6-route-address", R"(["2000::/3"])"},
      {"inet4-route-exclude-address", R"(["2.0.0.0/8"])"},
      {"inet6-route-exclude-address", R"(["fc00::/7"])"},
      {"recvmsgx", "true"},
      {"sendmsgx", "true"},
  };
  ASSERT_EQ(std::size(keys), Tun::StructureFields().size()) << "every key but enable is listed";
  std::vector<Tun> records;
  for (const auto& [key, value] : keys) {
    Tun t = Decode(std::string("{\"") + key + "\":" + value + "}");
    EXPECT_FALSE(Equal(t, Tun{})) << key;
    const auto json = MarshalJSON(t);
    EXPECT_NE(json.find(std::string("\"") + key + "\":"), std::string::npos) << json;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_FALSE(Equal(t, records[i])) << key << " and " << keys[i].first;
    }
    records.push_back(t);
  }
  Tun enabled;
  enabled.enable = true;
  EXPECT_FALSE(Equal(enabled, Tun{}));
  EXPECT_TRUE(Equal(Decode(R"({"mtu":0})"), Tun{})) << "mtu 0 is the empty record";
  EXPECT_FALSE(Equal(Decode(R"({"mtu":0})"), Decode(R"({"mtu":9000})")))
      << "0 and 9000 give the same device but are different settings";
}

TEST(TunRecord, JsonLeavesOutOnlyTheOptionalEmptyKeys) {
  EXPECT_EQ(MarshalJSON(Tun{}),
            R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":[],"auto-route":false,)"
            R"("auto-detect-interface":false,"file-descriptor":0})");
  EXPECT_EQ(MarshalJSON(Decode(R"({"stack":"system","route-address":["10.0.0.1/8"]})")),
            R"({"enable":false,"device":"","stack":"System","dns-hijack":[],"auto-route":false,)"
            R"("auto-detect-interface":false,"route-address":["10.0.0.1/8"],"file-descriptor":0})");
}

}  // namespace
}  // namespace orvane::listener::config
