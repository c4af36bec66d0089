// Pieces of the load tests: the resident size of a process, a source that writes as fast as each
// connection takes, and SOCKS5 clients on raw descriptors (a small receive buffer on request).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velora::e2e::load {

// VmRSS of /proc/<pid>/status in bytes; 0 when it cannot be read.
inline uint64_t ResidentBytes(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

inline double MiB(uint64_t b) { return static_cast<double>(b) / (1 << 20); }

// A loopback TCP listener on a port of the kernel's choosing (the socket is kept).
inline int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts connections and writes to each, from a thread of its own, as fast as it is taken, until
// the connection fails or the source is destroyed. Counts the bytes written.
class FastSource {
 public:
  FastSource() {
    fd_ = ListenLoopback(&port_);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        if (stop_) {
          ::close(c);
          return;
        }
        conns_.push_back(c);
        writers_.emplace_back([this, c] {
          std::vector<char> b(64 * 1024, 'x');
          for (;;) {
            ssize_t n = ::send(c, b.data(), b.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent_ += static_cast<uint64_t>(n);
          }
        });
      }
    });
  }
  ~FastSource() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : writers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  uint64_t Sent() const { return sent_.load(); }
  size_t Accepted() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::mutex mu_;
  bool stop_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> writers_;
  std::thread accepter_;
};

// Accepts connections with a receive buffer of 4 KiB and reads each at a crawl, from a thread of
// its own: chunk bytes, then a pause, until it has read total bytes; then closes it. The pause
// paces the reader; it waits for nothing.
class SlowSink {
 public:
  SlowSink(size_t chunk, size_t total, std::chrono::milliseconds pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listening socket, the small buffer is what accepted sockets start with.
    const int rcvbuf = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1024) == 0) {
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    accepter_ = std::thread([this, chunk, total, pause] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        if (stop_) {
          ::close(c);
          return;
        }
        readers_.emplace_back([this, c, chunk, total, pause] {
          std::vector<char> b(chunk);
          size_t got = 0;
          while (got < total && !stop_flag_.load()) {
            ssize_t n = ::recv(c, b.data(), b.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            std::this_thread::sleep_for(pause);
          }
          if (got >= total) done_++;
          ::close(c);
        });
      }
    });
  }
  ~SlowSink() {
    stop_flag_ = true;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : readers_) t.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Connections read to their total.
  int Done() const { return done_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> done_{0};
  std::atomic<bool> stop_flag_{false};
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::thread> readers_;
  std::thread accepter_;
};

// Reads exactly n bytes (blocking); false on end of stream or error.
inline bool ReadExact(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT through the proxy port to 127.0.0.1:target: the connected descriptor, or -1.
// rcvbuf > 0 sets the receive buffer before the connect, so the window the kernel offers stays
// that small.
// The client's address is 127.0.0.2, so that a core's check for connections to itself never
// takes a client for one of its own outgoing sockets.
inline int SocksDial(int proxy, int target, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000002);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t req[] = {5,
                         1,
                         0,
                         5,
                         1,
                         0,
                         1,
                         127,
                         0,
                         0,
                         1,
                         static_cast<uint8_t>(target >> 8),
                         static_cast<uint8_t>(target & 0xff)};
  uint8_t hello[2], reply[10];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req) ||
      !ReadExact(fd, hello, sizeof hello) || hello[1] != 0 || !ReadExact(fd, reply, sizeof reply) ||
      reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Echoes every byte back on every accepted connection, on one epoll thread; counts the
// connections it has open.
class EpollEcho {
 public:
  EpollEcho() {
    listen_ = ListenLoopback(&port_);
    ::fcntl(listen_, F_SETFL, O_NONBLOCK);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    ::pipe2(wake_, O_NONBLOCK | O_CLOEXEC);
    Add(listen_);
    Add(wake_[0]);
    thread_ = std::thread([this] { Run(); });
  }
  ~EpollEcho() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_);
    ::close(ep_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int Port() const { return port_; }
  size_t Open() const { return count_.load(); }
  // Closes every connection from this side. Whoever closes first keeps the TIME_WAIT entry: here
  // that is the echo's own port, not the ephemeral ports the proxies dialled from, which
  // thousands of entries would use up for every other test on the machine.
  void CloseFirst() { (void)!::write(wake_[1], "c", 1); }

 private:
  void Add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void Run() {
    std::vector<epoll_event> evs(256);
    std::vector<char> buf(16384);
    for (;;) {
      int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == wake_[0]) {
          char what = 'x';
          (void)!::read(wake_[0], &what, 1);
          if (what != 'c') return;
          for (int c : open_) ::close(c);
          open_.clear();
          count_ = 0;
          continue;
        }
        if (fd == listen_) {
          for (;;) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            open_.insert(c);
            count_ = open_.size();
            Add(c);
          }
          continue;
        }
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r > 0) {
          // The echoes are small: a full send buffer does not happen on loopback.
          (void)!::write(fd, buf.data(), static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          open_.erase(fd);
          count_ = open_.size();
        }
      }
    }
  }
  int listen_ = -1, ep_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::set<int> open_;
  std::atomic<size_t> count_{0};
  std::thread thread_;
};

// Waits (up to limit in all) until each held connection has seen its end come back from the
// echo (EOF or a reset), so that closing it afterwards leaves no TIME_WAIT on its port.
inline void AwaitEnds(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char b[4096];
  for (int fd : fds) {
    if (fd < 0) continue;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return;
      if (::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) break;
    }
  }
}

// SOCKS5 CONNECT through proxy to the echo at 127.0.0.1:echo, then n bytes echoed: the held
// descriptor, or -1.
inline int EchoedConnection(int proxy, int echo, size_t n = 1000) {
  int fd = SocksDial(proxy, echo);
  if (fd < 0) return -1;
  std::string out(n, 'e'), back(n, 0);
  if (::send(fd, out.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n) ||
      !ReadExact(fd, back.data(), n) || back != out) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens n echoed connections from `threads` threads at once; the descriptors (-1 for a failure).
inline std::vector<int> OpenEchoed(int proxy, int echo, int n, int threads = 16) {
  std::vector<int> fds(static_cast<size_t>(n), -1);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < n; i += threads)
        fds[static_cast<size_t>(i)] = EchoedConnection(proxy, echo);
    });
  }
  for (auto& t : ts) t.join();
  return fds;
}

// Raises this process's descriptor limit to its hard limit (the cores it starts inherit it).
inline void RaiseFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace velora::e2e::load
