// The obfs plugins: the ClientHello's golden bytes, the fake HTTP request, the random head, and
// every plugin's opening against the test server (also with its answer cut into parts), plus the
// framing of writes before and after the TLS imitation's handshake.
#include "transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "common/bytes/endian.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/ssr/ssrserver/client.h"
#include "transport/ssr/ssrserver/server.h"
#include "transport/ssr/tools/tools.h"

namespace orvane::transport::ssr::obfs {
namespace {

namespace asio = boost::asio;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

std::vector<uint8_t> Key16() {
  std::vector<uint8_t> k(16);
  for (int i = 0; i < 16; ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}

Base MakeBase(std::string host, int port, std::string param, size_t iv = 0) {
  return Base{std::move(host), port, Key16(), iv, std::move(param), clock::System()};
}

TEST(SsrObfs, ClientHelloGoldenBytes) {
  std::vector<uint8_t> id(32, 0xAB);
  auto h = detail::ClientHello(Key16(), id, "example.com", 128, 0x5F5E1000);
  ASSERT_EQ(h.size(), 330u);
  const std::vector<uint8_t> head(h.begin(), h.begin() + 11);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x16, 0x03, 0x01, 0x01, 0x45, 0x01, 0x00, 0x01, 0x41, 0x03,
                                        0x03}));
  EXPECT_EQ(h[108], 0x00);
  EXPECT_EQ(h[109], 0xDC);
  // Time, then the 18 random bytes' authenticator under key || client id.
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 11, h.begin() + 15),
            (std::vector<uint8_t>{0x5F, 0x5E, 0x10, 0x00}));
  EXPECT_EQ(detail::TicketHmac(Key16(), id, std::span<const uint8_t>(h).subspan(11, 22)),
            std::vector<uint8_t>(h.begin() + 33, h.begin() + 43));
  EXPECT_EQ(h[43], 0x20);
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 44, h.begin() + 76), id);
  const std::vector<uint8_t> suites(h.begin() + 76, h.begin() + 110);
  EXPECT_EQ(suites, (std::vector<uint8_t>{0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC,
                                          0xA8, 0xCC, 0x14, 0xCC, 0x13, 0xC0, 0x0A, 0xC0, 0x14,
                                          0xC0, 0x09, 0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00,
                                          0x2F, 0x00, 0x0A, 0x01, 0x00, 0x00, 0xDC}));
  // renegotiation_info, then server_name with the 11-byte name.
  const std::vector<uint8_t> sni(h.begin() + 110, h.begin() + 110 + 5 + 9 + 11);
  const std::string want = std::string("\xFF\x01\x00\x01\x00\x00\x00\x00\x10\x00\x0E\x00\x00\x0B", 14) +
                           "example.com";
  EXPECT_EQ(std::string(sni.begin(), sni.end()), want);
  // extended_master_secret, then the 128-byte ticket.
  const size_t t = 110 + 25;
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + t, h.begin() + t + 8),
            (std::vector<uint8_t>{0x00, 0x17, 0x00, 0x00, 0x00, 0x23, 0x00, 0x80}));
  const std::vector<uint8_t> tail(h.end() - 59, h.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{
                      0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01,
                      0x05, 0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01,
                      0x02, 0x03, 0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x12, 0x00, 0x00, 0x75, 0x50, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01,
                      0x00, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18}));
}

TEST(SsrObfs, TicketHostRules) {
  // An IP literal (or any list ending in a digit) gives an empty name; the hello then carries the
  // empty server_name entry.
  EXPECT_EQ(detail::TicketHost(MakeBase("127.0.0.1", 443, "")), "");
  EXPECT_EQ(detail::TicketHost(MakeBase("127.0.0.1", 443, "a.example,b.example1")), "");
  auto h = detail::ClientHello(Key16(), std::vector<uint8_t>(32), "", 128, 1);
  ASSERT_EQ(h.size(), 319u);
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 115, h.begin() + 124),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00}));
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(detail::TicketHost(MakeBase("10.0.0.1", 443, "a.example,b.example")));
  EXPECT_EQ(seen, (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(detail::TicketHost(MakeBase("srv.example", 443, "")), "srv.example");
}

TEST(SsrObfs, RegistryNamesAndOverheads) {
  for (auto [name, overhead] : std::vector<std::pair<std::string, int>>{
           {"plain", 0}, {"http_simple", 0}, {"http_post", 0}, {"random_head", 0},
           {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}}) {
    auto p = PickObfs(name, MakeBase("h", 1, ""));
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->overhead, overhead) << name;
  }
  auto bad = PickObfs("HTTP_SIMPLE", MakeBase("h", 1, ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Obfs HTTP_SIMPLE not supported");
  EXPECT_EQ(UserAgents().size(), 250u);
}

// Captures everything one side of a pipe writes, reading it on the other side.
Task<std::string> ReadAvailable(net::Conn& c, size_t want) {
  std::string out;
  uint8_t b[65536];
  while (out.size() < want) {
    auto r = co_await c.Read(b);
    if (!r) break;
    out.append(reinterpret_cast<char*>(b), *r);
  }
  co_return out;
}

TEST(SsrObfs, HttpRequestShape) {
  struct Case {
    std::string name;
    std::string obfs, param;
    int port;
    size_t iv, write;
    std::vector<std::string> want;     // substrings of the request
    std::vector<std::string> not_want;
  };
  std::vector<Case> cases = {
      {"an IV alone goes into the path", "http_simple", "", 8388, 16, 16,
       {"GET /" + std::string(48, '?').replace(0, 48, ""), " HTTP/1.1\r\nHost: srv.example:8388\r\n",
        "User-Agent: Mozilla/5.0 (", "DNT: 1\r\nConnection: keep-alive\r\n\r\n"},
       {"Content-Type"}},
      {"port 80 has no port in Host", "http_post", "", 80, 0, 10,
       {"POST /", "Host: srv.example\r\n", "Content-Type: multipart/form-data; boundary="},
       {"srv.example:80"}},
      {"custom header with backslash-n", "http_simple", "a.example,a.example#X-One: 1\\nX-Two: 2", 8388,
       0, 10, {"Host: a.example:8388\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"}, {"User-Agent"}},
      {"param ending in # sends default lines", "http_simple", "cdn.example#", 8388, 0, 10,
       {"Host: cdn.example:8388\r\nUser-Agent: "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      auto p = PickObfs(c.obfs, MakeBase("srv.example", c.port, c.param, c.iv));
      auto conn = p->obfs->StreamConn(a);
      std::vector<uint8_t> data(c.write, 0x41);
      auto w = co_await conn->Write(data);
      EXPECT_TRUE(w && *w == c.write);
      std::string req = co_await ReadAvailable(*b, 1);
      for (const auto& s : c.want) EXPECT_NE(req.find(s), std::string::npos) << s << "\n" << req;
      for (const auto& s : c.not_want) EXPECT_EQ(req.find(s), std::string::npos) << s;
      // A write that fits goes wholly into the path: three characters a byte, no body.
      const size_t path = req.find(' ') + 2;
      EXPECT_EQ(req.substr(path, c.write * 3), [&] {
        std::string e;
        for (size_t i = 0; i < c.write; ++i) e += "%41";
        return e;
      }());
      EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
    });
  }
}

TEST(SsrObfs, HttpHeadLengthRule) {
  // IVSize + 94 bytes all go into the request line; IVSize + 95 leave a body.
  for (size_t extra : {94u, 95u}) {
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      auto p = PickObfs("http_simple", MakeBase("h.example", 80, "", 16));
      auto conn = p->obfs->StreamConn(a);
      std::vector<uint8_t> data(16 + extra, 'z');
      (void)co_await conn->Write(data);
      std::string req = co_await ReadAvailable(*b, 1);
      const size_t path = req.find(' ') + 2;
      const size_t enc = req.find(' ', path) - path;
      const size_t body = req.size() - req.find("\r\n\r\n") - 4;
      EXPECT_EQ(enc % 3, 0u);
      EXPECT_EQ(enc / 3 + body, data.size());
      if (extra == 94) {
        EXPECT_EQ(body, 0u);
      } else {
        EXPECT_GE(enc / 3, 46u);
        EXPECT_LE(enc / 3, 110u);
      }
    });
  }
}

TEST(SsrObfs, HttpResponseHeadInPartsAndLeftover) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto p = PickObfs("http_simple", MakeBase("h.example", 80, ""));
    auto conn = p->obfs->StreamConn(a);
    (void)co_await conn->Write(AsBytes("x"));
    (void)co_await ReadAvailable(*b, 1);
    // The head comes in three writes; the blank line is cut between them.
    (void)co_await b->Write(AsBytes("HTTP/1.1 200 OK\r\nServer: x\r"));
    (void)co_await b->Write(AsBytes("\n\r"));
    (void)co_await b->Write(AsBytes("\n0123456789"));
    uint8_t buf[4];
    std::string got;
    for (size_t want : {4u, 4u, 2u}) {
      auto r = co_await conn->Read(buf);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(*r, want);
      got.append(reinterpret_cast<char*>(buf), *r);
    }
    EXPECT_EQ(got, "0123456789");
  });
  // A head that never ends is refused once 32 KiB are collected.
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 256 * 1024);
    auto p = PickObfs("http_post", MakeBase("h.example", 80, ""));
    auto conn = p->obfs->StreamConn(a);
    (void)co_await conn->Write(AsBytes("x"));
    (void)co_await ReadAvailable(*b, 1);
    std::string junk(40000, 'a');
    (void)co_await b->Write(AsBytes(junk));
    uint8_t buf[16];
    auto r = co_await conn->Read(buf);
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().Text(), "http_simple response head too long"); }
  });
}

TEST(SsrObfs, RandomHeadHoldsBytesUntilTheServerAnswers) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto rec = std::make_shared<net::nettest::RecordingConn>(a);
    auto p = PickObfs("random_head", MakeBase("h", 1, ""));
    auto conn = p->obfs->StreamConn(rec);
    (void)co_await conn->Write(AsBytes("first"));
    (void)co_await conn->Write(AsBytes("second"));
    EXPECT_EQ(rec->writes.size(), 1u);  // the head only
    const auto head = rec->written.at(0);
    EXPECT_GE(head.size(), 8u);
    EXPECT_LE(head.size(), 103u);
    const uint32_t crc = tools::Crc32(std::span<const uint8_t>(head).first(head.size() - 4));
    EXPECT_EQ(crc ^ bytes::LoadLE32(head.data() + head.size() - 4), 0xFFFFFFFFu);
    (void)co_await ReadAvailable(*b, head.size());
    runtime::Spawn(ex, [b = b]() -> Task<void> {
      (void)co_await b->Write(AsBytes("server-noise"));
      co_await net::nettest::Settle();
      (void)co_await b->Write(AsBytes("reply"));
    });
    uint8_t buf[64];
    auto r = co_await conn->Read(buf);
    EXPECT_TRUE(r);
    if (r) { EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "reply"); }
    CO_ASSERT_EQ(rec->writes.size(), 2u);
    EXPECT_EQ(std::string(rec->written[1].begin(), rec->written[1].end()), "firstsecond");
  });
}

// The server's first flight for the client ID of hello (bytes 44-75), cut to `len` bytes.
std::vector<uint8_t> Flight(std::span<const uint8_t> hello, size_t len, bool good = true) {
  std::span<const uint8_t> id = hello.subspan(44, 32);
  // One handshake record whose last 10 bytes close the flight.
  std::vector<uint8_t> f(len - 10, 0x33);
  f[0] = 0x16;
  f[1] = f[2] = 0x03;
  f[3] = uint8_t((len - 5) >> 8);
  f[4] = uint8_t(len - 5);
  tools::RandBytes(std::span<uint8_t>(f).subspan(11, 22));
  auto mac = detail::TicketHmac(Key16(), id, std::span<const uint8_t>(f).subspan(11, 22));
  std::copy(mac.begin(), mac.end(), f.begin() + 33);
  auto end = detail::TicketHmac(Key16(), id, f);
  if (!good) end[0] ^= 1;
  tools::Append(f, end);
  return f;
}

TEST(SsrObfs, TicketFlightChecks) {
  struct Case {
    std::string name;
    size_t len;
    bool good;
    std::vector<size_t> cuts;  // the flight in parts of these sizes (rest last)
    std::string err;           // empty: accepted
  };
  std::vector<Case> cases = {
      {"75 bytes are too short", 75, true, {}, "tls1.2_ticket_auth too short data"},
      {"76 bytes with both authenticators", 76, true, {}, ""},
      {"a bad closing authenticator", 120, false, {}, "tls1.2_ticket_auth hmac verifying failed"},
      {"a flight over three reads", 140, true, {30, 50}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 256 * 1024);
      auto p = PickObfs("tls1.2_ticket_auth", MakeBase("h.example", 443, ""));
      auto conn = p->obfs->StreamConn(a);
      (void)co_await conn->Write(AsBytes("queued"));
      std::string hello = co_await ReadAvailable(*b, 1);
      auto f = Flight(tools::AsBytes(hello), c.len, c.good);
      std::span<const uint8_t> rest(f);
      for (size_t cut : c.cuts) {
        (void)co_await b->Write(rest.first(cut));
        rest = rest.subspan(cut);
        co_await net::nettest::Settle();
      }
      (void)co_await b->Write(rest);
      if (!c.err.empty()) (void)b->Close();
      runtime::Spawn(ex, [b = b]() -> Task<void> {
        // The second flight and the queued record: answer with one record.
        std::string fin = co_await ReadAvailable(*b, 43 + 5 + 6);
        if (fin.size() == 54) {
          const uint8_t rec[] = {0x17, 0x03, 0x03, 0x00, 0x02, 'o', 'k'};
          (void)co_await b->Write(rec);
        }
      });
      uint8_t buf[16];
      auto r = co_await conn->Read(buf);
      if (c.err.empty()) {
        EXPECT_TRUE(r) << r.error().Text();
        if (r) { EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "ok"); }
      } else {
        EXPECT_FALSE(r);
        if (!r) { EXPECT_EQ(r.error().Text(), c.err); }
      }
      (void)a->Close();
      (void)b->Close();
    });
  }
}

// Parses application-data records; their payload sizes.
std::vector<size_t> Records(std::span<const uint8_t> w) {
  std::vector<size_t> out;
  while (w.size() >= 5 && w[0] == 0x17) {
    const size_t n = bytes::LoadBE16(w.data() + 3);
    out.push_back(n);
    w = w.subspan(std::min(w.size(), n + 5));
  }
  return out;
}

TEST(SsrObfs, TicketRecordsBeforeAndAfterTheHandshake) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto rec = std::make_shared<net::nettest::RecordingConn>(a);
    auto p = PickObfs("tls1.2_ticket_auth", MakeBase("h.example", 443, ""));
    auto conn = p->obfs->StreamConn(rec);
    // Before the handshake: a 3,000-byte write is one record; a 70,000-byte write is cut to fit
    // the 16-bit length field.
    std::vector<uint8_t> small(3000, 1), big(70000, 2);
    (void)co_await conn->Write(small);
    (void)co_await conn->Write(big);
    CO_ASSERT_EQ(rec->writes.size(), 1u);  // the hello alone
    std::string hello = co_await ReadAvailable(*b, rec->writes[0]);
    auto f = Flight(tools::AsBytes(hello), 100);
    (void)co_await b->Write(f);
    const uint8_t one[] = {0x17, 0x03, 0x03, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e',
                           0x17, 0x03, 0x03, 0x00, 0x07, 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
    (void)co_await b->Write(one);
    uint8_t buf[64];
    auto r = co_await conn->Read(buf);
    CO_ASSERT_EQ(r.has_value(), true);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "abcdefghijkl");
    CO_ASSERT_EQ(rec->writes.size(), 2u);
    const auto& second = rec->written[1];
    EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 11),
              (std::vector<uint8_t>{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20}));
    EXPECT_EQ(Records(std::span<const uint8_t>(second).subspan(43)),
              (std::vector<size_t>{3000, 65535, 4465}));
    // Established: records of 100 to 4,195 bytes while more than 2048 remain, then the rest.
    std::vector<uint8_t> five(5000, 3);
    (void)co_await conn->Write(five);
    CO_ASSERT_EQ(rec->writes.size(), 3u);
    auto sizes = Records(rec->written[2]);
    size_t total = 0, left = 5000;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (i + 1 < sizes.size()) {
        EXPECT_GE(sizes[i], 100u);
        EXPECT_LE(sizes[i], 4195u);
        EXPECT_GT(left, 2048u);
      } else {
        // The remainder once 2048 or fewer bytes were left, or a cut that took all that was left.
        EXPECT_TRUE(sizes[i] <= 2048u || (left > 2048u && sizes[i] <= 4195u)) << sizes[i];
        EXPECT_EQ(sizes[i], left);
      }
      left -= sizes[i];
      total += sizes[i];
    }
    EXPECT_EQ(total, 5000u);
    // A record that does not start with the application-data magic.
    const uint8_t bad[] = {0x15, 0x03, 0x03, 0x00, 0x01, 0x00};
    (void)co_await b->Write(bad);
    auto e = co_await conn->Read(buf);
    EXPECT_FALSE(e);
    if (!e) { EXPECT_EQ(e.error().Text(), "tls1.2_ticket_auth incorrect magic number"); }
  });
}

TEST(SsrObfs, TicketClientIdPerOutbound) {
  auto one = PickObfs("tls1.2_ticket_auth", MakeBase("h.example", 443, ""));
  auto two = PickObfs("tls1.2_ticket_auth", MakeBase("h.example", 443, ""));
  std::vector<std::string> ids;
  for (auto* p : {&one, &one, &two}) {
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      auto conn = (*p)->obfs->StreamConn(a);
      (void)co_await conn->Write(AsBytes("x"));
      std::string hello = co_await ReadAvailable(*b, 1);
      ids.push_back(hello.substr(44, 32));
    });
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
}

// Every plugin against the test server through the whole client stack, with the server's opening
// answer in one write and cut into 7-byte parts.
TEST(SsrObfs, EveryPluginAgainstTheServer) {
  for (std::string_view nv : ObfsNames()) {
    for (size_t split : {0u, 7u}) {
      const std::string name(nv);
      SCOPED_TRACE(name + " split " + std::to_string(split));
      RunCo([&]() -> Task<void> {
        ssrserver::Config cfg;
        cfg.cipher = "aes-128-cfb";
        cfg.password = "pw";
        cfg.obfs = name;
        cfg.protocol = "auth_aes128_sha1";
        cfg.protocol_param = "7:user-key";
        cfg.split_answer = split;
        auto client = ssrserver::NewClient(cfg, {.host = "srv.example", .port = 443});
        CO_ASSERT_EQ(client.has_value(), true);
        auto pair = co_await net::nettest::LoopbackTcpPair();
        auto ex = co_await asio::this_coro::executor;
        auto served = std::make_shared<std::string>();
        auto seen = std::make_shared<ssrserver::Seen>();
        auto done = std::make_shared<bool>(false);
        runtime::Spawn(ex, [pair, cfg, served, seen, done]() -> Task<void> {
          auto s = co_await ssrserver::Handshake(pair.server, cfg, seen.get());
          EXPECT_TRUE(s) << s.error().Text();
          if (s) {
            // Echo until the client's 20,007 bytes have come, then send them back.
            std::string got;
            uint8_t b[8192];
            while (got.size() < 20007) {
              auto r = co_await (*s)->Read(b);
              if (!r) break;
              got.append(reinterpret_cast<char*>(b), *r);
            }
            *served = got;
            (void)co_await (*s)->Write(tools::AsBytes(got));
          }
          *done = true;
        });
        auto top = ssrserver::WrapStream(*client, pair.client);
        CO_ASSERT_EQ(top.has_value(), true);
        const std::string addr = std::string("\x01\x7f\x00\x00\x01\x01\xbb", 7);
        (void)co_await (*top)->Write(AsBytes(addr));
        auto data = net::nettest::Pattern(20000);
        (void)co_await (*top)->Write(data);
        auto back = co_await net::nettest::ReadFull(**top, 20007, 1000);
        CO_ASSERT_EQ(back.has_value(), true);
        std::string want = addr + std::string(data.begin(), data.end());
        EXPECT_TRUE(std::string(back->begin(), back->end()) == want);
        EXPECT_TRUE(*served == want);
        EXPECT_EQ(seen->user_id, 7u);
      });
    }
  }
}

}  // namespace
}  // namespace orvane::transport::ssr::obfs
