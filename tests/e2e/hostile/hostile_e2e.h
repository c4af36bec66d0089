// Small loopback peers for the hostile-client tests, on plain sockets and threads of their own:
// ByteSink keeps every byte each connection sends it (a fallback or camouflage site that shows
// exactly what it received), Tap forwards connections to a target and keeps what the client side
// sent on each (a capture of a genuine handshake), and RawConn is a client socket whose reads
// are bounded in time. For datagram inbounds: UdpTap relays each client address to a target and
// keeps what it sent, UdpSink keeps every datagram it gets, UdpPeer is a client socket on a port
// of its own, and RssKiB reads a process's resident memory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velora::e2e::hostile {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

// A connected client socket, -1 when the connect fails.
inline int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Accepts on a loopback port until destroyed; each connection runs on a thread of its own.
class Acceptor {
 public:
  virtual ~Acceptor() { Stop(); }
  int Port() const { return port_; }

 protected:
  void Start() {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stopping_) return;
          continue;
        }
        // A thread per connection that is gone with it (a flood must not leave its stacks).
        {
          std::lock_guard lk(live_mu_);
          ++live_;
        }
        std::thread([this, c] {
          Serve(c);
          std::lock_guard lk(live_mu_);
          if (--live_ == 0) live_cv_.notify_all();
        }).detach();
      }
    });
  }
  void Stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lk(open_mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    std::unique_lock lk(live_mu_);
    live_cv_.wait(lk, [this] { return live_ == 0; });
  }
  virtual void Serve(int c) = 0;
  void Track(int c) {
    std::lock_guard lk(open_mu_);
    open_.push_back(c);
    if (stopping_) ::shutdown(c, SHUT_RDWR);
  }

  std::atomic<bool> stopping_{false};

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex live_mu_, open_mu_;
  std::condition_variable live_cv_;
  size_t live_ = 0;  // connections being served
  std::vector<int> open_;
};

// Keeps what each connection sent, until that connection's end.
class ByteSink final : public Acceptor {
 public:
  ByteSink() { Start(); }
  ~ByteSink() override { Stop(); }
  // Waits until a connection has ended with at least `min` bytes (or the limit passes); the
  // bytes of the first such connection.
  Bytes WaitConnection(size_t min, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    Bytes out;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& d : done_) {
        if (d.size() >= min) {
          out = d;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  size_t Connections() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  // Every connection that has ended, in the order they ended.
  std::vector<Bytes> Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  void Serve(int c) override {
    Track(c);
    {
      std::lock_guard lk(mu_);
      ++accepted_;
    }
    Bytes got;
    uint8_t buf[16384];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    ::close(c);
    std::lock_guard lk(mu_);
    done_.push_back(std::move(got));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  size_t accepted_ = 0;
  std::vector<Bytes> done_;
};

// Forwards every connection to 127.0.0.1:target and keeps what the client side sent, all of it
// even when the target has ended its side (a camouflage site in front of a real one).
class Tap final : public Acceptor {
 public:
  explicit Tap(int target) : target_(target) { Start(); }
  ~Tap() override { Stop(); }
  // The client bytes of every connection so far, in accept order.
  std::vector<Bytes> Captured() {
    std::lock_guard lk(mu_);
    std::vector<Bytes> out;
    for (const auto& c : conns_) out.push_back(*c);
    return out;
  }
  size_t Connections() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // The client bytes of every connection that has ended, in the order they ended.
  std::vector<Bytes> Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  void Serve(int c) override {
    Track(c);
    auto rec = std::make_shared<Bytes>();
    {
      std::lock_guard lk(mu_);
      conns_.push_back(rec);
    }
    int up = DialLoopback(target_);
    if (up >= 0) Track(up);
    std::thread down([c, up] {
      uint8_t buf[16384];
      for (;;) {
        if (up < 0) break;
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(c, buf, static_cast<size_t>(n))) break;
      }
      ::shutdown(c, SHUT_WR);
    });
    bool forwarding = up >= 0;
    uint8_t buf[16384];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lk(mu_);
        rec->insert(rec->end(), buf, buf + n);
      }
      if (forwarding && !SendAll(up, buf, static_cast<size_t>(n))) forwarding = false;
    }
    if (up >= 0) ::shutdown(up, SHUT_WR);
    down.join();
    if (up >= 0) ::close(up);
    ::close(c);
    std::lock_guard lk(mu_);
    done_.push_back(*rec);
  }
  int target_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Bytes>> conns_;
  std::vector<Bytes> done_;
};

// A client socket whose reads wait at most a given time.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(DialLoopback(port)) {}
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool Connected() const { return fd_ >= 0; }
  bool Send(const Bytes& b) { return SendAll(fd_, b.data(), b.size()); }
  bool Send(const std::string& s) {
    return SendAll(fd_, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads what arrives until the peer ends the connection (true) or the limit passes (false).
  bool ReadUntilClosed(std::chrono::milliseconds limit, Bytes* got = nullptr) {
    const auto end = Clock::now() + limit;
    uint8_t buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got) got->insert(got->end(), buf, buf + n);
    }
  }
  // Reads until at least n bytes arrived, the peer ended or the limit passed.
  Bytes ReadAtLeast(size_t n, std::chrono::milliseconds limit) {
    Bytes got;
    const auto end = Clock::now() + limit;
    uint8_t buf[16384];
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A UDP socket bound to a loopback port of its own (the kernel's choice), -1 on failure.
inline int UdpLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

inline sockaddr_in LoopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A client datagram socket on a port of its own, talking to one loopback port.
class UdpPeer {
 public:
  explicit UdpPeer(int server) : fd_(UdpLoopback(&port_)), to_(LoopbackAddr(server)) {}
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool Ok() const { return fd_ >= 0; }
  int Port() const { return port_; }
  bool Send(const Bytes& d) {
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                    sizeof to_) == static_cast<ssize_t>(d.size());
  }
  // The next datagram from the server within limit; empty when none came.
  Bytes Recv(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    uint8_t buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() < 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n >= 0) return Bytes(buf, buf + n);
    }
  }
  // Every datagram queued now, without waiting; their total size.
  size_t Drain(size_t* count = nullptr) {
    uint8_t buf[65536];
    size_t total = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return total;
      total += static_cast<size_t>(n);
      if (count) ++*count;
    }
  }

 private:
  int port_ = 0;
  int fd_;
  sockaddr_in to_;
};

// Keeps every datagram it gets, with the sender's port.
class UdpSink {
 public:
  UdpSink() : fd_(UdpLoopback(&port_)) {
    thread_ = std::thread([this] {
      uint8_t buf[65536];
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::lock_guard lk(mu_);
        got_.push_back(Bytes(buf, buf + n));
      }
    });
  }
  ~UdpSink() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<Bytes> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  int port_ = 0;
  int fd_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Bytes> got_;
  std::thread thread_;
};

// Relays every client address to 127.0.0.1:target through an upstream socket of its own and keeps
// the datagrams each client sent, in arrival order.
class UdpTap {
 public:
  explicit UdpTap(int target) : fd_(UdpLoopback(&port_)), target_(LoopbackAddr(target)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpTap() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
    for (auto& c : clients_) ::close(c.up);
  }
  int Port() const { return port_; }
  // The datagrams of every client so far, in the order the clients came.
  std::vector<std::vector<Bytes>> Captured() {
    std::lock_guard lk(mu_);
    std::vector<std::vector<Bytes>> out;
    for (const auto& c : clients_) out.push_back(c.sent);
    return out;
  }

 private:
  struct Client {
    sockaddr_in addr;
    int up;
    std::vector<Bytes> sent;
  };
  void Run() {
    uint8_t buf[65536];
    while (!stopping_) {
      std::vector<pollfd> ps{{fd_, POLLIN, 0}};
      {
        std::lock_guard lk(mu_);
        for (const auto& c : clients_) ps.push_back({c.up, POLLIN, 0});
      }
      if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
      if (ps[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          std::lock_guard lk(mu_);
          Client* c = nullptr;
          for (auto& k : clients_) {
            if (k.addr.sin_port == from.sin_port) c = &k;
          }
          if (!c) {
            int up = UdpLoopback(nullptr);
            clients_.push_back({from, up, {}});
            c = &clients_.back();
          }
          c->sent.push_back(Bytes(buf, buf + n));
          ::sendto(c->up, buf, static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
        }
      }
      for (size_t i = 1; i < ps.size(); ++i) {
        if (!(ps[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) continue;
        std::lock_guard lk(mu_);
        for (const auto& c : clients_) {
          if (c.up == ps[i].fd) {
            ::sendto(fd_, buf, static_cast<size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr);
          }
        }
      }
    }
  }
  int port_ = 0;
  int fd_;
  sockaddr_in target_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::deque<Client> clients_;  // stable addresses while the loop holds one
  std::thread thread_;
};

// The resident memory of a process in KiB (0 when it cannot be read).
inline long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace velora::e2e::hostile
