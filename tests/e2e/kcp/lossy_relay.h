// A UDP relay on loopback whose two directions pass through simulated links (loss, delay, rate)
// driven on the real clock: the stand-in for a lossy network path between a client and a server.
// One client at a time: datagrams from the front port go to the server, and the server's answers
// go back to the address that last sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/quic/linksim/link.h"

namespace velora::e2e {

class LossyRelay {
 public:
  using Impairment = orvane::transport::quic::linksim::Impairment;

  LossyRelay(int server_port, Impairment up, Impairment down) {
    front_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    for (int fd : {front_, back_}) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(static_cast<uint16_t>(server_port));
    ::connect(back_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    thread_ = std::thread([this, up, down] { Run(up, down); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  int Port() const { return port_; }
  uint64_t Lost() const { return lost_.load(); }
  uint64_t Delivered() const { return delivered_.load(); }

 private:
  static orvane::transport::quic::congestion::Time Now() {
    return orvane::transport::quic::congestion::Time::FromNanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  void Run(Impairment up_imp, Impairment down_imp) {
    namespace ls = orvane::transport::quic::linksim;
    ls::Simulator sim(Now());
    sockaddr_in client{};
    bool have_client = false;
    ls::Link up(sim, up_imp, [&](ls::Packet p) {
      (void)::send(back_, p.payload.data(), p.payload.size(), 0);
    });
    ls::Link down(sim, down_imp, [&](ls::Packet p) {
      if (!have_client) return;
      (void)::sendto(front_, p.payload.data(), p.payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&client), sizeof client);
    });
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      sim.RunUntil(Now());
      int wait_ms = 5;
      auto next = sim.NextEvent();
      if (!next.IsZero()) {
        auto d = (next - Now()).count() / 1'000'000;
        wait_ms = static_cast<int>(std::clamp<int64_t>(d, 0, 5));
      }
      pollfd pfd[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(pfd, 2, wait_ms) <= 0) continue;
      sim.RunUntil(Now());
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        client = from;
        have_client = true;
        up.Send(ls::Packet{static_cast<size_t>(n), std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
      for (int i = 0; i < 256; ++i) {
        ssize_t n = ::recv(back_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        down.Send(ls::Packet{static_cast<size_t>(n), std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
      lost_ = up.Stats().lost + down.Stats().lost;
      delivered_ = up.Stats().delivered + down.Stats().delivered;
    }
  }

  int front_ = -1, back_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lost_{0}, delivered_{0};
  std::thread thread_;
};

}  // namespace velora::e2e
