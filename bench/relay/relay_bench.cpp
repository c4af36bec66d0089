// Relay throughput on loopback: a source pushes bytes into a relay that forwards them to a sink.
// Relays: a raw blocking read/write loop (reference), socat (reference), the engine's Relay on
// plain TCP (splice), through wrappers that hide the sockets (user-space copy), and with the
// inbound side in our TLS stream. The raw loop and the engine's plain and wrapped relays also run
// with the sink sending as much back at the same time. Also TLS handshakes per second of our client
// and server.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "common/net/tcp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"
#include "component/tls/client/server_tls.h"
#include "component/tls/client/wire.h"
#include "component/tls/tls.h"

namespace {

namespace asio = boost::asio;
using namespace orvane;

constexpr size_t kChunk = 64 * 1024;

// One relay of the engine's, as a background task.
net::Task<void> RelayTask(net::ConnPtr a, net::ConnPtr b) {
  (void)co_await net::wrap::Relay(std::move(a), std::move(b), clock::System());
}

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  return fd;
}

void Pump(int from, int to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

void Send(int fd, size_t total) {
  std::vector<char> buf(kChunk, 'x');
  for (size_t sent = 0; sent < total;) {
    ssize_t w = ::write(fd, buf.data(), std::min(buf.size(), total - sent));
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
}

size_t Drain(int fd) {
  std::vector<char> buf(kChunk);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Sends total bytes into relay_port and reads them from the sink; with both, the sink sends total
// bytes back at the same time. Returns what arrived at the two ends together.
size_t Transfer(int relay_port, int sink_fd, size_t total, bool both = false) {
  std::atomic<size_t> got{0};
  std::thread sink([&] {
    int s = ::accept(sink_fd, nullptr, nullptr);
    std::thread back;
    if (both) back = std::thread([&] { Send(s, total); });
    got += Drain(s);
    if (back.joinable()) back.join();
    ::close(s);
  });
  int c = Connect(relay_port);
  std::thread reader;
  if (both) reader = std::thread([&] { got += Drain(c); });
  Send(c, total);
  sink.join();
  if (reader.joinable()) reader.join();
  ::close(c);
  return got;
}

constexpr size_t kTotal = 256u << 20;

void BM_RawLoop(benchmark::State& state) {
  int sink_port, relay_port;
  int sink = Listen(&sink_port), relay = Listen(&relay_port);
  std::atomic<bool> stop{false};
  std::thread srv([&] {
    while (!stop) {
      int in = ::accept(relay, nullptr, nullptr);
      if (in < 0 || stop) break;
      int out = Connect(sink_port);
      std::thread back([&] { Pump(out, in); });
      Pump(in, out);
      back.join();
      ::close(in);
      ::close(out);
    }
  });
  const bool both = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(Transfer(relay_port, sink, kTotal, both));
  stop = true;
  ::close(Connect(relay_port));
  srv.join();
  ::close(sink);
  ::close(relay);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal * (both ? 2 : 1)));
}

void BM_Socat(benchmark::State& state) {
  if (std::system("command -v socat >/dev/null") != 0) {
    state.SkipWithError("socat not installed");
    return;
  }
  int sink_port, relay_port;
  int sink = Listen(&sink_port);
  ::close(Listen(&relay_port));
  pid_t pid = fork();
  if (pid == 0) {
    execlp("socat", "socat", "-b65536", ("TCP-LISTEN:" + std::to_string(relay_port) + ",bind=127.0.0.1,reuseaddr,fork").c_str(),
           ("TCP:127.0.0.1:" + std::to_string(sink_port)).c_str(), nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto _ : state) benchmark::DoNotOptimize(Transfer(relay_port, sink, kTotal));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ::close(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

class Opaque final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
};

enum class Mode { kPlain, kWrapped };

void RunEngineRelay(benchmark::State& state, Mode mode) {
  int sink_port, relay_port;
  int sink = Listen(&sink_port);
  ::close(Listen(&relay_port));
  asio::io_context ioc;
  auto l = net::TCPListener::Listen(ioc.get_executor(),
                                    netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")),
                                                        static_cast<uint16_t>(relay_port)), orvane::clock::System());
  runtime::Spawn(
      ioc.get_executor(),
      [&]() -> net::Task<void> {
        for (;;) {
          auto in = co_await (*l)->Accept();
          if (!in) co_return;
          auto out = co_await net::DialTCP(
              context::Background(),
              netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")),
                                  static_cast<uint16_t>(sink_port)));
          net::ConnPtr a = *in, b = *out;
          if (mode == Mode::kWrapped) {
            a = std::make_shared<Opaque>(a);
            b = std::make_shared<Opaque>(b);
          }
          runtime::Spawn(ioc.get_executor(), RelayTask(a, b), "relay bench relay");
        }
      },
      "relay bench accept");
  std::thread t([&] { ioc.run(); });
  const bool both = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(Transfer(relay_port, sink, kTotal, both));
  asio::post(ioc, [&] { (void)(*l)->Close(); });
  ioc.stop();
  t.join();
  ::close(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal * (both ? 2 : 1)));
}

void BM_EngineRelayPlain(benchmark::State& s) { RunEngineRelay(s, Mode::kPlain); }
void BM_EngineRelayWrapped(benchmark::State& s) { RunEngineRelay(s, Mode::kWrapped); }

// Source -> our TLS client -> TCP -> our TLS server + Relay -> TCP -> sink.
// The TLS side of a relay: an accepted connection to its handshaken TLS end (null: drop it), and
// a dialled one to its TLS client end.
using TlsServe = std::function<net::Task<net::ConnPtr>(net::ConnPtr)>;
using TlsDial = std::function<net::Task<net::ConnPtr>(net::ConnPtr)>;

// 128 MiB a pass through two relays on threads of their own: source -> plain TCP -> a relay whose
// client side dials TLS -> a relay whose server side serves TLS -> plain TCP -> sink.
void RunTLSRelay(benchmark::State& state, TlsServe serve, TlsDial dial) {
  constexpr size_t kTLSTotal = 128u << 20;
  int sink_port, relay_port, plain_port;
  int sink = Listen(&sink_port);
  ::close(Listen(&relay_port));
  ::close(Listen(&plain_port));
  asio::io_context relay_ctx, client_ctx;
  auto lp = [](int p) {
    return netip::AddrPortFrom(netip::MustParseAddr(std::string("127.0.0.1")), static_cast<uint16_t>(p));
  };
  auto l = net::TCPListener::Listen(relay_ctx.get_executor(), lp(relay_port), orvane::clock::System());
  auto front = net::TCPListener::Listen(client_ctx.get_executor(), lp(plain_port), orvane::clock::System());
  // Relay side: TLS server in, plain TCP out.
  runtime::Spawn(relay_ctx.get_executor(), [&]() -> net::Task<void> {
    for (;;) {
      auto in = co_await (*l)->Accept();
      if (!in) co_return;
      auto out = co_await net::DialTCP(context::Background(), lp(sink_port));
      auto t = co_await serve(*in);
      if (!t) continue;
      runtime::Spawn(relay_ctx.get_executor(), RelayTask(t, *out), "relay bench relay");
    }
  }, "relay bench");
  // Client side: plain TCP in (from the source), TLS client out.
  runtime::Spawn(client_ctx.get_executor(), [&]() -> net::Task<void> {
    for (;;) {
      auto in = co_await (*front)->Accept();
      if (!in) co_return;
      auto out = co_await net::DialTCP(context::Background(), lp(relay_port));
      auto t = co_await dial(*out);
      if (!t) continue;
      runtime::Spawn(client_ctx.get_executor(), RelayTask(*in, t), "relay bench relay");
    }
  }, "relay bench");
  auto g1 = asio::make_work_guard(relay_ctx);
  auto g2 = asio::make_work_guard(client_ctx);
  std::thread t1([&] { relay_ctx.run(); });
  std::thread t2([&] { client_ctx.run(); });
  for (auto _ : state) benchmark::DoNotOptimize(Transfer(plain_port, sink, kTLSTotal));
  relay_ctx.stop();
  client_ctx.stop();
  t1.join();
  t2.join();
  ::close(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTLSTotal));
}

// tls12:0 is TLS 1.3 (AES-256-GCM), whose records the stream seals and opens itself after the
// handshake; tls12:1, the reference in the same run, is TLS 1.2 with the same AEAD
// (ECDHE-ECDSA-AES256-GCM-SHA384), whose records stay with the library.
void BM_EngineRelayTLS(benchmark::State& state) {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  auto scfg = std::make_shared<component::tls::ServerConfig>();
  scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  auto ccfg = std::make_shared<component::ca::ClientConfig>();
  ccfg->clock = orvane::clock::System();
  ccfg->insecure_skip_verify = true;
  if (state.range(0) != 0) ccfg->max_version = TLS1_2_VERSION;
  auto wrong = std::make_shared<bool>(false);
  RunTLSRelay(
      state,
      [scfg](net::ConnPtr in) -> net::Task<net::ConnPtr> {
        auto t = component::tls::Conn::Server(in, scfg);
        if (!co_await t->Handshake()) co_return nullptr;
        co_return t;
      },
      [ccfg, own = state.range(0) == 0, wrong](net::ConnPtr out) -> net::Task<net::ConnPtr> {
        auto t = component::tls::Conn::Client(out, ccfg);
        if (!co_await t->Handshake()) co_return nullptr;
        if (t->OwnRecordsWrite() != own) *wrong = true;
        co_return t;
      });
  if (*wrong) state.SkipWithError("the stream did not take the record path measured");
}

// Handshakes of our client against our server, one connection at a time: full ones (arg 1 = 0),
// or resuming the session of the connection before (arg 1 = 1: the client has a server name to
// keep sessions under, and reads a byte the server sends behind its handshake, as a relayed
// connection reads the answer, which brings the session tickets in).
void BM_TLSHandshake(benchmark::State& state) {
  const bool resume = state.range(1) != 0;
  auto pair = component::ca::NewRandomTLSKeyPair(state.range(0) ? "p256" : "rsa");
  auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  auto scfg = std::make_shared<component::tls::ServerConfig>();
  scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  auto ccfg = std::make_shared<component::ca::ClientConfig>();
  ccfg->clock = orvane::clock::System();
  ccfg->insecure_skip_verify = true;
  if (resume) ccfg->server_name = "bench.test";
  asio::io_context ioc;
  auto l = net::TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort(std::string("127.0.0.1:0")), orvane::clock::System());
  auto addr = (*l)->AddrPort();
  runtime::Spawn(ioc.get_executor(), [&]() -> net::Task<void> {
    for (;;) {
      auto in = co_await (*l)->Accept();
      if (!in) co_return;
      runtime::Spawn(ioc.get_executor(), [c = *in, scfg]() -> net::Task<void> {
        auto t = component::tls::Conn::Server(c, scfg);
        (void)co_await t->Handshake();
        const uint8_t x = 'x';
        (void)co_await t->Write(std::span(&x, 1));
        std::vector<uint8_t> b(16);
        (void)co_await t->Read(b);
        (void)t->Close();
      }, "relay bench");
    }
  }, "relay bench");
  auto guard = asio::make_work_guard(ioc);
  std::thread srv([&] { ioc.run(); });
  asio::io_context cctx;
  bool resumed_before = false;
  for (auto _ : state) {
    bool ok = false;
    runtime::Spawn(cctx.get_executor(), [&]() -> net::Task<void> {
      auto c = co_await net::DialTCP(context::Background(), addr);
      auto t = component::tls::Conn::Client(*c, ccfg);
      ok = static_cast<bool>(co_await t->Handshake());
      uint8_t b[16];
      ok = ok && (co_await t->Read(b)).has_value();
      if (resume && resumed_before) ok = ok && t->State().did_resume;
      resumed_before = true;
      (void)t->Close();
    }, "relay bench");
    cctx.restart();
    cctx.run();
    if (!ok) state.SkipWithError("handshake failed");
  }
  ioc.stop();
  srv.join();
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A listener's certificate TLS with ECH keys (P-256 certificate, one X25519 key for
// public.test), and the matching ECHConfigList for the client.
struct EchListener {
  std::shared_ptr<const component::tls::client::ServerTLS> server;
  component::tls::client::Bytes list;
};
EchListener MakeEchListener() {
  namespace tc = component::tls::client;
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  tc::Bytes priv(32), pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, priv.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  tc::Writer c;
  c.U8(1);
  c.U16(0x0020);
  c.PutPrefixed(2, pub);
  c.U16(4);
  c.U16(0x0001);
  c.U16(0x0001);
  c.U8(0);
  c.PutPrefixed(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("public.test"), 11));
  c.U16(0);
  tc::Writer w;
  w.U16(0xfe0d);
  w.PutPrefixed(2, c.bytes());
  const tc::Bytes config = w.Take();
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  auto scfg = std::make_shared<component::tls::ServerConfig>();
  scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  scfg->clock = orvane::clock::System();
  std::vector<component::tls::EncryptedClientHelloKey> keys = {{config, priv, false}};
  scfg->encrypted_client_hello_keys = [keys] { return keys; };
  tc::Writer list;
  list.PutPrefixed(2, config);
  return {std::make_shared<const tc::ServerTLS>(scfg), list.Take()};
}

// Our own TLS client, with ECH under list when it is not empty.
std::shared_ptr<component::tls::client::Conn> OwnClient(net::ConnPtr c, const component::tls::client::Bytes& list) {
  auto tls = std::make_shared<component::ca::ClientConfig>();
  tls->clock = orvane::clock::System();
  tls->insecure_skip_verify = true;
  tls->server_name = "inner.test";
  auto cfg = std::make_shared<component::tls::client::Config>();
  cfg->tls = tls;
  cfg->ech_config_list = list;
  return component::tls::client::Conn::New(std::move(c), cfg);
}

// A listener with ECH keys as the server, our own client: with ECH (arg 1) the hello is served by
// our record layer (inner hello opened), without it (arg 0, the reference) the same listener hands
// the hello to the OpenSSL server. Full handshakes one at a time, each followed by a byte from the
// server; the run fails when a connection did not take the expected server.
void BM_ServerTLSHandshake(benchmark::State& state) {
  const bool ech = state.range(0) != 0;
  const EchListener listener = MakeEchListener();
  const auto list = ech ? listener.list : component::tls::client::Bytes{};
  asio::io_context ioc;
  auto l = net::TCPListener::Listen(ioc.get_executor(), netip::MustParseAddrPort(std::string("127.0.0.1:0")), orvane::clock::System());
  auto addr = (*l)->AddrPort();
  std::atomic<int> wrong{0};
  runtime::Spawn(ioc.get_executor(), [&]() -> net::Task<void> {
    for (;;) {
      auto in = co_await (*l)->Accept();
      if (!in) co_return;
      runtime::Spawn(ioc.get_executor(), [c = *in, &listener, ech, &wrong]() -> net::Task<void> {
        auto t = co_await listener.server->Accept(c);
        if (!t) co_return;
        if ((dynamic_cast<component::tls::client::ServerConn*>(t->get()) != nullptr) != ech) ++wrong;
        const uint8_t x = 'x';
        (void)co_await (*t)->Write(std::span(&x, 1));
        std::vector<uint8_t> b(16);
        (void)co_await (*t)->Read(b);
        (void)(*t)->Close();
      }, "relay bench");
    }
  }, "relay bench");
  auto guard = asio::make_work_guard(ioc);
  std::thread srv([&] { ioc.run(); });
  asio::io_context cctx;
  for (auto _ : state) {
    bool ok = false;
    runtime::Spawn(cctx.get_executor(), [&]() -> net::Task<void> {
      auto c = co_await net::DialTCP(context::Background(), addr);
      auto t = OwnClient(*c, list);
      ok = static_cast<bool>(co_await t->Handshake()) && t->ConnectionState().ech_accepted == ech;
      uint8_t b[16];
      ok = ok && (co_await t->Read(b)).has_value();
      (void)t->Close();
    }, "relay bench");
    cctx.restart();
    cctx.run();
    if (!ok || wrong.load()) state.SkipWithError("handshake failed or took the wrong server");
  }
  ioc.stop();
  srv.join();
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Bulk through the same listener: source -> our client (ECH with arg 1) -> the listener's server
// + Relay -> sink, 128 MiB a pass; arg 0 is the OpenSSL server (reference), arg 1 our record layer.
void BM_ServerTLSRelay(benchmark::State& state) {
  const bool ech = state.range(0) != 0;
  const EchListener listener = MakeEchListener();
  const auto list = ech ? listener.list : component::tls::client::Bytes{};
  RunTLSRelay(
      state,
      [&listener](net::ConnPtr in) -> net::Task<net::ConnPtr> {
        auto t = co_await listener.server->Accept(in);
        if (!t || !co_await component::tls::client::ServerTLS::Handshake(*t)) co_return nullptr;
        co_return *t;
      },
      [&list](net::ConnPtr out) -> net::Task<net::ConnPtr> {
        auto t = OwnClient(out, list);
        if (!co_await t->Handshake()) co_return nullptr;
        co_return t;
      });
}

// Arg 1: the sink sends as much back at the same time (both directions of the relay busy).
BENCHMARK(BM_RawLoop)
    ->ArgName("both")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_Socat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EngineRelayPlain)
    ->ArgName("both")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_EngineRelayWrapped)
    ->ArgName("both")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_EngineRelayTLS)->ArgName("tls12")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_TLSHandshake)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ServerTLSHandshake)->ArgName("ech")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ServerTLSRelay)->ArgName("ech")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
