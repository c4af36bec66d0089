// Rows for the geo rules, the QUIC sniffer and the DSCP and UID rule kinds through the running
// core. The fixture writes its own geo data into the home before the profile is applied: a
// GeoSite.dat and a GeoIP.dat encoded here field by field, and a Country.mmdb made by the MaxMind
// writer (perl) and read back with mmdblookup. Every geo-data address of the profile points at a
// loopback server that must never be asked: the files in place are all the core may use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "component/sniffer/sniffer_testing.h"
#include "tests/e2e/geo_wire.h"
#include "tests/e2e/seams/seams.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/protection.h"
#include "transport/quic/wire/packet.h"
#include "transport/quic/wire/varint.h"

namespace velora::seams {
namespace {

using Bytes = std::vector<uint8_t>;

// --- geo data files ------------------------------------------------------------------------------

using e2e::geo_wire::PutBytes;
using e2e::geo_wire::PutNumber;
using e2e::geo_wire::PutVarint;

// One domain entry of a GeoSite list: type 0 plain (substring), 1 regexp, 2 domain with its
// subdomains, 3 full name; attributes are boolean ones ("@ads").
struct Dom {
  int type;
  std::string value;
  std::vector<std::string> attrs = {};
};
using SiteList = std::pair<std::string, std::vector<Dom>>;

// A GeoSiteList: entry (1) = GeoSite {country_code (1), domain (2) = Domain {type (1), value (2),
// attribute (3) = {key (1), bool_value (2)}}}. Zero values are left out, as an encoder does.
std::string GeoSiteDat(const std::vector<SiteList>& lists) {
  std::string file;
  for (const auto& [code, domains] : lists) {
    std::string site;
    PutBytes(site, 1, code);
    for (const auto& d : domains) {
      std::string dom;
      if (d.type != 0) PutNumber(dom, 1, static_cast<uint64_t>(d.type));
      PutBytes(dom, 2, d.value);
      for (const auto& a : d.attrs) {
        std::string attr;
        PutBytes(attr, 1, a);
        PutNumber(attr, 2, 1);
        PutBytes(dom, 3, attr);
      }
      PutBytes(site, 2, dom);
    }
    PutBytes(file, 1, site);
  }
  return file;
}

// A GeoIPList: entry (1) = GeoIP {country_code (1), cidr (2) = CIDR {ip (1), prefix (2)}}.
std::string GeoIPDat(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  std::string file;
  for (const auto& [code, nets] : lists) {
    std::string geo;
    PutBytes(geo, 1, code);
    for (const auto& n : nets) {
      const auto slash = n.find('/');
      in_addr a{};
      EXPECT_EQ(::inet_pton(AF_INET, n.substr(0, slash).c_str(), &a), 1) << n;
      std::string cidr;
      PutBytes(cidr, 1, std::string(reinterpret_cast<const char*>(&a), 4));
      PutNumber(cidr, 2, std::stoul(n.substr(slash + 1)));
      PutBytes(geo, 2, cidr);
    }
    PutBytes(file, 1, geo);
  }
  return file;
}

// The countries of the fixture, the same in GeoIP.dat and Country.mmdb: 127.0.0.1 is in none.
const std::vector<std::pair<std::string, std::vector<std::string>>> kCountries = {
    {"XA", {"127.0.10.0/24"}}, {"XB", {"127.0.20.0/24"}}, {"CN", {"127.0.30.0/24"}}};

// Writes a country database of kCountries ("country" / "iso_code", as the public country
// databases have it) with the MaxMind writer; "" when it worked.
std::string WriteMmdb(const std::string& path) {
  e2e::TempDir work;
  std::string inserts;
  for (const auto& [code, nets] : kCountries)
    for (const auto& n : nets)
      inserts += "$t->insert_network('" + n + "', {country => {iso_code => '" + code + "'}});\n";
  e2e::WriteFile(work / "w.pl",
                 "use MaxMind::DB::Writer::Tree;\n"
                 "my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24,\n"
                 "  database_type => 'GeoLite2-Country', languages => ['en'],\n"
                 "  description => {en => 'test countries'}, alias_ipv6_to_ipv4 => 1,\n"
                 "  remove_reserved_networks => 0,\n"
                 "  map_key_type_callback => sub { {country => 'map', iso_code => "
                 "'utf8_string'}->{$_[0]} });\n" +
                     inserts +
                     "open my $f, '>:raw', $ARGV[0] or die; $t->write_tree($f); close $f;\n");
  int rc = 0;
  std::string out = e2e::ShellTrimmed("perl " + (work / "w.pl") + " '" + path + "'", &rc);
  return rc == 0 ? "" : "perl writer failed: " + out;
}

// The country code mmdblookup reads for the address ("" for none).
std::string MmdbLookup(const std::string& path, const std::string& ip) {
  std::string out =
      e2e::ShellTrimmed("mmdblookup --file '" + path + "' --ip " + ip + " country iso_code");
  auto q = out.find('"');
  if (q == std::string::npos) return "";
  return out.substr(q + 1, out.find('"', q + 1) - q - 1);
}

// The lists of the fixture. "CN" must be there: the core checks a GeoSite.dat by loading it.
const std::vector<SiteList> kSites = {
    {"blocked", {{0, "kwmark"}, {2, "suffix.test"}, {3, "full.test"}, {1, "^re[0-9]+\\.test$"}}},
    {"tagged", {{2, "ads.tagged.test", {"ads"}}, {2, "plain.tagged.test"}}},
    {"CN", {{3, "cn.only.test"}}},
};

// Writes GeoSite.dat, GeoIP.dat and Country.mmdb into the home.
void WriteGeoFiles(const e2e::TempDir& home) {
  e2e::WriteFile(home / "GeoSite.dat", GeoSiteDat(kSites));
  e2e::WriteFile(home / "GeoIP.dat", GeoIPDat(kCountries));
  ASSERT_EQ(WriteMmdb(home / "Country.mmdb"), "");
  // The database says what the rows below take it to say.
  ASSERT_EQ(MmdbLookup(home / "Country.mmdb", "127.0.10.7"), "XA");
  ASSERT_EQ(MmdbLookup(home / "Country.mmdb", "127.0.20.7"), "XB");
  ASSERT_EQ(MmdbLookup(home / "Country.mmdb", "127.0.0.1"), "");
}

// Every download address of the profile points at the server, which counts what reaches it.
std::string GeoUrls(const RecordingServer& never) {
  return "geo-auto-update: false\ngeox-url: {geoip: '" + never.Url("/GeoIP.dat") + "', mmdb: '" +
         never.Url("/Country.mmdb") + "', asn: '" + never.Url("/ASN.mmdb") + "', geosite: '" +
         never.Url("/GeoSite.dat") + "'}\n";
}

// --- probes --------------------------------------------------------------------------------------

int BindAt(int type, const std::string& ip) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) ::listen(fd, 64);
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// An HTTP server on one loopback address that answers "reached" and records the Host header of
// every request.
class WebAt {
 public:
  explicit WebAt(const std::string& ip) : ip_(ip) {
    int fd = BindAt(SOCK_STREAM, ip);
    EXPECT_GE(fd, 0) << ip;
    port_ = PortOf(fd);
    loop_.Start(fd, [this](int c) {
      return [this, c] {
        std::string in;
        if (!ReadHttpHead(c, in)) return;
        auto at = in.find("\r\nHost: ");
        std::string host =
            at == std::string::npos ? "" : in.substr(at + 8, in.find("\r\n", at + 8) - at - 8);
        {
          std::lock_guard lock(mu_);
          hosts_.insert(host);
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nreached";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
      };
    });
  }
  int port() const { return port_; }
  const std::string& ip() const { return ip_; }
  bool Saw(const std::string& host_header) {
    std::lock_guard lock(mu_);
    return hosts_.count(host_header) > 0;
  }

 private:
  std::string ip_;
  int port_ = 0;
  std::mutex mu_;
  std::set<std::string> hosts_;
  AcceptLoop loop_;
};

// GET http://host:port/ through the mixed port's SOCKS5 with the name left to the proxy; the
// body, or "" when curl failed.
std::string SocksGet(int mixed, const std::string& host, int port) {
  int rc = 0;
  std::string body = e2e::ShellTrimmed(
      "curl -s --max-time 10 --noproxy '' --socks5-hostname 127.0.0.1:" + std::to_string(mixed) +
          " 'http://" + host + ":" + std::to_string(port) + "/'",
      &rc);
  return rc == 0 ? body : "";
}

// What the core reported of one connection (its "request" event).
struct Seen {
  std::string network, host, sniff_host, dst_ip, rule, payload, chain;
  std::vector<std::string> dst_geoip;
  uint64_t uid = 0;
};

std::vector<Seen> Requests(testing::CoreDriver& core) {
  std::vector<Seen> out;
  for (const auto& r : RequestReports(core)) {
    const auto& d = r.data;
    const auto& m = r.metadata;
    Seen s{TextOf(m, "network"),
           TextOf(m, "host"),
           TextOf(m, "sniffHost"),
           TextOf(m, "destinationIP"),
           TextOf(d, "rule"),
           TextOf(d, "rulePayload"),
           ChainOf(d)};
    if (auto* g = m.if_contains("destinationGeoIP"); g && g->is_array())
      for (const auto& c : g->as_array()) s.dst_geoip.emplace_back(c.as_string());
    if (auto* u = m.if_contains("uid"); u && u->is_number()) s.uid = u->to_number<uint64_t>();
    out.push_back(std::move(s));
  }
  return out;
}

// The first report whose host (or, for an address, destination) is the target.
std::optional<Seen> RequestTo(testing::CoreDriver& core, const std::string& target) {
  for (auto& s : Requests(core))
    if (s.host == target || (s.host.empty() && s.dst_ip == target) || s.sniff_host == target)
      return s;
  return std::nullopt;
}

// --- the geo rules -------------------------------------------------------------------------------

// The engines that read the files: in MMDB mode GEOIP asks Country.mmdb, in geodata mode
// GeoIP.dat; the two GeoSite loaders and the two domain matchers.
struct Engine {
  const char* name;
  bool geodata_mode;
  const char* loader;
  const char* matcher;
};
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

class GeoRules : public ::testing::TestWithParam<Engine>, public Fixture {
 protected:
  Fixture& f = *this;
};

// Each matcher kind of a GeoSite list, an attribute filter, addresses inside and outside the
// networks of a country, and misses: a rejected request reaches no server and is reported with
// the rule that matched; any other reaches its server under MATCH.
TEST_P(GeoRules, RequestsAreRoutedByTheFilesInTheHome) {
  const Engine& e = GetParam();
  ASSERT_NO_FATAL_FAILURE(WriteGeoFiles(home));
  RecordingServer never(RecordingServer::Http("no geo data here", "404 Not Found"));
  FakeDns dns("127.0.0.1");
  WebAt local("127.0.0.1"), in_xa("127.0.10.7"), in_xb("127.0.20.7");
  struct Case {
    const char* what;
    std::string target;  // a name (listed in hosts) or an address
    WebAt* web;
    const char* rule;  // "" for MATCH,DIRECT
    const char* payload;
  };
  const Case cases[] = {
      {"keyword inside a name", "cdn-kwmark-7.test", &local, "GeoSite", "blocked"},
      {"keyword cut short", "kwmar.test", &local, "", ""},
      {"suffix: the domain itself", "suffix.test", &local, "GeoSite", "blocked"},
      {"suffix: a deep subdomain", "a.b.suffix.test", &local, "GeoSite", "blocked"},
      {"suffix: only at a label boundary", "notsuffix.test", &local, "", ""},
      {"full name", "full.test", &local, "GeoSite", "blocked"},
      {"full name: not its subdomain", "www.full.test", &local, "", ""},
      {"regexp", "re42.test", &local, "GeoSite", "blocked"},
      {"regexp miss", "re4x.test", &local, "", ""},
      {"attribute present", "x.ads.tagged.test", &local, "GeoSite", "tagged@ads"},
      {"same list, attribute absent", "plain.tagged.test", &local, "", ""},
      {"a list no rule names", "cn.only.test", &local, "", ""},
      {"address in the country", "127.0.10.7", &in_xa, "GeoIP", "xa"},
      {"name resolving into the country", "inside.geoip.test", &in_xa, "GeoIP", "xa"},
      {"address of another country", "127.0.20.7", &in_xb, "", ""},
      {"address in no country", "127.0.0.1", &local, "", ""},
  };
  std::string hosts = "hosts:\n";
  for (const auto& c : cases)
    if (!std::isdigit(static_cast<unsigned char>(c.target[0])))
      hosts += "  '" + c.target + "': " + c.web->ip() + "\n";
  const std::string profile =
      std::string("mixed-port: {mixed}\nmode: rule\nipv6: false\n") +
      "geodata-mode: " + (e.geodata_mode ? "true" : "false") + "\ngeodata-loader: " + e.loader +
      "\ngeosite-matcher: " + e.matcher + "\n" + GeoUrls(never) + hosts +
      "dns: {enable: true, ipv6: false, nameserver: ['" + dns.Udp() +
      "']}\n"
      "rules: ['GEOSITE,blocked,REJECT', 'GEOSITE,tagged@ads,REJECT', 'GEOIP,XA,REJECT',\n"
      "        'MATCH,DIRECT']\n";
  ASSERT_EQ(f.Apply(profile), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.target);
    const bool rejected = *c.rule != 0;
    const std::string host_header = c.target + ":" + std::to_string(c.web->port());
    EXPECT_EQ(SocksGet(f.mixed, c.target, c.web->port()), rejected ? "" : "reached");
    EXPECT_EQ(c.web->Saw(host_header), !rejected);
    std::optional<Seen> seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = RequestTo(f.core, c.target)).has_value(); }))
        << "no request reported";
    EXPECT_EQ(seen->rule, rejected ? c.rule : "Match");
    EXPECT_EQ(seen->payload, c.payload);
    EXPECT_EQ(seen->chain, rejected ? "REJECT" : "DIRECT");
    if (std::string(c.rule) == "GeoIP") {
      EXPECT_EQ(seen->dst_geoip, std::vector<std::string>{"xa"});
      EXPECT_EQ(seen->dst_ip, "127.0.10.7");
    }
  }
  EXPECT_EQ(never.Connections(), 0) << "a geo-data file was downloaded";
  EXPECT_FALSE(dns.Asked("inside.geoip.test")) << "the hosts entry answers the name";
}

INSTANTIATE_TEST_SUITE_P(
    Engines, GeoRules,
    ::testing::Values(Engine{"MmdbMemconservativeSuccinct", false, "memconservative", "succinct"},
                      Engine{"GeoIpDatStandardMph", true, "standard", "mph"}),
    [](const ::testing::TestParamInfo<Engine>& i) { return std::string(i.param.name); });

// --- the QUIC sniffer ----------------------------------------------------------------------------

namespace protect = orvane::transport::quic::protect;
namespace wire = orvane::transport::quic::wire;
namespace hello = orvane::component::sniffer::testing;

// A client Initial of QUIC version 1 whose one CRYPTO frame holds a ClientHello naming the server,
// protected with the keys of its destination connection ID and padded to 1200 bytes.
Bytes QuicInitial(const std::string& server_name, const Bytes& dcid) {
  const Bytes ch = hello::ClientHello({hello::Sni(server_name)});
  Bytes frames;
  wire::Writer w(frames);
  w.U8(0x06);
  w.Varint(0);
  w.Varint(ch.size());
  frames.insert(frames.end(), ch.begin(), ch.end());
  frames.resize(1162, 0);  // PADDING
  Bytes pkt;
  const uint64_t pn = 0;
  size_t pn_offset = wire::AppendLongHeader(pkt, wire::kVersion1, wire::PacketType::kInitial, dcid,
                                            {}, {}, pn, 4, frames.size() + protect::kTagLength);
  const size_t header_len = pkt.size();
  pkt.insert(pkt.end(), frames.begin(), frames.end());
  pkt.resize(pkt.size() + protect::kTagLength);
  auto secrets = protect::DeriveInitialSecrets(wire::kVersion1, dcid);
  EXPECT_TRUE(secrets.has_value());
  auto keys =
      protect::DeriveKeys(wire::kVersion1, protect::CipherSuite::kAes128Gcm, secrets->client);
  EXPECT_TRUE(keys.has_value());
  auto p = protect::Protector::New(protect::CipherSuite::kAes128Gcm, *keys);
  EXPECT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->Seal(pkt, pn_offset, header_len, frames.size(), pn).has_value());
  return pkt;
}

// A UDP server on 127.0.0.1 that records each datagram and sends it back.
class UdpEcho {
 public:
  UdpEcho() : fd_(BindAt(SOCK_DGRAM, "127.0.0.1")), port_(PortOf(fd_)) {
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        {
          std::lock_guard lock(mu_);
          got_.emplace_back(buf, buf + n);
        }
        (void)::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                       len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  bool Got(const Bytes& d) {
    std::lock_guard lock(mu_);
    return std::find(got_.begin(), got_.end(), d) != got_.end();
  }

 private:
  int fd_, port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Bytes> got_;
  std::thread thread_;
};

// One SOCKS5 UDP association through the mixed port.
class SocksUdp {
 public:
  explicit SocksUdp(int mixed) {
    tcp_ = Socks5UdpAssociate(mixed, relay_);
    if (tcp_ < 0) return;
    udp_ = BindAt(SOCK_DGRAM, "127.0.0.1");
    timeval tv{5, 0};
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SocksUdp() {
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  bool ok() const { return udp_ >= 0; }
  // Sends the datagram to 127.0.0.1:port through the relay.
  void Send(int port, const Bytes& d) {
    Bytes out = {
        0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    out.insert(out.end(), d.begin(), d.end());
    (void)::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&relay_),
                   sizeof relay_);
  }
  // The payload of the next datagram back (without its SOCKS header), empty after 5 s.
  Bytes Receive() {
    uint8_t buf[65536];
    ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
    if (n < 10) return {};
    return Bytes(buf + 10, buf + n);
  }

 private:
  int tcp_ = -1, udp_ = -1;
  sockaddr_in relay_{};
};

// A QUIC Initial sent through the SOCKS5 UDP relay is sniffed for its server name, which the
// GEOSITE rule judges: the blocked name's flow goes to REJECT and its datagram never reaches the
// server; the other's goes DIRECT to the address it was sent to (override-destination is off) and
// comes back.
SEAM_ROW(QuicServerNameIsRoutedByGeoSite) {
  ASSERT_NO_FATAL_FAILURE(WriteGeoFiles(f.home));
  RecordingServer never(RecordingServer::Http("no geo data here", "404 Not Found"));
  UdpEcho server;
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n" + GeoUrls(never) +
                    "sniffer: {enable: true, override-destination: false, sniff: {QUIC: {ports: [" +
                    std::to_string(server.port()) +
                    "]}}}\n"
                    "rules: ['GEOSITE,blocked,REJECT', 'MATCH,DIRECT']\n"),
            "");
  struct Case {
    std::string name;
    bool rejected;
  };
  const Case cases[] = {{"quic.suffix.test", true}, {"quic.open.test", false}};
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes initial = QuicInitial(c.name, Bytes{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, ++n});
    SocksUdp client(f.mixed);
    ASSERT_TRUE(client.ok());
    client.Send(server.port(), initial);
    std::optional<Seen> seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = RequestTo(f.core, c.name)).has_value(); }))
        << "no flow reported with the sniffed name";
    EXPECT_EQ(seen->network, "udp");
    EXPECT_EQ(seen->sniff_host, c.name);
    EXPECT_EQ(seen->host, "") << "the destination is kept";
    EXPECT_EQ(seen->rule, c.rejected ? "GeoSite" : "Match");
    EXPECT_EQ(seen->payload, c.rejected ? "blocked" : "");
    EXPECT_EQ(seen->chain, c.rejected ? "REJECT" : "DIRECT");
    if (!c.rejected) {
      EXPECT_EQ(client.Receive(), initial) << "the Initial passes unchanged and comes back";
      EXPECT_TRUE(server.Got(initial));
    }
  }
  // The rejected flow was decided before the open one was sent: had its datagram passed, the
  // server would hold it by now.
  EXPECT_FALSE(server.Got(
      QuicInitial("quic.suffix.test", Bytes{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 1})));
  EXPECT_EQ(never.Connections(), 0) << "a geo-data file was downloaded";
}

// --- DSCP and UID --------------------------------------------------------------------------------

// A connection from the mixed port carries DSCP 0 (only the transparent inbound reads a mark), so
// of two DSCP rules the one holding 0 decides; a UID rule is refused on this platform.
SEAM_ROW(DscpRuleDecidesAndUidRuleIsRefused) {
  auto refused = f.Apply("mixed-port: {mixed}\nrules: ['UID,0,REJECT', 'MATCH,DIRECT']\n");
  EXPECT_NE(refused.find("uid rule not support this platform"), std::string::npos) << refused;
  WebAt web("127.0.0.1");
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\n"
                    "rules: ['DSCP,1-63,REJECT', 'DSCP,0,DIRECT', 'MATCH,REJECT']\n"),
            "");
  EXPECT_EQ(SocksGet(f.mixed, "127.0.0.1", web.port()), "reached");
  std::optional<Seen> seen;
  ASSERT_TRUE(WaitUntil([&] { return (seen = RequestTo(f.core, "127.0.0.1")).has_value(); }));
  EXPECT_EQ(seen->rule, "DSCP");
  EXPECT_EQ(seen->payload, "0");
  EXPECT_EQ(seen->chain, "DIRECT");
}

}  // namespace
}  // namespace velora::seams
