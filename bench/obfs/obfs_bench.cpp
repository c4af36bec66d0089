// The simple-obfs data path: a loopback relay of Shadowsocks (aes-128-gcm) streams with the http
// or tls camouflage between the two hops, next to the same relay without camouflage in the same
// run, and the same chains of the peer programs (ss-local -> obfs-local -> obfs-server ->
// ss-server, and ss-local -> ss-server) when shadowsocks-libev and simple-obfs are installed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/net/tcp.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/simple-obfs/obfs.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace net = orvane::net;
namespace ss = orvane::transport::shadowsocks;
namespace obfs = orvane::transport::simpleobfs;

constexpr size_t kRelayBytes = 64u << 20;
const asio::ip::address kLo = asio::ip::make_address("127.0.0.1");

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {kLo, 0});
  return a.local_endpoint().port();
}

// Waits for a peer program to listen (a benchmark, not a test: polling is fine here).
bool WaitTcp(uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({kLo, port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Counts what arrives and reports each finished connection's byte count.
struct Sink {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {kLo, 0}};
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::thread th;
  Sink() {
    th = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        acc.accept(s, ec);
        if (ec || stop) return;
        std::vector<uint8_t> buf(65536);
        size_t total = 0;
        for (;;) {
          size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          total += n;
        }
        done += total;
      }
    });
  }
  ~Sink() {
    stop = true;
    asio::io_context wake;
    asio::ip::tcp::socket s(wake);
    boost::system::error_code ec;
    s.connect(acc.local_endpoint(), ec);
    th.join();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
};

// Sends kRelayBytes through a SOCKS5 CONNECT (or plain) and waits for the sink to have them all.
void Push(uint16_t port, bool socks, Sink& sink) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({kLo, port});
  s.set_option(asio::ip::tcp::no_delay(true));
  if (socks) {
    uint8_t hello[] = {5, 1, 0};
    asio::write(s, asio::buffer(hello));
    uint8_t rep[2];
    asio::read(s, asio::buffer(rep));
    uint16_t p = sink.port();
    uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(p >> 8), uint8_t(p)};
    asio::write(s, asio::buffer(req));
    uint8_t rep2[10];
    asio::read(s, asio::buffer(rep2));
  }
  size_t before = sink.done.load();
  std::vector<uint8_t> buf(65536, 0x61);
  for (size_t sent = 0; sent < kRelayBytes; sent += buf.size()) asio::write(s, asio::buffer(buf));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  while (sink.done.load() < before + kRelayBytes)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Our two hops, each on its own thread: "local" takes plain connections and forwards them framed
// (and disguised when mode is set) to "server", which undoes both towards the sink.
struct OurRelay {
  asio::io_context local_io, server_io;
  std::shared_ptr<net::TCPListener> local_l, server_l;
  ss::core::CipherPtr cipher;
  std::string mode;
  uint16_t sink_port;
  std::thread t1, t2;

  OurRelay(std::string m, uint16_t sink) : mode(std::move(m)), sink_port(sink) {
    cipher = *ss::core::PickCipher("aes-128-gcm", {}, "bench");
    auto lo = orvane::netip::MustParseAddrPort("127.0.0.1:0");
    local_l = std::move(*net::TCPListener::Listen(local_io.get_executor(), lo));
    server_l = std::move(*net::TCPListener::Listen(server_io.get_executor(), lo));
    asio::co_spawn(local_io, LocalLoop(), asio::detached);
    asio::co_spawn(server_io, ServerLoop(), asio::detached);
    t1 = std::thread([this] { local_io.run(); });
    t2 = std::thread([this] { server_io.run(); });
  }
  ~OurRelay() {
    asio::post(local_io, [this] { local_l->Close(); });
    asio::post(server_io, [this] { server_l->Close(); });
    t1.join();
    t2.join();
  }
  uint16_t port() const { return local_l->AddrPort().port(); }

  net::Task<void> LocalConn(net::ConnPtr in) {
    auto up = co_await net::DialTCP(orvane::context::Background(), server_l->AddrPort());
    if (!up) co_return;
    net::ConnPtr carrier = *up;
    if (mode == "http") carrier = std::make_shared<obfs::HTTPObfs>(carrier, "cdn.example", "80");
    if (mode == "tls") carrier = std::make_shared<obfs::TLSObfs>(carrier, "cdn.example");
    auto framed = std::static_pointer_cast<net::Conn>(cipher->StreamConn(carrier));
    uint8_t addr[] = {1, 127, 0, 0, 1, uint8_t(sink_port >> 8), uint8_t(sink_port)};
    co_await framed->Write(addr);
    co_await static_cast<ss::shadowaead::Conn&>(*framed).ReadFrom(*in);
    framed->Close();
    in->Close();
  }
  net::Task<void> LocalLoop() {
    for (;;) {
      auto c = co_await local_l->Accept();
      if (!c) co_return;
      asio::co_spawn(local_io, LocalConn(*c), asio::detached);
    }
  }
  net::Task<void> ServerConn(net::ConnPtr raw) {
    if (mode == "http") raw = std::make_shared<obfs::HTTPObfsServer>(raw);
    if (mode == "tls") raw = std::make_shared<obfs::TLSObfsServer>(raw);
    auto framed = cipher->StreamConn(raw);
    uint8_t addr[7];
    for (size_t got = 0; got < sizeof addr;) {
      auto r = co_await framed->Read({addr + got, sizeof addr - got});
      if (!r) co_return;
      got += *r;
    }
    auto down = co_await net::DialTCP(
        orvane::context::Background(),
        orvane::netip::MustParseAddrPort("127.0.0.1:" + std::to_string(addr[5] << 8 | addr[6])));
    if (!down) co_return;
    co_await static_cast<ss::shadowaead::Conn&>(*framed).WriteTo(**down);
    (*down)->Close();
    framed->Close();
  }
  net::Task<void> ServerLoop() {
    for (;;) {
      auto c = co_await server_l->Accept();
      if (!c) co_return;
      asio::co_spawn(server_io, ServerConn(*c), asio::detached);
    }
  }
};

void BM_RelayOurs(benchmark::State& state, const char* mode) {
  Sink sink;
  OurRelay relay(mode, sink.port());
  for (auto _ : state) Push(relay.port(), false, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

// ss-local -> [obfs-local -> obfs-server ->] ss-server -> sink.
void BM_RelayPeers(benchmark::State& state, const char* mode) {
  Sink sink;
  const std::string m = mode;
  uint16_t sp = FreePort(), lp = FreePort(), osp = FreePort(), olp = FreePort();
  Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(sp), "-k", "bench", "-m",
                "aes-128-gcm"});
  std::unique_ptr<Child> obfs_server, obfs_local;
  uint16_t ss_target = sp;
  if (!m.empty()) {
    obfs_server = std::make_unique<Child>(
        std::vector<std::string>{"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(osp),
                                 "--obfs", m, "-r", "127.0.0.1:" + std::to_string(sp)});
    obfs_local = std::make_unique<Child>(std::vector<std::string>{
        "obfs-local", "-s", "127.0.0.1", "-p", std::to_string(osp), "-b", "127.0.0.1", "-l",
        std::to_string(olp), "--obfs", m, "--obfs-host", "cdn.example"});
    ss_target = olp;
    if (!obfs_server->ok() || !obfs_local->ok() || !WaitTcp(osp) || !WaitTcp(olp)) {
      state.SkipWithError("obfs-server/obfs-local not available");
      return;
    }
  }
  Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_target), "-b", "127.0.0.1",
               "-l", std::to_string(lp), "-k", "bench", "-m", "aes-128-gcm"});
  if (!server.ok() || !local.ok() || !WaitTcp(sp) || !WaitTcp(lp)) {
    state.SkipWithError("ss-server/ss-local not available");
    return;
  }
  for (auto _ : state) Push(lp, true, sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * kRelayBytes);
}

BENCHMARK_CAPTURE(BM_RelayOurs, plain, "")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayOurs, http, "http")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayOurs, tls, "tls")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayPeers, plain, "")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayPeers, http, "http")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_RelayPeers, tls, "tls")->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
