// The dispatcher: which connections are sniffed, sniffing a stream that arrives in pieces (the
// bytes stay for the relay), the failure cache on manual time, how a name is written, and which
// UDP flows get the QUIC wrapper.
#include "component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/net/net_testing.h"
#include "component/cidr/ipcidr_set.h"
#include "component/sniffer/sniffer_testing.h"
#include "constant/inbound_type.h"

namespace orvane::component::sniffer {
namespace {

using Bytes = std::vector<uint8_t>;
using net::nettest::RunCo;

// A connection whose reads return the scripted pieces one by one; after the last piece a read
// fails as a passed deadline does.
class ScriptedConn final : public net::Conn {
 public:
  ScriptedConn(net::Executor ex, std::deque<Bytes> pieces) : ex_(ex), pieces_(std::move(pieces)) {}
  net::Executor GetExecutor() const override { return ex_; }
  // A piece larger than the caller's buffer is handed out in parts: a 100-byte piece read through
  // a 40-byte buffer gives 40, 40 and 20. The piece is popped once its last byte is gone, so two
  // pieces are never joined in one read.
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    ++reads;
    if (pieces_.empty()) co_return Fail(net::ErrDeadlineExceeded());
    Bytes& p = pieces_.front();
    size_t n = std::min(b.size(), p.size());
    std::copy_n(p.begin(), n, b.begin());
    p.erase(p.begin(), p.begin() + static_cast<long>(n));
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  // The deadline is accepted and dropped. The end of the script plays the passed deadline instead,
  // so a timeout case needs no real waiting in this connection.
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }
  void Push(Bytes b) { pieces_.push_back(std::move(b)); }
  int reads = 0;

 private:
  net::Executor ex_;
  std::deque<Bytes> pieces_;
};

// Cuts b at the given offsets, so n cuts give n + 1 pieces that join up to b again. The offsets
// must ascend and stay within b.size(), since they become iterator distances. A 10-byte b with
// cuts {2, 7} gives pieces of 2, 5 and 3 bytes.
std::vector<Bytes> Split(const Bytes& b, std::initializer_list<size_t> cuts) {
  std::vector<Bytes> out;
  size_t prev = 0;
  for (size_t c : cuts) {
    out.emplace_back(b.begin() + static_cast<long>(prev), b.begin() + static_cast<long>(c));
    prev = c;
  }
  out.emplace_back(b.begin() + static_cast<long>(prev), b.end());
  return out;
}

// The padding goes in before the server name, so a large one pushes the name towards the end of
// the hello and the sniffer needs nearly the whole message to find it.
Bytes Hello(std::string_view name, size_t padding = 0) {
  std::vector<testing::Ext> exts;
  if (padding) exts.push_back(testing::Padding(padding));
  exts.push_back(testing::Sni(name));
  return testing::Records(testing::ClientHello(exts), 512);
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Source address and port are fixed, so a source rule sees the same client unless a test changes
// src_ip. An empty host stands for a connection known by address alone.
constant::Metadata Dest(std::string_view ip, uint16_t port, std::string host = "") {
  constant::Metadata m;
  m.src_ip = netip::MustParseAddr("192.0.2.10");
  m.src_port = 50000;
  m.dst_ip = netip::MustParseAddr(ip);
  m.dst_port = port;
  m.host = std::move(host);
  return m;
}

class DomainList final : public constant::DomainMatcher {
 public:
  explicit DomainList(std::vector<std::string> d) : d_(std::move(d)) {}
  // Whole-string, case-sensitive equality: a list with "forced.test" does not match
  // "a.forced.test".
  bool MatchDomain(std::string_view s) const override {
    return std::find(d_.begin(), d_.end(), s) != d_.end();
  }

 private:
  std::vector<std::string> d_;
};

std::shared_ptr<const constant::IpMatcher> Cidrs(std::initializer_list<const char*> list) {
  auto s = std::make_shared<cidr::IpCidrSet>();
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function that returns one.
  for (auto c : list) EXPECT_TRUE(s->AddIpCidrForString(c).has_value());
  EXPECT_TRUE(s->Merge().has_value());
  return s;
}

// Ties a dispatcher to a manual clock. Both hold the same clock object, so advancing h.clock moves
// the time by which the dispatcher expires its failure entries.
struct Harness {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  DispatcherPtr d;
  explicit Harness(Config cfg) {
    auto dp = NewDispatcher(cfg, clock);
    EXPECT_TRUE(dp) << dp.error().Text();
    d = dp.value_or(nullptr);
  }
  // Sniffs a scripted connection; returns the result and the bytes a reader then gets.
  std::pair<bool, Bytes> Sniff(constant::Metadata& m, std::vector<Bytes> pieces) {
    bool got = false;
    Bytes rest;
    // The byte count is taken from the script up front. Reading that many back proves that
    // sniffing took nothing from the stream: had one byte been consumed, ReadFull would run into
    // the end of the script and fail.
    size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    RunCo([&]() -> net::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto raw =
          std::make_shared<ScriptedConn>(ex, std::deque<Bytes>(pieces.begin(), pieces.end()));
      auto conn = net::wrap::BufferedConn::New(raw);
      got = co_await d->TCPSniff(conn, m);
      auto all = co_await net::nettest::ReadFull(*conn, total);
      // A plain ASSERT contains a return statement, which a coroutine may not have.
      CO_ASSERT(all.has_value());
      rest = *all;
    });
    return {got, rest};
  }
};

// The empty second member leaves the ports at the sniffer's default. ParsePureIp is on because
// Dest gives no host by default, and such a connection would otherwise be left alone.
Config SniffAll(bool override_dest = true) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::kTLS] = {override_dest, {}};
  c.Sniffers[Type::kHTTP] = {override_dest, {}};
  c.Sniffers[Type::kQUIC] = {override_dest, {}};
  return c;
}

TEST(Dispatcher, Construction) {
  {  // Only HTTP, no ports: one sniffer on 80/tcp.
    Config c;
    c.Enable = true;
    c.Sniffers[Type::kHTTP] = {};
    auto made = NewDispatcher(c, clock::System());
    ASSERT_TRUE(made);
    auto& d = *made;
    ASSERT_EQ(d->Sniffers().size(), 1u);
    EXPECT_EQ(d->Sniffers()[0].sniffer->Protocol(), "http");
    EXPECT_TRUE(d->Sniffers()[0].sniffer->SupportPort(80));
    EXPECT_FALSE(d->Sniffers()[0].sniffer->SupportPort(443));
  }
  {  // Order TLS, HTTP, QUIC whatever the map says; configured ports replace the default.
    Config c = SniffAll();
    // The range includes both ends: 8444 is served below, while 443 no longer is once ports are
    // configured.
    c.Sniffers[Type::kTLS].Ports = PortRanges({utils::Range<uint16_t>(8443, 8444)});
    auto made = NewDispatcher(c, clock::System());
    ASSERT_TRUE(made);
    auto& d = *made;
    ASSERT_EQ(d->Sniffers().size(), 3u);
    EXPECT_EQ(d->Sniffers()[0].sniffer->Protocol(), "tls");
    EXPECT_EQ(d->Sniffers()[2].sniffer->Protocol(), "quic");
    EXPECT_TRUE(d->Sniffers()[0].sniffer->SupportPort(8444));
    EXPECT_FALSE(d->Sniffers()[0].sniffer->SupportPort(443));
    EXPECT_TRUE(d->Enable());
  }
  {  // A type outside the three: an error.
    Config c = SniffAll();
    // The three valid entries are still in the map, so one unknown type is enough to reject the
    // whole configuration.
    c.Sniffers[static_cast<Type>(7)] = {};
    auto made = NewDispatcher(c, clock::System());
    ASSERT_FALSE(made);
    EXPECT_TRUE(Is(made.error(), ErrUnsupportedSniffer()));
  }
  {  // The default configuration: the empty, disabled dispatcher.
    auto made = NewDispatcher(Config{}, clock::System());
    ASSERT_TRUE(made);
    EXPECT_FALSE((*made)->Enable());
    EXPECT_TRUE((*made)->Sniffers().empty());
  }
}

TEST(Dispatcher, WhichConnectionsAreSniffed) {
  Config base = SniffAll();
  base.ParsePureIp = false;
  base.ForceDomain = {std::make_shared<DomainList>(std::vector<std::string>{"forced.test"})};
  base.SkipDstAddress = {Cidrs({"198.51.100.0/24"})};
  base.SkipSrcAddress = {Cidrs({"192.0.2.99/32"})};
  struct Case {
    const char* name;
    bool parse_pure_ip, force_dns_mapping;
    constant::Metadata m;
    bool sniffed;
  };
  // mapped.test is not on the forced list, and both cases that use it have ParsePureIp off, so
  // ForceDnsMapping alone decides whether it is sniffed.
  auto mapped = Dest("203.0.113.1", 443, "mapped.test");
  mapped.dns_mode = constant::DNSMode::kMapping;
  auto skipped_src = Dest("203.0.113.1", 443);
  skipped_src.src_ip = netip::MustParseAddr("192.0.2.99");
  // The cases refused by a skip rule or an unserved port have ParsePureIp on, so that setting
  // cannot be what refused them. A host that is not forced is refused even then, because
  // ParsePureIp speaks for connections without a host.
  const Case cases[] = {
      {"address only, parse-pure-ip off", false, false, Dest("203.0.113.1", 443), false},
      {"address only, parse-pure-ip on", true, false, Dest("203.0.113.1", 443), true},
      {"host not forced", true, false, Dest("203.0.113.1", 443, "plain.test"), false},
      {"host forced", false, false, Dest("203.0.113.1", 443, "forced.test"), true},
      {"skipped destination, even forced", true, false, Dest("198.51.100.7", 443, "forced.test"),
       false},
      {"skipped source", true, false, skipped_src, false},
      {"redir-host mapping with force-dns-mapping", false, true, mapped, true},
      {"redir-host mapping without it", false, false, mapped, false},
      {"port no sniffer serves", true, false, Dest("203.0.113.1", 8080), false},
  };
  for (const auto& c : cases) {
    Config cfg = base;
    cfg.ParsePureIp = c.parse_pure_ip;
    cfg.ForceDnsMapping = c.force_dns_mapping;
    // A new Harness per case keeps failures from carrying over, since several cases share one
    // destination. The metadata is copied because Sniff writes into it and the table is const.
    Harness h(cfg);
    constant::Metadata m = c.m;
    auto [got, rest] = h.Sniff(m, {Hello("sni.example.test")});
    EXPECT_EQ(got, c.sniffed) << c.name;
    EXPECT_EQ(m.sniff_host, c.sniffed ? "sni.example.test" : "") << c.name;
    EXPECT_EQ(rest, Hello("sni.example.test")) << c.name << ": bytes intact";
  }
}

// A ClientHello that arrives over several reads is sniffed; the sniffer re-parses only when the
// bytes it asked for are there, and every byte is left for the relay.
TEST(Dispatcher, HelloOverSeveralReads) {
  Harness h(SniffAll());
  const Bytes hello = Hello("split.example.test", 2000);
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
  };
  const Case cases[] = {
      {"one piece", {hello}},
      {"header byte alone", Split(hello, {1})},
      {"cut inside record headers and the name", Split(hello, {3, 520, 1030, hello.size() - 9})},
      {"byte by byte for the first 50",
       [&] {
         std::vector<Bytes> v;
         // The inner braces build a Bytes that holds this one byte. The loop yields 50 pieces and
         // the remainder makes 51, so the sniffer meets many reads that add a single byte.
         for (size_t i = 0; i < 50; ++i) v.push_back({hello[i]});
         v.emplace_back(hello.begin() + 50, hello.end());
         return v;
       }()},
  };
  for (const auto& c : cases) {
    auto m = Dest("203.0.113.5", 443);
    auto [got, rest] = h.Sniff(m, c.pieces);
    EXPECT_TRUE(got) << c.name;
    EXPECT_EQ(m.host, "split.example.test") << c.name;
    EXPECT_EQ(rest, hello) << c.name;
  }
  // HTTP on port 80, cut before the Host line ends.
  auto m = Dest("203.0.113.5", 80);
  Bytes req = Text("GET /index HTTP/1.1\r\nHost: web.example.test\r\nAccept: */*\r\n\r\n");
  // The first three pieces end after "GE", after "/index" and after "Host: web". They stop inside
  // the method, before the end of the request line and inside the host name, so a name returned
  // too early as "web" would show up here.
  auto [got, rest] = h.Sniff(m, Split(req, {2, 10, 30}));
  EXPECT_TRUE(got);
  EXPECT_EQ(m.host, "web.example.test");
  EXPECT_EQ(rest, req);
}

TEST(Dispatcher, WritingTheName) {
  struct Case {
    const char* name;
    bool override_dest;
    Bytes data;
    bool got;
    std::string host, sniff_host;
    bool dst_ip_kept;
  };
  // An override fills host and drops the destination address; without it only sniff_host is set
  // and the address stays. A rejected name sets neither host field and keeps the address.
  const Case cases[] = {
      {"override", true, Hello("new.example.test"), true, "new.example.test", "new.example.test",
       false},
      {"no override", false, Hello("new.example.test"), true, "", "new.example.test", true},
      {"name in skip-domain", true, Hello("skip.example.test"), false, "", "", true},
      {"address as server name", true, Hello("10.1.2.3"), false, "", "", true},
  };
  for (const auto& c : cases) {
    Config cfg = SniffAll(c.override_dest);
    cfg.SkipDomain = {std::make_shared<DomainList>(std::vector<std::string>{"skip.example.test"})};
    Harness h(cfg);
    auto m = Dest("203.0.113.9", 443);
    // Starting in fake-ip mode makes the change visible: a successful sniff sets the mode to
    // normal, with or without override, and a rejected name must not.
    m.dns_mode = constant::DNSMode::kFakeIP;
    auto [got, rest] = h.Sniff(m, {c.data});
    EXPECT_EQ(got, c.got) << c.name;
    EXPECT_EQ(m.host, c.host) << c.name;
    EXPECT_EQ(m.sniff_host, c.sniff_host) << c.name;
    EXPECT_EQ(m.dst_ip.IsValid(), c.dst_ip_kept) << c.name;
    EXPECT_EQ(m.dns_mode == constant::DNSMode::kNormal, c.got) << c.name;
  }
}

// Six failures to one destination: the seventh connection is not sniffed (even with a hello)
// until 600 s after the last failure; one success clears the count; forced hosts never count.
TEST(Dispatcher, FailureCacheOnManualTime) {
  Config cfg = SniffAll();
  cfg.ForceDomain = {std::make_shared<DomainList>(std::vector<std::string>{"forced.test"})};
  Harness h(cfg);
  const auto ip = netip::MustParseAddr("203.0.113.20");
  // Metadata is built anew per call, so whatever carries over from one attempt to the next lives
  // in the dispatcher.
  auto attempt = [&](Bytes data, std::string host = "") {
    auto m = Dest("203.0.113.20", 443, host);
    return h.Sniff(m, {std::move(data)}).first;
  };
  // 0x16 opens a TLS handshake record, but the next byte is 2 where TLS has the major version 3.
  const Bytes junk = Text("\x16\x02junk that is no TLS");
  for (int i = 1; i <= 6; ++i) {
    EXPECT_FALSE(attempt(junk));
    EXPECT_EQ(h.d->Failures(ip, 443), i);
  }
  EXPECT_FALSE(attempt(Hello("late.example.test"))) << "skipped after six failures";
  // A skipped connection is not a failure, so the count stays at 6 instead of going to 7.
  EXPECT_EQ(h.d->Failures(ip, 443), 6);
  // An IPv4-mapped address is the same destination.
  EXPECT_EQ(h.d->Failures(netip::MustParseAddr("::ffff:203.0.113.20"), 443), 6);
  // A forced host's failures are not counted.
  EXPECT_FALSE(attempt(junk, "forced.test"));
  EXPECT_EQ(h.d->Failures(ip, 443), 6);

  // The last counted failure was at 0 s. At 599 s the entry still holds; 2 s more makes 601 s,
  // past the limit of 600 s. The attempt at 599 s is skipped and must not renew the entry, or the
  // junk below would be skipped too and the count would stay at 6 instead of restarting at 1.
  h.clock->Advance(std::chrono::seconds(599));
  EXPECT_FALSE(attempt(Hello("late.example.test")));
  h.clock->Advance(std::chrono::seconds(2));
  EXPECT_FALSE(attempt(junk));
  EXPECT_EQ(h.d->Failures(ip, 443), 1) << "expired entry counts from zero";
  EXPECT_TRUE(attempt(Hello("late.example.test")));
  EXPECT_EQ(h.d->Failures(ip, 443), 0) << "a success clears the count";
  // A forced host is sniffed even while its destination is skipped, and clears the count.
  for (int i = 0; i < 6; ++i) attempt(junk);
  EXPECT_FALSE(attempt(Hello("late.example.test")));
  EXPECT_TRUE(attempt(Hello("forced-sni.example.test"), "forced.test"));
  EXPECT_EQ(h.d->Failures(ip, 443), 0);
}

// The deadline passes before the hello is whole: no name, and the connection goes on with every
// byte (the bytes that arrive later included).
TEST(Dispatcher, NothingArrivesInTime) {
  Harness h(SniffAll());
  auto m = Dest("203.0.113.30", 443);
  const Bytes hello = Hello("slow.example.test");
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto raw = std::make_shared<ScriptedConn>(
        ex, std::deque<Bytes>{Bytes(hello.begin(), hello.begin() + 30)});
    auto conn = net::wrap::BufferedConn::New(raw);
    // The 30 bytes are read, the next read fails and TCPSniff gives up. Those bytes must still be
    // in conn, so that ReadFull returns them first and then the pushed ones, in the original
    // order.
    EXPECT_FALSE(co_await h.d->TCPSniff(conn, m));
    raw->Push(Bytes(hello.begin() + 30, hello.end()));
    auto all = co_await net::nettest::ReadFull(*conn, hello.size());
    CO_ASSERT(all.has_value());
    EXPECT_EQ(*all, hello);
  });
  EXPECT_EQ(m.sniff_host, "");
  // Running out of time counts as a failure, just as unparsable data does. m.dst_ip still serves
  // as the key because nothing was overridden.
  EXPECT_EQ(h.d->Failures(m.dst_ip, 443), 1);
}

// Does nothing with what it gets. The test below needs it for its identity, to tell whether
// UDPSniff returned the same sender or another one.
class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  constant::Task<Status> DoSniff(constant::Metadata&) override { co_return Ok(); }
  constant::Task<void> Process(net::PacketConnPtr, constant::WriteBackProxyPtr) override {
    co_return;
  }
  netip::Addr RestoreReadFrom(const netip::Addr& a) override { return a; }
  void Send(constant::PacketAdapterPtr) override {}
};

// Carries no bytes, so the choice of a wrapper in this test rests on the flow's metadata and the
// configuration, not on the payload.
class EmptyPacket final : public constant::UDPPacket {
 public:
  std::span<const uint8_t> Data() const override { return {}; }
  void Drop() override {}
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  constant::Task<Result<size_t>> WriteBack(std::span<const uint8_t>,
                                           const net::NetAddrPtr&) override {
    co_return size_t{0};
  }
};

TEST(Dispatcher, UDPFlowsGetTheQUICWrapper) {
  auto sender = std::make_shared<NullSender>();
  auto flow = [&](uint16_t port) {
    auto m = std::make_shared<constant::Metadata>(Dest("203.0.113.40", port));
    m->net_work = constant::NetWork::kUDP;
    return constant::PacketAdapter(std::make_shared<EmptyPacket>(), m);
  };
  {
    Harness h(SniffAll());
    auto wrapped = h.d->UDPSniff(flow(443), sender);
    EXPECT_NE(wrapped, sender);
    EXPECT_TRUE(std::dynamic_pointer_cast<QUICPacketSender>(wrapped));
    EXPECT_EQ(h.d->UDPSniff(flow(8443), sender), sender) << "port not served";
  }
  {
    Config c = SniffAll();
    // TLS and HTTP stay configured, so this shows that a stream sniffer does not cause a UDP flow
    // to be wrapped, even on port 443.
    c.Sniffers.erase(Type::kQUIC);
    Harness h(c);
    EXPECT_EQ(h.d->UDPSniff(flow(443), sender), sender) << "only stream sniffers";
  }
}

}  // namespace
}  // namespace orvane::component::sniffer
