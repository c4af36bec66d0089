// Settings checks, addresses, KIP framing, the key schedule, replay refusal and what a stranger's
// connection gives back.
#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/netip/socks_addr.h"
#include "common/runtime/runtime.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"

namespace orvane::transport::sudoku {
namespace {

using net::nettest::AsBytes;
using net::nettest::LoopbackTcpPair;
using net::nettest::RunCo;

ProtocolConfig Valid() {
  ProtocolConfig c;
  c.key = "k";
  c.aead_method = "none";
  c.table = *obfs::NewTableWithCustom("k", "prefer_entropy", "");
  c.padding_min = 10;
  c.padding_max = 30;
  return c;
}

TEST(SudokuConfig, ValidateReportsTheFirstFailingCheckInOrder) {
  struct Case {
    std::function<void(ProtocolConfig&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.table = nullptr; }, "table cannot be nil (or provide tables)"},
      {[](auto& c) { c.tables = {c.table, nullptr}; }, "tables[1] cannot be nil"},
      {[](auto& c) { c.key = ""; c.aead_method = "x"; }, "key cannot be empty"},
      {[](auto& c) { c.aead_method = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](auto& c) { c.aead_method = ""; },
       "invalid aead-method: , must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](auto& c) { c.padding_min = -1; c.padding_max = 200; }, "padding-min must be between 0 and 100, got -1"},
      {[](auto& c) { c.padding_max = 101; }, "padding-max must be between 0 and 100, got 101"},
      {[](auto& c) { c.padding_min = 30; c.padding_max = 20; }, "padding-max (20) must be >= padding-min (30)"},
      {[](auto& c) { c.handshake_timeout_seconds = -1; c.http_mask_mode = "x"; },
       "handshake-timeout must be >= 0, got -1"},
      {[](auto& c) { c.http_mask_mode = "tcp"; },
       "invalid http-mask-mode: tcp, must be one of: legacy, stream, poll, auto, ws"},
      {[](auto& c) { c.http_mask_path_root = "/"; }, "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.http_mask_path_root = "a/b"; }, "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.http_mask_path_root = "a.b"; }, "invalid http-mask-path-root: contains invalid character '.'"},
      {[](auto& c) { c.multiplex = "maybe"; c.http_mask_multiplex = "x"; },
       "invalid multiplex: \"maybe\", must be one of: off, auto, on"},
      {[](auto& c) { c.multiplex = "on"; c.http_mask_multiplex = "x"; },
       "invalid http-mask-multiplex: \"x\", must be one of: off, auto, on"},
      {[](auto& c) { c.http_mask_path_root = "/seg_1-/"; c.http_mask_mode = " WS "; }, ""},
  };
  for (const auto& tc : cases) {
    auto c = Valid();
    tc.change(c);
    auto st = c.Validate();
    EXPECT_EQ(st ? "" : st.error().Text(), tc.want);
  }
  auto c = Valid();
  c.multiplex = "on";
  c.http_mask_multiplex = "x";
  EXPECT_EQ(c.MultiplexMode(), "off");
  c.http_mask_multiplex = " ";
  EXPECT_EQ(c.MultiplexMode(), "on");
  EXPECT_EQ(*NormalizeMultiplexMode(" ON "), "on");
  EXPECT_EQ(*NormalizeMultiplexMode(""), "off");
}

TEST(SudokuConfig, TablesAndPicks) {
  auto server = NewServerTablesWithCustomPatterns("k", "prefer_entropy", "xpxvvpvv", {});
  EXPECT_EQ(server->size(), 2u);
  auto ascii = NewServerTablesWithCustomPatterns("k", "prefer_ascii", "xpxvvpvv", {});
  EXPECT_EQ(ascii->size(), 1u);
  auto c = Valid();
  c.tables = *NewTablesWithCustomPatterns("k", "prefer_entropy", "", {"xpxvvpvv", "vxpvxvvp", ""});
  auto p = PickClientTable(c, [](uint8_t* b) -> Status {
    *b = 5;
    return Ok();
  });
  EXPECT_TRUE(p->send_hint);
  EXPECT_EQ(p->table, c.tables[2]);
  c.tables.clear();
  EXPECT_FALSE(PickClientTable(c)->send_hint);
}

TEST(SudokuAddress, EncodesAndDecodesEveryForm) {
  struct Case {
    std::string in;
    std::vector<uint8_t> want;
    std::string back;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:80", {1, 1, 2, 3, 4, 0, 80}, "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:443", {1, 1, 2, 3, 4, 1, 187}, "1.2.3.4:443"},
      {"[fe80::1%eth0]:1",
       {4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},
       "[fe80::1]:1"},
      {"a.example:65535",
       {3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 255, 255},
       "a.example:65535"},
  };
  for (const auto& tc : cases) {
    auto e = EncodeAddress(tc.in);
    ASSERT_TRUE(e) << tc.in;
    EXPECT_EQ(*e, tc.want) << tc.in;
    size_t used = 0;
    EXPECT_EQ(*DecodeAddress(*e, &used), tc.back);
    EXPECT_EQ(used, e->size());
  }
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Text(), "domain too long");
  EXPECT_FALSE(EncodeAddress("a:65536"));
  // No host is never sent; from a peer, a name of length 0 is read whole (the server then drops it
  // as a target that names nothing), so the stream after it stays in step.
  EXPECT_TRUE(Is(EncodeAddress(":7").error(), netip::ErrSocksNoHost()));
  size_t used = 0;
  EXPECT_EQ(*DecodeAddress(std::vector<uint8_t>{3, 0, 0, 7, 9}, &used), ":7");
  EXPECT_EQ(used, 4u);
  EXPECT_TRUE(Is(DecodeAddress(std::vector<uint8_t>{3, 0, 0}, nullptr).error(), ErrUnexpectedEOF()));
  EXPECT_EQ(DecodeAddress(std::vector<uint8_t>{2, 0, 0}, nullptr).error().Text(), "unknown address type: 2");
}

TEST(SudokuKIP, FramingLimitsAndHellos) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto sink = std::make_shared<testing::ChunkConn>(ex);
    std::vector<uint8_t> big(65535, 1);
    EXPECT_TRUE(co_await WriteKIPMessage(sink.get(), kKIPTypeOpenTCP, big));
    EXPECT_EQ(sink->writes.size(), 2u);
    if (sink->writes.size() != 2) co_return;
    EXPECT_EQ(sink->writes[0], (std::vector<uint8_t>{'k', 'i', 'p', 16, 0xff, 0xff}));
    big.push_back(1);
    auto st = co_await WriteKIPMessage(sink.get(), kKIPTypeOpenTCP, big);
    EXPECT_EQ(st.error().Text(), "kip protocol error: payload too large: 65536");
    EXPECT_TRUE(Is(st.error(), ErrKIPProtocol()));
    EXPECT_EQ(sink->writes.size(), 2u);

    auto src = std::make_shared<testing::ChunkConn>(ex);
    src->Feed({'k', 'i', 'q', 1, 0, 0});
    EXPECT_EQ((co_await ReadKIPMessage(src.get())).error().Text(), "kip protocol error: bad magic");
    src->Feed({'k', 'i', 'p'});
    EXPECT_EQ((co_await ReadKIPMessage(src.get())).error().Text(), "unexpected EOF");
    src->Feed({'k', 'i', 'p', 17, 0, 0});
    auto empty = co_await ReadKIPMessage(src.get());
    EXPECT_TRUE(empty && empty->payload.empty() && empty->type == 17);
  });
  KIPClientHello h;
  h.timestamp = 1700000000;
  EXPECT_EQ(h.EncodePayload().size(), 68u);
  EXPECT_FALSE(DecodeKIPClientHelloPayload(h.EncodePayload())->has_table_hint);
  h.has_table_hint = true;
  h.table_hint = 0xabcdef01;
  auto d = DecodeKIPClientHelloPayload(h.EncodePayload());
  EXPECT_TRUE(d->has_table_hint && d->table_hint == 0xabcdef01 && d->timestamp == 1700000000);
  EXPECT_EQ(DecodeKIPClientHelloPayload(std::vector<uint8_t>(67)).error().Text(),
            "kip protocol error: client hello too short");
  EXPECT_EQ(DecodeKIPServerHelloPayload(std::vector<uint8_t>(53)).error().Text(),
            "kip protocol error: server hello bad len: 53");
}

// 32 bytes that decode as a curve point are a public key, whatever the point's order: the seed
// is the point's canonical encoding on both ends (values from an independent decoder).
TEST(SudokuKeys, EveryDecodablePointIsItsOwnSeed) {
  struct Case {
    const char* name;
    const char* key;
    const char* seed;
  };
  const Case cases[] = {
      {"identity (0,1)", "0100000000000000000000000000000000000000000000000000000000000000",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order 2 (0,-1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"outside the prime-order subgroup", "0300000000000000000000000000000000000000000000000000000000000000",
       "0300000000000000000000000000000000000000000000000000000000000000"},
      {"the base point", "5866666666666666666666666666666666666666666666666666666666666666",
       "5866666666666666666666666666666666666666666666666666666666666666"},
      {"y not reduced (p + 1)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"x zero with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       "0100000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientAEADSeed(c.key), c.seed);
    EXPECT_EQ(ServerAEADSeed(c.key), c.seed);
  }
}

TEST(SudokuKeys, APrivateKeyAndItsPublicKeyGiveTheSameSeed) {
  // A private scalar (2, whose 32 bytes are no point) and its public point, twice the base point.
  const std::string priv = "0200000000000000000000000000000000000000000000000000000000000000";
  const std::string pub = "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022";
  EXPECT_EQ(ClientAEADSeed(priv), pub);
  EXPECT_EQ(ServerAEADSeed(pub), pub);
  EXPECT_EQ(ServerAEADSeed(priv), pub);
  std::string upper = pub;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ServerAEADSeed(upper), pub);
  EXPECT_EQ(ClientAEADSeed("  shared text "), "shared text");
  EXPECT_EQ(KIPUserHashFromKey(""), (std::array<uint8_t, 8>{}));
  // The four labels differ pairwise, so the two directions never share a key.
  auto psk = DerivePSKDirectionalBases(pub);
  EXPECT_NE(psk.c2s, psk.s2c);
  auto s = DeriveSessionDirectionalBases(pub, Bytes32{}, {});
  EXPECT_NE(s->c2s, s->s2c);
  EXPECT_NE(s->c2s, psk.c2s);
}

TEST(SudokuReplay, SameNonceSameUserRefusedWithinTheWindow) {
  ReplayProtector r;
  const clock::WallTime t0{std::chrono::seconds(1800000000)};
  std::array<uint8_t, 16> n{1};
  EXPECT_TRUE(r.Allow("u", n, t0));
  EXPECT_FALSE(r.Allow("u", n, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(r.Allow("v", n, t0));
  EXPECT_TRUE(r.Allow("u", n, t0 + std::chrono::seconds(61)));
  EXPECT_TRUE(r.Allow("", n, t0));
  EXPECT_FALSE(r.Allow("_", n, t0));
}

// Records every byte written through it.
class Recorder final : public net::ForwardingConn {
 public:
  using net::ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written.insert(written.end(), b.begin(), b.end());
    co_return co_await next_->Write(b);
  }
  std::vector<uint8_t> written;
};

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

TEST(SudokuServerHandshake, StrangersGiveBackExactlyTheirBytesAndReplaysAndOldHellosAreRefused) {
  auto clk = std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(1800000000)));
  auto server_conf = Valid();
  server_conf.aead_method = "chacha20-poly1305";
  server_conf.handshake_timeout_seconds = 1;
  server_conf.tables = *NewServerTablesWithCustomPatterns("k", "prefer_entropy", "xpxvvpvv", {});
  server_conf.table = nullptr;
  struct Case {
    const char* name;
    std::function<ProtocolConfig()> client;
    clock::Duration client_late;  // the client's clock behind the server's
    std::string want;
  };
  auto client_conf = [](std::string key) {
    ProtocolConfig c;
    c.key = key;
    c.aead_method = "chacha20-poly1305";
    c.server_address = "s.example:1";
    c.table = *obfs::NewTableWithCustom(key, "prefer_entropy", "");
    return c;
  };
  const std::vector<Case> cases = {
      // Bytes no candidate decodes: the probe keeps waiting for more until the deadline.
      {"wrong key", [&] { return client_conf("other"); }, {}, "handshake"},
      {"hello 61 s old", [&] { return client_conf("k"); }, std::chrono::seconds(61), "time skew/replay"},
  };
  auto replay = std::make_shared<ReplayProtector>();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await net::asio::this_coro::executor;
      auto pair = co_await LoopbackTcpPair(clk);
      auto rec = std::make_shared<Recorder>(pair.client);
      // One table for the old hello, so that it is decoded and its time read.
      ProtocolConfig sc = server_conf;
      if (tc.client_late.count() != 0) {
        sc.tables.clear();
        sc.table = *obfs::NewTableWithCustom("k", "prefer_entropy", "");
      }
      auto server = StartServer(ex, pair.server, &sc, {clk, replay});
      auto cc = tc.client();
      auto client_clock = std::make_shared<clock::ManualClock>(
          clock::WallTime(std::chrono::seconds(1800000000)) - tc.client_late);
      auto ch = ClientHandshake(rec, &cc, {client_clock, nullptr});
      runtime::Spawn(ex, [ch = std::move(ch)]() mutable -> Task<void> { (void)co_await std::move(ch); }, "client");
      co_await net::nettest::Settle();
      clk->Advance(std::chrono::seconds(2));
      auto r = std::move(*co_await server->Receive());
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.err.Text().substr(0, tc.want.size()), tc.want);
      auto* src = dynamic_cast<RecordedSource*>(r.suspicious.get());
      EXPECT_NE(src, nullptr);
      if (src) {
        EXPECT_EQ(src->GetBufferedAndRecorded(), rec->written);
        EXPECT_FALSE(rec->written.empty());
      }
      (void)pair.client->Close();
      (void)pair.server->Close();
    });
  }
  // The same client bytes presented again on a second connection: a replay.
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto pair = co_await LoopbackTcpPair(clk);
    auto rec = std::make_shared<Recorder>(pair.client);
    auto cc = client_conf("k");
    auto server = StartServer(ex, pair.server, &server_conf, {clk, replay});
    // Named first: g++ 12 destroys a braced temporary of a co_await expression twice.
    const HandshakeEnv client_env{clk, nullptr};
    auto c = co_await ClientHandshake(rec, &cc, client_env);
    EXPECT_TRUE(c);
    EXPECT_TRUE((co_await server->Receive())->ok());
    auto again = co_await LoopbackTcpPair(clk);
    auto server2 = StartServer(ex, again.server, &server_conf, {clk, replay});
    EXPECT_TRUE(co_await again.client->Write(rec->written));
    auto r = std::move(*co_await server2->Receive());
    EXPECT_EQ(r.err.Text(), "replay");
    auto* src = dynamic_cast<RecordedSource*>(r.suspicious.get());
    EXPECT_TRUE(src && src->GetBufferedAndRecorded() == rec->written);
    (void)pair.client->Close();
    (void)again.client->Close();
  });
}


// What a fallback would be served: the recorded bytes, then the rest of the raw connection up to
// the client's end. Whatever the probe and however it arrives, that is exactly what was sent.
TEST(SudokuServerHandshake, AStrangerGivesBackEveryByteInOrderWhateverTheReadBoundaries) {
  std::vector<uint8_t> client_hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  const auto hello_body = net::nettest::Pattern(506, 3);
  client_hello.insert(client_hello.end(), hello_body.begin(), hello_body.end());
  auto hello_and_more = client_hello;
  const auto more = net::nettest::Pattern(1500, 11);
  hello_and_more.insert(hello_and_more.end(), more.begin(), more.end());
  std::string head = "GET /index.html HTTP/1.1\r\nHost: a.example\r\nUser-Agent: probe\r\n\r\n";
  std::vector<uint8_t> http_then_junk(head.begin(), head.end());
  const auto junk = net::nettest::Pattern(700, 5);
  http_then_junk.insert(http_then_junk.end(), junk.begin(), junk.end());
  // A header line longer than the mask's reader can hold.
  std::string long_line = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n";
  struct Probe {
    const char* name;
    std::vector<uint8_t> bytes;
    bool trickle;
  };
  const std::vector<Probe> probes = {
      {"300 bytes in one write", net::nettest::Pattern(300, 1), false},
      {"a TLS client hello and more in one write", hello_and_more, false},
      {"300 bytes a byte at a time", net::nettest::Pattern(300, 9), true},
      {"an HTTP head then junk", http_then_junk, false},
      {"an HTTP head line too long", std::vector<uint8_t>(long_line.begin(), long_line.end()), false},
  };
  for (const bool mask_off : {false, true}) {
    for (const auto& probe : probes) {
      SCOPED_TRACE(std::string(probe.name) + (mask_off ? ", mask off" : ", legacy mask"));
      RunCo([&]() -> Task<void> {
        auto ex = co_await net::asio::this_coro::executor;
        auto clock = clock::System();
        auto pair = co_await LoopbackTcpPair(clock);
        auto sc = Valid();
        sc.aead_method = "chacha20-poly1305";
        sc.handshake_timeout_seconds = 1;
        sc.disable_http_mask = mask_off;
        auto server = StartServer(ex, pair.server, &sc, {clock, std::make_shared<ReplayProtector>()});
        auto client = pair.client;
        runtime::Spawn(
            ex,
            [client, bytes = probe.bytes, trickle = probe.trickle]() -> Task<void> {
              if (!trickle) {
                (void)co_await client->Write(bytes);
              } else {
                for (uint8_t b : bytes) {
                  (void)co_await client->Write(std::span<const uint8_t>(&b, 1));
                  co_await net::nettest::Sleep(std::chrono::milliseconds(1));
                }
              }
              (void)co_await CloseWriteOf(client);
            },
            "probe");
        auto r = std::move(*co_await server->Receive());
        EXPECT_FALSE(r.ok());
        auto* src = dynamic_cast<RecordedSource*>(r.suspicious.get());
        EXPECT_NE(src, nullptr) << r.err.Text();
        if (!src) co_return;
        auto got = src->GetBufferedAndRecorded();
        std::vector<uint8_t> chunk(4096);
        for (;;) {
          auto n = co_await pair.server->Read(chunk);
          if (!n || *n == 0) break;
          got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got.size(), probe.bytes.size()) << r.err.Text();
        EXPECT_TRUE(got == probe.bytes);
        (void)pair.client->Close();
        (void)pair.server->Close();
      });
    }
  }
}

}  // namespace
}  // namespace orvane::transport::sudoku
