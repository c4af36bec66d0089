#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <thread>

#include "common/crypto/aead/aead.h"
#include "common/net/net_testing.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/encryption_testing.h"
#include "transport/vless/encryption/server.h"

namespace orvane::transport::vless::encryption {
namespace {

namespace asio = boost::asio;
using net::nettest::LoopbackTcpPair;
using net::nettest::Pattern;
using net::nettest::RecordingConn;
using net::nettest::RunCo;
using net::nettest::Sleep;

using ConnResult = Result<std::shared_ptr<CommonConn>>;

// The padding every test uses unless it says otherwise: 35 bytes, no pauses.
constexpr const char* kPad = "100-35-35";

struct Setup {
  std::string client, server;
};

// Settings for one key list: "x" an X25519 key, "m" an ML-KEM-768 key.
Setup Settings(std::string_view kinds, std::string_view mode, std::string_view rtt,
               std::string_view lifetime, std::string_view padding = kPad) {
  std::string c = "mlkem768x25519plus." + std::string(mode) + "." + std::string(rtt);
  std::string s = "mlkem768x25519plus." + std::string(mode) + "." + std::string(lifetime);
  if (!padding.empty()) {
    c += "." + std::string(padding);
    s += "." + std::string(padding);
  }
  for (char k : kinds) {
    const auto kp = k == 'x' ? testing::X25519Pair() : testing::MlkemPair();
    c += "." + kp.client;
    s += "." + kp.server;
  }
  return {c, s};
}

// Closes the server instance (and so ends its cleaner) when a test ends.
struct Closer {
  ServerInstancePtr s;
  ~Closer() {
    if (s) s->Close();
  }
};

// One connection: both handshakes over loopback TCP with recorders beneath them.
struct Link {
  std::shared_ptr<RecordingConn> client_wire, server_wire;
  ConnResult client = Fail("not run");
  ConnResult server = Fail("not run");
};

// Runs the client's handshake and, when it returns before anything was sent (0-RTT), writes
// first_write so that the hello leaves; then waits for the server's handshake.
Task<Link> Connect(ClientInstance& c, ServerInstance& s, std::span<const uint8_t> first_write = {},
                   clock::ClockPtr clock = clock::System()) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await LoopbackTcpPair(clock);
  Link l;
  l.client_wire = std::make_shared<RecordingConn>(pair.client);
  l.server_wire = std::make_shared<RecordingConn>(pair.server);
  bool server_done = false;
  asio::co_spawn(
      ex,
      [&]() -> Task<void> {
        l.server = co_await s.Handshake(l.server_wire);
        // A failed handshake gives the connection up, as the inbound does.
        if (!l.server) l.server_wire->Close();
        server_done = true;
      },
      asio::detached);
  l.client = co_await c.Handshake(l.client_wire);
  if (l.client && !first_write.empty()) {
    if (auto w = co_await (*l.client)->Write(first_write); !w) l.client = Fail(w.error());
  }
  for (int i = 0; i < 5000 && !server_done; ++i) co_await Sleep(std::chrono::milliseconds(1));
  if (!server_done) {
    ADD_FAILURE() << "server handshake did not finish";
    pair.server->Close();
    while (!server_done) co_await Sleep(std::chrono::milliseconds(1));
  }
  co_return l;
}

Task<Result<std::vector<uint8_t>>> ReadN(net::Conn& c, size_t n) {
  return net::nettest::ReadFull(c, n, 3000);
}

// A request from the client, a long answer, more from the client: the usual shape of a proxied
// stream, with the first write travelling with the handshake.
Task<void> Exchange(Link& l, std::span<const uint8_t> request) {
  auto& c = **l.client;
  auto& s = **l.server;
  auto got = co_await ReadN(s, request.size());
  CO_ASSERT(got);
  EXPECT_TRUE(std::equal(request.begin(), request.end(), got->begin()));
  const auto answer = Pattern(20000, 3);
  CO_ASSERT(co_await s.Write(answer));
  auto back = co_await ReadN(c, answer.size());
  CO_ASSERT(back);
  EXPECT_EQ(*back, answer);
  const auto more = Pattern(50000, 9);
  CO_ASSERT(co_await c.Write(more));
  auto more_got = co_await ReadN(s, more.size());
  CO_ASSERT(more_got);
  EXPECT_EQ(*more_got, more);
}

size_t Total(const std::vector<size_t>& v, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < v.size(); ++i) n += v[i];
  return n;
}

// Records written after the handshake start with a visible header exactly when the mode is not
// "random".
void ExpectHeaders(const RecordingConn& w, size_t from, bool visible) {
  for (size_t i = from; i < w.written.size(); ++i) {
    const auto& b = w.written[i];
    ASSERT_GE(b.size(), 5u);
    EXPECT_EQ(b[0] == 0x17 && b[1] == 3 && b[2] == 3, visible) << "write " << i;
  }
}

TEST(Handshake, FullAndResumedInEveryMode) {
  struct Case {
    const char* kinds;
    const char* mode;
    size_t t;
  };
  const Case cases[] = {
      {"x", "native", 32},  {"x", "xorpub", 32},  {"x", "random", 32},
      {"mx", "native", 1152}, {"mx", "xorpub", 1152}, {"mx", "random", 1152},
      {"xm", "random", 64 + 1088},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.kinds) + " " + cs.mode);
    RunCo([&]() -> Task<void> {
      const auto set = Settings(cs.kinds, cs.mode, "0rtt", "600s");
      auto client = *NewClient(set.client, clock::System());
      auto sr = NewServer(set.server, clock::System(), co_await asio::this_coro::executor);
      CO_ASSERT(sr);
      Closer closer{*sr};
      const bool random = std::string_view(cs.mode) == "random";
      const auto request = Pattern(300, 1);

      // 1-RTT: the hello is 16 + t + 1,250 + 35 bytes in one piece; the answer 1,168 + 35.
      auto first = co_await Connect(*client, **sr);
      CO_ASSERT(first.client && first.server);
      CO_ASSERT_EQ(first.client_wire->writes.size(), 1u);
      EXPECT_EQ(first.client_wire->writes[0], 16 + cs.t + 1250 + 35);
      EXPECT_EQ(Total(first.server_wire->writes), 1168u + 35);
      EXPECT_TRUE(client->HasUsableTicket());
      CO_ASSERT(co_await (*first.client)->Write(request));
      co_await Exchange(first, request);
      ExpectHeaders(*first.client_wire, 1, !random);
      ExpectHeaders(*first.server_wire, 1, !random);

      // 0-RTT: 16 + t + 50 hello bytes travel in front of the first record.
      auto second = co_await Connect(*client, **sr, request);
      CO_ASSERT(second.client && second.server);
      CO_ASSERT(!second.client_wire->writes.empty());
      EXPECT_EQ(second.client_wire->writes[0], 16 + cs.t + 50 + 5 + request.size() + 16);
      EXPECT_TRUE(second.server_wire->writes.empty()) << "the server answers nothing of its own";
      co_await Exchange(second, request);
      // The server's first record carries its 16 bytes in front.
      CO_ASSERT(!second.server_wire->writes.empty());
      EXPECT_EQ(second.server_wire->writes[0], 16 + 5 + 8192 + 16);
      ExpectHeaders(*second.client_wire, 1, !random);
      (*first.client)->Close();
      (*second.client)->Close();
    });
  }
}

TEST(Handshake, OneRttSettingNeverResumes) {
  RunCo([&]() -> Task<void> {
    const auto set = Settings("x", "xorpub", "1rtt", "600s");
    auto client = *NewClient(set.client, clock::System());
    auto sr = NewServer(set.server, clock::System(), co_await asio::this_coro::executor);
    CO_ASSERT(sr);
    Closer closer{*sr};
    for (int i = 0; i < 2; ++i) {
      auto l = co_await Connect(*client, **sr);
      CO_ASSERT(l.client && l.server);
      EXPECT_EQ(l.client_wire->writes[0], 16u + 32 + 1250 + 35) << "connection " << i;
      EXPECT_FALSE(client->HasUsableTicket());
      const auto request = Pattern(10);
      CO_ASSERT(co_await (*l.client)->Write(request));
      co_await Exchange(l, request);
    }
  });
}

TEST(Handshake, ReplayedResumptionIsRefused) {
  RunCo([&]() -> Task<void> {
    const auto set = Settings("mx", "random", "0rtt", "300-600s");
    auto client = *NewClient(set.client, clock::System());
    auto sr = NewServer(set.server, clock::System(), co_await asio::this_coro::executor);
    CO_ASSERT(sr);
    Closer closer{*sr};
    auto first = co_await Connect(*client, **sr);
    CO_ASSERT(first.client && first.server);
    const auto request = Pattern(100);
    auto second = co_await Connect(*client, **sr, request);
    CO_ASSERT(second.client && second.server);
    // The same bytes again, on a new connection.
    auto pair = co_await LoopbackTcpPair();
    CO_ASSERT(co_await pair.client->Write(second.client_wire->written[0]));
    auto replay = co_await (*sr)->Handshake(pair.server);
    CO_ASSERT(!replay);
    EXPECT_EQ(replay.error(), ErrReplayDetected());
    EXPECT_EQ(replay.error().Text(), "replay detected");
  });
}

TEST(Handshake, UnknownTicketLeadsToAFullHandshake) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto set = Settings("x", "native", "0rtt", "600s");
    auto client = *NewClient(set.client, clock::System());
    auto a = *NewServer(set.server, clock::System(), ex);
    auto b = *NewServer(set.server, clock::System(), ex);  // same keys, no sessions
    Closer ca{a}, cb{b};
    auto first = co_await Connect(*client, *a);
    CO_ASSERT(first.client && first.server);
    CO_ASSERT(client->HasUsableTicket());

    const auto request = Pattern(100);
    auto lost = co_await Connect(*client, *b, request);
    CO_ASSERT(lost.client);
    CO_ASSERT(!lost.server);
    EXPECT_EQ(lost.server.error().Text(), "expired ticket");
    const size_t noise = Total(lost.server_wire->writes);
    EXPECT_GE(noise, 1279u);
    EXPECT_LE(noise, 2278u);
    uint8_t buf[64];
    auto r = co_await (*lost.client)->Read(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error(), ErrNewHandshakeNeeded());
    EXPECT_EQ(r.error().Text(), "new handshake needed");
    EXPECT_FALSE(client->HasUsableTicket());

    // The next connection runs the full handshake and gets a ticket from b.
    auto again = co_await Connect(*client, *b);
    CO_ASSERT(again.client && again.server);
    EXPECT_EQ(again.client_wire->writes[0], 16u + 32 + 1250 + 35);
    EXPECT_TRUE(client->HasUsableTicket());
    CO_ASSERT(co_await (*again.client)->Write(request));
    co_await Exchange(again, request);
  });
}

TEST(Handshake, ServerWithoutTicketsRefusesResumption) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto set = Settings("x", "xorpub", "0rtt", "600s");
    auto client = *NewClient(set.client, clock::System());
    auto a = *NewServer(set.server, clock::System(), ex);
    Closer ca{a};
    const std::string no_tickets = set.server.replace(set.server.find(".600s."), 6, ".0s.");
    auto z = *NewServer(no_tickets, clock::System(), ex);
    EXPECT_FALSE(z->CleanerStarted());
    CO_ASSERT((co_await Connect(*client, *a)).server);
    auto l = co_await Connect(*client, *z, Pattern(10));
    CO_ASSERT(!l.server);
    EXPECT_EQ(l.server.error(), ErrZeroRttNotAllowed());
    EXPECT_EQ(l.server.error().Text(), "0-RTT is not allowed");
    // Its full handshakes issue no tickets: the client keeps the one it has.
    auto plain = *NewClient(set.client, clock::System());
    auto full = co_await Connect(*plain, *z);
    CO_ASSERT(full.client && full.server);
    EXPECT_FALSE(plain->HasUsableTicket());
  });
}

TEST(Handshake, ChaChaClientIsFollowedByTheServer) {
  RunCo([&]() -> Task<void> {
    const auto set = Settings("mx", "random", "0rtt", "600s");
    auto client = *NewClient(set.client, clock::System());
    client->SetUseAESForTest(false);
    auto sr = NewServer(set.server, clock::System(), co_await asio::this_coro::executor);
    CO_ASSERT(sr);
    Closer closer{*sr};
    const auto request = Pattern(77);
    for (int i = 0; i < 2; ++i) {
      const auto first = i == 1 ? std::span<const uint8_t>(request) : std::span<const uint8_t>();
      auto l = co_await Connect(*client, **sr, first);
      CO_ASSERT(l.client && l.server);
      EXPECT_FALSE((*l.client)->UseAES());
      EXPECT_FALSE((*l.server)->UseAES());
      if (i == 0) CO_ASSERT(co_await (*l.client)->Write(request));
      co_await Exchange(l, request);
    }
  });
}

TEST(Handshake, WrongSecondKeyFailsTheHopHash) {
  RunCo([&]() -> Task<void> {
    const auto mk = testing::MlkemPair();
    const auto x1 = testing::X25519Pair(), x2 = testing::X25519Pair();
    const std::string p = "mlkem768x25519plus.native.";
    auto client = *NewClient(p + "1rtt." + kPad + "." + mk.client + "." + x1.client,
                             clock::System());
    auto sr = NewServer(p + "0s." + kPad + "." + mk.server + "." + x2.server, clock::System(),
                        co_await asio::this_coro::executor);
    CO_ASSERT(sr);
    EXPECT_EQ(client->RelaysLength(), 1152);
    auto l = co_await Connect(*client, **sr);
    CO_ASSERT(!l.server);
    EXPECT_EQ(l.server.error().Text().rfind("unexpected hash32: [", 0), 0u) << l.server.error().Text();
  });
}

TEST(Handshake, ForgedServerReplyFailsTheClient) {
  RunCo([&]() -> Task<void> {
    const auto set = Settings("x", "native", "0rtt", "600s");
    auto client = *NewClient(set.client, clock::System());
    auto pair = co_await LoopbackTcpPair();
    std::vector<uint8_t> forged(1136 + 32 + 35);
    CO_ASSERT(RandomBytes(forged));
    CO_ASSERT(co_await pair.server->Write(forged));
    auto r = co_await client->Handshake(pair.client);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error(), crypto::aead::ErrOpen());
    EXPECT_FALSE(client->HasUsableTicket());
  });
}

TEST(Handshake, ServerRefusals) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto set = Settings("x", "native", "1rtt", "0s");
    auto sr = *NewServer(set.server, clock::System(), ex);
    struct Case {
      std::function<std::vector<uint8_t>()> hello;
      std::string err;
    };
    // A hello start of 48 bytes whose X25519 key has the top bit set.
    std::vector<uint8_t> high(48, 1);
    high[47] = 0x80;
    const Case cases[] = {
        {[&] { return high; },
         "the highest bit of the last byte of the peer-sent X25519 public key is not 0"},
        {[] { return std::vector<uint8_t>(20, 1); }, "unexpected EOF"},
    };
    for (const auto& c : cases) {
      auto pair = co_await LoopbackTcpPair();
      CO_ASSERT(co_await pair.client->Write(c.hello()));
      pair.client->Close();
      auto r = co_await sr->Handshake(pair.server);
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
    ClientInstance empty(clock::System());
    auto pair = co_await LoopbackTcpPair();
    auto u = co_await empty.Handshake(pair.client);
    CO_ASSERT(!u);
    EXPECT_EQ(u.error().Text(), "uninitialized");
  });
}

TEST(Handshake, PaddingPiecesAndPauses) {
  RunCo([&]() -> Task<void> {
    const auto set = Settings("x", "native", "1rtt", "0s", "100-35-35.100-30-30.100-40-40");
    auto client = *NewClient(set.client, clock::System());
    auto sr = *NewServer(set.server, clock::System(), co_await asio::this_coro::executor);
    auto l = co_await Connect(*client, *sr);
    CO_ASSERT(l.client && l.server);
    CO_ASSERT_EQ(l.client_wire->writes.size(), 2u);
    EXPECT_EQ(l.client_wire->writes[0], 16u + 32 + 1250 + 35);
    EXPECT_EQ(l.client_wire->writes[1], 40u);
    CO_ASSERT_EQ(l.server_wire->writes.size(), 2u);
    EXPECT_EQ(l.server_wire->writes[0], 1168u + 35);
    EXPECT_EQ(l.server_wire->writes[1], 40u);
  });
}

// Lifetimes and the store on the manual clock: a 600 s ticket lives 300 to 594 s at the client;
// the server drops a session 2 to 3 minutes after its lifetime, and Close ends the cleaner.
TEST(Handshake, TicketLifetimeAndCleaner) {
  auto clock = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto set = Settings("x", "native", "0rtt", "600s");
    auto client = *NewClient(set.client, clock);
    auto sr = *NewServer(set.server, clock, ex);
    auto l = co_await Connect(*client, *sr, {}, clock);
    CO_ASSERT(l.client && l.server);
    EXPECT_EQ(sr->SessionCount(), 1u);
    clock->Advance(std::chrono::seconds(299));
    EXPECT_TRUE(client->HasUsableTicket());
    clock->Advance(std::chrono::seconds(296));
    EXPECT_FALSE(client->HasUsableTicket());
    sr->Close();

    const std::string short_life = set.server.replace(set.server.find(".600s."), 6, ".60s.");
    auto s60 = *NewServer(short_life, clock, ex);
    auto c2 = *NewClient(set.client, clock);
    auto l2 = co_await Connect(*c2, *s60, {}, clock);
    CO_ASSERT(l2.client && l2.server);
    for (int minute = 1; minute <= 2; ++minute) {
      clock->Advance(std::chrono::seconds(60));
      co_await net::nettest::Settle();
      EXPECT_EQ(s60->SessionCount(), 1u) << "minute " << minute;
    }
    for (int minute = 3; minute <= 4; ++minute) {
      clock->Advance(std::chrono::seconds(60));
      co_await net::nettest::Settle();
    }
    EXPECT_EQ(s60->SessionCount(), 0u);
    s60->Close();
    co_await net::nettest::Settle();
    EXPECT_EQ(clock->Sleepers(), 0u) << "the cleaners ended";
  });
}

}  // namespace
}  // namespace orvane::transport::vless::encryption

namespace orvane::transport::vless::encryption {
namespace {

// One client and one server instance shared by connections on four threads at once: tickets are
// stored and replaced while other handshakes read them, sessions are added while others are
// looked up, and every connection carries its data intact.
TEST(Handshake, ConcurrentConnectionsShareTheInstances) {
  const auto set = Settings("x", "random", "0rtt", "600s");
  auto client = *NewClient(set.client, clock::System());
  boost::asio::io_context server_io;
  auto server = *NewServer(set.server, clock::System(), server_io.get_executor());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      RunCo([&]() -> Task<void> {
        for (int i = 0; i < 6; ++i) {
          const auto request = Pattern(64 + i, static_cast<uint8_t>(t));
          // The first connections of all threads race to store a ticket; the later ones use
          // whichever is stored.
          auto l = co_await Connect(*client, *server, request);
          CO_ASSERT(l.client && l.server);
          auto got = co_await ReadN(**l.server, request.size());
          CO_ASSERT(got);
          EXPECT_EQ(*got, request);
          CO_ASSERT(co_await (*l.server)->Write(request));
          auto back = co_await ReadN(**l.client, request.size());
          CO_ASSERT(back);
          EXPECT_EQ(*back, request);
          ++ok;
        }
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 24);
  server->Close();
  server_io.run();
}

}  // namespace
}  // namespace orvane::transport::vless::encryption
