// A QUIC connection used from threads other than its own, as the engine's relays use one: the
// listener and the client connection each live on a worker of their own, while streams are
// opened, written, read, half-closed and closed by tasks on two other workers, and another thread
// keeps asking for the state, the statistics and the close reason and sends datagrams, all while
// the connections' read tasks take datagrams in. Every stream's bytes must come back whole and in
// order (the sanitizer builds catch what reaches the connection's state from the wrong thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "common/async/async.h"
#include "common/runtime/runtime.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::transport::quic::endpoint {
namespace {

namespace asio = boost::asio;
using namespace endpointtest;

constexpr int kStreams = 24;
constexpr size_t kBytes = 192 << 10;  // per stream, each way

std::vector<uint8_t> Pattern(int stream) {
  std::mt19937_64 rng(static_cast<uint64_t>(stream) * 7919 + 1);
  std::vector<uint8_t> b(kBytes);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The server echoes each stream it accepts; the echo of each runs on the worker `at` gives.
net::Task<void> EchoStreams(ConnectionPtr conn, std::function<net::Executor()> at) {
  for (;;) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    runtime::Spawn(
        at(),
        [s = *s]() -> net::Task<void> {
          std::vector<uint8_t> buf(7001);  // not a divisor of anything the client writes
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) break;
            if (!co_await s->Write(std::span(buf).first(*n))) co_return;
          }
          (void)co_await s->CloseWrite();
        },
        "echo");
  }
}

TEST(QuicCrossThread, StreamsUsedFromOtherWorkersWhileDatagramsArrive) {
  runtime::WorkerPool pool(4);
  auto server_ex = pool.At(0).GetExecutor(), client_ex = pool.At(1).GetExecutor();
  auto server_tls = TestServerTls();
  ASSERT_NE(server_tls, nullptr);
  auto spc = ListenLoopbackUdp(server_ex);
  auto cpc = ListenLoopbackUdp(client_ex);
  ASSERT_TRUE(spc.has_value() && cpc.has_value());
  wire::TransportParameters params = FlowControlParams(1 << 20, 128 << 10, 64 << 10, 64);
  params.max_datagram_frame_size = 1200;
  params.max_idle_timeout_ms = 30000;
  auto listener = Listen(*spc, [server_tls, params] {
    ServerOptions o;
    o.clock = clock::System();
    o.tls = server_tls;
    o.params = params;
    return o;
  });
  // The server's echo tasks take turns on workers 2 and 3; the listener's connection stays on 0.
  auto next = std::make_shared<std::atomic<int>>(0);
  auto other = [&pool, next] { return pool.At(2 + (next->fetch_add(1) & 1)).GetExecutor(); };
  std::promise<void> accept_done;
  runtime::Spawn(
      pool.At(3).GetExecutor(),
      [listener, other, &accept_done]() -> net::Task<void> {
        auto conn = co_await listener->Accept();  // from a worker that is not the listener's
        if (conn) co_await EchoStreams(*conn, other);
        accept_done.set_value();
      },
      "accept");

  std::promise<ConnectionPtr> dialed;
  runtime::Spawn(
      client_ex,
      [&]() -> net::Task<void> {
        ClientOptions o;
        o.clock = clock::System();
        o.tls = TestClientTls();
        o.params = params;
        auto c = co_await Dial(*cpc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
        dialed.set_value(c ? *c : nullptr);
      },
      "dial");
  auto got_conn = dialed.get_future();
  ASSERT_EQ(got_conn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ConnectionPtr conn = got_conn.get();
  ASSERT_NE(conn, nullptr);

  // A thread that is no worker asks what the immediate calls answer, over and over.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> polls{0};
  std::thread poller([&] {
    const std::vector<uint8_t> d(200, 0x5a);
    while (!stop.load()) {
      auto st = conn->State();
      EXPECT_TRUE(st.handshake_complete);
      (void)conn->Stats();
      EXPECT_FALSE(conn->Closed().has_value());
      (void)conn->RemoteAddr();
      (void)conn->SendDatagram(d);
      polls.fetch_add(1);
      std::this_thread::yield();
    }
  });

  // Each stream: opened on worker 2 or 3 (alternately with and without waiting for credit),
  // written by a task on one of them and read back by a task on the other.
  std::atomic<int> whole{0}, finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kStreams; ++i) {
    auto writer_ex = pool.At(2 + (i & 1)).GetExecutor();
    auto reader_ex = pool.At(3 - (i & 1)).GetExecutor();
    runtime::Spawn(
        writer_ex,
        [&, i, reader_ex]() -> net::Task<void> {
          Result<StreamPtr> s = Fail(ErrTooManyStreams());
          if (i % 3 == 0) {
            s = conn->TryOpenStream();
          } else {
            s = co_await conn->OpenStream();
          }
          if (!s) {
            ADD_FAILURE() << "stream " << i << ": " << s.error().Text();
          } else {
            auto stream = *s;
            auto read_done = std::make_shared<async::Latch>(1);
            auto ok = std::make_shared<bool>(false);
            runtime::Spawn(
                reader_ex,
                [stream, i, read_done, ok]() -> net::Task<void> {
                  const auto want = Pattern(i);
                  std::vector<uint8_t> got, buf(3001);
                  for (;;) {
                    auto n = co_await stream->Read(buf);
                    if (!n) break;
                    got.insert(got.end(), buf.begin(),
                               buf.begin() + static_cast<std::ptrdiff_t>(*n));
                  }
                  *ok = got == want;
                  EXPECT_TRUE(*ok) << "stream " << i << ": " << got.size() << " bytes back";
                  read_done->CountDown();
                },
                "reader");
            const auto data = Pattern(i);
            // Pieces of changing size, so that writes and reads interleave with the acks.
            for (size_t off = 0; off < data.size();) {
              const size_t k = std::min<size_t>(data.size() - off, 1000 + (off % 9000));
              auto w = co_await stream->Write(std::span(data).subspan(off, k));
              if (!w) {
                ADD_FAILURE() << "stream " << i << " write: " << w.error().Text();
                break;
              }
              off += k;
            }
            EXPECT_TRUE((co_await stream->CloseWrite()).has_value());
            (void)co_await read_done->Wait();
            (void)stream->Close();
            if (*ok) whole.fetch_add(1);
          }
          if (finished.fetch_add(1) + 1 == kStreams) all_done.set_value();
        },
        "stream");
  }
  const bool done =
      all_done.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  stop.store(true);
  poller.join();
  EXPECT_TRUE(done) << finished.load() << " of " << kStreams << " streams finished";
  EXPECT_EQ(whole.load(), kStreams);
  EXPECT_GT(polls.load(), 0u);
  EXPECT_GT(conn->Stats().packets_received, 0u);
  // The end: the server side sees the close and its accepting task ends; then the sockets are
  // closed on their own workers, and every worker runs what that queued (a few round trips),
  // before the workers stop with nothing of the connections left on them.
  (void)conn->CloseWithError(0, "");
  EXPECT_EQ(accept_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  (void)listener->Close();
  conn.reset();
  listener.reset();
  auto round_trip = [&](const net::Executor& ex, std::function<void()> fn) {
    std::promise<void> ran;
    asio::post(ex, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  };
  round_trip(client_ex, [&] { (void)(*cpc)->Close(); });
  round_trip(server_ex, [&] { (void)(*spc)->Close(); });
  for (int turn = 0; turn < 4; ++turn) {
    for (size_t i = 0; i < pool.Size(); ++i) round_trip(pool.At(i).GetExecutor(), [] {});
  }
  pool.Stop();
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
