// Our client against our server over loopback UDP on one executor: an echo relayed over a proxied
// stream (large, both ways), UDP messages that need fragments, a prober's plain HTTP/3 request
// answered by the masquerade, a wrong password refused, and Salamander on both ends.
#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/server.h"
#include "transport/quic/endpoint/connection.h"

namespace orvane::transport::hysteria2 {
namespace {

using net::nettest::RunCo;
namespace qe = quic::endpoint;

quic::wire::TransportParameters Params() {
  quic::wire::TransportParameters tp;
  tp.initial_max_data = 20 << 20;
  tp.initial_max_stream_data_bidi_local = 8 << 20;
  tp.initial_max_stream_data_bidi_remote = 8 << 20;
  tp.initial_max_stream_data_uni = 8 << 20;
  tp.initial_max_streams_bidi = 100;
  tp.initial_max_streams_uni = 16;
  tp.max_idle_timeout_ms = 30000;
  tp.max_datagram_frame_size = 1400;
  return tp;
}

struct Fixture {
  std::shared_ptr<Server> server;
  net::PacketConnPtr server_pc;
  netip::AddrPort addr;
  std::shared_ptr<component::tls::client::Config> client_tls;
};

Fixture Start(net::Executor ex, std::optional<std::string> obfs,
              const std::function<void(ServerConfig&)>& adjust = nullptr) {
  Fixture f;
  auto gen = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  auto tls = std::make_shared<component::tls::client::QuicServerConfig>();
  tls->certificate = *kp;
  tls->alpn = {"h3"};
  auto cfg = std::make_shared<ServerConfig>();
  cfg->clock = clock::System();
  cfg->quic_options = [tls] {
    qe::ServerOptions o;
    o.tls = tls;
    o.params = Params();
    o.clock = clock::System();
    return o;
  };
  cfg->users = {{"pw", "alice"}};
  cfg->handle_tcp = [](net::ConnPtr c, std::string, std::string) {
    runtime::Spawn(c->GetExecutor(), [c]() -> net::Task<void> {
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto n = co_await c->Read(b);
        if (!n) break;
        size_t done = 0;
        while (done < *n) {
          auto w = co_await c->Write(std::span(b).subspan(done, *n - done));
          if (!w) co_return;
          done += *w;
        }
      }
      (void)c->Close();
    }, "echo");
  };
  cfg->handle_udp = [](std::string target, Bytes payload, UDPReplierPtr reply, std::string,
                       net::NetAddrPtr, std::string) { (void)reply->Reply(payload, target); };
  cfg->masquerade = [](http3::RequestStreamPtr s, http3::Request req) -> net::Task<void> {
    http3::Response r;
    r.status = 200;
    (void)co_await s->WriteHeaders(http3::ResponseFields(r));
    const std::string body = "site " + req.path;
    (void)co_await s->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    (void)co_await s->CloseWrite();
  };
  if (adjust) adjust(*cfg);
  auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
  f.server_pc = *pc;
  f.addr = *f.server_pc->LocalAddr()->GetAddrPort();
  net::PacketConnPtr wire = f.server_pc;
  if (obfs) wire = NewSalamanderConn(wire, *Salamander::New(*obfs));
  f.server = std::make_shared<Server>(cfg, wire);
  runtime::Spawn(ex, [s = f.server]() -> net::Task<void> { (void)co_await s->Serve(); }, "serve");
  auto ctls = std::make_shared<component::ca::ClientConfig>();
  ctls->insecure_skip_verify = true;
  ctls->server_name = "localhost";
  ctls->next_protos = {"h3"};
  f.client_tls = std::make_shared<component::tls::client::Config>();
  f.client_tls->tls = ctls;
  return f;
}

ClientConfig Config(const Fixture& f, std::string auth, std::optional<std::string> obfs) {
  ClientConfig c;
  c.auth = std::move(auth);
  auto tls = f.client_tls;
  auto addr = f.addr;
  c.dial = [tls, addr, obfs](const context::Context&) -> net::Task<Result<Dialed>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
    if (!pc) co_return Fail(pc.error());
    net::PacketConnPtr wire = *pc;
    if (obfs) wire = NewSalamanderConn(wire, *Salamander::New(*obfs));
    qe::ClientOptions o;
    o.tls = tls;
    o.params = Params();
    o.clock = clock::System();
    auto conn = co_await qe::Dial(wire, netip::UDPAddrFrom(addr), std::move(o));
    if (!conn) {
      (void)wire->Close();
      co_return Fail(conn.error());
    }
    co_return Dialed{*conn, wire};
  };
  return c;
}

TEST(Hysteria2ClientServer, StreamUdpMasqueradeAndRefusal) {
  for (std::optional<std::string> obfs : {std::optional<std::string>(), std::optional<std::string>("ob-key")}) {
    SCOPED_TRACE(obfs ? "salamander" : "plain");
    RunCo([&]() -> net::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto f = Start(ex, obfs);
      auto client = std::make_shared<Client>(Config(f, "pw", obfs));
      auto ctx = context::Background();

      auto c = co_await client->DialTCP(ctx, "origin.example:80");
      EXPECT_TRUE(c) << (c ? "" : c.error().Text());
      if (c) {
        const auto data = net::nettest::Pattern(2 << 20, 5);
        size_t done = 0;
        std::vector<uint8_t> back;
        std::vector<uint8_t> buf(65536);
        // Writes and reads interleaved so that neither side's window fills.
        while (done < data.size() || back.size() < data.size()) {
          if (done < data.size()) {
            const size_t k = std::min<size_t>(256 << 10, data.size() - done);
            auto w = co_await (*c)->Write(std::span(data).subspan(done, k));
            if (!w) break;
            done += *w;
          }
          while (back.size() + (256 << 10) < done || (done == data.size() && back.size() < done)) {
            auto n = co_await (*c)->Read(buf);
            if (!n) break;
            back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
          }
        }
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
        (void)(*c)->Close();
      }

      auto u = co_await client->ListenUDP(ctx);
      EXPECT_TRUE(u) << (u ? "" : u.error().Text());
      if (u) {
        auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:5353"));
        for (size_t n : {10u, 1100u, 3000u}) {
          const auto p = net::nettest::Pattern(n, 7);
          EXPECT_TRUE(co_await (*u)->WriteTo(p, *to));
          std::vector<uint8_t> b(8192);
          auto r = co_await (*u)->ReadFrom(b);
          EXPECT_TRUE(r);
          if (r) {
            EXPECT_EQ(r->n, n);
            EXPECT_TRUE(std::equal(p.begin(), p.end(), b.begin()));
            EXPECT_EQ(r->addr->String(), "127.0.0.1:5353");
          }
        }
        (void)(*u)->Close();
      }
      auto auth = client->LastAuth();
      EXPECT_TRUE(auth && auth->udp);
      client->Close("proxy removed");

      // Close is the end of the client: later dials and sessions are refused.
      auto again = co_await client->DialTCP(ctx, "origin.example:80");
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().Text(), "hysteria2: client closed");
      }
      auto udp_again = co_await client->ListenUDP(ctx);
      EXPECT_FALSE(udp_again);
      if (!udp_again) {
        EXPECT_EQ(udp_again.error().Text(), "hysteria2: client closed");
      }

      // A wrong password: refused at authentication.
      auto bad = std::make_shared<Client>(Config(f, "nope", obfs));
      auto r = co_await bad->DialTCP(ctx, "origin.example:80");
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Text(), "authentication error, HTTP status code: 200");
      }
      bad->Close("done");

      // A prober over plain HTTP/3 gets the site.
      auto d = co_await Config(f, "", obfs).dial(ctx);
      EXPECT_TRUE(d);
      if (d) {
        auto h = http3::Connection::Client(d->conn);
        http3::Request req{.method = "GET", .scheme = "https", .authority = "localhost", .path = "/x"};
        auto ex3 = co_await h->RoundTrip(req);
        EXPECT_TRUE(ex3) << (ex3 ? "" : ex3.error().Text());
        if (ex3) {
          EXPECT_EQ(ex3->response.status, 200);
          std::string body;
          std::vector<uint8_t> b(1024);
          for (;;) {
            auto n = co_await ex3->stream->Read(b);
            if (!n) break;
            body.append(reinterpret_cast<const char*>(b.data()), *n);
          }
          EXPECT_EQ(body, "site /x");
        }
        (void)h->Close();
        (void)d->pc->Close();
      }
      f.server->Close();
      (void)f.server_pc->Close();
    });
  }
}

// One busy connection: the server answers each stream with a download and closes it as a relay
// does once its upstream ended, the client reads the download to its end and closes too. The
// server allows 8 streams at once; 40 downloads one after another on the same connection need
// every finished stream forgotten (a server that kept them gives no credit back after 8, and
// keeps each stream's buffers for as long as the connection lives).
TEST(Hysteria2ClientServer, DownloadsOnOneConnectionGiveTheirStreamsBack) {
  constexpr size_t kDownload = 64 << 10;
  for (std::optional<std::string> obfs : {std::optional<std::string>(), std::optional<std::string>("ob-key")}) {
    SCOPED_TRACE(obfs ? "salamander" : "plain");
    RunCo([&]() -> net::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto f = Start(ex, obfs, [](ServerConfig& c) {
        auto base = c.quic_options;
        c.quic_options = [base] {
          auto o = base();
          o.params.initial_max_streams_bidi = 8;
          return o;
        };
        c.handle_tcp = [](net::ConnPtr conn, std::string, std::string) {
          runtime::Spawn(conn->GetExecutor(), [conn]() -> net::Task<void> {
            const auto blob = net::nettest::Pattern(kDownload, 3);
            size_t done = 0;
            while (done < blob.size()) {
              auto w = co_await conn->Write(std::span(blob).subspan(done));
              if (!w) break;
              done += *w;
            }
            (void)conn->Close();
          }, "download");
        };
      });
      auto client = std::make_shared<Client>(Config(f, "pw", obfs));
      // The downloads run in a task of their own; the test waits for them at most a minute (a
      // client left without stream credit would wait for ever).
      auto finished = std::make_shared<async::Channel<int>>(2);
      auto done = std::make_shared<int>(0);
      runtime::Spawn(ex, [client, finished, done]() -> net::Task<void> {
        for (int i = 0; i < 40; ++i) {
          auto c = co_await client->DialTCP(context::Background(), "origin.example:80");
          if (!c) break;
          const uint8_t get[] = {'g'};
          if (!co_await (*c)->Write(get)) break;
          auto got = co_await net::nettest::ReadFull(**c, kDownload);
          const bool right = got && *got == net::nettest::Pattern(kDownload, 3);
          (void)(*c)->Close();
          if (!right) break;
          ++*done;
        }
        (void)finished->TrySend(1);
      }, "downloads");
      auto bound = clock::System()->NewTimer(ex);
      bound->AsyncWait(clock::System()->Now() + std::chrono::minutes(1),
                       [finished](boost::system::error_code ec) {
                         if (!ec) (void)finished->TrySend(0);
                       });
      const auto first = co_await finished->Receive();
      bound->Cancel();
      EXPECT_EQ(first.value_or(0), 1) << "downloads still waiting after a minute";
      EXPECT_EQ(*done, 40);
      client->Close("done");
      f.server->Close();
      (void)f.server_pc->Close();
    });
  }
}

// A UDP session idle for kUDPIdleTimeout ends: its replier refuses, and the next datagram of
// the same session id is a new session with a key of its own. One with traffic stays.
TEST(Hysteria2ClientServer, AnIdleUdpSessionEndsAfterItsTimeOut) {
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    struct Seen {
      std::vector<std::string> keys;
      std::vector<UDPReplierPtr> repliers;
    };
    auto seen = std::make_shared<Seen>();
    auto f = Start(ex, std::nullopt, [clk, seen](ServerConfig& c) {
      c.clock = clk;
      c.handle_udp = [seen](std::string target, Bytes payload, UDPReplierPtr reply,
                            std::string key, net::NetAddrPtr, std::string) {
        seen->keys.push_back(key);
        seen->repliers.push_back(reply);
        (void)reply->Reply(payload, target);
      };
    });
    auto client = std::make_shared<Client>(Config(f, "pw", std::nullopt));
    auto ctx = context::Background();
    auto u = co_await client->ListenUDP(ctx);
    CO_ASSERT(u);
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:5353"));
    auto round = [&]() -> net::Task<bool> {
      const auto p = net::nettest::Pattern(20, 3);
      if (!co_await (*u)->WriteTo(p, *to)) co_return false;
      std::vector<uint8_t> b(2048);
      auto r = co_await (*u)->ReadFrom(b);
      co_return r && r->n == p.size();
    };
    CO_ASSERT(co_await round());
    // Traffic within the time-out keeps the session.
    clk->Advance(kUDPIdleTimeout - std::chrono::seconds(10));
    co_await net::nettest::Settle();
    CO_ASSERT(co_await round());
    CO_ASSERT_EQ(seen->keys.size(), 2u);
    EXPECT_EQ(seen->keys[0], seen->keys[1]);
    EXPECT_TRUE(seen->repliers[0]->Reply(Bytes{1}, "127.0.0.1:5353"));
    {
      std::vector<uint8_t> b(2048);
      auto r = co_await (*u)->ReadFrom(b);
      CO_ASSERT(r);
      EXPECT_EQ(r->n, 1u);
    }
    // Then silence past it: the session ends.
    clk->Advance(kUDPIdleTimeout + std::chrono::seconds(60));
    co_await net::nettest::Settle();
    EXPECT_FALSE(seen->repliers[0]->Reply(Bytes{1}, "127.0.0.1:5353"));
    CO_ASSERT(co_await round());
    CO_ASSERT_EQ(seen->keys.size(), 3u);
    EXPECT_NE(seen->keys[2], seen->keys[0]);
    (void)(*u)->Close();
    client->Close("done");
    f.server->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::hysteria2
