#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/clock/clock.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "common/runtime/runtime.h"
#include "transport/trusttunnel/client.h"
#include "transport/trusttunnel/icmp_testing.h"
#include "transport/trusttunnel/record.h"
#include "transport/trusttunnel/server.h"

namespace orvane::transport::trusttunnel {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

ReadFn BytesReader(std::vector<uint8_t> bytes) {
  auto buf = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  auto off = std::make_shared<size_t>(0);
  return [buf, off](std::span<uint8_t> b) -> Task<Result<size_t>> {
    if (*off >= buf->size()) co_return Fail(net::ErrEOF());
    size_t n = std::min(b.size(), buf->size() - *off);
    std::copy_n(buf->begin() + *off, n, b.begin());
    *off += n;
    co_return n;
  };
}

TEST(TrustTunnelRecord, ClientAndServerVectors) {
  const std::vector<uint8_t> payload(10, 0xab);
  auto h = ClientRecordHeader(netip::MustParseAddrPort("1.2.3.4:53"), payload.size());
  ASSERT_TRUE(h);
  std::vector<uint8_t> rec = *h;
  rec.insert(rec.end(), payload.begin(), payload.end());
  ASSERT_EQ(rec.size(), 57u);
  EXPECT_EQ(Hex(rec),
            "00000035" + std::string(36, '0') + "000000000000000000000000" + "01020304" + "0035" +
                "06" + Hex(AsBytes("orvane")) + std::string(20, 'a').replace(0, 20, "abababababababababab"));
  auto s = ServerRecordHeader(netip::MustParseAddrPort("[2001:db8::1]:443"), payload.size());
  ASSERT_TRUE(s);
  std::vector<uint8_t> srec = *s;
  srec.insert(srec.end(), payload.begin(), payload.end());
  ASSERT_EQ(srec.size(), 50u);
  EXPECT_EQ(Hex(std::span(srec).first(4)), "0000002e");
  EXPECT_EQ(Hex(std::span(srec).subspan(4, 18)), "20010db8000000000000000000000001" "01bb");
  EXPECT_EQ(Hex(std::span(srec).subspan(22, 18)), std::string(36, '0'));
  // Zero-length payloads.
  const auto zc = *ClientRecordHeader(netip::MustParseAddrPort("1.2.3.4:1"), 0);
  const auto zs = *ServerRecordHeader(netip::MustParseAddrPort("1.2.3.4:1"), 0);
  EXPECT_EQ(Hex(std::span(zc).first(4)), "0000002b");  // 37 + 6
  EXPECT_EQ(Hex(std::span(zs).first(4)), "00000024");  // 36

  RunCo([&]() -> Task<void> {
    auto d = co_await ReadClientRecord(BytesReader(rec));
    EXPECT_TRUE(d);
    if (d) {
      EXPECT_EQ(d->addr.String(), "1.2.3.4:53");
      EXPECT_EQ(d->payload, payload);
    }
    auto e = co_await ReadServerRecord(BytesReader(srec));
    EXPECT_TRUE(e);
    if (e) {
      EXPECT_EQ(e->addr.String(), "[2001:db8::1]:443");
      EXPECT_EQ(e->payload, payload);
    }
  });
}

TEST(TrustTunnelRecord, RefusedRecords) {
  struct Case {
    const char* name;
    bool client;  // a client record read by the server
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<uint8_t> server35(40, 0);
  server35[3] = 35;
  std::vector<uint8_t> client36n(41, 0);  // N = 6, length 36 + 6
  client36n[3] = 42;
  client36n[40] = 6;
  client36n.insert(client36n.end(), {'o', 'r', 'v', 'a', 'n', 'e'});
  std::vector<uint8_t> huge(40, 0);  // a length far beyond one datagram
  huge[0] = 0x7f;
  std::vector<uint8_t> short_payload(40, 0);
  short_payload[3] = 46;  // 10 bytes announced, 3 sent
  short_payload.insert(short_payload.end(), {1, 2, 3});
  const std::vector<Case> cases = {
      {"server length 35", false, server35, "invalid udp length: 35"},
      {"client length 36 + N", true, client36n, "invalid udp length: 42"},
      {"server length beyond a datagram", false, huge, "invalid udp length: 2130706432"},
      {"short payload", false, short_payload, "unexpected EOF"},
      {"short header", true, std::vector<uint8_t>(20, 0), "unexpected EOF"},
  };
  RunCo([&]() -> Task<void> {
    for (const auto& c : cases) {
      auto read = BytesReader(c.bytes);
      Result<Datagram> d = Fail(net::ErrEOF());
      if (c.client) {
        d = co_await ReadClientRecord(read);
      } else {
        d = co_await ReadServerRecord(read);
      }
      EXPECT_FALSE(d) << c.name;
      if (!d) {
        EXPECT_EQ(d.error().Text(), c.error) << c.name;
      }
    }
  });
}

TEST(TrustTunnelRecord, SixteenByteAddresses) {
  struct Case {
    const char* written;
    const char* read;
  };
  for (const Case& c : std::vector<Case>{{"1.2.3.4", "1.2.3.4"},
                                         {"::1", "::1"},
                                         {"0.0.0.1", "::1"},
                                         {"0.0.0.0", "0.0.0.0"},
                                         {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
                                         {"2001:db8::5", "2001:db8::5"}}) {
    auto b = PaddingIP(netip::MustParseAddr(c.written));
    EXPECT_EQ(netip::AddrPort(Parse16BytesIP(b), 1).addr().String(), c.read) << c.written;
  }
  std::array<uint8_t, 16> zero{};
  EXPECT_EQ(Parse16BytesIP(zero).String(), "0.0.0.0");
}

TEST(TrustTunnelRecord, PingRecords) {
  auto req = EncodePingRequest(
      {.id = 0x1234, .dst = netip::MustParseAddr("8.8.4.4"), .seq = 7, .ttl = 64, .data_size = 56});
  ASSERT_TRUE(req);
  EXPECT_EQ(Hex(*req), "1234" "000000000000000000000000" "08080404" "0007" "40" "0038");
  auto back = DecodePingRequest(*req);
  EXPECT_EQ(back.id, 0x1234);
  EXPECT_EQ(back.dst.String(), "8.8.4.4");
  EXPECT_EQ(back.seq, 7);
  EXPECT_EQ(back.ttl, 64);
  EXPECT_EQ(back.data_size, 56);
  auto rep = EncodePingReply({.id = 1, .src = netip::MustParseAddr("::1"), .type = 0, .code = 0, .seq = 9});
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->size(), 22u);
  EXPECT_EQ(Hex(*rep), "0001" "00000000000000000000000000000001" "00" "00" "0009");
  auto hop = EncodePingReply(
      {.id = 0xbeef, .src = netip::MustParseAddr("10.0.0.254"), .type = 11, .code = 1, .seq = 0x0102});
  ASSERT_TRUE(hop);
  EXPECT_EQ(Hex(*hop), "beef" "000000000000000000000000" "0a0000fe" "0b" "01" "0102");
  auto hop_back = DecodePingReply(*hop);
  EXPECT_EQ(hop_back.id, 0xbeef);
  EXPECT_EQ(hop_back.src.String(), "10.0.0.254");
  EXPECT_EQ(hop_back.type, 11);
  EXPECT_EQ(hop_back.code, 1);
  EXPECT_EQ(hop_back.seq, 0x0102);
  EXPECT_FALSE(EncodePingRequest({}));
  RunCo([&]() -> Task<void> {
    std::vector<uint8_t> cut(rep->begin(), rep->begin() + 21);
    auto r = co_await ReadPingReply(BytesReader(cut));
    EXPECT_FALSE(r);
    auto ok = co_await ReadPingReply(BytesReader(std::vector<uint8_t>(rep->begin(), rep->end())));
    EXPECT_TRUE(ok && ok->seq == 9 && ok->src.String() == "::1");
  });
}

TEST(TrustTunnelServer, AuthorityAndCredentials) {
  struct Case {
    const char* authority;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"example.com:443", "example.com:443"},
                                         {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
                                         {"[2001:db8::1]:8080", "[2001:db8::1]:8080"},
                                         {"example.com", "example.com:0"},
                                         {"example.com:http", "example.com:0"},
                                         {"10.0.0.2:22", "10.0.0.2:22"}}) {
    EXPECT_EQ(ParseAuthority(c.authority).String(), c.want) << c.authority;
  }
  const std::map<std::string, std::string> users = {{"alice", "pw-a"}, {"bob", "pw-b"}};
  EXPECT_EQ(VerifyBasic(BasicAuth("alice", "pw-a"), users), "alice");
  EXPECT_EQ(VerifyBasic("basic " + BasicAuth("bob", "pw-b").substr(6), users), "bob");
  EXPECT_EQ(VerifyBasic(BasicAuth("bob", "pw-a"), users), std::nullopt);
  EXPECT_EQ(VerifyBasic("Basic YWxpY2U=", users), std::nullopt);  // "alice", no colon
  EXPECT_EQ(VerifyBasic("", users), std::nullopt);
  EXPECT_EQ(VerifyBasic("Basic", users), std::nullopt);
  EXPECT_EQ(BasicAuth("", ""), "Basic Og==");
  EXPECT_EQ(StreamUserAgent(), "windows orvane/1.10.0");
}

// Our client against our server over loopback TCP (no TLS): the server echoes streams and
// datagrams; what each side reports.
struct Loop {
  net::Executor ex;
  std::shared_ptr<net::TCPListener> listener;
  ServicePtr service;
  std::vector<std::string> errors;
  std::vector<std::string> users_seen;
  std::vector<std::string> debug;
  int accepted = 0;
  clock::ClockPtr clock = clock::System();
  ClientOptions Options(std::string user, std::string pass) {
    auto l = listener;
    return {.dial = [l]() -> Task<Result<net::ConnPtr>> {
              co_return co_await net::DialTCP(context::Background(), l->AddrPort());
            },
            .server = l->AddrPort().String(),
            .username = std::move(user),
            .password = std::move(pass),
            .clock = clock};
  }
};

Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
}

Task<std::shared_ptr<Loop>> StartLoop(clock::ClockPtr clock = clock::System(),
                                      std::shared_ptr<testing::IcmpEcho> icmp = nullptr) {
  auto loop = std::make_shared<Loop>();
  loop->clock = clock;
  loop->ex = co_await boost::asio::this_coro::executor;
  auto l = net::TCPListener::Listen(loop->ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  EXPECT_TRUE(l);
  loop->listener = std::shared_ptr<net::TCPListener>(std::move(*l));
  std::weak_ptr<Loop> weak = loop;
  ServerHandler h;
  h.new_connection = [weak](std::string user, net::ConnPtr c, net::NetAddrPtr,
                            netip::SocksAddr) -> Task<void> {
    if (auto lp = weak.lock()) lp->users_seen.push_back(user);
    if (user == "half") {
      // Reads the whole request, then answers and ends.
      std::vector<uint8_t> buf(4096);
      size_t total = 0;
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        total += *n;
      }
      auto answer = "got " + std::to_string(total);
      (void)co_await c->Write(AsBytes(answer));
      co_return;
    }
    co_await Echo(c);
  };
  h.new_packet_connection = [](std::string, net::PacketConnPtr pc, net::NetAddrPtr,
                               netip::SocksAddr dest) -> Task<void> {
    std::vector<uint8_t> buf(70000);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      // The reply names the datagram's destination as its source.
      if (!co_await pc->WriteTo(std::span(buf).first(r->n), *r->addr)) break;
    }
  };
  if (icmp) h.new_icmp_connection = icmp->Handler();
  h.error = [weak](const std::string& t) {
    if (auto lp = weak.lock()) lp->errors.push_back(t);
  };
  h.debug = [weak](const std::string& t) {
    if (auto lp = weak.lock()) lp->debug.push_back(t);
  };
  loop->service = std::make_shared<Service>(context::Background(), clock,
                                            std::map<std::string, std::string>{{"alice", "pw"}, {"half", "pw"}},
                                            std::move(h));
  auto svc = loop->service;
  auto lis = loop->listener;
  runtime::Spawn(loop->ex, [svc, lis, weak]() -> Task<void> {
    for (;;) {
      auto c = co_await lis->Accept();
      if (!c) break;
      if (auto lp = weak.lock()) ++lp->accepted;
      runtime::Spawn(co_await boost::asio::this_coro::executor, svc->ServeConn(*c), "serve");
    }
  });
  co_return loop;
}

TEST(TrustTunnelLoop, StreamsDatagramsAndRefusals) {
  RunCo([&]() -> Task<void> {
    auto loop = co_await StartLoop();
    Client client(loop->Options("alice", "pw"));
    auto cp = std::make_shared<Client>(loop->Options("alice", "pw"));
    // Streams: the first bytes go out before the answer; several streams on one connection.
    std::vector<std::shared_ptr<StreamConn>> streams;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await cp->Dial("127.0.0.1:9");
      CO_ASSERT(s.has_value());
      streams.push_back(*s);
    }
    EXPECT_EQ(cp->Count(), 5);
    for (size_t i = 0; i < streams.size(); ++i) {
      auto data = net::nettest::Pattern(100000, uint8_t(i));
      CO_ASSERT((co_await streams[i]->Write(data)).has_value());
      auto got = co_await net::nettest::ReadFull(*streams[i], data.size());
      CO_ASSERT(got.has_value());
      EXPECT_EQ(*got, data);
    }
    // Closing one stream twice gives its place back once.
    (void)streams[0]->Close();
    (void)streams[0]->Close();
    EXPECT_EQ(cp->Count(), 4);
    std::vector<uint8_t> after(8);
    auto r = co_await streams[0]->Read(after);
    EXPECT_FALSE(r);
    EXPECT_EQ(loop->users_seen.size(), 5u);

    // UDP: records both ways, with the association's destination as the reply's source.
    auto pc = co_await cp->ListenPacket();
    CO_ASSERT(pc.has_value());
    for (size_t n : {size_t(0), size_t(1), size_t(1400), size_t(65535)}) {
      auto data = net::nettest::Pattern(n);
      netip::SockAddr to("udp", netip::MustParseAddrPort("10.1.2.3:5353"));
      CO_ASSERT((co_await (*pc)->WriteTo(data, to)).has_value());
      std::vector<uint8_t> buf(70000);
      auto back = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT(back.has_value());
      EXPECT_EQ(back->n, n);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
      EXPECT_EQ(back->addr->String(), "10.1.2.3:5353");
    }
    netip::SockAddr name("udp", netip::AddrPort());
    auto w = co_await (*pc)->WriteTo(AsBytes("x"), name);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().Text(), "only support IP");
    }
    (void)(*pc)->Close();

    // Wrong password: the stream exists, its first read reports 407, closing gives it back.
    auto bad = std::make_shared<Client>(loop->Options("alice", "nope"));
    auto s = co_await bad->Dial("127.0.0.1:9");
    CO_ASSERT(s.has_value());
    std::vector<uint8_t> buf(16);
    auto rr = co_await (*s)->Read(buf);
    EXPECT_FALSE(rr);
    if (!rr) {
      EXPECT_EQ(rr.error().Text(), "unexpected status code: 407");
    }
    auto rr2 = co_await (*s)->Read(buf);
    EXPECT_FALSE(rr2);
    if (!rr2) {
      EXPECT_EQ(rr2.error().Text(), "unexpected status code: 407");
    }
    EXPECT_EQ(bad->Count(), 1);
    (void)(*s)->Close();
    EXPECT_EQ(bad->Count(), 0);
    EXPECT_TRUE(co_await cp->HealthCheck());
    auto hc = co_await bad->HealthCheck();
    EXPECT_FALSE(hc);
    bool logged = false;
    for (const auto& e : loop->errors) logged |= e.find(": authorization failed") != std::string::npos;
    EXPECT_TRUE(logged);

    for (auto& st : streams) (void)st->Close();
    cp->Close();
    bad->Close();
    client.Close();
    (void)loop->listener->Close();
  });
}

// Channels opened at the same time on a new client share the one connection it dials.
TEST(TrustTunnelLoop, ConcurrentOpensShareOneConnection) {
  RunCo([&]() -> Task<void> {
    auto loop = co_await StartLoop();
    auto cp = std::make_shared<Client>(loop->Options("alice", "pw"));
    auto ex = co_await boost::asio::this_coro::executor;
    auto done = std::make_shared<async::Latch>(20);
    auto ok = std::make_shared<int>(0);
    for (int i = 0; i < 20; ++i) {
      runtime::Spawn(ex, [cp, done, ok]() -> Task<void> {
        auto s = co_await cp->Dial("127.0.0.1:9");
        if (s && co_await (*s)->Write(AsBytes("x"))) {
          std::vector<uint8_t> b(1);
          if (co_await (*s)->Read(b)) ++*ok;
        }
        if (s) (void)(*s)->Close();
        done->CountDown();
      });
    }
    (void)co_await done->Wait();
    EXPECT_EQ(*ok, 20);
    EXPECT_EQ(loop->accepted, 1);
    cp->Close();
    (void)loop->listener->Close();
  });
}

// A client that ends its direction first still gets the whole answer.
TEST(TrustTunnelLoop, HalfClose) {
  RunCo([&]() -> Task<void> {
    auto loop = co_await StartLoop();
    auto cp = std::make_shared<Client>(loop->Options("half", "pw"));
    auto s = co_await cp->Dial("127.0.0.1:9");
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await (*s)->Write(AsBytes("hello"))).has_value());
    (void)co_await (*s)->CloseWrite();
    std::string got;
    std::vector<uint8_t> buf(100);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "got 5");
    cp->Close();
    (void)loop->listener->Close();
  });
}

// The server's first UDP record decides the association; one that does not read ends it with the
// error logged and no handler call.
TEST(TrustTunnelLoop, BadFirstRecordEndsTheAssociation) {
  RunCo([&]() -> Task<void> {
    auto loop = co_await StartLoop();
    auto cp = std::make_shared<Client>(loop->Options("alice", "pw"));
    auto pc = co_await cp->ListenPacket();
    CO_ASSERT(pc.has_value());
    // A client record whose length field is below 37 + N, written raw.
    std::vector<uint8_t> rec(41, 0);
    rec[3] = 30;
    const std::span<const uint8_t> no_head;
    CO_ASSERT((co_await (*pc)->GetChannel()->Write(no_head, rec)).has_value());
    std::vector<uint8_t> buf(100);
    auto r = co_await (*pc)->ReadFrom(buf);
    EXPECT_FALSE(r);
    bool logged = false;
    for (const auto& e : loop->errors) {
      logged |= e.find("read first packet of ") == 0 && e.find("invalid udp length: 30") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    cp->Close();
    (void)loop->listener->Close();
  });
}

// Waits (on real time, at most 5 s) until done() holds; the network under the manual clock still
// takes real time.
Task<bool> Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) co_return true;
    co_await net::nettest::Sleep(std::chrono::milliseconds(10));
  }
  co_return done();
}

Task<bool> EchoOnce(StreamConn& s, std::string_view text) {
  if (!co_await s.Write(AsBytes(text))) co_return false;
  auto got = co_await net::nettest::ReadFull(s, text.size());
  co_return got && std::string(got->begin(), got->end()) == text;
}

// The echo requests the tests send, and the replies the test handler gives.
struct PingCase {
  uint16_t id;
  const char* dst;
  uint16_t seq;
  uint8_t ttl;
  uint16_t size;
  const char* src;  // the reply's source
  uint8_t type;
};
const PingCase kPings[] = {
    {0x1234, "127.0.0.1", 1, 64, 56, "127.0.0.1", 0},
    {0xffff, "::1", 0xfffe, 255, 0, "::1", 129},
    {7, "127.0.0.2", 2, 1, 1400, "127.0.0.254", 11},  // TTL 1: time exceeded from the hop
    {8, "::ffff:127.0.0.3", 3, 64, 65535, "::ffff:127.0.0.3", 0},
};

// Sends every request of kPings first, then reads the replies: each matches its request, and
// the server's handler saw every field as sent.
Task<void> PingAll(IcmpConn& ic, const testing::IcmpEcho& echo, size_t seen_before) {
  for (const auto& p : kPings) {
    const netip::Addr dst = netip::MustParseAddr(p.dst);
    auto w = co_await ic.WritePing(p.id, dst, p.seq, p.ttl, p.size);
    CO_ASSERT(w.has_value());
  }
  for (const auto& p : kPings) {
    auto r = co_await ic.ReadPing();
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->id, p.id);
    EXPECT_EQ(r->seq, p.seq);
    EXPECT_EQ(r->src.String(), p.src);
    EXPECT_EQ(r->type, p.type);
    EXPECT_EQ(r->code, 0);
  }
  auto seen = echo.Requests();
  CO_ASSERT(seen.size() == seen_before + std::size(kPings));
  for (size_t i = 0; i < std::size(kPings); ++i) {
    const auto& q = seen[seen_before + i];
    EXPECT_EQ(q.user, "alice");
    EXPECT_EQ(q.request.id, kPings[i].id);
    EXPECT_EQ(q.request.dst.String(), kPings[i].dst);
    EXPECT_EQ(q.request.seq, kPings[i].seq);
    EXPECT_EQ(q.request.ttl, kPings[i].ttl);
    EXPECT_EQ(q.request.data_size, kPings[i].size);
  }
}

// Echo channels ("_icmp") between our client and a server with an echo handler: requests and
// replies field by field; an address that is not an IP is refused and nothing is sent (the next
// reply still lines up); an unanswered request ends at the channel's deadline and gives the
// channel's place back; a reply cut short fails the read; a server without a handler answers 501.
TEST(TrustTunnelLoop, IcmpEchoChannels) {
  using namespace std::chrono_literals;
  RunCo([&]() -> Task<void> {
    auto echo = std::make_shared<testing::IcmpEcho>();
    auto loop = co_await StartLoop(clock::System(), echo);
    auto cp = std::make_shared<Client>(loop->Options("alice", "pw"));
    auto ic = co_await cp->ListenICMP();
    CO_ASSERT(ic.has_value());
    EXPECT_EQ(cp->Count(), 1);
    co_await PingAll(**ic, *echo, 0);
    const netip::Addr none;
    auto refused = co_await (*ic)->WritePing(9, none, 9, 64, 8);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().Text(), "only support IP");
    }
    const netip::Addr lo = netip::MustParseAddr("127.0.0.1");
    auto w10 = co_await (*ic)->WritePing(10, lo, 10, 64, 8);
    CO_ASSERT(w10.has_value());
    auto next = co_await (*ic)->ReadPing();
    CO_ASSERT(next.has_value());
    EXPECT_EQ(next->id, 10);
    EXPECT_EQ(next->seq, 10);
    const std::function<bool()> all_seen = [&] { return echo->Requests().size() == std::size(kPings) + 1; };
    EXPECT_TRUE(co_await Eventually(all_seen));

    // No reply: the deadline closes the channel.
    auto w11 = co_await (*ic)->WritePing(11, testing::kSilent, 11, 64, 8);
    CO_ASSERT(w11.has_value());
    (void)(*ic)->SetReadDeadline(loop->clock->Now() + 200ms);
    auto timed_out = co_await (*ic)->ReadPing();
    EXPECT_FALSE(timed_out);
    if (!timed_out) {
      EXPECT_EQ(timed_out.error().Text(), net::ErrClosed().Text());
    }
    EXPECT_EQ(cp->Count(), 0);
    EXPECT_EQ(echo->Requests().back().request.dst, testing::kSilent);

    // 21 bytes of a reply, then the end of the body.
    auto cut = co_await cp->ListenICMP();
    CO_ASSERT(cut.has_value());
    auto w12 = co_await (*cut)->WritePing(12, testing::kCutShort, 12, 64, 8);
    CO_ASSERT(w12.has_value());
    auto short_read = co_await (*cut)->ReadPing();
    EXPECT_FALSE(short_read);
    (void)(*cut)->Close();
    EXPECT_EQ(cp->Count(), 0);
    cp->Close();
    (void)loop->listener->Close();

    // Without an echo handler.
    auto plain = co_await StartLoop();
    auto cp2 = std::make_shared<Client>(plain->Options("alice", "pw"));
    auto no = co_await cp2->ListenICMP();
    CO_ASSERT(no.has_value());
    auto w1 = co_await (*no)->WritePing(1, lo, 1, 64, 8);
    CO_ASSERT(w1.has_value());
    for (int i = 0; i < 2; ++i) {
      auto r = co_await (*no)->ReadPing();
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Text(), "unexpected status code: 501");
      }
    }
    (void)(*no)->Close();
    (void)(*no)->Close();
    EXPECT_EQ(cp2->Count(), 0);
    bool asked = false;
    for (const auto& d : plain->debug) asked |= d == "[alice] request to _icmp";
    EXPECT_TRUE(asked);
    cp2->Close();
    (void)plain->listener->Close();
  });
}

// ResetConnections drops the client's HTTP connection: a channel open on it fails, the next one
// dials a new connection.
TEST(TrustTunnelLoop, ResetConnectionsDialsAnew) {
  RunCo([&]() -> Task<void> {
    auto loop = co_await StartLoop();
    auto cp = std::make_shared<Client>(loop->Options("alice", "pw"));
    auto s = co_await cp->Dial("127.0.0.1:9");
    CO_ASSERT(s.has_value());
    EXPECT_TRUE(co_await EchoOnce(**s, "before"));
    EXPECT_TRUE(cp->Connected());
    cp->ResetConnections();
    EXPECT_FALSE(cp->Connected());
    std::vector<uint8_t> buf(8);
    auto r = co_await (*s)->Read(buf);
    EXPECT_FALSE(r);
    (void)(*s)->Close();
    auto again = co_await cp->Dial("127.0.0.1:9");
    CO_ASSERT(again.has_value());
    EXPECT_TRUE(co_await EchoOnce(**again, "after"));
    EXPECT_EQ(cp->Dials(), 2);
    EXPECT_EQ(loop->accepted, 2);
    (void)(*again)->Close();
    cp->Close();
    (void)loop->listener->Close();
  });
}

// Our client over HTTP/3 against our server on our QUIC endpoint over loopback UDP: streams one
// after another and side by side share the one QUIC connection, large payloads arrive whole,
// datagram records and echo records go both ways, and a refused CONNECT shows at the first read.
TEST(TrustTunnelLoop, OverHttp3) {
  namespace qe = quic::endpoint;
  RunCo([&]() -> Task<void> {
    auto echo = std::make_shared<testing::IcmpEcho>();
    auto loop = co_await StartLoop(clock::System(), echo);
    auto ex = co_await boost::asio::this_coro::executor;
    auto tls = qe::endpointtest::TestServerTls();
    CO_ASSERT(tls != nullptr);
    tls->alpn = {"h3"};
    auto udp = qe::endpointtest::ListenLoopbackUdp(ex);
    CO_ASSERT(udp);
    const auto addr = (*udp)->LocalAddrPort();
    auto params = qe::endpointtest::FlowControlParams(16 << 20, 4 << 20, 1 << 20, 1000);
    // As the listener grants: the protocol's largest stream limit, which must stay there as
    // streams end.
    params.initial_max_streams_bidi = uint64_t{1} << 60;
    auto listener = qe::Listen(*udp, [tls, params] {
      qe::ServerOptions o;
      o.clock = clock::System();
      o.tls = tls;
      o.params = params;
      return o;
    });
    auto svc = loop->service;
    runtime::Spawn(ex, [listener, svc]() -> Task<void> {
      for (;;) {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        runtime::Spawn((*c)->GetExecutor(), svc->ServeQUIC(*c), "serve h3");
      }
    });
    auto options = [&](std::string user) {
      auto o = loop->Options(std::move(user), "pw");
      o.quic = true;
      o.dial_quic = [addr]() -> Task<Result<QuicDialed>> {
        auto e = co_await boost::asio::this_coro::executor;
        auto pc = qe::endpointtest::ListenLoopbackUdp(e);
        if (!pc) co_return Fail(pc.error());
        qe::ClientOptions q;
        q.clock = clock::System();
        q.tls = qe::endpointtest::TestClientTls("h3");
        q.params = qe::endpointtest::FlowControlParams(16 << 20, 128 << 10, 1 << 20, 0);
        q.params.initial_max_streams_uni = 16;
        auto c = co_await qe::Dial(*pc, netip::UDPAddrFrom(addr), std::move(q));
        if (!c) co_return Fail(c.error());
        co_return QuicDialed{*c, *pc};
      };
      return o;
    };
    auto cp = std::make_shared<Client>(options("alice"));
    for (size_t size : {size_t(10), size_t(3 << 20), size_t(10), size_t(1000)}) {
      auto s = co_await cp->Dial("127.0.0.1:9");
      CO_ASSERT(s.has_value());
      auto data = net::nettest::Pattern(size);
      auto w = co_await (*s)->Write(data);
      CO_ASSERT(w.has_value());
      auto got = co_await net::nettest::ReadFull(**s, size);
      CO_ASSERT(got.has_value());
      EXPECT_TRUE(*got == data) << size;
      (void)(*s)->Close();
    }
    std::vector<std::shared_ptr<StreamConn>> open;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await cp->Dial("127.0.0.1:9");
      CO_ASSERT(s.has_value());
      open.push_back(*s);
    }
    for (auto& s : open) EXPECT_TRUE(co_await EchoOnce(*s, "side by side"));
    for (auto& s : open) (void)s->Close();
    auto pc = co_await cp->ListenPacket();
    CO_ASSERT(pc.has_value());
    for (size_t n : {size_t(0), size_t(1200), size_t(9000)}) {
      auto data = net::nettest::Pattern(n);
      netip::SockAddr to("udp", netip::MustParseAddrPort("10.1.2.3:5353"));
      CO_ASSERT((co_await (*pc)->WriteTo(data, to)).has_value());
      std::vector<uint8_t> buf(70000);
      auto back = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT(back.has_value());
      EXPECT_EQ(back->n, n);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
      EXPECT_EQ(back->addr->String(), "10.1.2.3:5353");
    }
    (void)(*pc)->Close();
    auto ic = co_await cp->ListenICMP();
    CO_ASSERT(ic.has_value());
    co_await PingAll(**ic, *echo, 0);
    (void)(*ic)->Close();
    EXPECT_TRUE(co_await cp->HealthCheck());
    EXPECT_EQ(cp->Dials(), 1);
    auto bad = std::make_shared<Client>(options("nobody"));
    auto r = co_await bad->Dial("127.0.0.1:9");
    CO_ASSERT(r.has_value());
    std::vector<uint8_t> buf(8);
    auto n = co_await (*r)->Read(buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error().Text(), "unexpected status code: 407");
    }
    (void)(*r)->Close();
    bad->Close();
    cp->Close();
    (void)listener->Close();
    (void)(*udp)->Close();
    (void)loop->listener->Close();
    co_await net::nettest::Sleep(std::chrono::milliseconds(50));
  });
}

// The idle close of HTTP/2 connections on the manual clock: the client's (after its idle time
// without a channel) and the server's (after 30 s without a request in progress); an open stream
// keeps both up, and the next channel after a close dials anew.
TEST(TrustTunnelClock, IdleCloseOfClientAndServerConnections) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    clock::Duration client_idle;  // zero: the client never closes by itself
    clock::Duration before, after;  // still open after `before`, closed after `before + after`
  };
  for (const Case& c : {Case{"client closes after its idle time", 10s, 9s, 2s},
                        Case{"server closes after 30 s", clock::Duration::zero(), 29s, 2s}}) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto clk = std::make_shared<clock::ManualClock>();
      auto loop = co_await StartLoop(clk);
      auto o = loop->Options("alice", "pw");
      o.idle_timeout = c.client_idle;
      auto cp = std::make_shared<Client>(o);
      {
        // An open stream keeps the connection whatever the time.
        auto s = co_await cp->Dial("127.0.0.1:9");
        CO_ASSERT(s.has_value());
        EXPECT_TRUE(co_await EchoOnce(**s, "one"));
        clk->Advance(61s);
        co_await net::nettest::Settle();
        EXPECT_TRUE(co_await EchoOnce(**s, "two"));
        EXPECT_TRUE(cp->Connected());
        EXPECT_EQ(loop->service->Connections(), 1u);
        (void)(*s)->Close();
      }
      EXPECT_TRUE(co_await Eventually([&] { return loop->service->ActiveRequests() == 0; }));
      clk->Advance(c.before);
      co_await net::nettest::Sleep(50ms);
      EXPECT_TRUE(cp->Connected());
      EXPECT_EQ(loop->service->Connections(), 1u);
      clk->Advance(c.after);
      EXPECT_TRUE(co_await Eventually([&] {
        return !cp->Connected() && loop->service->Connections() == 0;
      }));
      EXPECT_EQ(cp->Dials(), 1);
      auto again = co_await cp->Dial("127.0.0.1:9");
      CO_ASSERT(again.has_value());
      EXPECT_TRUE(co_await EchoOnce(**again, "three"));
      EXPECT_EQ(cp->Dials(), 2);
      EXPECT_EQ(loop->accepted, 2);
      (void)(*again)->Close();
      cp->Close();
      (void)loop->listener->Close();
      (void)co_await loop->service->Shutdown();
    });
  }
}

// The health probe on the manual clock: the first "_check" 7 s after the last opened channel,
// the next 7 s later, each seen by the server; with the server gone the probe fails.
TEST(TrustTunnelClock, HealthProbe) {
  using namespace std::chrono_literals;
  RunCo([&]() -> Task<void> {
    auto clk = std::make_shared<clock::ManualClock>();
    auto loop = co_await StartLoop(clk);
    auto o = loop->Options("alice", "pw");
    o.health_check = true;
    auto results = std::make_shared<std::vector<Status>>();
    o.health_result = [results](const Status& st) { results->push_back(st); };
    auto cp = std::make_shared<Client>(o);
    auto checks = [&] {
      return std::count(loop->debug.begin(), loop->debug.end(), "[alice] request to _check");
    };
    auto s = co_await cp->Dial("127.0.0.1:9");
    CO_ASSERT(s.has_value());
    EXPECT_TRUE(co_await EchoOnce(**s, "x"));
    (void)(*s)->Close();
    clk->Advance(6s);
    co_await net::nettest::Sleep(50ms);
    EXPECT_EQ(results->size(), 0u);
    EXPECT_EQ(checks(), 0);
    clk->Advance(2s);
    EXPECT_TRUE(co_await Eventually([&] { return results->size() == 1; }));
    EXPECT_EQ(checks(), 1);
    EXPECT_TRUE(results->at(0));
    clk->Advance(6s);
    co_await net::nettest::Sleep(50ms);
    EXPECT_EQ(results->size(), 1u);
    clk->Advance(2s);
    EXPECT_TRUE(co_await Eventually([&] { return results->size() == 2; }));
    EXPECT_EQ(checks(), 2);
    // The server goes away: the next probe fails.
    (void)loop->listener->Close();
    (void)co_await loop->service->Shutdown();
    EXPECT_TRUE(co_await Eventually([&] { return !cp->Connected(); }));
    clk->Advance(8s);
    EXPECT_TRUE(co_await Eventually([&] { return results->size() == 3; }));
    if (results->size() == 3) {
      EXPECT_FALSE(results->at(2));
    }
    EXPECT_EQ(checks(), 2);
    cp->Close();
    // A closed client probes no more.
    clk->Advance(20s);
    co_await net::nettest::Sleep(50ms);
    EXPECT_EQ(results->size(), 3u);
  });
}

// A server that never answers: the stream's first read fails once 5 s have passed on the clock.
TEST(TrustTunnelClock, NoAnswerHeadWithinFiveSeconds) {
  using namespace std::chrono_literals;
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
    CO_ASSERT(l);
    std::shared_ptr<net::TCPListener> lis(std::move(*l));
    auto held = std::make_shared<std::vector<net::ConnPtr>>();
    runtime::Spawn(ex, [lis, held]() -> Task<void> {
      auto c = co_await lis->Accept();
      if (c) held->push_back(*c);
    });
    auto cp = std::make_shared<Client>(ClientOptions{.dial = [lis]() -> Task<Result<net::ConnPtr>> {
                 co_return co_await net::DialTCP(context::Background(), lis->AddrPort());
               },
               .server = lis->AddrPort().String(),
               .clock = clk});
    auto s = co_await cp->Dial("127.0.0.1:9");
    CO_ASSERT(s.has_value());
    auto ex2 = ex;
    auto result = std::make_shared<std::optional<Result<size_t>>>();
    auto stream = *s;
    runtime::Spawn(ex2, [stream, result]() -> Task<void> {
      std::vector<uint8_t> b(8);
      *result = co_await stream->Read(b);
    });
    clk->Advance(4s);
    co_await net::nettest::Sleep(50ms);
    EXPECT_FALSE(result->has_value());
    clk->Advance(1s);
    EXPECT_TRUE(co_await Eventually([&] { return result->has_value(); }));
    if (result->has_value()) {
      EXPECT_FALSE(**result);
      if (!**result) {
        EXPECT_EQ((*result)->error().Text(), "context deadline exceeded");
      }
    }
    (void)stream->Close();
    cp->Close();
    for (auto& c : *held) (void)c->Close();
    (void)lis->Close();
  });
}

// The graceful shutdown on the manual clock: an idle connection closes at once; one with a
// stream in progress keeps it for up to 5 s, then is closed with the limit reported.
TEST(TrustTunnelClock, GracefulShutdown) {
  using namespace std::chrono_literals;
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "stream in progress" : "idle");
    RunCo([&]() -> Task<void> {
      auto clk = std::make_shared<clock::ManualClock>();
      auto loop = co_await StartLoop(clk);
      auto cp = std::make_shared<Client>(loop->Options("alice", "pw"));
      auto s = co_await cp->Dial("127.0.0.1:9");
      CO_ASSERT(s.has_value());
      EXPECT_TRUE(co_await EchoOnce(**s, "x"));
      if (!busy) (void)(*s)->Close();
      const int64_t active = busy ? 1 : 0;
      EXPECT_TRUE(co_await Eventually([&] { return loop->service->ActiveRequests() == active; }));
      (void)loop->listener->Close();
      auto ex = co_await boost::asio::this_coro::executor;
      auto result = std::make_shared<std::optional<Status>>();
      auto svc = loop->service;
      runtime::Spawn(ex, [svc, result]() -> Task<void> { *result = co_await svc->Shutdown(); });
      if (!busy) {
        EXPECT_TRUE(co_await Eventually([&] { return result->has_value(); }));
        EXPECT_TRUE(result->has_value() && **result);
        EXPECT_TRUE(co_await Eventually([&] { return loop->service->Connections() == 0; }));
      } else {
        clk->Advance(4s);
        co_await net::nettest::Sleep(50ms);
        EXPECT_FALSE(result->has_value());
        EXPECT_TRUE(co_await EchoOnce(**s, "still"));
        clk->Advance(2s);
        EXPECT_TRUE(co_await Eventually([&] { return result->has_value(); }));
        if (result->has_value()) {
          EXPECT_FALSE(**result);
          if (!**result) {
            EXPECT_EQ((*result)->error().Text(), "context deadline exceeded");
          }
        }
        std::vector<uint8_t> buf(8);
        auto r = co_await (*s)->Read(buf);
        EXPECT_FALSE(r);
        (void)(*s)->Close();
      }
      cp->Close();
    });
  }
}

// The pool's choice of client, on counts of open channels.
TEST(TrustTunnelPool, ChoiceOfClient) {
  RunCo([&]() -> Task<void> {
    auto loop = co_await StartLoop();
    struct Case {
      const char* name;
      int64_t max_conn, min_streams, max_streams;
      int opens;
      size_t clients;
    };
    for (const Case& c : std::vector<Case>{
             {"defaults: 5 per client before a second", 0, 0, 0, 5, 1},
             {"defaults: the sixth opens a second", 0, 0, 0, 6, 2},
             {"defaults: at most 8 clients", 0, 0, 0, 60, 8},
             {"max-streams 3 without a connection limit", 0, 0, 3, 10, 4},
             {"min-streams 2 and no max-streams: a new client each time", 0, 2, 0, 4, 4},
         }) {
      auto o = loop->Options("alice", "pw");
      o.max_connections = c.max_conn;
      o.min_streams = c.min_streams;
      o.max_streams = c.max_streams;
      PoolClient pool(o);
      std::vector<std::shared_ptr<StreamConn>> open;
      for (int i = 0; i < c.opens; ++i) {
        auto s = co_await pool.Dial("127.0.0.1:9");
        CO_ASSERT(s.has_value());
        open.push_back(*s);
      }
      EXPECT_EQ(pool.Size(), c.clients) << c.name;
      for (auto& s : open) (void)s->Close();
      pool.Close();
      EXPECT_EQ(pool.Size(), 0u);
    }
    (void)loop->listener->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::trusttunnel
