#include "common/netip/destination.h"

#include <gtest/gtest.h>

namespace orvane::netip {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Destination, TextForms) {
  const struct {
    std::string in, host, text;
    bool fqdn;
    uint16_t port;
  } ok[] = {
      {"example.com:443", "example.com", "example.com:443", true, 443},
      {"[2001:db8::1]:53", "2001:db8::1", "[2001:db8::1]:53", false, 53},
      {"10.0.0.1:0", "10.0.0.1", "10.0.0.1:0", false, 0},
      {"localhost:65535", "localhost", "localhost:65535", true, 65535},
  };
  for (const auto& c : ok) {
    auto d = Destination::Parse(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->IsFqdn(), c.fqdn) << c.in;
    EXPECT_EQ(d->Host(), c.host);
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(d->String(), c.text);
  }
  const struct {
    std::string in, err;
  } bad[] = {
      {"example.com", "address example.com: missing port in address"},
      {"h:65536", "invalid port \"65536\""},
      {"h:-1", "invalid port \"-1\""},
      {"h:", "invalid port \"\""},
      {"h:0x50", "invalid port \"0x50\""},
  };
  for (const auto& c : bad) {
    auto d = Destination::Parse(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

TEST(Destination, SocksFormRoundTrips) {
  const struct {
    Destination d;
    std::string hex;
    Destination back;  // what reading gives
  } cases[] = {
      {Destination::FromHost("1.2.3.4", 80), "010102030400" "50", Destination::FromHost("1.2.3.4", 80)},
      {Destination::FromHost("::ffff:1.2.3.4", 80), "0101020304" "0050",
       Destination::FromHost("1.2.3.4", 80)},
      {Destination::FromHost("2001:db8::1", 53), "0420010db8000000000000000000000001" "0035",
       Destination::FromHost("2001:db8::1", 53)},
      {Destination::FromHost("ab.c", 443), "03" "04" "61622e63" "01bb", Destination::FromHost("ab.c", 443)},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appends after what is there
    ASSERT_TRUE(c.d.AppendSocks(out)) << c.d.String();
    EXPECT_EQ(Hex(out.substr(1)), c.hex) << c.d.String();
    std::string wire = out.substr(1) + "tail";
    auto r = Destination::ReadSocks(Bytes(wire));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->first, c.back) << c.d.String();
    EXPECT_EQ(r->second, wire.size() - 4) << "the bytes after the address are not taken";
  }
}

TEST(Destination, SocksFormRefusesBadInput) {
  const struct {
    std::string wire, err;
  } cases[] = {
      {"", "socks address: truncated"},
      {std::string("\x01\x01\x02\x03\x04\x00", 6), "socks address: truncated"},
      {std::string("\x04\x20\x01", 3), "socks address: truncated"},
      {std::string("\x03\x05" "ab", 4), "socks address: truncated"},
      {std::string("\x03\x00\x00\x50", 4), "socks address: empty domain name"},
      {std::string("\x02\x00\x00", 3), "socks address: unknown address type 2"},
  };
  for (const auto& c : cases) {
    auto r = Destination::ReadSocks(Bytes(c.wire));
    ASSERT_FALSE(r) << Hex(c.wire);
    EXPECT_EQ(r.error().Text(), c.err) << Hex(c.wire);
  }
  std::string out;
  EXPECT_FALSE(Destination::FromHost(std::string(256, 'a'), 1).AppendSocks(out));
  EXPECT_TRUE(Destination::FromHost(std::string(255, 'a'), 1).AppendSocks(out));
  EXPECT_FALSE(Destination{}.AppendSocks(out)) << "neither name nor address";
}

}  // namespace
}  // namespace orvane::netip
