// Our client and server over loopback QUIC with JLS, each on its own event-loop thread and the
// callers on a third: concurrent first requests share one dial, bytes cross both ways on every
// stream, a UDP association answers from another thread, and after the client closes nothing
// dials again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/shadowquic/client.h"
#include "transport/shadowquic/executor.h"
#include "transport/shadowquic/server.h"

namespace orvane::transport::shadowquic {
namespace {

namespace qe = quic::endpoint;
namespace tc = component::tls::client;
namespace asio = boost::asio;

quic::wire::TransportParameters Params() {
  quic::wire::TransportParameters tp;
  tp.initial_max_data = 8 << 20;
  tp.initial_max_stream_data_bidi_local = 1 << 20;
  tp.initial_max_stream_data_bidi_remote = 1 << 20;
  tp.initial_max_stream_data_uni = 1 << 20;
  tp.initial_max_streams_bidi = 64;
  tp.initial_max_streams_uni = 64;
  tp.max_idle_timeout_ms = 30000;
  tp.max_datagram_frame_size = 1400;
  return tp;
}

Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    if (!co_await c->Write(std::span(b).first(*n))) break;
  }
  (void)c->Close();
}

Task<Result<quic::ConnectionPtr>> DialOn(net::Executor ex, net::NetAddrPtr server_addr) {
  auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), clock::System());
  if (!pc) co_return Fail(pc.error());
  qe::ClientOptions o;
  auto ca = std::make_shared<component::ca::ClientConfig>();
  ca->clock = clock::System();
  ca->server_name = "www.example.org";
  ca->next_protos = {"h3"};
  auto t = std::make_shared<tc::Config>();
  t->tls = ca;
  t->jls = tc::JlsUser{"u", "p"};
  o.tls = t;
  o.params = Params();
  o.clock = clock::System();
  co_return co_await qe::Dial(*pc, server_addr, std::move(o));
}

TEST(ShadowQuicThreads, CallersOnAnotherWorkerShareOneDial) {
  runtime::EventLoop server_loop("sq server"), conn_loop("sq conn"), caller_loop("sq caller");
  const auto lo = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
  auto spc = net::UDPConn::Listen(server_loop.GetExecutor(), lo, clock::System());
  ASSERT_TRUE(spc);
  auto server_addr = netip::UDPAddrFrom((*spc)->LocalAddrPort());
  auto gen = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  auto tls = std::make_shared<tc::QuicServerConfig>();
  tls->certificate = *kp;
  tls->alpn = {"h3"};
  auto jls = std::make_shared<tc::JlsServerConfig>();
  jls->users = {{"u", "p"}};
  tls->jls = jls;
  auto opt = std::make_shared<ServerOption>();
  opt->clock = clock::System();
  opt->quic_options = [tls] {
    qe::ServerOptions o;
    o.tls = tls;
    o.params = Params();
    o.clock = clock::System();
    return o;
  };
  std::atomic<int> streams{0};
  std::mutex user_mu;
  std::string seen_user;
  opt->handle_tcp = [&](net::ConnPtr c, Addr, std::string user) -> Status {
    {
      std::lock_guard lk(user_mu);
      seen_user = user;
    }
    ++streams;
    runtime::Spawn(c->GetExecutor(), Echo(c), "echo");
    return Ok();
  };
  auto server_ex = server_loop.GetExecutor();
  opt->handle_udp = [server_ex](Addr target, ServerUDPPacketPtr p, std::string) {
    std::string reply(p->Data().begin(), p->Data().end());
    runtime::Spawn(server_ex, [p, reply, from = AddrToNetAddr(target)]() -> Task<void> {
      (void)co_await p->WriteBack(net::nettest::AsBytes(reply), from);
    }, "udp reply");
  };
  ServerPtr server;
  std::promise<void> started;
  asio::post(server_loop.GetExecutor(), [&] {
    server = *Server::New(opt, *spc);
    runtime::Spawn(server_loop.GetExecutor(), [server]() -> Task<void> { (void)co_await server->Serve(); }, "serve");
    started.set_value();
  });
  started.get_future().wait();

  std::atomic<int> dials{0};
  ClientOption co;
  co.clock = clock::System();
  auto conn_ex = conn_loop.GetExecutor();
  // The connection lives on its own loop: the dial runs there.
  co.dial = [&dials, conn_ex, server_addr](const context::Context&) -> Task<Result<quic::ConnectionPtr>> {
    ++dials;
    co_return co_await RunOn<Result<quic::ConnectionPtr>>(conn_ex, DialOn(conn_ex, server_addr));
  };
  auto client = std::make_shared<Client>(std::move(co));


  std::promise<std::vector<std::string>> done;
  runtime::Spawn(caller_loop.GetExecutor(), [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto results = std::make_shared<std::vector<std::string>>(4);
    auto finished = std::make_shared<async::Latch>(4);
    for (int i = 0; i < 4; ++i) {
      runtime::Spawn(ex, [client, results, finished, i]() -> Task<void> {
        constant::Metadata m;
        m.host = "target.test";
        m.dst_port = static_cast<uint16_t>(1000 + i);
        auto c = co_await client->DialContext(context::Background(), m);
        if (c) {
          std::string msg(20000 + i, static_cast<char>('a' + i));
          (void)co_await (*c)->Write(net::nettest::AsBytes(msg));
          std::string got;
          std::vector<uint8_t> b(8192);
          while (got.size() < msg.size()) {
            auto n = co_await (*c)->Read(b);
            if (!n) break;
            got.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
          }
          (*results)[i] = got == msg ? "ok" : "differs";
          (void)(*c)->Close();
        } else {
          (*results)[i] = c.error().Text();
        }
        finished->CountDown();
      }, "caller");
    }
    (void)co_await finished->Wait();
    const constant::Metadata any;
    auto pc = co_await client->ListenPacket(context::Background(), any);
    std::string udp = "no association";
    if (pc) {
      auto to = netip::UDPAddrFrom(*netip::ParseAddrPort("10.9.8.7:6"));
      (void)co_await (*pc)->WriteTo(net::nettest::AsBytes("ping"), *to);
      std::vector<uint8_t> b(64);
      auto r = co_await (*pc)->ReadFrom(b);
      udp = r ? std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r->n)) + "@" + r->addr->String()
              : r.error().Text();
      (void)(*pc)->Close();
    }
    results->push_back(udp);
    (void)co_await client->Close();
    constant::Metadata m;
    m.host = "target.test";
    m.dst_port = 1;
    auto after = co_await client->DialContext(context::Background(), m);
    results->push_back(after ? "dialled after close" : after.error().Text());
    done.set_value(*results);
  }, "callers");
  auto results = done.get_future().get();
  ASSERT_EQ(results.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], "ok") << i;
  EXPECT_EQ(results[4], "ping@10.9.8.7:6");
  EXPECT_EQ(results[5], net::ErrClosed().Text());
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(streams.load(), 4);
  {
    std::lock_guard lk(user_mu);
    EXPECT_EQ(seen_user, "u");
  }
  std::promise<void> closed;
  asio::post(server_loop.GetExecutor(), [&] {
    (void)server->Close();
    (void)(*spc)->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  caller_loop.Stop();
  conn_loop.Stop();
  server_loop.Stop();
}

}  // namespace
}  // namespace orvane::transport::shadowquic
