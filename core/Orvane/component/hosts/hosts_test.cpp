#include "component/hosts/hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/netip/netip.h"

namespace orvane::component::hosts {
namespace {

class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velora-hosts-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string path_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

TEST_F(HostsFile, ParsesNamesAddressesAndCanonicalNames) {
  Write(
      "127.0.0.1 localhost # the loopback\r\n"
      "10.0.0.2\tHost.Example.Com alias\r\n"
      "not-an-ip some.name\n"
      "10.0.0.9\n"
      "10.0.0.3 host.example.com\n"
      "::FFFF:10.0.0.3 mapped.example\n"
      "2001:DB8::0:1 v6.example");
  SystemHosts h(path_, clock_);
  struct Case {
    std::string host;
    std::vector<std::string> addrs;
    std::string canonical;
  } cases[] = {
      {"localhost", {"127.0.0.1"}, "localhost"},
      {"host.example.com", {"10.0.0.2", "10.0.0.3"}, "host.example.com."},
      {"Host.Example.Com", {"10.0.0.2", "10.0.0.3"}, "host.example.com."},
      {"HOST.EXAMPLE.COM.", {"10.0.0.2", "10.0.0.3"}, "host.example.com."},
      {"alias", {"10.0.0.2"}, "host.example.com."},
      {"some.name", {}, ""},
      {"mapped.example", {netip::MustParseAddr("::ffff:10.0.0.3").String()}, "mapped.example."},
      {"v6.example", {"2001:db8::1"}, "v6.example."},
      {"absent.example", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = h.LookupStaticHost(c.host);
    EXPECT_EQ(r.addrs, c.addrs) << c.host;
    EXPECT_EQ(r.canonical_name, c.canonical) << c.host;
  }
}

TEST_F(HostsFile, ChangeIsSeenOnlyAfterFiveSecondsOnTheClock) {
  Write("10.0.0.1 a.example\n");
  SystemHosts h(path_, clock_);
  EXPECT_EQ(h.LookupStaticHost("a.example").addrs, std::vector<std::string>{"10.0.0.1"});
  Write("10.0.0.2 a.example b.example\n");  // another size: a change whatever the file time says
  clock_->Advance(std::chrono::seconds(4));
  EXPECT_EQ(h.LookupStaticHost("a.example").addrs, std::vector<std::string>{"10.0.0.1"});
  clock_->Advance(std::chrono::seconds(2));
  EXPECT_EQ(h.LookupStaticHost("a.example").addrs, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(h.LookupStaticHost("b.example").addrs, std::vector<std::string>{"10.0.0.2"});
}

TEST_F(HostsFile, MissingFileIsEmptyAndOverlongLineEndsReading) {
  SystemHosts missing(path_ + ".absent", clock_);
  EXPECT_TRUE(missing.LookupStaticHost("localhost").addrs.empty());

  Write("10.0.0.1 first.example\n" + std::string(70000, 'x') + "\n10.0.0.2 after.example\n");
  SystemHosts h(path_, clock_);
  EXPECT_EQ(h.LookupStaticHost("first.example").addrs, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(h.LookupStaticHost("after.example").addrs.empty());
}

}  // namespace
}  // namespace orvane::component::hosts
