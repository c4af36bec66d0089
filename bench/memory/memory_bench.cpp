// The real VeloraCore's resident memory under held connections and after a burst:
// `bench_memory [settle-seconds] [held] [burst] [rounds]` (defaults 60 2000 3000 1).
//
// The core runs from a profile whose mixed port goes DIRECT to an echo server in this process
// (its own epoll thread). Clients connect from 127.0.0.2 (so that the direct outbound's loopback
// check never takes a client for one of its own sockets), do a SOCKS5 CONNECT, echo 1,000 bytes
// and stay open. Measured from /proc/<core>/status:
//  - idle: the core after its listener is up, at rest for 3 s;
//  - per idle proxied connection: the growth from 200 held connections to `held`, divided by the
//    connections in between;
//  - the peak under a burst of `burst` connections held together, the size when they have
//    closed, and `settle` seconds later (the core's own release runs on its clock), repeated
//    `rounds` times; then once more after a forceGc call.
// Reference in the same run: microsocks with the same clients, the same per-connection figure.
// Exit code 1 when any echo failed or a connection could not be held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/core_programs.h"
#include "bench/common/fd_io.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kEcho = 1000;
constexpr int kFirst = 200;

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

using benchio::ReadFull;
using benchio::WriteFull;

// Echoes every byte back on every accepted connection, on one epoll thread.
class EchoServer {
 public:
  EchoServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4096) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("echo listen");
      std::exit(2);
    }
    port_ = ntohs(a.sin_port);
    ep_ = ::epoll_create1(0);
    ::pipe2(wake_, O_NONBLOCK);
    Add(listen_);
    Add(wake_[0]);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_);
    ::close(ep_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  uint16_t port() const { return port_; }

 private:
  void Add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void Run() {
    std::vector<epoll_event> evs(256);
    char buf[16384];
    for (;;) {
      int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == wake_[0]) return;
        if (fd == listen_) {
          for (;;) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0) break;
            open_.push_back(c);
            Add(c);
          }
          continue;
        }
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          // Echo replies are small; a full send buffer is not expected on loopback.
          (void)::write(fd, buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          std::erase(open_, fd);
        }
      }
    }
  }
  int listen_ = -1, ep_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::vector<int> open_;
  std::thread thread_;
};

// One client through a SOCKS5 server: CONNECT to the echo server, echo kEcho bytes. -1 on failure.
int OpenThrough(uint16_t socks, uint16_t echo, int i) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000002);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(socks);
  // Closed clients linger in TIME_WAIT on 127.0.0.2; address reuse keeps those ports usable.
  const int reuse = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(echo >> 8),
                               static_cast<unsigned char>(echo & 0xff)};
  unsigned char method[2], rep[10];
  std::string payload(kEcho, 'x'), back(kEcho, 0);
  std::snprintf(payload.data(), 16, "%d", i);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                  ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
                  WriteFull(fd, hello, sizeof hello) && ReadFull(fd, method, 2) &&
                  method[0] == 5 && method[1] == 0 && WriteFull(fd, req, sizeof req) &&
                  ReadFull(fd, rep, sizeof rep) && rep[1] == 0 &&
                  WriteFull(fd, payload.data(), kEcho) && ReadFull(fd, back.data(), kEcho) &&
                  back == payload;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Held {
  std::vector<int> fds;
  long rss_first = 0;  // at kFirst connections
  long rss_full = 0;
  bool ok = true;
  ~Held() { Close(); }
  void Close() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Opens n connections one after another and holds them; samples the server's RSS at kFirst and n.
void Hold(Held& h, pid_t server, uint16_t socks, uint16_t echo, int n) {
  for (int i = 0; i < n; ++i) {
    int fd = OpenThrough(socks, echo, i);
    if (fd < 0) {
      h.ok = false;
      std::fprintf(stderr, "connection %d through port %u failed\n", i, socks);
      return;
    }
    h.fds.push_back(fd);
    if (i + 1 == kFirst) {
      std::this_thread::sleep_for(500ms);
      h.rss_first = RssKiB(server);
    }
  }
  std::this_thread::sleep_for(1s);
  h.rss_full = RssKiB(server);
}

double PerConnection(const Held& h, int n) {
  return static_cast<double>(h.rss_full - h.rss_first) / (n - kFirst);
}

bool WaitPort(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int settle = argc > 1 ? std::atoi(argv[1]) : 60;
  const int held = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int burst = argc > 3 ? std::atoi(argv[3]) : 3000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 1;
  if (held <= kFirst || burst <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_memory [settle-seconds] [held>%d] [burst] [rounds]\n",
                 kFirst);
    return 2;
  }
  velora::bench::PrepareForThePrograms();

  EchoServer echo;
  bool good = true;

  // The core, from a profile: the mixed port, everything DIRECT.
  const fs::path home = fs::temp_directory_path() / ("bench_memory_" + std::to_string(getpid()));
  fs::create_directories(home);
  const int mixed = velora::e2e::FreePort();
  {
    std::ofstream f(home / "config.yaml");
    f << "mixed-port: " << mixed << "\nmode: direct\nlog-level: warning\nipv6: false\n";
  }
  velora::testing::CoreDriver core;
  if (std::string err = core.StartHome(home.string()); !err.empty()) {
    std::fprintf(stderr, "core start: %s\n", err.c_str());
    return 2;
  }
  if (!WaitPort(static_cast<uint16_t>(mixed))) {
    std::fprintf(stderr, "mixed port %d never listened\n", mixed);
    return 2;
  }
  std::this_thread::sleep_for(3s);
  const long idle = RssKiB(core.pid());
  std::printf("core idle: %.1f MiB\n", MiB(idle));

  {
    Held h;
    Hold(h, core.pid(), static_cast<uint16_t>(mixed), echo.port(), held);
    good = good && h.ok;
    if (h.ok) {
      std::printf("core: %d idle proxied connections, %.1f MiB; %.2f KiB per connection\n", held,
                  MiB(h.rss_full), PerConnection(h, held));
    }
  }
  for (int r = 1; r <= rounds; ++r) {
    Held h;
    Hold(h, core.pid(), static_cast<uint16_t>(mixed), echo.port(), burst);
    good = good && h.ok;
    h.Close();
    std::this_thread::sleep_for(1s);
    const long ended = RssKiB(core.pid());
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const long settled = RssKiB(core.pid());
    std::printf("core burst %d of %d connections: peak %.1f MiB, ended %.1f MiB, %d s later "
                "%.1f MiB (%.2fx idle)\n",
                r, burst, MiB(h.rss_full), MiB(ended), settle, MiB(settled),
                static_cast<double>(settled) / static_cast<double>(idle));
  }
  const auto gc = core.Invoke("forceGc");
  std::this_thread::sleep_for(1s);
  const long after_gc = RssKiB(core.pid());
  std::printf("core after forceGc: %.1f MiB (%.2fx idle)%s\n", MiB(after_gc),
              static_cast<double>(after_gc) / static_cast<double>(idle),
              gc.contains("result") ? "" : " (forceGc failed)");
  good = good && gc.contains("result");
  core.ClosePipe();
  (void)core.Wait();
  fs::remove_all(home);

  // The reference: microsocks with the same clients.
  const int mport = velora::e2e::FreePort();
  const pid_t ms = ::fork();
  if (ms == 0) {
    const std::string port = std::to_string(mport);
    // It logs every connection; only its memory is of interest.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(),
             static_cast<char*>(nullptr));
    _exit(127);
  }
  if (WaitPort(static_cast<uint16_t>(mport))) {
    std::this_thread::sleep_for(1s);
    const long ms_idle = RssKiB(ms);
    Held h;
    Hold(h, ms, static_cast<uint16_t>(mport), echo.port(), held);
    good = good && h.ok;
    if (h.ok) {
      std::printf("microsocks: idle %.1f MiB, %d idle proxied connections %.1f MiB; %.2f KiB per "
                  "connection\n",
                  MiB(ms_idle), held, MiB(h.rss_full), PerConnection(h, held));
    }
  } else {
    std::printf("microsocks did not start\n");
    good = false;
  }
  ::kill(ms, SIGTERM);
  ::waitpid(ms, nullptr, 0);
  return good ? 0 : 1;
}
