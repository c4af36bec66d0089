// The mixed port of the real core, DIRECT to a loopback echo server: a socket per worker accepts
// and serves its own connections, so many clients dialing at once must each be answered; the
// relay moves a connection's first bytes by read and write and hands bulk over to splice, so
// what a client sends must come back whole and in order however it starts; and when the port
// moves away and back, the old socket is closed and the port can be listened on again; a client
// that never finishes its handshake is closed at the handshake deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/thread_server.h"

namespace velora::e2e::mixedport {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using listen::Client;
using servers::SocksConnect;

// A blocking echo server on 127.0.0.1: a thread per connection sends back what it reads until
// the client ends its stream, then ends its own.
class Echo : public ThreadPerConnectionServer {
 public:
  Echo() : ThreadPerConnectionServer(Serve, 1024) {}

 private:
  static void Serve(int c) {
    std::vector<char> b(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(c, b.data(), b.size(), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(c, b.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          ::close(c);
          return;
        }
        off += w;
      }
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 29 + i / 253 + seed) & 0xff);
  return s;
}

// One connection through the mixed port to the echo server: writes the chunks (with a pause in
// between, so that each reaches the core as a read of its own), ends its stream and returns all
// that came back.
std::string EchoThrough(int mixed, int echo, const std::vector<std::string>& chunks, bool* ok) {
  Client c(mixed);
  *ok = SocksConnect(c, echo);
  if (!*ok) return {};
  // The answer is read while the chunks are still being written: the echo only goes on reading
  // while its answers are taken.
  std::atomic<bool> sent{true};
  std::thread writer([&] {
    for (const auto& s : chunks) {
      if (!s.empty() && !c.Send(s)) sent = false;
      std::this_thread::sleep_for(5ms);
    }
    c.ShutdownWrite();
  });
  std::string got = c.ReadAll();
  writer.join();
  *ok = sent.load();
  return got;
}

// The real core with the mixed port alone and every connection DIRECT: "" once it runs, else why
// it did not start.
std::string StartDirectCore(testing::CoreDriver& d, const TempDir& home, int mixed) {
  WriteFile(home / "config.yaml", "log-level: warning\nmode: rule\nmixed-port: " +
                                      std::to_string(mixed) + "\nrules:\n  - MATCH,DIRECT\n");
  return d.StartHome(home.path.string());
}

TEST(CoreMixedPort, ParallelClientsBytesExactAndThePortMovesAndComesBack) {
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp);
  testing::CoreDriver d;
  ASSERT_EQ(StartDirectCore(d, home, mixed), "");
  Echo echo;

  // Many clients dial at once; every connection is accepted by one of the port's sockets and
  // answered.
  {
    constexpr int kThreads = 16, kEach = 25;
    std::atomic<int> answered{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          bool ok = false;
          const std::string msg = "c" + std::to_string(t) + "-" + std::to_string(i);
          if (EchoThrough(mixed, echo.Port(), {msg}, &ok) == msg && ok) answered++;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(answered.load(), kThreads * kEach);
  }

  // However the first bytes come, all of them return in order.
  struct Case {
    std::string name;
    std::vector<size_t> chunks;
  } cases[] = {
      {"none", {}},
      {"small", {3}},
      {"large at once", {4u << 20}},
      {"small, then large", {10, 4u << 20}},
      {"small, then large, then small", {200, 1u << 20, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    std::string want;
    int seed = 1;
    for (size_t n : c.chunks) {
      chunks.push_back(Pattern(n, seed++));
      want += chunks.back();
    }
    bool ok = false;
    const std::string got = EchoThrough(mixed, echo.Port(), chunks, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes differ";
  }

  // The port moves: the old one is closed; it moves back: the port is listened on again and
  // serves as before.
  const int moved = FreePort(Listen::kTcpAndUdp);
  for (int port : {moved, mixed}) {
    SCOPED_TRACE(port);
    auto r = d.Invoke("updateConfig", json::object{{"mixed-port", port}});
    ASSERT_EQ(r.at("result"), json::value("")) << json::serialize(r);
    const int old = port == moved ? mixed : moved;
    EXPECT_FALSE(Client(old).Connected()) << "the old port is closed";
    bool ok = false;
    EXPECT_EQ(EchoThrough(port, echo.Port(), {"again"}, &ok), "again");
    EXPECT_TRUE(ok);
  }
  d.Invoke("shutdown");
}

// A client that connects and never finishes its handshake is closed at the handshake deadline,
// whichever protocol it started, while clients that finished theirs may stay quiet for longer:
// each of them still relays after every stranger has been closed.
TEST(CoreMixedPort, StrangersThatNeverFinishTheirHandshakeAreClosed) {
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp);
  testing::CoreDriver d;
  ASSERT_EQ(StartDirectCore(d, home, mixed), "");
  Echo echo;

  // Connected and through their handshakes first, so the strangers' closing proves they outlived
  // the deadline.
  Client socks(mixed);
  ASSERT_TRUE(SocksConnect(socks, echo.Port()));
  Client http(mixed);
  ASSERT_TRUE(http.Send("CONNECT 127.0.0.1:" + std::to_string(echo.Port()) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_NE(http.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos);

  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"silent", ""},
      {"half an HTTP head", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a SOCKS5 greeting without its methods", std::string("\x05\x02", 2)},
      {"a SOCKS5 greeting, no request", std::string("\x05\x01\x00", 3)},
      {"a SOCKS4 request without its end", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01u", 9)},
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> strangers;
  for (const auto& c : cases) {
    strangers.push_back(std::make_unique<Client>(mixed));
    ASSERT_TRUE(strangers.back()->Connected());
    if (!c.sent.empty()) {
      ASSERT_TRUE(strangers.back()->Send(c.sent));
    }
  }
  for (size_t i = 0; i < strangers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(strangers[i]->Closed());
  }
  // Not before the deadline (the clients connected before the core accepted them).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);

  for (Client* c : {&socks, &http}) {
    ASSERT_TRUE(c->Send("still here"));
    EXPECT_EQ(c->ReadUntil("", 10), "still here");
  }
  d.Invoke("shutdown");
}

// curl posting through the HTTP side of the port with "Expect: 100-continue": the origin's
// 100 Continue lets the body go at once (curl would otherwise wait out its own long timeout), and
// the body arrives and returns whole.
TEST(CoreMixedPort, HttpPostWithExpectContinue) {
  for (const char* p : {"curl", "python3", "cmp"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp);
  testing::CoreDriver d;
  ASSERT_EQ(StartDirectCore(d, home, mixed), "");
  int origin_port = 0;
  Child origin = StartPostEcho(home.path, &origin_port);
  ASSERT_GT(origin.pid(), 0);
  ASSERT_EQ(Sh("head -c 2500017 /dev/urandom > " + (home / "up.bin")), 0);
  const std::string out = ShellOutput(
      "curl -sv -m 60 --expect100-timeout 50 -H 'Expect: 100-continue' -x http://127.0.0.1:" +
      std::to_string(mixed) + " --data-binary @" + (home / "up.bin") +
      " -o " + (home / "down.bin") + " -w 'took %{time_total}\\n' http://127.0.0.1:" +
      std::to_string(origin_port) + "/ 2>&1");
  EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_EQ(Sh("cmp -s " + (home / "up.bin") + " " + (home / "down.bin")), 0);
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::mixedport
