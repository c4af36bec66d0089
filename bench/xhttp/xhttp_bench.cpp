// One stream echoed through our XHTTP client and our XHTTP server (TLS over loopback TCP, HTTP/2
// by prior knowledge), in stream-one and packet-up mode, next to the reference in the same run:
// the plain HTTP/2 stream layer (one PUT exchange) over the same TLS-over-loopback path to an
// HTTP/2 echo server. The same for HTTP/3 over our QUIC endpoint on loopback UDP: XHTTP
// stream-one against one plain HTTP/3 request stream to an HTTP/3 echo server. 64 MiB per
// iteration; the client writes 64 KiB at a time while it reads the echo back. Both ends run on
// one thread, so CPU time is the cost of both sides.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "transport/h2/h2.h"
#include "transport/h2/h2_testing.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/xhttp/httpserver.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"

namespace {

using namespace orvane;
using net::Task;
namespace asio = boost::asio;
namespace ca = component::ca;
namespace tls = component::tls;
namespace xhttp = transport::xhttp;

constexpr size_t kBytes = 64 << 20;
constexpr size_t kChunk = 64 << 10;

enum class Kind { kH2, kStreamOne, kPacketUp, kH3, kH3StreamOne };

struct TLSConfigs {
  std::shared_ptr<const tls::ClientConfig> client;
  std::shared_ptr<const tls::ServerConfig> server;
};

const TLSConfigs& Configs() {
  static const TLSConfigs c = [] {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    auto kp = ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
    auto s = std::make_shared<tls::ServerConfig>();
    s->certificate = [kp] { return Result<ca::KeyPair>(*kp); };
    s->next_protos = {"h2"};
    auto cl = std::make_shared<tls::ClientConfig>();
    cl->clock = orvane::clock::System();
    cl->insecure_skip_verify = true;
    cl->server_name = "bench.test";
    cl->next_protos = {"h2"};
    return TLSConfigs{cl, s};
  }();
  return c;
}

Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(kChunk);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
    if (!w) break;
  }
  (void)c->Close();
}

Task<void> Writer(net::ConnPtr c) {
  std::vector<uint8_t> b(kChunk, 0x5a);
  for (size_t off = 0; off < kBytes; off += kChunk) {
    auto w = co_await c->Write(b);
    if (!w) co_return;
  }
}

namespace qe = transport::quic::endpoint;
namespace h3 = transport::http3;

struct QuicConfigs {
  std::shared_ptr<const component::tls::client::QuicServerConfig> server;
  std::shared_ptr<const component::tls::client::Config> client;
};

const QuicConfigs& Quic() {
  static const QuicConfigs c = [] {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    auto kp = ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
    auto s = std::make_shared<component::tls::client::QuicServerConfig>();
    s->certificate = *kp;
    s->alpn = {"h3"};
    auto t = std::make_shared<ca::ClientConfig>();
    t->clock = orvane::clock::System();
    t->insecure_skip_verify = true;
    t->server_name = "bench.test";
    t->next_protos = {"h3"};
    auto cl = std::make_shared<component::tls::client::Config>();
    cl->tls = t;
    return QuicConfigs{s, cl};
  }();
  return c;
}

transport::quic::wire::TransportParameters BulkParams() {
  transport::quic::wire::TransportParameters tp;
  tp.initial_max_data = 16 << 20;
  tp.initial_max_stream_data_bidi_local = 8 << 20;
  tp.initial_max_stream_data_bidi_remote = 8 << 20;
  tp.initial_max_stream_data_uni = 1 << 20;
  tp.initial_max_streams_bidi = 100;
  tp.initial_max_streams_uni = 16;
  tp.max_idle_timeout_ms = 30000;
  return tp;
}

Result<std::shared_ptr<net::UDPConn>> ListenUdp(const net::Executor& ex) {
  return net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
}

qe::ClientOptions ClientQuic() {
  qe::ClientOptions o;
  o.clock = clock::System();
  o.tls = Quic().client;
  o.params = BulkParams();
  return o;
}

Task<Result<xhttp::H3Dialed>> DialQuic(netip::AddrPort server) {
  auto ex = co_await asio::this_coro::executor;
  auto udp = ListenUdp(ex);
  if (!udp) co_return Fail(udp.error());
  std::shared_ptr<net::UDPConn> pc = *udp;
  auto o = ClientQuic();
  auto remote = netip::UDPAddrFrom(server);
  auto c = co_await qe::Dial(pc, remote, std::move(o));
  if (!c) co_return Fail(c.error());
  xhttp::H3Dialed d{*c, pc};
  co_return d;
}

// The plain HTTP/3 echo: the answer's body is the request's body.
Task<void> H3Echo(h3::Connection::Incoming in) {
  h3::Response r;
  r.status = 200;
  if (!co_await in.stream->WriteHeaders(h3::ResponseFields(r))) co_return;
  std::vector<uint8_t> b(kChunk);
  for (;;) {
    auto n = co_await in.stream->Read(b);
    if (!n) break;
    if (!co_await in.stream->Write(std::span<const uint8_t>(b.data(), *n))) break;
  }
  (void)co_await in.stream->CloseWrite();
}

Task<void> ServeH3Echo(h3::ConnectionPtr c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await c->AcceptRequest();
    if (!in) co_return;
    runtime::Spawn(ex, H3Echo(std::move(*in)), "h3 echo");
  }
}

Task<void> RunH3(Kind kind, bool* ok) {
  auto ex = co_await asio::this_coro::executor;
  auto upc = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  if (!upc) co_return;
  const auto addr = (*upc)->LocalAddrPort();
  auto listener = qe::Listen(*upc, [] {
    qe::ServerOptions o;
    o.clock = clock::System();
    o.tls = Quic().server;
    o.params = BulkParams();
    return o;
  });
  xhttp::Handler handler;
  xhttp::ServerHandlerPtr owner;  // the handler holds its owner weakly
  if (kind == Kind::kH3StreamOne) {
    xhttp::Config cfg;
    cfg.Host = "bench.test";
    cfg.Path = "/b";
    auto h = xhttp::NewServerHandler(cfg, [](net::ConnPtr c) {
      runtime::Spawn(c->GetExecutor(), Echo(c), "echo");
    }, nullptr, clock::System());
    owner = *h;
    handler = owner->AsHandler();
  }
  runtime::Spawn(ex, [listener, ex, handler]() -> Task<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) break;
      auto srv = h3::Connection::Server(*c);
      if (handler) {
        runtime::Spawn(ex, xhttp::ServeHTTP3(srv, handler, {}), "xhttp h3 serve");
      } else {
        runtime::Spawn(ex, ServeH3Echo(srv), "h3 serve");
      }
    }
  }, "accept");
  net::ConnPtr c;
  xhttp::ClientPtr client;
  h3::ConnectionPtr plain;
  net::PacketConnPtr plain_pc;
  if (kind == Kind::kH3) {
    auto q = co_await DialQuic(addr);
    if (!q) co_return;
    plain_pc = q->pc;
    plain = h3::Connection::Client(q->conn);
    h3::Request req{.method = "PUT", .scheme = "https", .authority = "bench.test", .path = "/b"};
    auto st = co_await plain->OpenRequest(req);
    if (!st) co_return;
    c = *st;
    runtime::Spawn(ex, Writer(c), "writer");
    auto head = co_await (*st)->ReadHeaders();
    if (!head) co_return;
  } else {
    xhttp::Config cfg;
    cfg.Host = "bench.test";
    cfg.Path = "/b";
    cfg.Mode = "stream-one";
    auto maker = [addr] {
      xhttp::DialQUICFunc dial = [addr](const context::Context&,
                                        const xhttp::QUICSettings&) -> Task<Result<xhttp::H3Dialed>> {
        co_return co_await DialQuic(addr);
      };
      return xhttp::NewTransport(nullptr, nullptr, {"h3"}, -std::chrono::seconds(1),
                                 {.clock = clock::System(), .dial_quic = dial});
    };
    auto cl = xhttp::Client::New(cfg, maker, nullptr, false, clock::System());
    if (!cl) co_return;
    client = *cl;
    auto s = co_await client->Dial(context::Background());
    if (!s) co_return;
    c = *s;
    runtime::Spawn(ex, Writer(c), "writer");
  }
  std::vector<uint8_t> b(kChunk);
  size_t got = 0;
  while (got < kBytes) {
    auto r = co_await c->Read(b);
    if (!r) break;
    got += *r;
  }
  *ok = got == kBytes;
  (void)c->Close();
  if (client) (void)client->Close();
  if (plain) (void)plain->Close();
  if (plain_pc) (void)plain_pc->Close();
  (void)listener->Close();
}

Task<Result<net::ConnPtr>> TLSClient(net::ConnPtr raw) {
  auto t = tls::Conn::Client(raw, Configs().client);
  if (auto s = co_await t->Handshake(); !s) co_return Fail(s.error());
  co_return net::ConnPtr(t);
}

Task<void> Run(Kind kind, bool* ok) {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  if (!l) co_return;
  auto addr = (*l)->AddrPort();
  auto* lp = l->get();
  std::shared_ptr<transport::h2::testing::Server> h2srv;
  xhttp::ServerHandlerPtr handler;
  if (kind == Kind::kH2) {
    static transport::h2::testing::Script script;
    h2srv = std::make_shared<transport::h2::testing::Server>(script);
  } else {
    xhttp::Config cfg;
    cfg.Host = "bench.test";
    cfg.Path = "/b";
    auto h = xhttp::NewServerHandler(cfg, [](net::ConnPtr c) {
      runtime::Spawn(c->GetExecutor(), Echo(c), "echo");
    }, nullptr, clock::System());
    handler = *h;
  }
  runtime::Spawn(ex, [lp, ex, h2srv, handler]() -> Task<void> {
    for (;;) {
      auto c = co_await lp->Accept(ex);
      if (!c) break;
      auto t = tls::Conn::Server(*c, Configs().server);
      net::ConnPtr conn = t;
      if (h2srv) {
        runtime::Spawn(ex, [t, h2srv]() -> Task<void> {
          if (!co_await t->Handshake()) co_return;
          co_await h2srv->Serve(t);
        }, "h2 echo");
      } else {
        auto hh = handler->AsHandler();
        runtime::Spawn(ex, xhttp::ServeConn(conn, hh, {}), "xhttp serve");
      }
    }
  }, "accept");
  net::ConnPtr c;
  xhttp::ClientPtr client;
  if (kind == Kind::kH2) {
    auto raw = co_await net::DialTCP(context::Background(), addr);
    if (!raw) co_return;
    auto t = co_await TLSClient(*raw);
    if (!t) co_return;
    transport::h2::H2Config cfg;
    cfg.hosts = {"bench.test"};
    auto s = co_await transport::h2::StreamH2Conn(context::Background(), *t, cfg);
    if (!s) co_return;
    c = *s;
  } else {
    xhttp::Config cfg;
    cfg.Host = "bench.test";
    cfg.Path = "/b";
    cfg.Mode = kind == Kind::kStreamOne ? "stream-one" : "packet-up";
    auto maker = [addr] {
      xhttp::DialRawFunc dial = [addr](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
        auto r = co_await net::DialTCP(ctx, addr);
        if (!r) co_return Fail(r.error());
        co_return net::ConnPtr(*r);
      };
      xhttp::WrapTLSFunc wrap = [](const context::Context&, net::ConnPtr raw,
                                   bool) -> Task<Result<net::ConnPtr>> {
        co_return co_await TLSClient(raw);
      };
      return xhttp::NewTransport(dial, wrap, {}, -std::chrono::seconds(1), {clock::System()});
    };
    auto cl = xhttp::Client::New(cfg, maker, nullptr, false, clock::System());
    if (!cl) co_return;
    client = *cl;
    auto s = co_await client->Dial(context::Background());
    if (!s) co_return;
    c = *s;
  }
  runtime::Spawn(ex, Writer(c), "writer");
  std::vector<uint8_t> b(kChunk);
  size_t got = 0;
  while (got < kBytes) {
    auto r = co_await c->Read(b);
    if (!r) break;
    got += *r;
  }
  *ok = got == kBytes;
  (void)c->Close();
  if (client) (void)client->Close();
  (void)(*l)->Close();
}

void BM_Echo(benchmark::State& state, Kind kind) {
  for (auto _ : state) {
    asio::io_context io;
    bool ok = false;
    if (kind == Kind::kH3 || kind == Kind::kH3StreamOne) {
      orvane::runtime::Spawn(io.get_executor(), RunH3(kind, &ok), "bench run");
    } else {
      orvane::runtime::Spawn(io.get_executor(), Run(kind, &ok), "bench run");
    }
    io.run();
    if (!ok) state.SkipWithError("echo incomplete");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

BENCHMARK_CAPTURE(BM_Echo, tls_h2, Kind::kH2)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Echo, xhttp_stream_one, Kind::kStreamOne)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Echo, xhttp_packet_up, Kind::kPacketUp)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Echo, quic_h3, Kind::kH3)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Echo, xhttp_h3_stream_one, Kind::kH3StreamOne)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
