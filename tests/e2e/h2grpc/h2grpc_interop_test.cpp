// The HTTP/2 stream layer and the gun transport against real peers on loopback: a C++ gRPC server
// (the gun service shape, built in this folder), nginx grpc_pass in front of it with TLS and in
// cleartext, nghttpd echoing uploads and h2o; a 1 GiB stream through nghttpd with the memory it
// took measured.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "tests/e2e/peers.h"
#include "transport/gun/gun.h"
#include "transport/gun/server/server.h"
#include "transport/h2/h2.h"

namespace velora::e2e {
namespace {

using namespace orvane;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;
namespace asio = boost::asio;
namespace gun = transport::gun;
namespace h2 = transport::h2;

// Connects in cleartext to 127.0.0.1. Where a test wants TLS, the gun transport adds it on top
// from its ClientConfig.
Task<Result<net::ConnPtr>> DialPort(const context::Context& ctx, int port) {
  auto c = co_await net::DialTCP(ctx, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

// The lambda is not a coroutine itself: it hands back DialPort's task, whose frame has its own
// copy of port. ctx travels by reference, so it has to outlive the task.
gun::DialFunc Dialer(int port) {
  return [port](const context::Context& ctx) { return DialPort(ctx, port); };
}

// A file that cannot be opened gives an empty string, so failure messages can append a peer's logs
// whether or not it wrote them.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::shared_ptr<const component::ca::ClientConfig> TLSTo(
    const TempDir& d, std::vector<std::string> alpn = {"h2"}) {
  auto cfg = std::make_shared<component::ca::ClientConfig>();
  cfg->clock = orvane::clock::System();
  cfg->server_name = "localhost";
  cfg->next_protos = std::move(alpn);
  auto pool = std::make_shared<component::ca::CertPool>();
  pool->AppendCertsFromPEM(ReadText(d / "ca.pem"));
  cfg->roots = pool;
  return cfg;
}

// A null tls means HTTP/2 in cleartext. The address really dialled comes from Dialer(port);
// cfg.host only carries the same address as text.
gun::TransportPtr NewTransport(int port, std::shared_ptr<const component::ca::ClientConfig> tls,
                               const std::string& service = "") {
  gun::Config cfg;
  cfg.service_name = service;
  cfg.host = "127.0.0.1:" + std::to_string(port);
  gun::TransportOptions opt;
  opt.clock = clock::System();
  return gun::Transport::New(Dialer(port), std::move(tls), cfg, opt);
}

Child StartGrpcServer(int* port) {
  return StartPeer([](int p) { return Child({VELORA_GUN_ECHO_SERVER, std::to_string(p)}); },
                   port);
}

// Several calls at once on one transport, each with messages of sizes around the varint steps.
Task<void> EchoCalls(gun::TransportPtr t, int calls) {
  // All calls are opened before the first write, so their streams are open side by side for the
  // whole exchange.
  std::vector<net::ConnPtr> cs;
  for (int i = 0; i < calls; ++i) {
    auto c = co_await t->Dial(context::Background());
    CO_ASSERT(c);
    cs.push_back(*c);
  }
  // A varint holds 7 bits a byte: 127 is the last length to fit one byte and 128 takes two; 16383
  // is the last to fit two and 16384 takes three. 100000 bytes also exceed HTTP/2's default
  // maximum frame of 16384, so at that setting the message spans several frames.
  const size_t sizes[] = {1, 127, 128, 16383, 16384, 100000};
  for (int i = 0; i < calls; ++i) {
    std::string want;
    for (size_t n : sizes) {
      // The letter depends on both call and size: call 0 fills its 1-byte message with 'b' and its
      // 127-byte one with 'x', while call 1 starts with 'c'. Data that crossed between
      // neighbouring streams would therefore not match.
      std::string m(n, static_cast<char>('a' + (i + n) % 26));
      auto w = co_await cs[i]->Write(AsBytes(m));
      CO_ASSERT(w);
      want += m;
    }
    // Each call writes all its messages, 133023 bytes, before it reads any. The echo is compared
    // as one run of bytes, so how reads split it does not matter.
    auto r = co_await net::nettest::ReadFull(*cs[i], want.size(), 5000);
    CO_ASSERT(r);
    EXPECT_TRUE(std::string(r->begin(), r->end()) == want) << "call " << i;
  }
  // This has to run before the closes below. A count equal to calls shows that the streams share
  // the one current session, which holds only if the caller passes a transport with no other open
  // calls.
  EXPECT_EQ(t->CurrentSession()->ActiveStreams(), static_cast<size_t>(calls));
  for (auto& c : cs) (void)c->Close();
}

// Makes one call that is expected to fail and returns the error as text. The "dial: " prefix sets
// a failed dial apart from a failure that shows up in the read, and a successful read returns text
// that matches none of the expected errors.
Task<std::string> CallError(gun::TransportPtr t) {
  auto c = co_await t->Dial(context::Background());
  if (!c) co_return "dial: " + c.error().Text();
  // The write's result is not looked at, because the refusal is taken from the read that follows.
  auto w = co_await (*c)->Write(AsBytes("knock"));
  std::vector<uint8_t> b(16);
  auto r = co_await (*c)->Read(b);
  (void)(*c)->Close();
  if (r) co_return "read " + std::to_string(*r) + " bytes";
  co_return r.error().Text();
}

TEST(GunInterop, AgainstAGrpcServer) {
  int port = 0;
  Child server = StartGrpcServer(&port);
  ASSERT_TRUE(server.Running());
  RunCo([&]() -> Task<void> {
    auto t = NewTransport(port, nullptr);
    co_await EchoCalls(t, 4);
    // The server's refusal arrives as its status, not as an empty stream.
    auto deny = NewTransport(port, nullptr, "DenyService");
    std::string err = co_await CallError(deny);
    EXPECT_EQ(err, "grpc: call failed: grpc-status 7: not for you");
    // A service the server does not have.
    auto none = NewTransport(port, nullptr, "NoSuchService");
    std::string err2 = co_await CallError(none);
    // Status 12 is gRPC's UNIMPLEMENTED. Only the prefix is compared, since the message after it
    // is the server library's own wording.
    EXPECT_EQ(err2.rfind("grpc: call failed: grpc-status 12", 0), 0u) << err2;
    (void)t->Close();
    (void)deny->Close();
    (void)none->Close();
  });
}

// Three listeners: h2c and tls both pass calls on to the gRPC server in cleartext, while tls_h1
// has no http2 and so cannot choose h2 by ALPN. The pid, log and temporary paths all lie in d, and
// "daemon off" keeps nginx in the foreground as the process that was started.
std::string NginxConf(const TempDir& d, int h2c, int tls, int tls_h1, int grpc) {
  std::string up = "grpc_pass grpc://127.0.0.1:" + std::to_string(grpc) + ";";
  std::string p = d.path.string();
  return "daemon off; master_process off; worker_processes 1; pid " + p + "/nginx.pid;\n"
         "error_log " + p + "/error.log info;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + p + "/body; proxy_temp_path " + p + "/proxy;\n"
         "  fastcgi_temp_path " + p + "/fcgi; uwsgi_temp_path " + p + "/uwsgi;\n"
         "  scgi_temp_path " + p + "/scgi;\n"
         "  server { listen 127.0.0.1:" + std::to_string(h2c) + " http2;\n"
         "    location / { " + up + " } }\n"
         "  server { listen 127.0.0.1:" + std::to_string(tls) + " ssl http2;\n"
         "    ssl_certificate " + p + "/leaf.chain.pem; ssl_certificate_key " + p + "/leaf.key;\n"
         "    location / { " + up + " } }\n"
         "  server { listen 127.0.0.1:" + std::to_string(tls_h1) + " ssl;\n"
         "    ssl_certificate " + p + "/leaf.chain.pem; ssl_certificate_key " + p + "/leaf.key;\n"
         "    location / { return 200; } }\n"
         "}\n";
}

TEST(GunInterop, ThroughNginxGrpcPass) {
  if (!HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir d;
  // The certificates must exist before nginx starts, as its configuration names the leaf chain and
  // key, and before TLSTo reads the CA.
  ASSERT_TRUE(MakeCerts(d));
  int grpc = 0;
  Child server = StartGrpcServer(&grpc);
  ASSERT_TRUE(server.Running());
  std::vector<int> ports;
  Child nginx = StartPeer(
      {Listen::kTcp, Listen::kTcp, Listen::kTcp},
      [&](const std::vector<int>& p) {
        // The ports are known only inside this callback, so the configuration is written here.
        // p[0] is cleartext HTTP/2, p[1] HTTP/2 over TLS and p[2] TLS without HTTP/2; ports below
        // keeps that order.
        WriteFile(d / "nginx.conf", NginxConf(d, p[0], p[1], p[2], grpc));
        return Child({"nginx", "-p", d.path.string(), "-c", d / "nginx.conf"}, d / "nginx.out");
      },
      &ports);
  ASSERT_TRUE(nginx.Running()) << ReadText(d / "nginx.out") << ReadText(d / "error.log");
  RunCo([&]() -> Task<void> {
    auto clear = NewTransport(ports[0], nullptr);
    co_await EchoCalls(clear, 3);
    auto tls = NewTransport(ports[1], TLSTo(d));
    co_await EchoCalls(tls, 3);
    // A TLS server that does not speak HTTP/2 is refused by its ALPN answer (offered both, it
    // picks HTTP/1.1).
    auto h1 = NewTransport(ports[2], TLSTo(d, {"h2", "http/1.1"}));
    // The expected text has no "dial: " prefix: Dial succeeds here and the ALPN mismatch reaches
    // the caller through the read.
    std::string err = co_await CallError(h1);
    EXPECT_EQ(err, "http2: unexpected ALPN protocol http/1.1, want h2");
    (void)clear->Close();
    (void)tls->Close();
    (void)h1->Close();
  });
}

Child StartNghttpd(const TempDir& d, int* port, bool echo) {
  return StartPeer(
      [&](int p) {
        std::vector<std::string> argv = {"nghttpd", "--no-tls", "-d", d.path.string(),
                                         "-a", "127.0.0.1", std::to_string(p)};
        // The option goes in right after the program name, ahead of the port. Without it nghttpd
        // serves the files in d, which is what the 1 GiB test uses.
        if (echo) argv.insert(argv.begin() + 1, "--echo-upload");
        return Child(argv, d / "nghttpd.out");
      },
      port);
}

// Opens one HTTP/2 stream for path over a fresh cleartext connection, with no gun framing: the
// bytes written are the request body and the bytes read are the response body.
Task<Result<net::ConnPtr>> H2Over(int port, const std::string& path) {
  auto c = co_await DialPort(context::Background(), port);
  if (!c) co_return Fail(c.error());
  h2::H2Config cfg;
  cfg.hosts = {"127.0.0.1"};
  cfg.path = path;
  co_return co_await h2::StreamH2Conn(context::Background(), *c, cfg);
}

// nghttpd answers an upload once it has all of it: the request body ends with CloseWrite.
TEST(H2Interop, NghttpdEchoesTheUpload) {
  if (!HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd is not installed";
  TempDir d;
  int port = 0;
  Child peer = StartNghttpd(d, &port, true);
  ASSERT_TRUE(peer.Running());
  RunCo([&]() -> Task<void> {
    auto c = co_await H2Over(port, "/echo");
    CO_ASSERT(c);
    std::string want;
    // The 1 MiB message is far beyond HTTP/2's default 65535-byte window, so the write may have to
    // wait for window updates. The fills are 'f', 'e' and 'w', so messages out of order would
    // show.
    for (size_t n : {size_t{5}, size_t{16384}, size_t{1} << 20}) {
      std::string m(n, static_cast<char>('a' + n % 26));
      auto w = co_await (*c)->Write(AsBytes(m));
      CO_ASSERT(w);
      want += m;
    }
    auto wc = net::FindCapability<net::wrap::WriteCloser>(*c);
    CO_ASSERT(wc);
    auto closed = co_await wc->CloseWrite();
    CO_ASSERT(closed);
    auto r = co_await net::nettest::ReadFull(**c, want.size());
    CO_ASSERT(r);
    EXPECT_TRUE(std::string(r->begin(), r->end()) == want);
    std::vector<uint8_t> b(8);
    // One more read after the last expected byte must report EOF, which rules out both surplus
    // bytes and a stream that ended in another error.
    auto end = co_await (*c)->Read(b);
    CO_ASSERT(!end);
    EXPECT_TRUE(Is(end.error(), net::ErrEOF())) << end.error().Text();
    (void)(*c)->Close();
  });
}

TEST(H2Interop, H2oAnswersTheWholeUpload) {
  if (!HaveProgram("h2o")) GTEST_SKIP() << "h2o is not installed";
  TempDir d;
  ::chmod(d.path.c_str(), 0777);  // h2o drops to an unprivileged user
  int port = 0;
  Child peer = StartPeer(
      [&](int p) {
        // The handler reads the whole request body before it answers, so the upload must be ended
        // with CloseWrite before the test waits for the reply.
        WriteFile(d / "h2o.conf",
                  "listen:\n  host: 127.0.0.1\n  port: " + std::to_string(p) +
                      "\nerror-log: " + d / "h2o.err" +
                      "\nhosts:\n  default:\n    paths:\n      /echo:\n        mruby.handler: |\n"
                      "          Proc.new do |env|\n"
                      "            [200, {}, [env[\"rack.input\"].read]]\n"
                      "          end\n");
        return Child({"h2o", "-c", d / "h2o.conf"}, d / "h2o.out");
      },
      &port);
  ASSERT_TRUE(peer.Running()) << ReadText(d / "h2o.out");
  RunCo([&]() -> Task<void> {
    auto c = co_await H2Over(port, "/echo");
    CO_ASSERT(c);
    std::string body(300000, 'u');
    auto w = co_await (*c)->Write(AsBytes(body));
    CO_ASSERT(w);
    auto wc = net::FindCapability<net::wrap::WriteCloser>(*c);
    CO_ASSERT(wc);
    auto closed = co_await wc->CloseWrite();
    CO_ASSERT(closed);
    auto r = co_await net::nettest::ReadFull(**c, body.size());
    CO_ASSERT(r);
    EXPECT_TRUE(std::string(r->begin(), r->end()) == body);
    std::vector<uint8_t> b(8);
    auto end = co_await (*c)->Read(b);
    EXPECT_FALSE(end);
    (void)(*c)->Close();
  });
}

// key includes the colon. For "VmHWM:    12345 kB" the rest of the line goes to stoul, which skips
// the blanks, stops at " kB" and gives 12345. A key that is not found gives 0.
size_t StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
  }
  return 0;
}

// 1 GiB from nghttpd as the response body of the PUT exchange: what the session holds for the
// reader stays within the window (also while the reader pauses), and the process's peak memory
// grows by far less than the stream.
TEST(H2Interop, AGibibyteStreamsInBoundedMemory) {
  if (!HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd is not installed";
  TempDir d;
  constexpr uint64_t kTotal = uint64_t{1} << 30;
  {
    std::ofstream(d / "big.bin").close();
  }
  // truncate needs an existing file, hence the empty one made above. Extending it makes the new
  // bytes read as zeros, which the loop below checks for, without writing 1 GiB.
  ASSERT_EQ(::truncate((d / "big.bin").c_str(), kTotal), 0);
  int port = 0;
  Child peer = StartNghttpd(d, &port, false);
  ASSERT_TRUE(peer.Running());
  // VmHWM is this process's peak resident size and does not fall as memory is freed, so it is
  // taken before the stream and compared afterwards. nghttpd is a separate process and does not
  // count.
  size_t hwm_before = StatusKiB("VmHWM:");
  RunCo([&]() -> Task<void> {
    auto c = co_await H2Over(port, "/big.bin");
    CO_ASSERT(c);
    net::ConnPtr conn = *c;
    auto wc = net::FindCapability<net::wrap::WriteCloser>(conn);
    auto closed = co_await wc->CloseWrite();
    CO_ASSERT(closed);
    // The cast is unchecked and relies on H2Over returning the H2Conn itself, not a wrapper around
    // it. h is borrowed from conn and must not be used after conn is gone.
    auto* h = static_cast<h2::H2Conn*>(conn.get());
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t got = 0;
    bool paused = false;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), net::ErrEOF())) << r.error().Text();
        break;
      }
      // Samples the data instead of testing every byte: a full 65536-byte buffer gets 17 probes,
      // at 0, 4093 and so on up to 65488.
      for (size_t i = 0; i < *r; i += 4093) {
        if (buf[i] != 0) {
          ADD_FAILURE() << "corrupted at " << got + i;
          co_return;
        }
      }
      got += *r;
      if (!paused && got > (uint64_t{64} << 20)) {
        // A reader that stops: the server runs into the window, nothing more piles up.
        paused = true;
        co_await net::nettest::Sleep(std::chrono::milliseconds(300));
        EXPECT_LE(h->Session()->Buffered(), size_t{4} << 20);
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got, kTotal);
    // The check during the pause sees one moment; this peak covers the whole transfer.
    size_t peak = h->Session()->PeakBuffered();
    std::printf("1 GiB from nghttpd: %.0f MiB/s, peak received bytes held %zu KiB, "
                "VmHWM %zu -> %zu KiB\n",
                1024 / secs, peak / 1024, hwm_before, StatusKiB("VmHWM:"));
    EXPECT_LE(peak, size_t{4} << 20);
    (void)conn->Close();
  });
  // The limit is 64 MiB, a sixteenth of the stream. The subtraction is unsigned but does not wrap,
  // because the peak cannot go down.
  EXPECT_LT(StatusKiB("VmHWM:") - hwm_before, size_t{64} * 1024);
}

#ifdef VELORA_GUN_ECHO_CLIENT
// Our gun server against a C++ gRPC client (grpc++'s own HTTP/2 and message framing): a 3 MiB
// echo in messages of many sizes comes back exactly; a call to another service is not served.
TEST(GunInterop, OurServerAgainstAGrpcClient) {
  runtime::WorkerPool workers{1};
  auto ex = workers.Next();
  // Port 0 lets the kernel choose, so the real port is read back from the listener before the
  // client is started.
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
  ASSERT_TRUE(l);
  std::shared_ptr<net::TCPListener> listener = std::move(*l);
  const int port = listener->AddrPort().port();
  // Echoes whatever each read returns, at most 32 KiB, before reading again, so the client's
  // message boundaries need not survive. The loop ends at the first failed read or write, end of
  // stream included.
  gun::ConnHandler echo = [](net::ConnPtr c) -> Task<void> {
    std::vector<uint8_t> b(32 * 1024);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (!co_await c->Write(std::span<const uint8_t>(b.data(), *r))) break;
    }
    (void)c->Close();
  };
  auto handler = gun::NewServerHandler("GunService", echo, nullptr, clock::System());
  runtime::Spawn(ex, [listener, handler]() -> Task<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      // Each connection gets its own task, so the loop can accept the next one while earlier ones
      // are still served. The loop itself ends when Accept fails.
      runtime::Spawn(co_await net::asio::this_coro::executor,
                     gun::ServeHTTPCarriers(*c, handler, nullptr), "gun server conn");
    }
  }, "gun server accept");
  struct Run {
    int code;
    std::string out;
  };
  // Blocks the test thread until the client exits, while the server keeps running on the worker
  // pool. The timeout command ends a client that hangs for 60 seconds, and its exit code is then
  // not 0.
  auto run = [&](const std::string& service, size_t bytes) {
    int rc = -1;
    std::string out = ShellTrimmed(std::string("timeout 60 ") + VELORA_GUN_ECHO_CLIENT + " " +
                                       std::to_string(port) + " " + service + " " +
                                       std::to_string(bytes),
                                   &rc);
    return Run{rc, out};
  };
  // 3u << 20 is 3145728, the count expected in the client's output below.
  auto ok = run("GunService", 3u << 20);
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_NE(ok.out.find("echoed 3145728"), std::string::npos) << ok.out;
  // 404 for a path that is not the service's: grpc's UNIMPLEMENTED (12).
  auto other = run("DenyService", 10);
  EXPECT_NE(other.code, 0);
  EXPECT_NE(other.out.find("status 12"), std::string::npos) << other.out;
  // Closing is posted to the executor that runs the accept loop instead of being done from the
  // test thread. The captured shared_ptr keeps the listener alive until then.
  net::asio::post(ex, [listener] { (void)listener->Close(); });
}
#endif

}  // namespace
}  // namespace velora::e2e
