// Port forwards: a local TCP or UDP port that sends everything it receives to one fixed target
// through the tunnel, optionally pinned to one named proxy. No protocol of its own.
#pragma once

#include <atomic>

#include "adapter/inbound/inbound.h"
#include "common/runtime/runtime.h"
#include "common/netip/socks_addr.h"

namespace orvane::listener::forward {

using adapter::inbound::Additions;
using net::Task;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> New(runtime::WorkerPool& workers,
                                               const std::string& address,
                                               const std::string& target, const std::string& proxy,
                                               const adapter::inbound::ListenConfig& lc,
                                               constant::TunnelPtr tunnel,
                                               Additions additions = {});
  ~Listener();
  const std::string& RawAddress() const { return addr_; }
  std::string Address() const;
  Status Close();

 private:
  Listener() = default;
  Task<void> AcceptLoop();

  runtime::WorkerPool* workers_ = nullptr;
  net::ListenerPtr listener_;
  net::Executor ex_;
  std::string addr_;
  netip::SocksAddr target_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  std::atomic<bool> closed_{false};
};

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  static Result<std::shared_ptr<PacketConn>> New(
      runtime::WorkerPool& workers, const std::string& address, const std::string& target,
      const std::string& proxy, const adapter::inbound::ListenConfig& lc,
      constant::TunnelPtr tunnel, Additions additions = {});
  ~PacketConn();
  const std::string& RawAddress() const { return addr_; }
  std::string Address() const;
  Status Close();

 private:
  PacketConn() = default;
  Task<void> ReadLoop();

  net::PacketConnPtr pc_;
  std::string addr_;
  netip::SocksAddr target_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  std::atomic<bool> closed_{false};
};

}  // namespace orvane::listener::forward
