#include "component/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "common/context/context.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"

namespace orvane::component::tls {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::Task;
using net::nettest::ReadFull;
using net::nettest::RecordingConn;
using net::nettest::RunCo;

using net::nettest::Pattern;
using net::nettest::ReadCounter;
using net::nettest::Trickle;

// Flips the last byte of the next write once armed (a record damaged on the way).
class Tamper final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!armed) co_return co_await next_->Write(b);
    armed = false;
    Bytes copy(b.begin(), b.end());
    copy.back() ^= 1;
    co_return co_await next_->Write(copy);
  }
  bool armed = false;
};

struct Pair {
  std::shared_ptr<Tamper> tamper;        // below the client
  std::shared_ptr<RecordingConn> wire;   // below the client: what it writes
  std::shared_ptr<ReadCounter> counter;  // below the server: how often it reads
  std::shared_ptr<Conn> client, server;
};

std::shared_ptr<ServerConfig> TestServerConfig() {
  static const auto generated = ca::NewRandomTLSKeyPair("p256");
  auto kp = ca::ParseKeyPair(generated->cert_pem, generated->key_pem);
  auto scfg = std::make_shared<ServerConfig>();
  scfg->certificate = [kp] { return Result<ca::KeyPair>(*kp); };
  return scfg;
}

std::shared_ptr<ClientConfig> TestClientConfig() {
  auto ccfg = std::make_shared<ClientConfig>();
  ccfg->clock = orvane::clock::System();
  ccfg->server_name = "stream.test";
  ccfg->insecure_skip_verify = true;
  return ccfg;
}

Pair Connect(const asio::any_io_executor& ex,
             std::shared_ptr<const ServerConfig> scfg = TestServerConfig(),
             std::shared_ptr<const ClientConfig> ccfg = TestClientConfig()) {
  auto [a, b] = net::Pipe(ex, orvane::clock::System(), 4 << 20);
  Pair p;
  p.tamper = std::make_shared<Tamper>(a);
  p.wire = std::make_shared<RecordingConn>(p.tamper);
  p.counter = std::make_shared<ReadCounter>(b);
  p.client = Conn::Client(p.wire, ccfg);
  p.server = Conn::Server(p.counter, scfg);
  return p;
}

Task<bool> Handshake(Pair& p) {
  auto ex = co_await asio::this_coro::executor;
  bool server_ok = false;
  asio::co_spawn(
      ex, [&]() -> Task<void> { server_ok = bool(co_await p.server->Handshake()); },
      asio::detached);
  auto s = co_await p.client->Handshake();
  while (!server_ok) co_await asio::post(ex, asio::use_awaitable);
  co_return bool(s);
}

// A client resumes the session its configuration got from the server before; a copy of the
// configuration (same library context, possibly other checks) does not get it.
TEST(TlsStream, ClientResumesUnderTheSameConfigurationOnly) {
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
  SCOPED_TRACE(version);
  RunCo([version]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto scfg = TestServerConfig();
    auto ccfg = TestClientConfig();
    ccfg->max_version = version;
    auto copy = std::make_shared<ClientConfig>(*ccfg);
    struct Case {
      std::shared_ptr<const ClientConfig> cfg;
      bool resumed;
    };
    for (const Case& c : {Case{ccfg, false}, Case{ccfg, true}, Case{copy, false}, Case{ccfg, true},
                          Case{copy, true}}) {
      auto p = Connect(ex, scfg, c.cfg);
      CO_ASSERT(co_await Handshake(p));
      EXPECT_EQ(p.client->State().did_resume, c.resumed);
      EXPECT_FALSE(p.client->State().peer_certificates.empty()) << "resumed or not";
      // A byte from the server: the client reads the session tickets sent behind the handshake.
      const uint8_t x = 'x';
      CO_ASSERT(co_await p.server->Write(std::span(&x, 1)));
      auto got = co_await ReadFull(*p.client, 1, 16);
      CO_ASSERT(got && (*got)[0] == 'x');
      EXPECT_EQ(p.client->State().version, version);
    }
  });
  }
}

// The records of one Write leave together, in lower writes of at most 64 KiB; the reader takes
// every record one lower read brought in one Read.
TEST(TlsStream, RecordsOfOneWriteTravelTogether) {
  RunCo([]() -> Task<void> {
    auto p = Connect(co_await asio::this_coro::executor);
    CO_ASSERT(co_await Handshake(p));
    struct Case {
      size_t size;
      size_t lower_writes;
    };
    // 200,000 bytes are 13 records; three full ones fit a 64 KiB write, and the short last one
    // goes with the three before it; 1 MiB is 64 records.
    for (const Case c :
         {Case{1000, 1}, Case{40000, 1}, Case{200000, 4}, Case{1 << 20, 22}, Case{40000, 1}}) {
      p.wire->writes.clear();
      auto data = Pattern(c.size);
      auto w = co_await p.client->Write(data);
      CO_ASSERT(w && *w == c.size);
      EXPECT_EQ(p.wire->writes.size(), c.lower_writes) << c.size;
      for (size_t n : p.wire->writes) EXPECT_LE(n, 65536u) << c.size;
      const size_t reads_before = p.counter->reads;
      auto got = co_await ReadFull(*p.server, c.size, 65536);
      CO_ASSERT(got);
      EXPECT_EQ(*got, data) << c.size;
      if (c.size == 40000) {
        // Three records: a header's worth, then everything else in one lower read.
        EXPECT_EQ(p.counter->reads - reads_before, 2u);
      }
    }
  });
}

// Records and the handshake arriving a few bytes per lower read (a header split, a body split, a
// record's end and the next one's start in one read) come out whole and in order, and so does
// the close_notify behind them.
TEST(TlsStream, RecordsSplitAcrossLowerReads) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const size_t step : {size_t{1}, size_t{3}, size_t{5}, size_t{7}, size_t{4096},
                              size_t{16384 + 5 + 16 + 1}, size_t{65536}}) {
      SCOPED_TRACE(step);
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 4 << 20);
      Pair p;
      p.client = Conn::Client(std::make_shared<Trickle>(a, step), TestClientConfig());
      p.server = Conn::Server(std::make_shared<Trickle>(b, step), TestServerConfig());
      CO_ASSERT(co_await Handshake(p));
      auto up = Pattern(70000);
      CO_ASSERT(co_await p.client->Write(up));
      const uint8_t tail = 0x7e;
      CO_ASSERT(co_await p.client->Write(std::span(&tail, 1)));
      CO_ASSERT(co_await p.client->CloseWrite());
      up.push_back(tail);
      auto got = co_await ReadFull(*p.server, up.size(), 65536);
      CO_ASSERT(got);
      EXPECT_EQ(*got, up);
      Bytes buf(1024);
      auto end = co_await p.server->Read(buf);
      CO_ASSERT(!end);
      EXPECT_TRUE(Is(end.error(), net::ErrEOF())) << end.error().Text();
      // The other way, while the client's write side is closed.
      auto down = Pattern(33333);
      CO_ASSERT(co_await p.server->Write(down));
      got = co_await ReadFull(*p.client, down.size(), 4096);
      CO_ASSERT(got);
      EXPECT_EQ(*got, down);
    }
  });
}

// Data followed by the peer's close_notify: the data first, then the end; a record that fails to
// open behind good data fails the Read after the data.
TEST(TlsStream, EndAndFailureComeAfterTheDataBeforeThem) {
  RunCo([]() -> Task<void> {
    auto p = Connect(co_await asio::this_coro::executor);
    CO_ASSERT(co_await Handshake(p));
    auto data = Pattern(3000);
    CO_ASSERT(co_await p.client->Write(data));
    CO_ASSERT(co_await p.client->CloseWrite());
    Bytes buf(65536);
    auto r = co_await p.server->Read(buf);
    CO_ASSERT(r);
    EXPECT_EQ(*r, 3000u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3000), data);
    r = co_await p.server->Read(buf);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), net::ErrEOF())) << r.error().Text();

    // A record damaged on the way, behind a good one that arrives in the same lower read.
    auto q = Connect(co_await asio::this_coro::executor);
    CO_ASSERT(co_await Handshake(q));
    CO_ASSERT(co_await q.client->Write(data));
    q.tamper->armed = true;
    CO_ASSERT(co_await q.client->Write(data));
    r = co_await q.server->Read(buf);
    CO_ASSERT(r);
    EXPECT_EQ(*r, 3000u);
    r = co_await q.server->Read(buf);
    CO_ASSERT(!r);
    EXPECT_NE(r.error().Text().find("tls: read: "), std::string::npos) << r.error().Text();
  });
}

// Another user of the library on the same thread may leave an error in the thread's queue: a read
// that has to wait for the peer, a read of several records and a write still succeed, and the
// stale entry is gone afterwards.
TEST(TlsStream, StaleLibraryErrorFailsNoReadOrWrite) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = Connect(ex);
    CO_ASSERT(co_await Handshake(p));
    auto stale = [] { ERR_put_error(ERR_LIB_USER, 0, ERR_R_INTERNAL_ERROR, __FILE__, __LINE__); };
    struct Case {
      std::string name;
      size_t size;
      bool write_first;  // the data is there before the read (else the read waits for it)
    } cases[] = {
        {"read that waits", 100, false},
        {"read of several records", 50000, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto data = Pattern(c.size);
      if (c.write_first) {
        stale();
        CO_ASSERT(co_await p.client->Write(data));
        EXPECT_EQ(ERR_peek_error(), 0u) << "the write left the stale entry";
      } else {
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
              co_await asio::post(ex, asio::use_awaitable);
              stale();
              (void)co_await p.client->Write(data);
            },
            asio::detached);
      }
      stale();
      auto got = co_await ReadFull(*p.server, c.size, 65536);
      CO_ASSERT(got);
      EXPECT_EQ(*got, data);
    }
    ERR_clear_error();
  });
}

// A fatal alert from the peer travels with the failure as an error code of the alert category.
// A server that answers the hello with access_denied fails the client's handshake with that code
// (handshake_failure is another code); a TLS 1.3 server that requires a certificate the client
// did not send refuses it after the client's handshake is done, and the client's first Read fails
// with certificate_required (116).
TEST(TlsStream, PeerAlertTravelsAsItsCode) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const uint8_t desc : {kAlertAccessDenied, kAlertHandshakeFailure}) {
      SCOPED_TRACE(int(desc));
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      net::ConnPtr server_end = b;
      runtime::Spawn(
          ex,
          [server_end, desc]() -> Task<void> {
            Bytes hello(16384);
            (void)co_await server_end->Read(hello);
            const Bytes alert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, desc};
            (void)co_await server_end->Write(alert);
          },
          "alerting server");
      auto client = Conn::Client(a, TestClientConfig());
      auto s = co_await client->Handshake();
      CO_ASSERT(!s);
      EXPECT_TRUE(IsCode(s.error(), AlertCode(desc))) << s.error().Text();
      EXPECT_EQ(IsCode(s.error(), AlertCode(kAlertAccessDenied)), desc == kAlertAccessDenied);
      EXPECT_EQ(client->PeerAlert(), std::optional<uint8_t>(desc));
    }

    auto scfg = TestServerConfig();
    scfg->client_auth = ClientAuth::kRequireAny;
    scfg->min_version = TLS1_3_VERSION;
    auto p = Connect(ex, scfg);
    runtime::Spawn(
        ex, [server = p.server]() -> Task<void> { (void)co_await server->Handshake(); }, "refusing server");
    CO_ASSERT(co_await p.client->Handshake());
    Bytes buf(64);
    auto r = co_await p.client->Read(buf);
    CO_ASSERT(!r);
    EXPECT_TRUE(IsCode(r.error(), AlertCode(116))) << r.error().Text();
    EXPECT_FALSE(IsCode(r.error(), AlertCode(kAlertAccessDenied)));
    // Where the failure is wrapped on its way up, the code is still found.
    EXPECT_TRUE(IsCode(Errorf("dial: %w", r.error()), AlertCode(116)));
  });
}

// A TLS 1.3 pair moves its data on its own records: writes from the end of the handshake, the
// server's reads from then too, the client's after the server's first data (its tickets come
// first); a TLS 1.2 pair stays with the library. Either way the bytes arrive as sent.
TEST(TlsStream, Tls13TakesItsRecordsOver) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(version);
      auto ccfg = TestClientConfig();
      ccfg->max_version = version;
      auto p = Connect(ex, TestServerConfig(), ccfg);
      CO_ASSERT(co_await Handshake(p));
      const bool own = version == TLS1_3_VERSION;
      EXPECT_EQ(p.client->OwnRecordsWrite(), own);
      EXPECT_FALSE(p.client->OwnRecordsRead());
      EXPECT_EQ(p.server->OwnRecordsWrite(), own);
      EXPECT_EQ(p.server->OwnRecordsRead(), own);
      auto down = Pattern(50000, 9);
      CO_ASSERT(co_await p.server->Write(down));
      auto got = co_await ReadFull(*p.client, down.size(), 65536);
      CO_ASSERT(got);
      EXPECT_EQ(*got, down);
      EXPECT_EQ(p.client->OwnRecordsRead(), own);
      auto up = Pattern(70000, 4);
      CO_ASSERT(co_await p.client->Write(up));
      got = co_await ReadFull(*p.server, up.size(), 1000);
      CO_ASSERT(got);
      EXPECT_EQ(*got, up);
      // Whoever holds both directions (the library's state then gone), what the handshake
      // settled stays readable, and the peer's close_notify still ends the reads.
      for (auto* c : {p.client.get(), p.server.get()}) {
        EXPECT_EQ(c->State().version, version);
        EXPECT_NE(c->State().cipher_suite, 0);
        EXPECT_TRUE(c->State().handshake_complete);
      }
      EXPECT_FALSE(p.client->State().peer_certificates.empty());
      CO_ASSERT(co_await p.server->CloseWrite());
      uint8_t rest[16];
      auto end = co_await p.client->Read(rest);
      CO_ASSERT(!end);
      EXPECT_TRUE(Is(end.error(), net::ErrEOF())) << end.error().Text();
    }
  });
}

// A layer that goes on below the stream (a flow switching to raw records) gets what the stream's
// own reader opened and not yet delivered, then the received bytes it has not opened, whole
// records as they came.
TEST(TlsStream, OwnRecordsHandOverWhatIsLeft) {
  RunCo([]() -> Task<void> {
    auto p = Connect(co_await asio::this_coro::executor);
    CO_ASSERT(co_await Handshake(p));
    const uint8_t x = 'x';
    CO_ASSERT(co_await p.server->Write(std::span(&x, 1)));
    CO_ASSERT(co_await ReadFull(*p.client, 1, 16));
    CO_ASSERT(p.client->OwnRecordsRead());
    auto first = Pattern(3000, 1), second = Pattern(500, 2);
    CO_ASSERT(co_await p.server->Write(first));
    CO_ASSERT(co_await p.server->Write(second));
    // Both records in one lower read; a small read opens the first in place and lends from it.
    while (p.counter->reads == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    Bytes head(100);
    auto n = co_await p.client->Read(head);
    CO_ASSERT(n && *n == 100);
    EXPECT_EQ(head, Bytes(first.begin(), first.begin() + 100));
    EXPECT_EQ(p.client->TakeDecrypted(), Bytes(first.begin() + 100, first.end()));
    Bytes raw = p.client->TakeUnprocessed();
    CO_ASSERT_EQ(raw.size(), record::SealedSize(second.size()));
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 3), (Bytes{0x17, 0x03, 0x03}));
    EXPECT_TRUE(p.client->TakeDecrypted().empty());
  });
}

// A relay waits for a quiet stream's bytes without a buffer (ReadWaiter): what the stream holds
// (opened and not delivered, records received and not opened, the library's pending bytes before
// TLS 1.3 takes the records over) answers the wait at once, though the socket has nothing more;
// once all was read the wait goes on until the peer's next record comes.
TEST(TlsStream, WaitReadableAnswersFromWhatTheStreamHolds) {
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    RunCo([version]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto ccfg = TestClientConfig();
      ccfg->max_version = version;
      Pair p;
      p.client = Conn::Client(pair.client, ccfg);
      p.server = Conn::Server(pair.server, TestServerConfig());
      CO_ASSERT(co_await Handshake(p));
      auto wait = [&](bool* woke) {
        asio::co_spawn(ex, [&p, woke]() -> Task<void> {
          co_await p.client->WaitReadable();
          *woke = true;
        }, asio::detached);
      };
      auto first = Pattern(3000, 1), second = Pattern(500, 2);
      CO_ASSERT(co_await p.server->Write(first));
      CO_ASSERT(co_await p.server->Write(second));
      Bytes head(100);
      auto n = co_await p.client->Read(head);
      CO_ASSERT(n && *n == 100);
      // The rest of the first record (and the second) is the stream's: the wait ends at once.
      bool held = false;
      wait(&held);
      co_await net::nettest::Settle();
      EXPECT_TRUE(held) << "a wait on the socket while the stream holds bytes";
      auto rest = co_await ReadFull(*p.client, first.size() + second.size() - 100, 65536);
      CO_ASSERT(rest);
      // Everything was read: the wait is the socket's.
      bool next = false;
      wait(&next);
      co_await net::nettest::Settle();
      EXPECT_FALSE(next);
      const uint8_t x = 'x';
      CO_ASSERT(co_await p.server->Write(std::span(&x, 1)));
      // The loop's own turns run the socket's readiness (a bound against a hang, not a time).
      for (int i = 0; i < 1000 && !next; ++i) co_await net::nettest::Settle();
      EXPECT_TRUE(next);
      auto got = co_await ReadFull(*p.client, 1, 16);
      CO_ASSERT(got);
      EXPECT_EQ((*got)[0], x);
      (void)p.client->Close();
      (void)p.server->Close();
    });
  }
}

// Over a TCP socket that gave all it had, a read waits for the socket's readiness (holding no
// receive block) and then takes what arrived; a deadline, a cancellation or a close that ends
// such a wait fails that read only as it should, and the stream goes on after the first two.
TEST(TlsStream, WaitOnAQuietSocketEndsAsTheReadWould) {
  enum class End { kBytes, kDeadline, kCancel, kClose };
  for (const End end : {End::kBytes, End::kDeadline, End::kCancel, End::kClose}) {
    SCOPED_TRACE(static_cast<int>(end));
    RunCo([end]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pair = co_await net::nettest::LoopbackTcpPair();
      Pair p;
      p.client = Conn::Client(pair.client, TestClientConfig());
      p.server = Conn::Server(pair.server, TestServerConfig());
      CO_ASSERT(co_await Handshake(p));
      // The first record makes the client take its records over; its socket is quiet after it.
      const uint8_t x = 'x';
      CO_ASSERT(co_await p.server->Write(std::span(&x, 1)));
      CO_ASSERT(co_await ReadFull(*p.client, 1, 16));
      CO_ASSERT(p.client->OwnRecordsRead());
      auto data = Pattern(40000, 3);
      Bytes buf(65536);
      if (end == End::kBytes) {
        runtime::Spawn(ex, [&]() -> Task<void> {
          co_await net::nettest::Sleep(std::chrono::milliseconds(20));
          (void)co_await p.server->Write(data);
        }, "tls test writer");
        auto got = co_await ReadFull(*p.client, data.size(), 65536);
        CO_ASSERT(got);
        EXPECT_EQ(*got, data);
        co_return;
      }
      Result<size_t> r = Fail(Error::New("not read"));
      if (end == End::kDeadline) {
        CO_ASSERT(p.client->SetReadDeadline(orvane::clock::System()->Now() +
                                            std::chrono::milliseconds(30)));
        r = co_await p.client->Read(buf);
        CO_ASSERT(!r);
        EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
        CO_ASSERT(p.client->SetReadDeadline({}));
      } else if (end == End::kCancel) {
        auto [ctx, cancel] = context::WithCancel(context::Background());
        runtime::Spawn(ex, [cancel = cancel]() -> Task<void> {
          co_await net::nettest::Sleep(std::chrono::milliseconds(30));
          cancel();
        }, "tls test cancel");
        r = co_await context::Run(ctx, p.client->Read(buf));
        CO_ASSERT(!r);
        EXPECT_EQ(r.error(), context::Canceled()) << r.error().Text();
      } else {
        runtime::Spawn(ex, [&]() -> Task<void> {
          co_await net::nettest::Sleep(std::chrono::milliseconds(30));
          (void)p.client->Close();
        }, "tls test close");
        r = co_await p.client->Read(buf);
        CO_ASSERT(!r);
        (void)p.server->Close();
        co_return;
      }
      // The stream goes on: the next bytes arrive whole.
      CO_ASSERT(co_await p.server->Write(data));
      auto got = co_await ReadFull(*p.client, data.size(), 65536);
      CO_ASSERT(got);
      EXPECT_EQ(*got, data);
      (void)p.client->Close();
      (void)p.server->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::component::tls
