// Test doubles of the tunnel for listener tests and benchmarks (header only, not linked into the
// engine):
// RecordingTunnel keeps every connection record and closes the connection, DirectTunnel also
// reaches the destination directly (IP literals and "localhost" only) and relays, so that real
// clients get real answers end to end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "common/net/packet/packet.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "constant/tunnel.h"

namespace orvane::listener::testing {

// Whether a TCP connect to 127.0.0.1:`port` is accepted: a listener is up on it.
inline bool AcceptsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class NullNatTable final : public constant::NatTable {
 public:
  bool AddForLocalConn(const std::string&, const std::string&, net::PacketConnPtr) override {
    return false;
  }
  void Delete(const std::string&) override {}
  void DeleteForLocalConn(const std::string&, const std::string&) override {}
  void DeleteLockForLocalConn(const std::string&, const std::string&) override {}
  net::PacketConnPtr GetForLocalConn(const std::string&, const std::string&) override {
    return nullptr;
  }
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string&, std::function<constant::PacketSenderPtr()> maker) override {
    return {maker(), false};
  }
  std::pair<std::shared_ptr<async::Latch>, bool> GetOrCreateLockForLocalConn(
      const std::string&, const std::string&) override {
    return {std::make_shared<async::Latch>(0), true};
  }
  void RangeForLocalConn(
      const std::string&,
      const std::function<bool(const std::string&, const net::PacketConnPtr&)>&) override {}
};

class RecordingTunnel : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(m);
    co_await Serve(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    Record(m);
    ServePacket(std::move(packet), std::move(m));
  }
  constant::NatTable& NatTable() override { return nat_; }

  std::vector<constant::MetadataPtr> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return records_.size();
  }
  // Waits until n records arrived; false when they did not within a generous bound (a hang
  // guard, not a timing assertion).
  bool WaitFor(size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return records_.size() >= n; });
  }

 protected:
  virtual net::Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) {
    (void)conn->Close();
    co_return;
  }
  virtual void ServePacket(constant::UDPPacketPtr packet, constant::MetadataPtr) { packet->Drop(); }

 private:
  void Record(const constant::MetadataPtr& m) {
    std::lock_guard lk(mu_);
    records_.push_back(m->Clone());
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<constant::MetadataPtr> records_;
  NullNatTable nat_;
};

// The destination's address: an IP literal, or "localhost" for the IPv4 loopback.
inline std::optional<netip::AddrPort> DirectDestination(const constant::Metadata& m) {
  if (m.dst_ip.IsValid()) return netip::AddrPort(m.dst_ip, m.dst_port);
  if (m.host == "localhost") return netip::AddrPort(netip::MustParseAddr("127.0.0.1"), m.dst_port);
  if (auto a = netip::ParseAddr(m.host)) return netip::AddrPort(*a, m.dst_port);
  return std::nullopt;
}

class DirectTunnel : public RecordingTunnel {
 public:
  explicit DirectTunnel(runtime::WorkerPool& workers) : workers_(workers) {}

 protected:
  net::Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr m) override {
    auto dst = DirectDestination(*m);
    if (!dst) {
      (void)conn->Close();
      co_return;
    }
    auto up = co_await net::DialTCP(context::Background(), *dst);
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await net::wrap::Relay(std::move(conn), std::move(*up), orvane::clock::System());
  }

  void ServePacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    auto dst = DirectDestination(*m);
    auto from = packet->LocalAddr();
    if (!dst || !from) {
      packet->Drop();
      return;
    }
    net::PacketConnPtr pc;
    {
      std::lock_guard lk(mu_);
      auto& s = sessions_[from->String()];
      if (!s) {
        auto ex = workers_.Next();
        auto c = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
        if (!c) {
          packet->Drop();
          return;
        }
        s = net::packet::NewEnhancePacketConn(*c);
        runtime::Spawn(ex, Replies(s, packet), "direct udp replies");
      }
      pc = s;
    }
    std::vector<uint8_t> data(packet->Data().begin(), packet->Data().end());
    packet->Drop();
    runtime::Spawn(
        pc->GetExecutor(),
        [pc, data = std::move(data), to = netip::UDPAddrFrom(*dst)]() -> net::Task<void> {
          (void)co_await pc->WriteTo(data, *to);
        },
        "direct udp send");
  }

 public:
  ~DirectTunnel() override {
    std::lock_guard lk(mu_);
    for (auto& [k, pc] : sessions_) (void)pc->Close();
  }

 private:
  static net::Task<void> Replies(net::PacketConnPtr pc, constant::UDPPacketPtr first) {
    for (;;) {
      auto d = co_await pc->WaitReadFrom();
      if (!d) co_return;
      (void)co_await first->WriteBack(d->data.Bytes(), d->addr);
    }
  }

  runtime::WorkerPool& workers_;
  std::mutex mu_;
  std::map<std::string, net::PacketConnPtr> sessions_;
};

}  // namespace orvane::listener::testing
