#include "common/netip/hostport.h"

#include <gtest/gtest.h>

namespace orvane::netip {
namespace {

TEST(SplitHostPort, Table) {
  struct C {
    const char* in;
    const char* host;
    const char* port;
  };
  const C ok[] = {
      {"example.com:443", "example.com", "443"},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"host:abc", "host", "abc"},
      {"[]:1", "", "1"},
  };
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"example.com", "address example.com: missing port in address"},
      {"", "missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& [in, want] : bad) {
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  for (const char* s : {"[::1]:80", "a.b:1", "[fe80::1%2]:0"}) {
    auto r = SplitHostPort(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(JoinHostPort(r->host, r->port), s);
  }
}

}  // namespace
}  // namespace orvane::netip
