#include "listener/redir/redir.h"

#include "listener/stream/stream.h"

namespace orvane::listener::redir {

adapter::inbound::ListenConfig PlainSockets(clock::ClockPtr clock) {
  return adapter::inbound::ListenConfig(std::make_shared<adapter::inbound::Settings>(),
                                        std::move(clock));
}

Result<std::shared_ptr<Listener>> Listener::New(runtime::WorkerPool& workers,
                                                const clock::ClockPtr& clock,
                                                const std::string& address) {
  auto ex = workers.Next();
  auto sock = PlainSockets(clock).ListenOn(ex, "tcp", address);
  if (!sock) return Fail(sock.error());
  auto l = std::shared_ptr<Listener>(new Listener());
  l->workers_ = &workers;
  l->listener_ = *sock;
  l->ex_ = ex;
  l->addr_ = address;
  runtime::Spawn(
      ex, [self = l]() { return self->AcceptLoop(); }, "redir accept");
  return l;
}

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const {
  auto a = listener_->Addr();
  return a ? a->String() : std::string();
}

Status Listener::Close() {
  // A listener whose socket failed to open has nothing to close.
  if (closed_.exchange(true) || !listener_) return Ok();
  return stream::CloseOn(ex_, [&] { return listener_->Close(); });
}

net::Task<void> Listener::AcceptLoop() {
  std::weak_ptr<Listener> weak = weak_from_this();
  auto sock = listener_;
  for (;;) {
    net::Executor target;
    {
      auto self = weak.lock();
      if (!self || self->closed_.load()) co_return;
      target = self->workers_->Next();
    }
    auto c = co_await sock->Accept(target);
    if (c) (void)(*c)->Close();
  }
}

}  // namespace orvane::listener::redir

namespace orvane::listener::tproxy {

const Error& ErrNotSupported() {
  static const Error e = Error::New("not supported on current platform");
  return e;
}

Status New(runtime::WorkerPool& workers, const clock::ClockPtr& clock, const std::string& address) {
  auto sock = redir::PlainSockets(clock).ListenOn(workers.Next(), "tcp", address);
  if (!sock) return Fail(sock.error());
  (void)(*sock)->Close();
  return Fail(ErrNotSupported());
}

Status NewUDP(runtime::WorkerPool& workers, const clock::ClockPtr& clock,
              const std::string& address) {
  auto pc = redir::PlainSockets(clock).ListenPacketOn(workers.Next(), "udp", address);
  if (!pc) return Fail(pc.error());
  (void)(*pc)->Close();
  return Fail(ErrNotSupported());
}

}  // namespace orvane::listener::tproxy
