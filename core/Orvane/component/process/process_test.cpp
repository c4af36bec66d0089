// The lookup mode, the reader of the Windows owner-PID tables over synthetic rows, and the
// engine-facing lookup over a fake finder.
#include "component/process/process.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane::component::process {
namespace {

using netip::MustParseAddr;

struct RowSpec {
  uint32_t state;  // ignored for UDP tables
  const char* ip;
  uint16_t port;
  uint32_t pid;
};

// A table as the system returns it: the count in machine order, then the rows.
std::vector<uint8_t> Table(bool ipv4, bool tcp, std::initializer_list<RowSpec> rows,
                           int64_t count = -1) {
  Searcher s = NewSearcher(ipv4, tcp);
  std::vector<uint8_t> t(4 + rows.size() * static_cast<size_t>(s.item_size), 0);
  uint32_t n = count < 0 ? static_cast<uint32_t>(rows.size()) : static_cast<uint32_t>(count);
  std::memcpy(t.data(), &n, 4);
  size_t i = 0;
  for (const auto& r : rows) {
    uint8_t* row = t.data() + 4 + i++ * static_cast<size_t>(s.item_size);
    if (s.tcp_state >= 0) std::memcpy(row + s.tcp_state, &r.state, 4);
    auto a = MustParseAddr(r.ip);
    auto bytes = a.AsSlice();
    EXPECT_EQ(bytes.size(), static_cast<size_t>(s.ip_size));
    std::memcpy(row + s.ip, bytes.data(), bytes.size());
    row[s.port] = static_cast<uint8_t>(r.port >> 8);
    row[s.port + 1] = static_cast<uint8_t>(r.port);
    row[s.port + 2] = 0xee;  // the upper half of the port field is not part of the port
    std::memcpy(row + s.pid, &r.pid, 4);
  }
  return t;
}

TEST(WindowsTables, RowLayouts) {
  const std::pair<Searcher, std::array<int, 6>> cases[] = {
      {NewSearcher(true, true), {24, 8, 4, 4, 20, 0}},
      {NewSearcher(true, false), {12, 4, 0, 4, 8, -1}},
      {NewSearcher(false, true), {56, 20, 0, 16, 52, 48}},
      {NewSearcher(false, false), {28, 20, 0, 16, 24, -1}},
  };
  for (const auto& [s, want] : cases) {
    EXPECT_EQ((std::array<int, 6>{s.item_size, s.port, s.ip, s.ip_size, s.pid, s.tcp_state}), want);
  }
}

TEST(WindowsTables, SearchFindsTheOwningRow) {
  constexpr uint32_t kListen = 2, kEstablished = 5;
  struct Case {
    const char* name;
    bool ipv4, tcp;
    std::vector<uint8_t> table;
    const char* ip;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"client row, not the engine's accepted or listening rows", true, true,
       Table(true, true,
             {{kListen, "0.0.0.0", 7890, 100},
              {kEstablished, "127.0.0.1", 7890, 100},
              {kEstablished, "127.0.0.1", 50123, 200}}),
       "127.0.0.1", 50123, "200"},
      {"TCP listener on any address never matches", true, true,
       Table(true, true, {{kEstablished, "0.0.0.0", 50123, 100}}), "127.0.0.1", 50123,
       "process not found"},
      {"TCP row not established", true, true,
       Table(true, true, {{kListen, "127.0.0.1", 50123, 100}}), "127.0.0.1", 50123,
       "process not found"},
      {"UDP bound to any address", true, false, Table(true, false, {{0, "0.0.0.0", 5353, 300}}),
       "192.0.2.1", 5353, "300"},
      {"UDP exact address first in order", true, false,
       Table(true, false, {{0, "10.0.0.1", 5353, 301}, {0, "0.0.0.0", 5353, 302}}), "10.0.0.2",
       5353, "302"},
      {"IPv6 TCP", false, true, Table(false, true, {{kEstablished, "2001:db8::1", 443, 400}}),
       "2001:db8::1", 443, "400"},
      {"mapped row address is unmapped, mapped source is not", false, false,
       Table(false, false, {{0, "::ffff:127.0.0.1", 53, 500}}), "::ffff:127.0.0.1", 53,
       "process not found"},
      {"mapped source matches a UDP row on ::", false, false,
       Table(false, false, {{0, "::", 53, 501}}), "::ffff:127.0.0.1", 53, "501"},
      {"a count beyond the bytes is not trusted", true, true,
       Table(true, true, {{kEstablished, "127.0.0.1", 1, 600}}, 1'000'000), "127.0.0.1", 2,
       "process not found"},
      {"too short for a count", true, true, {1, 0}, "127.0.0.1", 1, "process not found"},
  };
  for (const auto& c : cases) {
    auto r = SearchTable(NewSearcher(c.ipv4, c.tcp), c.table, MustParseAddr(c.ip), c.port);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(UseIPv4Table(MustParseAddr("127.0.0.1")));
  EXPECT_TRUE(UseIPv4Table(netip::Addr()));
  EXPECT_FALSE(UseIPv4Table(MustParseAddr("::ffff:127.0.0.1")));
  EXPECT_EQ(SpecialProcessPath(0), ":System Idle Process");
  EXPECT_EQ(SpecialProcessPath(4), ":System");
  EXPECT_EQ(SpecialProcessPath(8), "");
}

TEST(FindProcessMode, TextForms) {
  EXPECT_EQ(*ParseFindProcessMode("ALWAYS"), FindProcessMode::kAlways);
  EXPECT_EQ(*ParseFindProcessMode("Off"), FindProcessMode::kOff);
  EXPECT_EQ(*ParseFindProcessMode("strict"), FindProcessMode::kStrict);
  EXPECT_EQ(ParseFindProcessMode("sometimes").error().Text(), "invalid find process mode");
  EXPECT_EQ(String(static_cast<FindProcessMode>(7)), "strict");
  EXPECT_EQ(String(FindProcessMode::kOff), "off");
}

TEST(Finder, FillsTheRecordFromTheSource) {
  auto fake = std::make_shared<velora::platform::FakeProcessFinder>();
  fake->owner = {1000, "/usr/lib/app/bin/client"};
  Finder f(fake);
  constant::Metadata m;
  m.net_work = constant::NetWork::kUDP;
  m.src_ip = MustParseAddr("127.0.0.1");
  m.src_port = 40000;
  m.in_ip = MustParseAddr("127.0.0.1");
  m.in_port = 7890;
  ASSERT_TRUE(f.Fill(m).has_value());
  EXPECT_EQ(m.process, "client");
  EXPECT_EQ(m.process_path, "/usr/lib/app/bin/client");
  EXPECT_EQ(m.uid, 1000u);
  EXPECT_EQ(fake->last_network, "udp");
  EXPECT_EQ(fake->last_port, 40000);
  EXPECT_EQ(fake->last_remote, netip::MustParseAddrPort("127.0.0.1:7890"));
  m.net_work = constant::NetWork::kAllNet;
  EXPECT_EQ(f.Fill(m).error().Text(), "invalid network");
  EXPECT_EQ(fake->calls, 1);
  EXPECT_EQ(f.FindPackageName(m).error().Text(), "not support on this platform");
}

}  // namespace
}  // namespace orvane::component::process
