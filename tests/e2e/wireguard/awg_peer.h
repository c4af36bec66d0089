// An AmneziaWG peer of our own for the outbound's tests, and a UDP relay that records the wire.
// The peer is our WireGuard device (responder role) with the AmneziaWG parameters the test gives,
// on a UDP socket of 127.0.0.1; its tunnel ends in a user-space IP stack that accepts every TCP
// connection and connects it to the same destination on the loopback, so that a web server on
// 127.0.0.1 answers through the tunnel. The relay sits between the outbound and the peer and
// keeps every datagram in both directions. Header only, tests only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/base64/base64.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "component/ipstack/stack.h"
#include "transport/wireguard/device.h"

namespace velora::e2e {

namespace awg {
namespace ipstack = orvane::component::ipstack;
namespace net = orvane::net;
namespace wg = orvane::transport::wireguard;
using Bytes = std::vector<uint8_t>;

inline std::string Base64(const wg::Key& k) {
  return orvane::base64::Encode(orvane::base64::kStdEncoding,
                                std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// The device's datagrams over one bound UDP socket.
class SocketBind final : public wg::Bind {
 public:
  explicit SocketBind(net::PacketConnPtr c) : c_(std::move(c)) {}
  net::Task<orvane::Status> Send(std::span<const uint8_t> d, const orvane::netip::AddrPort& to) override {
    auto n = co_await c_->WriteTo(d, *orvane::netip::UDPAddrFrom(to));
    if (!n) co_return orvane::Fail(n.error());
    co_return orvane::Ok();
  }
  net::Task<orvane::Result<std::pair<size_t, orvane::netip::AddrPort>>> Receive(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await c_->ReadFrom(b);
      if (!r) co_return orvane::Fail(r.error());
      auto from = r->addr ? r->addr->GetAddrPort() : std::nullopt;
      if (from) co_return std::pair{r->n, *from};
    }
  }
  bool Closed() const override { return closed_; }
  void Close() override {
    closed_ = true;
    (void)c_->Close();
  }

 private:
  net::PacketConnPtr c_;
  std::atomic<bool> closed_{false};
};

// Connects the tunnel's TCP connections to their destinations on the loopback.
class LoopbackTcp final : public ipstack::Handler {
 public:
  explicit LoopbackTcp(net::Executor ex) : ex_(std::move(ex)) {}
  void HandleTCP(net::ConnPtr conn, orvane::netip::AddrPort, orvane::netip::AddrPort dst) override {
    orvane::runtime::Spawn(
        ex_,
        [conn, dst]() -> net::Task<void> {
          auto ctx = orvane::context::WithClock(orvane::context::Background(), orvane::clock::System());
          auto up = co_await net::DialTCP(ctx, dst);
          if (!up) {
            (void)conn->Close();
            co_return;
          }
          (void)co_await net::wrap::Relay(conn, *up, orvane::clock::System());
        },
        "awg peer tcp");
  }
  void HandleUDP(net::PacketConnPtr flow, orvane::netip::AddrPort, orvane::netip::AddrPort) override {
    (void)flow->Close();
  }
  ipstack::PingAction HandlePing(const orvane::netip::Addr&, const orvane::netip::Addr&) override {
    return ipstack::PingAction::kReply;
  }

 private:
  net::Executor ex_;
};

}  // namespace awg

class AwgPeer {
 public:
  // device_lines: the AmneziaWG keys ("jc=3\n..."); client: the outbound's public key; allowed:
  // the outbound's tunnel address.
  AwgPeer(orvane::transport::wireguard::Engine engine, const std::string& device_lines,
          const orvane::transport::wireguard::Key& client, const std::string& allowed) {
    namespace wg = awg::wg;
    auto ex = io_.get_executor();
    auto sock = awg::net::UDPConn::Listen(ex, orvane::netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    if (!sock) return;
    port_ = (*sock)->LocalAddrPort().port();
    awg::ipstack::Options so;
    so.promiscuous = true;
    so.mtu = 1420;
    so.clock = orvane::clock::System();
    auto st = awg::ipstack::Stack::New(ex, so, std::make_shared<awg::LoopbackTcp>(ex));
    if (!st) return;
    auto d = wg::Device::New({.ex = ex, .clock = orvane::clock::System(),
                              .bind = std::make_shared<awg::SocketBind>(*sock), .stack = *st, .engine = engine});
    if (!d) return;
    const wg::Key priv = wg::NewPrivateKey();
    public_key_ = wg::PublicKey(priv);
    auto s = (*d)->IpcSet("private_key=" + wg::KeyHex(priv) + "\n" + device_lines + "public_key=" +
                          wg::KeyHex(client) + "\nallowed_ip=" + allowed + "\n");
    if (!s) {
      error_ = s.error().Text();
      return;
    }
    dev_ = *d;
    dev_->Up();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AwgPeer() {
    if (dev_) (void)dev_->Close();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return dev_ != nullptr; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string PublicKeyBase64() const { return awg::Base64(public_key_); }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
  orvane::transport::wireguard::DevicePtr dev_;
  orvane::transport::wireguard::Key public_key_{};
  std::string error_ = "not started";
  int port_ = 0;
};

// A UDP relay on 127.0.0.1: what arrives on port() goes to the target port, answers go back to
// the last sender; every datagram is kept with its direction (0: towards the target).
class RecordingRelay {
 public:
  explicit RecordingRelay(int target) {
    front_ = Bound(0);
    back_ = Bound(target);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(front_);
    close(back_);
  }
  int port() const { return port_; }
  std::vector<std::pair<int, awg::Bytes>> Datagrams() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  static int Bound(int connect_port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (connect_port) {
      a.sin_port = htons(uint16_t(connect_port));
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    return s;
  }
  void Loop() {
    awg::Bytes buf(65536);
    sockaddr_in client{};
    bool have_client = false;
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t n = sizeof client;
        ssize_t k = recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &n);
        if (k >= 0) {
          have_client = true;
          Keep(0, k, buf);
          (void)send(back_, buf.data(), size_t(k), 0);
        }
      }
      if (p[1].revents & POLLIN) {
        ssize_t k = recv(back_, buf.data(), buf.size(), 0);
        if (k >= 0 && have_client) {
          Keep(1, k, buf);
          (void)sendto(front_, buf.data(), size_t(k), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
      }
    }
  }
  void Keep(int dir, ssize_t k, const awg::Bytes& b) {
    std::lock_guard lk(mu_);
    seen_.emplace_back(dir, awg::Bytes(b.begin(), b.begin() + k));
  }

  int front_ = -1, back_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<int, awg::Bytes>> seen_;
};

}  // namespace velora::e2e
