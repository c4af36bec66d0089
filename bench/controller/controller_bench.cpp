// The controller's two heavy listings over loopback HTTP/1.1 with keep-alive: GET /proxies with
// 2,000 proxies and GET /connections with 10,000 tracked connections, requests per second and
// p99 latency. References in the same run: GET / (the server and authentication alone) and the
// same two JSON texts built in-process without HTTP.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adapter/outbound/builtin.h"
#include "adapter/proxy.h"
#include "common/net/pipe.h"
#include "hub/route/route.h"
#include "log/log.h"
#include "tunnel/statistic/statistic.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testing.h"
#include "adapter/outbound/outbound_testing.h"

using namespace orvane;

namespace {

constexpr const char* kSecret = "bench-secret";

struct Engine {
  runtime::Runtime rt{runtime::Runtime::Options{2, 1}};
  std::unique_ptr<tunnel::statistic::Manager> stats = std::make_unique<tunnel::statistic::Manager>();
  tunnel::TunnelPtr tun;
  std::vector<std::shared_ptr<tunnel::statistic::TcpTracker>> trackers;
  std::vector<net::ConnPtr> peers;
  std::unique_ptr<hub::route::Controller> controller;
  std::filesystem::path home;
  int port = 0;

  Engine() {
    log::SetLevel(log::LogLevel::kError);
    tun = tunnel::NewTunnel({.workers = &rt.Workers(), .clock = clock::System(), .stats = stats.get()});
    tunnel::ProxyMap proxies;
    auto env = adapter::outbound::testing::TestEnvironment();
    for (int i = 0; i < 2000; ++i) {
      proxies["proxy-" + std::to_string(i)] = adapter::NewProxy(adapter::outbound::NewDirect(env), {});
    }
    tun->UpdateProxies(std::move(proxies), {});
    // 10,000 tracked connections over in-memory pipes.
    auto ex = rt.Workers().At(0).GetExecutor();
    boost::asio::co_spawn(
        ex,
        [this]() -> net::Task<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          for (int i = 0; i < 10000; ++i) {
            auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1024);
            auto cc = std::make_shared<tunnel::testing::ChainConn>(a, "DIRECT");
            auto m = std::make_shared<constant::Metadata>();
            m->host = "host-" + std::to_string(i) + ".example.test";
            m->dst_port = 443;
            trackers.push_back(tunnel::statistic::NewTCPTracker(cc, stats.get(), m, nullptr, 0, 0, false));
            peers.push_back(b);
          }
        },
        boost::asio::use_future)
        .get();
    home = std::filesystem::temp_directory_path() / ("bench-controller-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    hub::route::Deps d;
    d.runtime = &rt;
    d.clock = clock::System();
    d.paths = std::make_shared<constant::path::Record>(constant::path::PosixRules(), home.string(),
                                                       false, std::vector<std::string>{});
    d.inbound_settings = std::make_shared<adapter::inbound::Settings>();
    d.tunnel = tun;
    d.stats = stats.get();
    controller = std::make_unique<hub::route::Controller>(std::move(d));
    hub::route::Config c;
    c.Addr = "127.0.0.1:0";
    c.Secret = kSecret;
    controller->ReCreateServer(c);
    for (int i = 0; i < 500 && controller->BoundAddr(hub::route::kTCP).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string a = controller->BoundAddr(hub::route::kTCP);
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~Engine() {
    controller.reset();
    std::filesystem::remove_all(home);
  }
};

Engine& E() {
  static Engine* e = new Engine();
  return *e;
}

// A blocking keep-alive client: one request, the whole answer (by Content-Length).
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~Client() { ::close(fd_); }
  size_t Get(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      kSecret + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) std::abort();
    buf_.clear();
    size_t head_end = std::string::npos, length = 0;
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) std::abort();
      buf_.append(tmp, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = buf_.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        if (!buf_.starts_with("HTTP/1.1 200")) std::abort();
        size_t cl = buf_.find("Content-Length: ");
        length = std::stoul(buf_.substr(cl + 16));
      }
      if (buf_.size() >= head_end + 4 + length) return length;
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

void RunRequests(benchmark::State& state, const std::string& path) {
  auto& e = E();
  Client c(e.port);
  std::vector<double> lat;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bytes += c.Get(path);
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  state.counters["p99_us"] = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(lat.size()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Hello(benchmark::State& state) { RunRequests(state, "/"); }
void BM_Proxies2000(benchmark::State& state) { RunRequests(state, "/proxies"); }
void BM_Connections10000(benchmark::State& state) { RunRequests(state, "/connections"); }

// References: the listing texts without HTTP.
void BM_RefProxiesJson(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    boost::json::object proxies;
    for (const auto& [name, p] : *e.tun->Proxies()) proxies[name] = boost::json::parse(*p->MarshalJSON());
    std::string s = boost::json::serialize(boost::json::object{{"proxies", std::move(proxies)}});
    benchmark::DoNotOptimize(s);
  }
}
void BM_RefConnectionsJson(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    std::string s = e.stats->Snapshot().MarshalJSON();
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

BENCHMARK(BM_Hello)->UseRealTime();
BENCHMARK(BM_Proxies2000)->UseRealTime();
BENCHMARK(BM_Connections10000)->UseRealTime();
BENCHMARK(BM_RefProxiesJson)->UseRealTime();
BENCHMARK(BM_RefConnectionsJson)->UseRealTime();
BENCHMARK_MAIN();
