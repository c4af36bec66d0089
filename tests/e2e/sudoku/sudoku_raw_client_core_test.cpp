// The core's sudoku listener against a client of our own that builds what the outbound never sends.
// Targets that name nothing (our encoder never sends a name of length 0; a hostile client may): a
// UDP-over-TCP datagram with such a target is dropped with its debug line and the session carries
// the next datagram; a multiplexed stream with it is closed and the session carries the next
// stream; a TCP session with it is refused with the invalid-target warning. Hellos whose clock is
// off by more than the window, and a hello presented twice: each refused with its own words.
#include <gtest/gtest.h>

#include <thread>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/netip/netip.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/mux.h"
#include "transport/sudoku/obfs/sudoku/table.h"
#include "transport/sudoku/protocol.h"
#include "transport/sudoku/uot.h"

namespace velora::e2e::sudoku {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace sd = orvane::transport::sudoku;
using orvane::net::Task;

using servers::LogLinesWith;

// Waits, bounded, for the core to have logged needle once.
size_t AwaitLogLine(testing::CoreDriver& d, const std::string& needle) {
  for (int i = 0; i < 200 && LogLinesWith(d, needle) == 0; ++i) std::this_thread::sleep_for(25ms);
  return LogLinesWith(d, needle);
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The type-tagged address of an empty name (type 3, length 0) and port 7.
const std::string kNoName("\x03\x00\x00\x07", 4);

// A handshaken connection to the listener, as the sudoku outbound makes one with default settings
// (one table unless custom patterns are given), its hello stamped by clk.
Task<orvane::Result<orvane::net::ConnPtr>> Handshaken(int port, const std::string& key,
                                                      orvane::clock::ClockPtr clk = orvane::clock::System(),
                                                      std::vector<std::string> patterns = {}) {
  auto raw = co_await orvane::net::DialTCP(orvane::context::Background(),
                                           orvane::netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
  if (!raw) co_return orvane::Fail(raw.error());
  // The client handshake sets no deadline of its own.
  (void)(*raw)->SetReadDeadline(orvane::clock::System()->Now() + 15s);
  sd::ProtocolConfig conf;
  conf.key = key;
  conf.aead_method = "chacha20-poly1305";
  conf.padding_min = 10;
  conf.padding_max = 30;
  conf.enable_pure_downlink = true;
  conf.server_address = "127.0.0.1:" + std::to_string(port);
  conf.target_address = "127.0.0.1:1";
  if (patterns.empty()) {
    conf.table = *sd::obfs::NewTableWithCustom(sd::ClientAEADSeed(key), "prefer_entropy", "");
  } else {
    conf.tables = *sd::NewTablesWithCustomPatterns(sd::ClientAEADSeed(key), "prefer_entropy", "", patterns);
  }
  sd::HandshakeEnv env{std::move(clk), nullptr};
  auto c = co_await sd::ClientHandshake(*raw, &conf, env);
  co_return c;
}

class CoreSudokuNoNameTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(home_.path / "config.yaml",
              "log-level: debug\nmode: rule\n"
              "listeners:\n"
              "  - {name: sd-noname, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(port_) +
              ", key: " + key_ + "}\n"
              "rules:\n  - MATCH,DIRECT\n");
    ASSERT_EQ(d_.StartHome(home_.path.string(), true), "");
  }
  void TearDown() override { d_.Invoke("shutdown"); }

  TempDir home_;
  const int port_ = FreePort();
  const std::string key_ = "e2e-noname-key";
  testing::CoreDriver d_;
};

TEST_F(CoreSudokuNoNameTargets, AUoTDatagramIsDroppedAndTheSessionGoesOn) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  std::string echoed, failure;
  orvane::net::nettest::RunCo([&]() -> Task<void> {
    auto c = co_await Handshaken(port_, key_);
    if (!c) {
      failure = "handshake: " + c.error().Text();
      co_return;
    }
    if (auto st = co_await sd::WriteKIPMessage(c->get(), sd::kKIPTypeStartUoT, {}); !st) {
      failure = "start: " + st.error().Text();
      co_return;
    }
    // Address length 4, the payload's length, the address, the payload.
    const std::string first = "to nowhere";
    std::string frame("\x00\x04\x00", 3);
    frame += static_cast<char>(first.size());
    frame += kNoName + first;
    if (auto n = co_await (*c)->Write(Bytes(frame)); !n) {
      failure = "write: " + n.error().Text();
      co_return;
    }
    if (auto st = co_await sd::WriteDatagram(**c, "127.0.0.1:" + std::to_string(echo_port), Bytes("to the echo"));
        !st) {
      failure = "write: " + st.error().Text();
      co_return;
    }
    (void)(*c)->SetReadDeadline(orvane::clock::System()->Now() + 15s);
    auto back = co_await sd::ReadDatagram(**c);
    if (!back) {
      failure = "read: " + back.error().Text();
      co_return;
    }
    echoed.assign(back->payload.begin(), back->payload.end());
    (void)(*c)->Close();
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(echoed, "to the echo");
  EXPECT_EQ(AwaitLogLine(d_, "[Sudoku][UoT] drop invalid target: :7"), 1u);
}

TEST_F(CoreSudokuNoNameTargets, AMultiplexedStreamIsClosedAndTheSessionGoesOn) {
  orvane::runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  std::string answer, failure;
  orvane::net::nettest::RunCo([&]() -> Task<void> {
    auto c = co_await Handshaken(port_, key_);
    if (!c) {
      failure = "handshake: " + c.error().Text();
      co_return;
    }
    auto ctx = orvane::context::Background();
    auto m = co_await sd::MultiplexClient::Start(ctx, *c, orvane::clock::System());
    if (!m) {
      failure = "start: " + m.error().Text();
      co_return;
    }
    auto bad = co_await (*m)->session()->OpenStream(Bytes(kNoName));
    if (!bad) {
      failure = "open: " + bad.error().Text();
      co_return;
    }
    (void)(*bad)->SetReadDeadline(orvane::clock::System()->Now() + 15s);
    std::array<uint8_t, 64> b{};
    if (auto n = co_await (*bad)->Read(b); n || !orvane::Is(n.error(), orvane::net::ErrEOF())) {
      failure = "the stream without a target was not ended by the server";
      co_return;
    }
    auto good = co_await (*m)->Dial(ctx, "127.0.0.1:" + std::to_string(origin.Port()));
    if (!good) {
      failure = "dial after: " + good.error().Text();
      co_return;
    }
    (void)co_await (*good)->Write(Bytes("GET /ok HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"));
    (void)(*good)->SetReadDeadline(orvane::clock::System()->Now() + 15s);
    while (answer.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*good)->Read(b);
      if (!n) break;
      answer.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    (void)(*good)->Close();
    (void)(*m)->Close();
    (void)(*c)->Close();
  });
  ASSERT_EQ(failure, "");
  EXPECT_NE(answer.find("X-Origin: yes"), std::string::npos) << answer;
}

TEST_F(CoreSudokuNoNameTargets, ATcpSessionIsRefusedAsAnInvalidTarget) {
  std::string failure;
  orvane::net::nettest::RunCo([&]() -> Task<void> {
    auto c = co_await Handshaken(port_, key_);
    if (!c) {
      failure = "handshake: " + c.error().Text();
      co_return;
    }
    if (auto st = co_await sd::WriteKIPMessage(c->get(), sd::kKIPTypeOpenTCP, Bytes(kNoName)); !st) {
      failure = "open: " + st.error().Text();
      co_return;
    }
    (void)(*c)->SetReadDeadline(orvane::clock::System()->Now() + 15s);
    std::array<uint8_t, 64> b{};
    if (auto n = co_await (*c)->Read(b); n) failure = "the session was answered";
    (void)(*c)->Close();
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(AwaitLogLine(d_, "[Sudoku] invalid target from 127.0.0.1:"), 1u);
  EXPECT_EQ(LogLinesWith(d_, "read session failed"), 0u);
}


// A hello stamped two minutes off the listener's clock (its window is 60 s), with one table and
// with several (where the probe itself refuses it), and one half a minute off, inside it. The stamp
// is taken when the row starts, so the margins hold however long a loaded machine takes to get the
// hello across. A refused hello is a suspicious handshake with its cause in the warning; without a
// fallback the connection closes.
TEST(CoreSudokuHelloClock, HellosOutsideTheWindowAreRefusedWithTheirCause) {
  TempDir home;
  const int one = FreePort(), two = FreePort();
  const std::string key = "e2e-skew-key";
  const std::string fb = "}\n";
  WriteFile(home.path / "config.yaml",
            "log-level: debug\nmode: rule\nlisteners:\n"
            "  - {name: sd-one, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(one) + ", key: " +
                key + fb +
            "  - {name: sd-two, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(two) + ", key: " +
                key + ", custom-tables: [xpxvvpvv, vxpvxvvp]" + fb +
            "rules:\n  - MATCH,DIRECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string(), true), "");
  const struct {
    const char* name;
    int port;
    std::vector<std::string> patterns;
    int skew_seconds;
    const char* cause;  // empty: the hello is accepted
    const char* or_cause;
  } rows[] = {
      {"one table, 120 s behind", one, {}, -120, "time skew/replay", nullptr},
      {"one table, 120 s ahead", one, {}, 120, "time skew/replay", nullptr},
      // The probe refuses it when both tables read the first bytes whole; when the other table
      // already fails on them while ours still wants more, ours is the one left and the hello's
      // own check refuses it. Which of the two depends on how the bytes arrive.
      {"two tables, 120 s behind", two, {"xpxvvpvv", "vxpvxvvp"}, -120, "handshake table selection failed",
       "time skew/replay"},
      {"one table, 30 s behind", one, {}, -30, "", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto clk = std::make_shared<orvane::clock::ManualClock>(orvane::clock::System()->WallNow() +
                                                            std::chrono::seconds(r.skew_seconds));
    const std::string line = std::string(": ") + r.cause;
    const std::string or_line = r.or_cause ? std::string(": ") + r.or_cause : line;
    const size_t warned = LogLinesWith(d, "[Sudoku] suspicious handshake from");
    const size_t with_cause = r.cause[0] ? LogLinesWith(d, line) : 0;
    const size_t with_or_cause = r.or_cause ? LogLinesWith(d, or_line) : 0;
    bool accepted = false;
    orvane::net::nettest::RunCo([&]() -> Task<void> {
      auto c = co_await Handshaken(r.port, key, clk, r.patterns);
      accepted = c.has_value();
      if (c) (void)(*c)->Close();
    });
    EXPECT_EQ(accepted, r.cause[0] == '\0');
    if (r.cause[0]) {
      for (int i = 0; i < 200 && LogLinesWith(d, "[Sudoku] suspicious handshake from") == warned; ++i) {
        std::this_thread::sleep_for(25ms);
      }
      EXPECT_EQ(LogLinesWith(d, "[Sudoku] suspicious handshake from"), warned + 1);
      if (r.or_cause) {
        EXPECT_EQ(LogLinesWith(d, line) + LogLinesWith(d, or_line), with_cause + with_or_cause + 1);
      } else {
        EXPECT_EQ(LogLinesWith(d, line), with_cause + 1);
      }
    }
  }
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::sudoku
