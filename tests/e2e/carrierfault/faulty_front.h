// A TCP front on loopback between clients and a server: it passes bytes both ways, one thread per
// connection, until told to reset every client connection (SO_LINGER 0, so the client's next
// write fails with a reset) or to stop reading from the clients (their writes fill the buffers
// and wait). A discarding sink for the streams' destination.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velora::e2e::carrierfault {

// A loopback listener on a port of the kernel's choosing.
inline int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts on its own thread and hands each connection to serve(fd) on a thread of its own; on
// destruction the listener and every connection are shut down and the threads joined.
class Acceptor {
 public:
  template <class F>
  explicit Acceptor(F serve) {
    fd_ = ListenLoopback(&port_);
    accepter_ = std::thread([this, serve] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        if (stop_) {
          ::close(c);
          return;
        }
        threads_.emplace_back([serve, c] { serve(c); });
      }
    });
  }
  ~Acceptor() { Stop(); }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      stop_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
  std::thread accepter_;
};

// Reads every connection to its end and drops the bytes.
class Sink {
 public:
  Sink()
      : acceptor_([this](int c) {
          {
            std::lock_guard lk(mu_);
            if (stopping_) ::shutdown(c, SHUT_RDWR);
            conns_.push_back(c);
          }
          char b[65536];
          while (::recv(c, b, sizeof b, 0) > 0) {
          }
        }) {}
  ~Sink() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    acceptor_.Stop();
    for (int c : conns_) ::close(c);
  }
  int Port() const { return acceptor_.Port(); }

 private:
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conns_;
  Acceptor acceptor_;
};

class FaultyFront {
 public:
  explicit FaultyFront(int server_port)
      : reset_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        stall_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        acceptor_([this, server_port](int c) { Pass(c, server_port); }) {}
  ~FaultyFront() {
    Reset();
    acceptor_.Stop();
    ::close(reset_fd_);
    ::close(stall_fd_);
  }
  int Port() const { return acceptor_.Port(); }
  // Every client connection, open or still to come, is reset.
  void Reset() { Tell(reset_fd_); }
  // No more bytes are read from the clients.
  void Stall() { Tell(stall_fd_); }
  int Connections() const { return connections_.load(); }

 private:
  // Each signal is an eventfd that stays readable once written, so that every connection, also
  // one accepted later, sees it.
  static void Tell(int fd) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  static bool Told(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // One connection: the client's bytes to the server and the server's back, each through a
  // buffer of its own so that neither side's wait holds the other up.
  void Pass(int client, int server_port) {
    ++connections_;
    int server = ConnectLoopback(server_port);
    struct Dir {
      int from, to;
      std::vector<char> buf;
      size_t off = 0;
      bool eof = false;
    } up{client, server, {}}, down{server, client, {}};
    bool broken = server < 0, stalled = Told(stall_fd_);
    while (!broken && !Told(reset_fd_)) {
      // The stall signal is watched until it came; the reset signal always.
      pollfd p[4] = {{reset_fd_, POLLIN, 0}, {client, 0, 0}, {server, 0, 0},
                     {stalled ? -1 : stall_fd_, POLLIN, 0}};
      auto want = [&](Dir& d, bool read_allowed) {
        short& in = p[d.from == client ? 1 : 2].events;
        short& out = p[d.to == client ? 1 : 2].events;
        if (d.off < d.buf.size()) {
          out |= POLLOUT;
        } else if (!d.eof && read_allowed) {
          in |= POLLIN;
        }
      };
      want(up, !stalled);
      want(down, true);
      if (::poll(p, 4, -1) < 0 && errno != EINTR) break;
      stalled = stalled || Told(stall_fd_);
      auto step = [&](Dir& d, bool read_allowed) {
        if (d.off < d.buf.size()) {
          ssize_t n = ::send(d.to, d.buf.data() + d.off, d.buf.size() - d.off,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN && errno != EINTR) broken = true;
          if (n > 0) d.off += static_cast<size_t>(n);
          if (d.off == d.buf.size()) {
            d.buf.clear();
            d.off = 0;
          }
          return;
        }
        if (d.eof || !read_allowed) return;
        char b[65536];
        ssize_t n = ::recv(d.from, b, sizeof b, MSG_DONTWAIT);
        if (n == 0) {
          d.eof = true;
          ::shutdown(d.to, SHUT_WR);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          broken = true;
        } else if (n > 0) {
          d.buf.assign(b, b + n);
        }
      };
      step(up, !stalled);
      step(down, true);
      if (up.eof && down.eof) break;
    }
    if (Told(reset_fd_)) {
      const linger l{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(client);
    if (server >= 0) ::close(server);
  }

  int reset_fd_, stall_fd_;
  std::atomic<int> connections_{0};
  Acceptor acceptor_;
};

}  // namespace velora::e2e::carrierfault
