// TCP through the TUN listener (client namespace -> adapter -> the engine's user-space stack ->
// tunnel -> DIRECT -> veth -> server namespace) against the same iperf3 over a plain veth pair in
// the same run, with the engine's CPU time per byte; then the engine's memory per idle TCP
// connection held open through the adapter. Needs root, /dev/net/tun, ip(8) and iperf3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/common/cpu.h"
#include "common/clock/clock.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace {

using namespace std::chrono_literals;
using velora::e2e::Child;
using velora::e2e::HaveProgram;
using velora::e2e::TempDir;
using velora::e2e::WriteFile;
namespace json = boost::json;

std::string Shell(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}
int Sh(const std::string& c) { return system(c.c_str()); }

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Iperf {
  double gbps = 0;
  double bytes = 0;
};
Iperf RunIperf(const std::string& prefix, const std::string& host, int seconds, int streams) {
  auto out = Shell(prefix + "iperf3 -J -c " + host + " -t " + std::to_string(seconds) + " -P " +
                   std::to_string(streams));
  Iperf r;
  try {
    auto v = json::parse(out);
    auto& sum = v.at("end").at("sum_received");
    r.gbps = sum.at("bits_per_second").to_number<double>() / 1e9;
    r.bytes = sum.at("bytes").to_number<double>();
  } catch (...) {
  }
  return r;
}

// Moves the calling thread into a namespace made by this program.
bool EnterNs(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

sockaddr_in Addr4(const char* host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, host, &sa.sin_addr);
  return sa;
}

// In the server's namespace: answers one byte with one byte and closes, on a few threads.
class PongServer {
 public:
  PongServer(const std::string& ns, uint16_t port) {
    std::thread([this, ns, port] {
      if (!EnterNs(ns)) return;
      int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto sa = Addr4("0.0.0.0", port);
      bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      listen(ls, 4096);
      ls_ = ls;
      for (int i = 0; i < 8; ++i)
        threads_.emplace_back([ls] {
          for (;;) {
            int c = accept(ls, nullptr, nullptr);
            if (c < 0) return;
            char b;
            if (recv(c, &b, 1, 0) == 1) (void)send(c, "y", 1, MSG_NOSIGNAL);
            close(c);
          }
        });
    }).join();
  }
  ~PongServer() {
    if (ls_ >= 0) shutdown(ls_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    if (ls_ >= 0) close(ls_);
  }

 private:
  int ls_ = -1;
  std::vector<std::thread> threads_;
};

// Connections per second from the client's namespace: each of `workers` threads connects, sends
// a byte, waits for the answer and closes, for `seconds`.
double ConnectionsPerSecond(const std::string& ns, const char* host, uint16_t port, int seconds,
                            int workers, const orvane::clock::ClockPtr& clk) {
  std::atomic<long> done{0};
  const auto end = clk->Now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  const auto t0 = clk->Now();
  for (int i = 0; i < workers; ++i)
    ts.emplace_back([&] {
      if (!EnterNs(ns)) return;
      auto sa = Addr4(host, port);
      while (clk->Now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b = 0;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            send(fd, "x", 1, MSG_NOSIGNAL) == 1 && recv(fd, &b, 1, 0) == 1 && b == 'y')
          ++done;
        close(fd);
      }
    });
  for (auto& t : ts) t.join();
  return done.load() / std::chrono::duration<double>(clk->Now() - t0).count();
}

}  // namespace

int main() {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || !HaveProgram("iperf3")) {
    std::printf("skipped: needs root, /dev/net/tun and iperf3\n");
    return 0;
  }
  const std::string id = std::to_string(getpid());
  const std::string eng = "vb-eng-" + id, cli = "vb-cli-" + id, srv = "vb-srv-" + id;
  const std::string dev = ("vbt" + id).substr(0, 15);
  for (const auto& ns : {eng, cli, srv}) Sh("ip netns add " + ns);
  for (const auto& c : {
           "ip -n " + eng + " link add e0 type veth peer name s0 netns " + srv,
           // The reference: the client's namespace reaches the server over a plain veth pair.
           "ip -n " + cli + " link add r0 type veth peer name r1 netns " + srv,
           "ip -n " + eng + " link set lo up", "ip -n " + srv + " link set lo up",
           "ip -n " + cli + " link set lo up",
           "ip -n " + eng + " addr add 10.202.0.1/24 dev e0",
           "ip -n " + srv + " addr add 10.202.0.2/24 dev s0",
           "ip -n " + cli + " addr add 10.203.0.1/24 dev r0",
           "ip -n " + srv + " addr add 10.203.0.2/24 dev r1",
           "ip -n " + eng + " link set e0 up", "ip -n " + srv + " link set s0 up",
           "ip -n " + cli + " link set r0 up", "ip -n " + srv + " link set r1 up"})
    Sh(c);
  int fd = open(("/run/netns/" + eng).c_str(), O_RDONLY);
  setns(fd, CLONE_NEWNET);
  close(fd);

  TempDir home;
  const auto clk = orvane::clock::System();
  Child iperf({"ip", "netns", "exec", srv, "iperf3", "-s"});
  const std::string tools = std::string(getenv("VELORA_SOURCE_DIR") ? getenv("VELORA_SOURCE_DIR")
                                                                     : VELORA_SOURCE_DIR) +
                            "/tests/e2e/tun/tun_tools.py";
  Child hold({"ip", "netns", "exec", srv, "python3", tools, "hold-server", "9100"});
  WriteFile(home / "config.yaml",
            "mixed-port: 0\nlog-level: warning\nmode: rule\n"
            "tun:\n  enable: true\n  device: " + dev + "\n  stack: system\n"
            "  inet4-address: [198.18.0.1/30]\n  dns-hijack: []\n"
            "rules:\n  - MATCH,DIRECT\n");
  velora::testing::CoreDriver d;
  d.Invoke("initBrannoc", json::object{{"home-dir", home.path.string()}});
  d.Invoke("setupConfig", json::object{});
  d.Invoke("startListener");
  for (int i = 0; i < 50 && Sh("ip link show " + dev + " >/dev/null 2>&1") != 0; ++i)
    std::this_thread::sleep_for(100ms);
  Sh("ip link set " + dev + " netns " + cli);
  Sh("ip -n " + cli + " addr add 198.18.0.1/30 dev " + dev);
  Sh("ip -n " + cli + " link set " + dev + " up");
  Sh("ip -n " + cli + " route add 10.202.0.0/24 dev " + dev);
  std::this_thread::sleep_for(500ms);

  const std::string in_cli = "ip netns exec " + cli + " ";
  std::printf("| path | streams | throughput | engine CPU per byte |\n|---|---|---|---|\n");
  for (int streams : {1, 4}) {
    double cpu0 = benchcpu::Process(d.pid());
    auto tun = RunIperf(in_cli, "10.202.0.2", 5, streams);
    double cpu = benchcpu::Process(d.pid()) - cpu0;
    auto ref = RunIperf(in_cli, "10.203.0.2", 5, streams);
    std::printf("| TUN -> user-space stack -> DIRECT | %d | %.2f Gbit/s | %.2f ns/byte |\n", streams,
                tun.gbps, tun.bytes > 0 ? cpu * 1e9 / tun.bytes : 0.0);
    std::printf("| reference: plain veth, kernel TCP | %d | %.2f Gbit/s | - |\n", streams, ref.gbps);
  }

  // Idle connections held open through the adapter: n, then n more. The first n may reuse
  // memory the transfers above left free in the engine's heap; the second n shows what each
  // further connection costs.
  const int n = 2000;
  long rss0 = RssKiB(d.pid());
  auto hold_idle = [&](long from) {
    Child idle({"ip", "netns", "exec", cli, "python3", tools, "idle", "10.202.0.2", "9100",
                std::to_string(n), "40"});
    long rss = from;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(250ms);
      rss = std::max(rss, RssKiB(d.pid()));
    }
    return std::make_pair(std::move(idle), rss);
  };
  auto [idle1, rss1] = hold_idle(rss0);
  auto [idle2, rss2] = hold_idle(rss1);
  std::printf("\n| idle TCP connections | engine RSS before | after | per connection |\n"
              "|---|---|---|---|\n| %d | %ld KiB | %ld KiB | %.1f KiB |\n"
              "| %d more | %ld KiB | %ld KiB | %.1f KiB |\n",
              n, rss0, rss1, double(rss1 - rss0) / n, n, rss1, rss2, double(rss2 - rss1) / n);
  idle1 = Child();
  idle2 = Child();
  // New connections per second, each a one-byte exchange: through the adapter (every one a new
  // stack connection and a DIRECT dial) against the same client over the plain veth pair.
  {
    PongServer pong(srv, 9200);
    std::printf("\n| path | new connections per second (16 client threads) |\n|---|---|\n");
    double tun_cps = ConnectionsPerSecond(cli, "10.202.0.2", 9200, 5, 16, clk);
    double ref_cps = ConnectionsPerSecond(cli, "10.203.0.2", 9200, 5, 16, clk);
    std::printf("| TUN -> user-space stack -> DIRECT | %.0f |\n"
                "| reference: plain veth, kernel TCP | %.0f |\n", tun_cps, ref_cps);
  }

  iperf = Child();
  hold = Child();
  d.Invoke("stopListener");
  for (const auto& ns : {eng, cli, srv}) Sh("ip netns del " + ns + " >/dev/null 2>&1");
  return 0;
}
