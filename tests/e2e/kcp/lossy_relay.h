// A UDP relay on loopback whose two directions pass through simulated links (loss, delay, rate)
// driven on the real clock: the stand-in for a lossy network path between a client and a server.
// Each client address gets its own socket towards the server, whose answers go back to it.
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
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(static_cast<uint16_t>(server_port));
    ::connect(back_, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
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
  // How many client addresses (sockets) have sent through the relay.
  size_t Clients() const { return clients_.load(); }

 private:
  static orvane::transport::quic::congestion::Time Now() {
    return orvane::transport::quic::congestion::Time::FromNanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  // One upstream socket per client address, so that several clients (or one client's several
  // sockets) each get their own answers.
  struct Peer {
    sockaddr_in client{};
    int back = -1;
  };
  int PeerFor(std::vector<Peer>& peers, const sockaddr_in& from) {
    for (size_t i = 0; i < peers.size(); ++i) {
      if (peers[i].client.sin_port == from.sin_port &&
          peers[i].client.sin_addr.s_addr == from.sin_addr.s_addr) {
        return static_cast<int>(i);
      }
    }
    if (peers.empty()) {
      peers.push_back({from, back_});
    } else {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      int big = 8 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      peers.push_back({from, fd});
    }
    clients_ = peers.size();
    return static_cast<int>(peers.size() - 1);
  }
  void Run(Impairment up_imp, Impairment down_imp) {
    namespace ls = orvane::transport::quic::linksim;
    ls::Simulator sim(Now());
    std::vector<Peer> peers;
    // The peer index travels in front of the payload through the links.
    ls::Link up(sim, up_imp, [&](ls::Packet p) {
      int i = p.payload.back();
      (void)::send(peers[i].back, p.payload.data(), p.payload.size() - 1, 0);
    });
    ls::Link down(sim, down_imp, [&](ls::Packet p) {
      int i = p.payload.back();
      (void)::sendto(front_, p.payload.data(), p.payload.size() - 1, 0,
                     reinterpret_cast<sockaddr*>(&peers[i].client), sizeof peers[i].client);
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
      std::vector<pollfd> pfd = {{front_, POLLIN, 0}};
      for (auto& p : peers) pfd.push_back({p.back, POLLIN, 0});
      if (peers.empty()) pfd.push_back({back_, POLLIN, 0});
      if (::poll(pfd.data(), pfd.size(), wait_ms) <= 0) continue;
      sim.RunUntil(Now());
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size() - 1, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        int peer = PeerFor(peers, from);
        if (peer > 255) continue;
        std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
        d.push_back(static_cast<uint8_t>(peer));
        up.Send(ls::Packet{static_cast<size_t>(n), std::move(d)});
      }
      for (size_t p = 0; p < peers.size(); ++p) {
        for (int i = 0; i < 256; ++i) {
          ssize_t n = ::recv(peers[p].back, buf.data(), buf.size() - 1, MSG_DONTWAIT);
          if (n <= 0) break;
          std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
          d.push_back(static_cast<uint8_t>(p));
          down.Send(ls::Packet{static_cast<size_t>(n), std::move(d)});
        }
      }
      lost_ = up.Stats().lost + down.Stats().lost;
      delivered_ = up.Stats().delivered + down.Stats().delivered;
    }
    for (size_t p = 1; p < peers.size(); ++p) ::close(peers[p].back);
  }

  int front_ = -1, back_ = -1;
  sockaddr_in server_{};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lost_{0}, delivered_{0};
  std::atomic<size_t> clients_{0};
  std::thread thread_;
};

}  // namespace velora::e2e
