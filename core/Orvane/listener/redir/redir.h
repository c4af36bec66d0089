// The transparent-proxy ports. The desktop platform this engine serves has no way to learn a
// redirected connection's original destination, so the redir listener accepts connections and
// closes each at once, and tproxy listeners cannot be created at all.
#pragma once

#include <atomic>

#include "adapter/inbound/inbound.h"
#include "common/runtime/runtime.h"

namespace orvane::listener::redir {

// Plain sockets: no routing mark, TLS or authentication.
adapter::inbound::ListenConfig PlainSockets(clock::ClockPtr clock);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> New(runtime::WorkerPool& workers,
                                               const clock::ClockPtr& clock,
                                               const std::string& address);
  ~Listener();
  const std::string& RawAddress() const { return addr_; }
  std::string Address() const;
  Status Close();

 private:
  Listener() = default;
  net::Task<void> AcceptLoop();

  runtime::WorkerPool* workers_ = nullptr;
  net::ListenerPtr listener_;
  net::Executor ex_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace orvane::listener::redir

namespace orvane::listener::tproxy {

// "not supported on current platform" once the address has been bound (a bind error first).
const Error& ErrNotSupported();
Status New(runtime::WorkerPool& workers, const clock::ClockPtr& clock, const std::string& address);
Status NewUDP(runtime::WorkerPool& workers, const clock::ClockPtr& clock,
              const std::string& address);

}  // namespace orvane::listener::tproxy
