/*
 * Checks the connection record: its exact JSON, the views of source and destination, the setters,
 * and copying and swapping. Filled supplies a record with every field set, which the JSON, clone
 * and swap tests start from. MarshalJSON also serves as a cheap comparison of whole records, but
 * the raw addresses are not part of it and need their own check.
 */
#include "constant/metadata.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "constant/custom_addr.h"
#include "constant/inbound_type.h"

namespace orvane::constant {
namespace {

using netip::MustParseAddr;

// Pins the defaults as well as the key order. Ports are quoted strings while uid and dscp are bare
// numbers, an unset address is an empty string, and a GeoIP list that was not looked up is null.
TEST(MetadataJson, FreshRecordGolden) {
  Metadata m;
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"",)"
            R"("sourceGeoIP":null,"destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"",)"
            R"("sourcePort":"0","destinationPort":"0","inboundIP":"","inboundPort":"0",)"
            R"("inboundName":"","inboundUser":"","rematchName":"","host":"","dnsMode":"normal",)"
            R"("uid":0,"process":"","processPath":"","specialProxy":"","specialRules":"",)"
            R"("remoteDestination":"","dscp":0,"sniffHost":""})");
}

// Each field differs from its default, and source values differ from destination values, so a key
// that is dropped or wired to the wrong field shows up in the golden text. A field added to the
// record needs a value here and, if it is written to JSON, a place in both golden texts.
Metadata Filled() {
  Metadata m;
  m.net_work = NetWork::kUDP;
  m.type = Type::kSocks5;
  m.src_ip = MustParseAddr("192.168.1.20");
  m.dst_ip = MustParseAddr("2001:db8::1");
  m.src_geo_ip = std::vector<std::string>{"LAN"};
  m.dst_geo_ip = std::vector<std::string>{"CN", "US"};
  m.src_ip_asn = "AS0 Private";
  m.dst_ip_asn = "AS13335 Cloudflare, Inc.";
  m.src_port = 51234;
  m.dst_port = 443;
  // WriteAddr does not unmap, so the JSON shows this address in its mapped form.
  m.in_ip = MustParseAddr("::ffff:127.0.0.1");
  m.in_port = 7890;
  m.in_name = "DEFAULT-MIXED";
  m.in_user = "alice";
  m.rematch_name = "again";
  m.host = "example.com";
  m.dns_mode = DNSMode::kFakeIP;
  m.uid = 1000;
  m.process = "curl";
  m.process_path = "/usr/bin/curl";
  m.special_proxy = "PROXY";
  m.special_rules = "sub<1>&2";
  m.remote_dst = "93.184.216.34";
  m.dscp = 46;
  m.raw_src_addr = netip::TCPAddrFrom(netip::MustParseAddrPort("192.168.1.20:51234"));
  m.raw_dst_addr = netip::TCPAddrFrom(netip::MustParseAddrPort("[2001:db8::1]:443"));
  m.sniff_host = "www.example.com";
  return m;
}

TEST(MetadataJson, FilledRecordGolden) {
  EXPECT_EQ(Filled().MarshalJSON(),
            R"({"network":"udp","type":"Socks5","sourceIP":"192.168.1.20",)"
            R"("destinationIP":"2001:db8::1","sourceGeoIP":["LAN"],"destinationGeoIP":["CN","US"],)"
            R"("sourceIPASN":"AS0 Private","destinationIPASN":"AS13335 Cloudflare, Inc.",)"
            R"("sourcePort":"51234","destinationPort":"443","inboundIP":"::ffff:127.0.0.1",)"
            R"("inboundPort":"7890","inboundName":"DEFAULT-MIXED","inboundUser":"alice",)"
            R"("rematchName":"again","host":"example.com","dnsMode":"fake-ip","uid":1000,)"
            R"("process":"curl","processPath":"/usr/bin/curl","specialProxy":"PROXY",)"
            R"("specialRules":"sub\u003c1\u003e\u00262","remoteDestination":"93.184.216.34",)"
            R"("dscp":46,"sniffHost":"www.example.com"})");
  Metadata empty_lists;
  // A list that is present but empty is written as [], which readers can tell from the null of a
  // list that is absent.
  empty_lists.src_geo_ip = std::vector<std::string>{};
  EXPECT_NE(empty_lists.MarshalJSON().find(R"("sourceGeoIP":[],"destinationGeoIP":null)"),
            std::string::npos);
}

TEST(MetadataJson, InvalidUtf8HostStillValidJson) {
  Metadata m = Filled();
  // The explicit length of 17 bytes is needed because the text holds a NUL byte, at which the
  // plain constructor would stop. Change it together with the literal.
  m.host = std::string("bad\xff\xfe host\xc3(\x00)\xe2\x80\xa8", 17);
  // The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8 does not allow.
  m.process = "\xed\xa0\x80proc";
  std::string json = m.MarshalJSON();
  EXPECT_NE(json.find(R"("host":"bad\ufffd\ufffd host\ufffd(\u0000)\u2028")"), std::string::npos)
      << json;

  // Python's strict parser accepts it.
  char path[] = "/tmp/metadata-json-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so path must be a writable array and not
  // a pointer to a literal.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, json.data(), json.size()), static_cast<ssize_t>(json.size()));
  close(fd);
  std::string cmd = std::string("python3 -m json.tool ") + path + " > /dev/null 2>&1";
  // The result is the shell's exit status, so the test also fails on a machine without python3 on
  // its PATH.
  int rc = std::system(cmd.c_str());
  std::remove(path);
  EXPECT_EQ(rc, 0) << json;

  auto v = boost::json::parse(json);
  // The NUL is added as a one-character string because a literal holding it would be cut there
  // when joined.
  EXPECT_EQ(v.at("host").as_string(), "bad\xef\xbf\xbd\xef\xbf\xbd host\xef\xbf\xbd(" +
                                          std::string(1, '\0') + ")\xe2\x80\xa8");
}

TEST(Metadata, DestinationViews) {
  struct C {
    const char* host;
    const char* dst_ip;  // empty: unset
    uint16_t port;
    const char* remote;
    const char* string;
    AddrType addr_type;
    bool valid, resolved;
  };
  // The second row shows that the text views and the type keep a mapped address as IPv6. The third
  // has neither host nor IP and reads <nil>, yet its type is still a domain name. In the last row
  // both are set: the host wins in the text and the type, while Resolved looks at the IP alone.
  const C cases[] = {
      {"example.com", "", 443, "example.com:443", "example.com", AddrType::kDomainName, true,
       false},
      {"", "::ffff:1.2.3.4", 80, "[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", AddrType::kIPv6, true,
       true},
      {"", "", 0, "<nil>:0", "<nil>", AddrType::kDomainName, false, false},
      {"", "10.0.0.1", 53, "10.0.0.1:53", "10.0.0.1", AddrType::kIPv4, true, true},
      {"", "2001:db8::1", 443, "[2001:db8::1]:443", "2001:db8::1", AddrType::kIPv6, true, true},
      {"a.b", "10.0.0.1", 1, "a.b:1", "a.b", AddrType::kDomainName, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    Metadata m;
    m.host = c.host;
    if (*c.dst_ip) m.dst_ip = MustParseAddr(c.dst_ip);
    m.dst_port = c.port;
    EXPECT_EQ(m.RemoteAddress(), c.remote);
    EXPECT_EQ(m.String(), c.string);
    EXPECT_EQ(m.AddrType(), c.addr_type);
    EXPECT_EQ(m.Valid(), c.valid);
    EXPECT_EQ(m.Resolved(), c.resolved);
  }
  Metadata mapped;
  // The same mapped address as in the table now gives plain IPv4, because AddrPort and UDPAddr
  // unmap it.
  mapped.dst_ip = MustParseAddr("::ffff:1.2.3.4");
  mapped.dst_port = 8;
  EXPECT_EQ(mapped.AddrPort().String(), "1.2.3.4:8");
  EXPECT_TRUE(mapped.AddrPort().addr().Is4());
  EXPECT_FALSE(Metadata().AddrPort().IsValid());

  mapped.net_work = NetWork::kTCP;
  EXPECT_EQ(mapped.UDPAddr(), nullptr);
  mapped.net_work = NetWork::kUDP;
  ASSERT_NE(mapped.UDPAddr(), nullptr);
  EXPECT_EQ(mapped.UDPAddr()->Network(), "udp");
  EXPECT_EQ(mapped.UDPAddr()->GetAddrPort()->addr(), MustParseAddr("1.2.3.4"));
  Metadata zoned;
  zoned.net_work = NetWork::kUDP;
  // The zone after the percent sign must survive into the socket address, since a link-local
  // address is ambiguous without its interface.
  zoned.dst_ip = MustParseAddr("fe80::1%eth0");
  zoned.dst_port = 5353;
  EXPECT_EQ(zoned.UDPAddr()->String(), "[fe80::1%eth0]:5353");
  EXPECT_EQ(Metadata{.net_work = NetWork::kUDP}.UDPAddr(), nullptr);
}

// One record is changed step by step, so the expectations walk through the four combinations of
// process and uid. The address part follows JoinHostPort, which is why ::1 appears in brackets.
TEST(Metadata, SourceDetail) {
  Metadata m;
  m.type = Type::kSocks5;
  m.src_ip = MustParseAddr("127.0.0.1");
  m.src_port = 5000;
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000");
  EXPECT_TRUE(m.SourceValid());
  m.process = "curl";
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(curl)");
  m.uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(curl, uid=1000)");
  m.process.clear();
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(uid=1000)");
  m.src_ip = MustParseAddr("::1");
  EXPECT_EQ(m.SourceDetail(), "[::1]:5000(uid=1000)");
  // Address and uid are still set here; the inner type overrides them and only the engine name is
  // left.
  m.type = Type::kInner;
  EXPECT_EQ(m.SourceDetail(), "orvane");
  // A port without an address and an address without a port are both invalid sources.
  EXPECT_FALSE(Metadata{.src_port = 1}.SourceValid());
  EXPECT_FALSE(Metadata{.src_ip = MustParseAddr("1.1.1.1")}.SourceValid());
  Metadata src4in6{.src_ip = MustParseAddr("::ffff:9.9.9.9"), .src_port = 7};
  EXPECT_EQ(src4in6.SourceAddrPort().String(), "9.9.9.9:7");
}

TEST(Metadata, SetRemoteAddress) {
  Metadata m;
  m.host = "old";
  ASSERT_TRUE(m.SetRemoteAddress("[::1]:80"));
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.dst_ip, MustParseAddr("::1"));
  EXPECT_EQ(m.dst_port, 80);

  // A bad port is no failure: the name is stored, the port becomes 0, and the address from the
  // previous call is gone.
  ASSERT_TRUE(m.SetRemoteAddress("example.com:abc"));
  EXPECT_EQ(m.host, "example.com");
  EXPECT_FALSE(m.dst_ip.IsValid());
  EXPECT_EQ(m.dst_port, 0);

  ASSERT_TRUE(m.SetRemoteAddress("[::ffff:10.0.0.1]:65535"));
  EXPECT_EQ(m.dst_ip, MustParseAddr("10.0.0.1"));
  EXPECT_EQ(m.dst_port, 65535);
  ASSERT_TRUE(m.SetRemoteAddress("h:65536"));
  EXPECT_EQ(m.dst_port, 0) << "a port beyond 16 bits reads as 0";

  // The copy is taken before the failing call so that the whole record can be compared, not just
  // the destination. A text without a port is an error, unlike a port that cannot be read.
  Metadata before = m;
  auto st = m.SetRemoteAddress("example.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "address example.com: missing port in address");
  EXPECT_EQ(m.MarshalJSON(), before.MarshalJSON()) << "a failed split changes nothing";
}

// An address that holds a domain name with a port, as SOCKS-style addresses do.
class DomainAddr final : public netip::NetAddr {
 public:
  DomainAddr(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  std::string Network() const override { return "tcp"; }
  std::string String() const override { return host_ + ":" + std::to_string(port_); }
  // Reports a port with an unset address, which takes SetRemoteAddr past its IP branch and on to
  // AddrString.
  std::optional<netip::AddrPort> GetAddrPort() const override { return netip::AddrPort({}, port_); }
  std::optional<std::string> AddrString() const override { return host_; }

 private:
  std::string host_;
  uint16_t port_;
};

// A null address succeeds and leaves the record at its defaults.
TEST(Metadata, SetRemoteAddr) {
  Metadata m;
  ASSERT_TRUE(m.SetRemoteAddr(nullptr));
  EXPECT_EQ(m.MarshalJSON(), Metadata().MarshalJSON());

  // A domain-holding address sets the host and port and leaves DstIP alone.
  m.dst_ip = MustParseAddr("9.9.9.9");
  ASSERT_TRUE(m.SetRemoteAddr(std::make_shared<DomainAddr>("example.com", 443)));
  EXPECT_EQ(m.host, "example.com");
  EXPECT_EQ(m.dst_port, 443);
  EXPECT_EQ(m.dst_ip, MustParseAddr("9.9.9.9"));

  // A socket address gives the unmapped IP and port.
  Metadata s;
  ASSERT_TRUE(s.SetRemoteAddr(netip::TCPAddrFrom(netip::MustParseAddrPort("[::ffff:1.2.3.4]:8"))));
  EXPECT_EQ(s.dst_ip, MustParseAddr("1.2.3.4"));
  EXPECT_EQ(s.dst_port, 8);

  // A custom address is read through the address it wraps first...
  Metadata c;
  // The shown text and the wrapped address differ in host and port, so the expectations tell which
  // of them was used.
  auto wrapped = NewCustomAddr("tcp", "shown.example:1",
                               netip::TCPAddrFrom(netip::MustParseAddrPort("10.0.0.2:99")));
  ASSERT_TRUE(c.SetRemoteAddr(wrapped));
  EXPECT_EQ(c.dst_ip, MustParseAddr("10.0.0.2"));
  EXPECT_EQ(c.dst_port, 99);
  EXPECT_EQ(c.host, "");

  // ...and by its own text when it wraps nothing usable.
  Metadata t;
  auto bare = NewCustomAddr("udp", "shown.example:53", nullptr);
  EXPECT_EQ(bare->RawAddr(), nullptr);
  EXPECT_EQ(bare->Network(), "udp");
  ASSERT_TRUE(t.SetRemoteAddr(bare));
  EXPECT_EQ(t.host, "shown.example");
  EXPECT_EQ(t.dst_port, 53);
  // A wrapped address that gives no destination hands over to the outer address's text.
  Metadata u;
  // The recursive call fails on the text without a port and leaves the record untouched; the outer
  // text is then split into 2001:db8::5 and 7.
  auto outer =
      NewCustomAddr("tcp", "[2001:db8::5]:7", NewCustomAddr("tcp", "unsplittable", nullptr));
  ASSERT_TRUE(u.SetRemoteAddr(outer));
  EXPECT_EQ(u.dst_ip, MustParseAddr("2001:db8::5"));
  EXPECT_EQ(u.dst_port, 7);
  EXPECT_EQ(u.host, "");

  Metadata bad;
  // With nothing wrapped and no port in the text, the split error of the last step reaches the
  // caller.
  auto st = bad.SetRemoteAddr(NewCustomAddr("tcp", "no-port", nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "address no-port: missing port in address");
}

TEST(Metadata, PureCloneAndSwap) {
  auto m = std::make_shared<Metadata>(Filled());
  m->dns_mode = DNSMode::kFakeIP;
  // Compares pointers, not contents: the same record must come back, without a copy.
  EXPECT_EQ(Pure(m), m) << "fake-ip keeps the record itself";
  for (DNSMode mode : {DNSMode::kMapping, DNSMode::kHosts}) {
    m->dns_mode = mode;
    auto p = Pure(m);
    ASSERT_NE(p, m);
    EXPECT_EQ(p->host, "");
    EXPECT_EQ(m->host, "example.com") << "the caller's record is untouched";
    EXPECT_EQ(p->dst_ip, m->dst_ip);
  }
  // dns_mode is still kHosts from the last round of the loop, so the missing address alone decides
  // the result.
  m->dst_ip = {};
  EXPECT_EQ(Pure(m), m) << "without an address there is nothing to dial by";

  auto c = m->Clone();
  ASSERT_NE(c, m);
  EXPECT_EQ(c->MarshalJSON(), m->MarshalJSON());
  // Clone copies member by member, so both records point to the same raw address object. JSON
  // would not reveal a difference here.
  EXPECT_EQ(c->raw_dst_addr, m->raw_dst_addr);

  Metadata s = Filled();
  s.SwapSrcDst();
  EXPECT_EQ(s.src_ip, MustParseAddr("2001:db8::1"));
  EXPECT_EQ(s.dst_ip, MustParseAddr("192.168.1.20"));
  EXPECT_EQ(s.src_port, 443);
  EXPECT_EQ(s.dst_port, 51234);
  EXPECT_EQ(s.src_ip_asn, "AS13335 Cloudflare, Inc.");
  EXPECT_EQ(s.dst_geo_ip, std::vector<std::string>{"LAN"});
  // The host is not part of the exchange, so it stays although the addresses have changed sides.
  EXPECT_EQ(s.host, "example.com");
  s.SwapSrcDst();
  EXPECT_EQ(s.MarshalJSON(), Filled().MarshalJSON());
}

}  // namespace
}  // namespace orvane::constant
