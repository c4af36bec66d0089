// A stand-in for a server-side redirect of a port range to one UDP port, for port-hopping tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velora::e2e {

// Stands in for the server-side redirect of a port range to the listener: every front port
// forwards to the server through a socket of its own and sends the answers back. Counts the
// datagrams each front port carried.
class PortRangeForwarder {
 public:
  PortRangeForwarder(int server_port, int fronts) {
    for (int i = 0; i < fronts; ++i) {
      Pair p;
      p.front = ::socket(AF_INET, SOCK_DGRAM, 0);
      p.back = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(p.front, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(p.front, reinterpret_cast<sockaddr*>(&a), &len);
      p.port = ntohs(a.sin_port);
      sockaddr_in s{};
      s.sin_family = AF_INET;
      s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      s.sin_port = htons(static_cast<uint16_t>(server_port));
      ::connect(p.back, reinterpret_cast<sockaddr*>(&s), sizeof s);
      pairs_.push_back(p);
    }
    counts_ = std::vector<std::atomic<uint64_t>>(pairs_.size());
    thread_ = std::thread([this] { Run(); });
  }
  ~PortRangeForwarder() {
    stop_ = true;
    thread_.join();
    for (auto& p : pairs_) ::close(p.front), ::close(p.back);
  }
  std::string Ports() const {
    std::string out;
    for (const auto& p : pairs_) out += (out.empty() ? "" : ",") + std::to_string(p.port);
    return out;
  }
  // The first datagrams the client sent (at most 16), as they came.
  std::vector<std::vector<uint8_t>> ClientDatagrams() const {
    std::lock_guard lock(mu_);
    return captured_;
  }
  // Front ports that carried at least `min` datagrams from the client.
  size_t PortsUsed(uint64_t min) const {
    size_t n = 0;
    for (const auto& c : counts_) n += c.load() >= min ? 1 : 0;
    return n;
  }

 private:
  struct Pair {
    int front = -1, back = -1;
    uint16_t port = 0;
    sockaddr_in client{};
    bool known = false;
  };
  void Run() {
    std::vector<pollfd> fds;
    for (const auto& p : pairs_) {
      fds.push_back({p.front, POLLIN, 0});
      fds.push_back({p.back, POLLIN, 0});
    }
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        auto& p = pairs_[i];
        if (fds[2 * i].revents & POLLIN) {
          socklen_t len = sizeof p.client;
          const ssize_t n = ::recvfrom(p.front, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&p.client), &len);
          if (n > 0) {
            p.known = true;
            counts_[i]++;
            {
              std::lock_guard lock(mu_);
              if (captured_.size() < 16) captured_.emplace_back(buf.begin(), buf.begin() + n);
            }
            (void)::send(p.back, buf.data(), static_cast<size_t>(n), 0);
          }
        }
        if (fds[2 * i + 1].revents & POLLIN) {
          const ssize_t n = ::recv(p.back, buf.data(), buf.size(), 0);
          if (n > 0 && p.known) {
            (void)::sendto(p.front, buf.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<sockaddr*>(&p.client), sizeof p.client);
          }
        }
      }
    }
  }
  std::vector<Pair> pairs_;
  std::vector<std::atomic<uint64_t>> counts_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> captured_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velora::e2e
