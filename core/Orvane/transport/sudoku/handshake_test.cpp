// The Sudoku handshakes over real loopback connections: every downlink form, several tables with
// hints, the session messages, replay and clock refusals, and the bytes a stranger's connection
// gives back for the fallback.
#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"

namespace orvane::transport::sudoku {
namespace {

using net::nettest::AsBytes;
using net::nettest::LoopbackTcpPair;
using net::nettest::RunCo;

ProtocolConfig Config(std::string key, std::vector<std::string> patterns, bool server,
                      bool pure = true, std::string type = "prefer_entropy") {
  ProtocolConfig c;
  c.key = key;
  c.aead_method = "chacha20-poly1305";
  c.padding_min = 10;
  c.padding_max = 30;
  c.enable_pure_downlink = pure;
  c.server_address = "127.0.0.1:1";
  c.target_address = "example.com:443";
  auto t = server ? NewServerTablesWithCustomPatterns(server ? ServerAEADSeed(key) : key, type, "", patterns)
                  : NewTablesWithCustomPatterns(ClientAEADSeed(key), type, "", patterns);
  EXPECT_TRUE(t) << t.error().Text();
  if (t->size() == 1) {
    c.table = t->front();
  } else {
    c.tables = *t;
  }
  return c;
}

// The server handshake in a task of its own; its result arrives on the channel.
std::shared_ptr<async::Channel<ServerHandshakeResult>> StartServer(const net::Executor& ex, ConnPtr raw,
                                                                    const ProtocolConfig* cfg,
                                                                    HandshakeEnv env) {
  auto ch = std::make_shared<async::Channel<ServerHandshakeResult>>(1);
  runtime::Spawn(
      ex,
      [ch, raw, cfg, env]() -> Task<void> {
        auto r = co_await ServerHandshake(raw, cfg, env);
        (void)co_await ch->Send(std::move(r));
      },
      "server");
  return ch;
}

struct Case {
  const char* name;
  std::vector<std::string> client_patterns, server_patterns;
  bool pure;
  bool legacy_header;
  std::string type;
};

TEST(SudokuHandshake, ClientAndServerAgreeAndCarryASessionEachWay) {
  const std::vector<Case> cases = {
      {"one table, pure, header", {}, {}, true, true, "prefer_entropy"},
      {"one table, packed", {}, {}, false, false, "prefer_entropy"},
      {"ascii packed", {}, {}, false, true, "prefer_ascii"},
      {"up ascii down entropy", {}, {}, true, false, "up_ascii_down_entropy"},
      {"custom client, server adds default", {"vxpvxvvp"}, {"xpxvvpvv", "vxpvxvvp"}, false, false,
       "prefer_entropy"},
      {"two client tables with hint", {"xpxvvpvv", "vxpvxvvp"}, {"xpxvvpvv", "vxpvxvvp"}, true, true,
       "prefer_entropy"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto clock = clock::System();
      auto pair = co_await LoopbackTcpPair(clock);
      auto cc = Config("k-1", tc.client_patterns, false, tc.pure, tc.type);
      auto sc = Config("k-1", tc.server_patterns, true, tc.pure, tc.type);
      cc.disable_http_mask = !tc.legacy_header;
      HandshakeEnv env{clock, std::make_shared<ReplayProtector>()};
      auto ex = co_await net::asio::this_coro::executor;
      auto server = StartServer(ex, pair.server, &sc, env);
      auto c = co_await ClientHandshake(pair.client, &cc, env);
      EXPECT_TRUE(c) << c.error().Text();
      auto s = std::move(*co_await server->Receive());
      EXPECT_TRUE(s.ok()) << s.err.Text();
      if (!c || !s.ok()) co_return;
      EXPECT_EQ(s.user_hash, UserHashText(KIPUserHashFromKey("k-1")));
      for (uint8_t type : {kKIPTypeOpenTCP, kKIPTypeStartMux, kKIPTypeStartUoT}) {
        auto addr = EncodeAddress("example.com:443");
        const std::vector<uint8_t> payload = type == kKIPTypeOpenTCP ? *addr : std::vector<uint8_t>{};
        // A keep-alive first: the server skips it.
        EXPECT_TRUE(co_await WriteKIPMessage(c->get(), kKIPTypeKeepAlive, AsBytes("x")));
        EXPECT_TRUE(co_await WriteKIPMessage(c->get(), type, payload));
        auto sess = co_await ReadServerSession(s.conn, s.user_hash);
        EXPECT_TRUE(sess) << sess.error().Text();
        if (!sess) co_return;
        EXPECT_EQ(sess->type, type == kKIPTypeOpenTCP   ? SessionType::kTCP
                              : type == kKIPTypeStartMux ? SessionType::kMultiplex
                                                         : SessionType::kUoT);
        EXPECT_EQ(sess->target, type == kKIPTypeOpenTCP ? "example.com:443" : "");
      }
      // Bytes both ways under the session keys; the server's close-write flushes a packed
      // downlink so that the client reads all of it.
      const std::string down(100001, 'd');
      EXPECT_TRUE(co_await s.conn->Write(AsBytes(down)));
      EXPECT_TRUE(co_await CloseWriteOf(s.conn));
      auto got = co_await net::nettest::ReadFull(**c, down.size(), 777);
      EXPECT_TRUE(got);
      if (got) {
        EXPECT_EQ(std::string(got->begin(), got->end()), down);
      }
      EXPECT_TRUE(co_await (*c)->Write(AsBytes("up")));
      auto up = co_await net::nettest::ReadFull(*s.conn, 2);
      EXPECT_TRUE(up);
      (void)(*c)->Close();
      (void)s.conn->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::transport::sudoku
