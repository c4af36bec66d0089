// TUIC's data path and connection set-up on loopback, next to our plain QUIC in the same run.
// BM_Stream/quic: one QUIC stream of our stack, client to server; BM_Stream/tuic: the same bytes
// through a TUIC v4 client relay into our TUIC server, which hands the stream to a sink. Both
// count the bytes once the server has taken all of them, and report the whole process's CPU time
// per byte (both ends run in this process, the server on its own thread). BM_Connect: a new QUIC
// connection, TUIC authentication and one relay's round trip per iteration, with and without
// 0-RTT resumption, and full handshakes with a client certificate the server requires and verifies,
// and with encrypted client hello.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <openssl/evp.h>

#include <thread>

#include "bench/common/cpu.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/tuic/pool.h"

namespace {

namespace tuic = orvane::transport::tuic;
namespace quic = orvane::transport::quic;
namespace net = orvane::net;
namespace netip = orvane::netip;
namespace tc = orvane::component::tls::client;
using net::Task;
using orvane::Result;
using orvane::Status;

// 32 MiB, or 33,554,432 bytes. BM_Stream sends exactly this much and the server's Sink waits for
// exactly this much, so both sides must keep using the same constant.
constexpr size_t kTransfer = 32 << 20;

// Both ends use these limits. The 8 MiB stream window and 16 MiB connection window are smaller
// than one 32 MiB transfer, so BM_Stream finishes only if the receiver keeps granting credit as it
// reads.
quic::wire::TransportParameters Params() {
  quic::wire::TransportParameters tp;
  tp.initial_max_data = 16 << 20;
  tp.initial_max_stream_data_bidi_local = 8 << 20;
  tp.initial_max_stream_data_bidi_remote = 8 << 20;
  tp.initial_max_stream_data_uni = 1 << 20;
  tp.initial_max_streams_bidi = 128;
  tp.initial_max_streams_uni = 128;
  tp.max_datagram_frame_size = 1400;
  tp.max_idle_timeout_ms = 30000;
  return tp;
}

// Reads `n` bytes from c, then answers one byte.
Task<void> Sink(net::ConnPtr c, size_t n) {
  // One 64 KiB buffer serves every read, so a full transfer takes at least 512 reads.
  std::vector<uint8_t> b(65536);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(b);
    if (!r) break;
    got += *r;
  }
  // The answer goes out only after the counting loop has ended, which is what lets SendAndWait
  // time the receiving side and not just the client's writes.
  const uint8_t ack = 1;
  (void)co_await c->Write(std::span(&ack, 1));
  (void)co_await c->Read(b);  // until the client closes
  (void)c->Close();
}

// What a connection's handshake carries besides the plain full handshake.
enum class Extra { kNone, kZeroRtt, kClientCert, kEch };

// A client certificate (self-signed, so it is its own CA) and an ECH key with its configuration,
// made once for the whole run.
struct Credentials {
  orvane::component::ca::KeyPair client;
  orvane::component::ca::CertPoolPtr cas = std::make_shared<orvane::component::ca::CertPool>();
  tc::Bytes ech_config, ech_list, ech_priv;
  Credentials() {
    auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
    client = *orvane::component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    cas->AppendCertsFromPEM(gen->cert_pem);
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    tc::Bytes pub(32);
    ech_priv.resize(32);
    // n is both input and output: it gives the buffer's size going in and holds the length written
    // coming out. That is why it is set to 32 again before the second call.
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, ech_priv.data(), &n);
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
    // 11 is the length of the name without its terminating zero.
    c.PutPrefixed(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("public.test"), 11));
    c.U16(0);
    tc::Writer w;
    w.U16(0xfe0d);
    w.PutPrefixed(2, c.bytes());
    ech_config = w.Take();
    // The client is given this list form, which wraps the single configuration once more, while
    // the server's key entry takes the bare ech_config. Both come from the same bytes, so they
    // always describe the same key.
    tc::Writer l;
    l.PutPrefixed(2, ech_config);
    ech_list = l.Take();
  }
};
// Built on the first call and kept until exit, so key generation is skipped in runs that need
// neither a client certificate nor ECH. The initialisation of a local static is thread-safe, which
// matters because the server's ech_keys callback also calls this.
const Credentials& Creds() {
  static const Credentials c;
  return c;
}

// The server side: plain QUIC streams and a TUIC server on two loopback ports, on one thread.
class Servers {
 public:
  // Coroutines spawned here are queued on io_ and do not start until the thread at the end calls
  // run(), so the ports, listeners and server are all in place before any of them executes.
  explicit Servers(Extra extra) {
    const bool zero_rtt = extra == Extra::kZeroRtt;
    auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
    auto kp = orvane::component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    auto tls = std::make_shared<tc::QuicServerConfig>();
    tls->certificate = *kp;
    tls->alpn = {"h3"};
    tls->clock = orvane::clock::System();
    // The pool holds just the one certificate that ClientTls presents for the same Extra value, so
    // both sides have to be built with the same setting.
    if (extra == Extra::kClientCert) {
      tls->client_auth = orvane::component::tls::ClientAuth::kRequireAndVerify;
      tls->client_cas = Creds().cas;
    }
    if (extra == Extra::kEch) {
      tls->ech_keys = [] {
        return std::vector<orvane::component::tls::EncryptedClientHelloKey>{
            {Creds().ech_config, Creds().ech_priv, false}};
      };
    }
    if (zero_rtt) {
      tls->tickets = std::make_shared<tc::TicketKeeper>(orvane::clock::System());
      tls->early_data = true;
    }
    // Both listeners take this factory. Each call returns new options, but they all point to one
    // tls object, so a ticket issued on one connection can be redeemed on a later one.
    auto opts = [tls] {
      quic::endpoint::ServerOptions so;
      so.tls = tls;
      so.params = Params();
      so.clock = orvane::clock::System();
      return so;
    };
    auto ex = io_.get_executor();
    // Port 0 lets the kernel pick free ports. The real numbers are read back below for the clients
    // to dial.
    auto lo = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
    plain_pc_ = *net::UDPConn::Listen(ex, lo, orvane::clock::System());
    tuic_pc_ = *net::UDPConn::Listen(ex, lo, orvane::clock::System());
    plain_port_ = plain_pc_->LocalAddr()->GetAddrPort()->port();
    tuic_port_ = tuic_pc_->LocalAddr()->GetAddrPort()->port();
    plain_ = quic::endpoint::Listen(plain_pc_, opts);
    orvane::runtime::Spawn(ex, [l = plain_, ex]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) break;
        orvane::runtime::Spawn(ex, [c = *c]() -> Task<void> {
          for (;;) {
            auto s = co_await c->AcceptStream();
            if (!s) break;
            // Every plain stream is expected to carry a full kTransfer, so this port suits
            // BM_Stream only; BM_Connect uses the TUIC port.
            orvane::runtime::Spawn(c->GetExecutor(), Sink(*s, kTransfer), "sink");
          }
        }, "plain conn");
      }
    }, "plain accept");
    auto o = std::make_shared<tuic::ServerOption>();
    o->tokens = {tuic::v4::GenTKN("token")};
    o->clock = orvane::clock::System();
    o->quic_options = opts;
    o->handle_tcp = [ex](net::ConnPtr c, orvane::netip::SocksAddr target,
                         orvane::adapter::inbound::Additions) -> Status {
      // The target's port says how many bytes come.
      const size_t n = target.UDPAddr() && target.UDPAddr()->port() == 1 ? 1 : kTransfer;
      // The handler is an ordinary function and cannot await, so the sink is spawned and success
      // is returned at once. The target address is never dialled.
      orvane::runtime::Spawn(ex, Sink(c, n), "tuic sink");
      return orvane::Ok();
    };
    o->handle_udp = [](auto, auto, auto) -> Status { return orvane::Ok(); };
    server_ = *tuic::NewServer(o, tuic_pc_);
    orvane::runtime::Spawn(ex, [s = server_]() -> Task<void> { (void)co_await s->Serve(); }, "serve");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Servers() {
    // The closes are posted so that they run on the io_ thread, where the coroutines using these
    // objects run. The pause gives them time to take effect before stop() makes run() return. The
    // join must come before the members are destroyed, because destroying a joinable std::thread
    // terminates the program.
    boost::asio::post(io_, [this] {
      server_->Close();
      (void)plain_->Close();
      (void)plain_pc_->Close();
      (void)tuic_pc_->Close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io_.stop();
    thread_.join();
  }
  int plain_port_ = 0, tuic_port_ = 0;

 private:
  // Declared first so that it is destroyed last, after the sockets and servers that were created
  // on its executor.
  boost::asio::io_context io_;
  net::PacketConnPtr plain_pc_, tuic_pc_;
  std::shared_ptr<quic::endpoint::Listener> plain_;
  std::shared_ptr<tuic::Server> server_;
  std::thread thread_;
};

// A null `sessions` means there is nothing to resume from, so each connection does a full
// handshake. Passing one cache to several dials is what makes resumption possible.
std::shared_ptr<tc::Config> ClientTls(std::shared_ptr<tc::SessionCache> sessions, Extra extra = Extra::kNone) {
  auto tls = std::make_shared<orvane::component::ca::ClientConfig>();
  if (extra == Extra::kClientCert) {
    tls->client_certificate = [] { return Result<orvane::component::ca::KeyPair>(Creds().client); };
  }
  tls->clock = orvane::clock::System();
  tls->server_name = "bench.test";
  // The server makes a new certificate for each Servers object and the client is given no root for
  // it, so verification could not succeed here.
  tls->insecure_skip_verify = true;
  // Must match the server's alpn list, or the handshake finds no common protocol.
  tls->next_protos = {"h3"};
  auto cfg = std::make_shared<tc::Config>();
  cfg->tls = tls;
  cfg->sessions = std::move(sessions);
  if (extra == Extra::kEch) cfg->ech_config_list = Creds().ech_list;
  return cfg;
}

// Opens a new UDP socket on a kernel-chosen port for each call and returns it along with the
// connection, because the caller has to close both.
Task<Result<tuic::Dialed>> Dial(int port, std::shared_ptr<tc::Config> tls, bool early) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
  if (!pc) co_return orvane::Fail(pc.error());
  quic::endpoint::ClientOptions o;
  o.tls = tls;
  o.params = Params();
  o.clock = orvane::clock::System();
  o.early_data = early;
  auto remote = netip::UDPAddrFrom(
      netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port)));
  auto c = co_await quic::endpoint::Dial(*pc, remote, std::move(o));
  if (!c) co_return orvane::Fail(c.error());
  co_return tuic::Dialed{*c, *pc};
}

// Runs one coroutine to completion on a fresh io_context. run() returns only when no work is left,
// so anything still pending on this context lengthens the iteration. `f` lives until then, which
// keeps the lambda's captures valid while its coroutine is suspended.
template <class F>
void Run(F f) {
  boost::asio::io_context io;
  orvane::runtime::Spawn(io.get_executor(), f(), "bench run");
  io.run();
}

// Writes in pieces of at most 1 MiB, so 32 MiB takes 32 writes and a single byte takes one. True
// means that the Sink's answer byte arrived, not merely that the writes succeeded.
Task<bool> SendAndWait(net::Conn& c, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    const size_t n = std::min<size_t>(data.size() - off, 1 << 20);
    if (!co_await c.Write(std::span(data).subspan(off, n))) co_return false;
    off += n;
  }
  uint8_t ack = 0;
  auto r = co_await c.Read(std::span(&ack, 1));
  co_return r.has_value();
}

// The port is a signal to the server's handle_tcp rather than a place to connect to: 1 makes the
// sink wait for one byte, and any other value, such as the 2 used by BM_Stream, for kTransfer.
orvane::constant::Metadata Target(uint16_t port) {
  orvane::constant::Metadata m;
  m.dst_ip = netip::MustParseAddr("127.0.0.1");
  m.dst_port = port;
  return m;
}

void BM_Stream(benchmark::State& state, bool through_tuic) {
  Servers servers(Extra::kNone);
  const std::vector<uint8_t> data(kTransfer, 0x5a);
  size_t bytes = 0;
  // Read after the server and the data are set up, so their cost stays out of the figure.
  const double cpu0 = benchcpu::Self();
  for (auto _ : state) {
    // Set only by a completed exchange, so every early exit from the coroutine counts as a
    // failure.
    bool ok = false;
    Run([&]() -> Task<void> {
      const auto port = through_tuic ? servers.tuic_port_ : servers.plain_port_;
      // Each iteration dials anew without a session cache, so a full handshake is part of both the
      // time and the CPU figure, spread over 32 MiB.
      auto d = co_await Dial(port, ClientTls(nullptr), false);
      if (!d) co_return;
      if (through_tuic) {
        tuic::v4::ClientOption o;
        o.token = tuic::v4::GenTKN("token");
        o.release_delay = std::chrono::milliseconds(1);
        o.clock = orvane::clock::System();
        auto dialed = *d;
        // The TUIC client gets the connection already dialled above instead of opening its own, so
        // this code can still close that connection and its socket afterwards.
        auto client = tuic::v4::NewClient(o, false, [dialed](const orvane::context::Context&)
                                                        -> Task<Result<tuic::Dialed>> {
          co_return dialed;
        });
        auto c = co_await client->DialContext(orvane::context::Background(), Target(2));
        if (c) ok = co_await SendAndWait(**c, data);
        if (c) (void)(*c)->Close();
      } else {
        auto s = co_await d->conn->OpenStream();
        if (s) ok = co_await SendAndWait(**s, data);
        if (s) (void)(*s)->Close();
      }
      (void)d->conn->CloseWithError(0, "");
      (void)d->socket->Close();
    });
    // SkipWithError only marks the run as failed; the loop has to be left explicitly.
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    bytes += data.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Seconds become nanoseconds, then are divided by bytes: 0.02 s of CPU for one transfer gives
  // about 0.6 ns per byte. The test for zero covers a failure in the first iteration.
  state.counters["cpu_ns_per_byte"] =
      bytes ? (benchcpu::Self() - cpu0) * 1e9 / static_cast<double>(bytes) : 0;
}
// Real time is used because the server works on another thread, whose share the main thread's CPU
// time would miss.
BENCHMARK_CAPTURE(BM_Stream, quic, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream, tuic, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Connect(benchmark::State& state, Extra extra) {
  const bool zero_rtt = extra == Extra::kZeroRtt;
  Servers servers(extra);
  auto sessions = zero_rtt ? tc::NewMemorySessionCache() : nullptr;
  // Made once and shared by all iterations. With 0-RTT the cache starts empty, so the first
  // connection has no session to resume and later ones can use what earlier ones stored.
  auto tls = ClientTls(sessions, extra);
  int64_t ech_accepted = 0;
  // One byte, matching Target(1) below; the server's sink answers as soon as it has it.
  const std::vector<uint8_t> one(1, 1);
  int64_t early = 0;
  for (auto _ : state) {
    bool ok = false;
    Run([&]() -> Task<void> {
      auto d = co_await Dial(servers.tuic_port_, tls, zero_rtt);
      if (!d) co_return;
      // An early dial can return before the handshake is done, so an unfinished handshake counts
      // as early too.
      if (d->conn->State().used_0rtt || !d->conn->State().handshake_complete) ++early;
      if (d->conn->State().ech_accepted) ++ech_accepted;
      tuic::v4::ClientOption o;
      o.token = tuic::v4::GenTKN("token");
      o.release_delay = std::chrono::milliseconds(1);
      o.clock = orvane::clock::System();
      auto dialed = *d;
      auto client = tuic::v4::NewClient(
          o, false, [dialed](const orvane::context::Context&) -> Task<Result<tuic::Dialed>> {
            co_return dialed;
          });
      auto c = co_await client->DialContext(orvane::context::Background(), Target(1));
      if (c) ok = co_await SendAndWait(**c, one);
      if (c) (void)(*c)->Close();
      (void)d->conn->CloseWithError(0, "");
      (void)d->socket->Close();
    });
    if (!ok) {
      state.SkipWithError("connect failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  const double iters = static_cast<double>(state.iterations());
  // The share shows whether the run measured what its name says: 99 early connections in 100
  // iterations give 0.99.
  state.counters["early_share"] = iters ? static_cast<double>(early) / iters : 0;
  if (extra == Extra::kEch) state.counters["ech_share"] = iters ? static_cast<double>(ech_accepted) / iters : 0;
}
BENCHMARK_CAPTURE(BM_Connect, full_handshake, Extra::kNone)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Connect, zero_rtt, Extra::kZeroRtt)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Connect, client_certificate, Extra::kClientCert)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Connect, ech, Extra::kEch)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
