#include "transport/hysteria2/hop.h"

#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "common/async/async.h"
#include "common/net/datagram_codec.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::hysteria2 {

namespace {

uint64_t Random(uint64_t n) {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return n == 0 ? 0 : v % n;
}

struct Packet {
  std::vector<uint8_t> data;
};

class HopConn final : public net::PacketConn,
                      public net::PacketRoutes,
                      public std::enable_shared_from_this<HopConn> {
 public:
  HopConn(HopConfig cfg, net::PacketConnPtr first)
      : cfg_(std::move(cfg)),
        ex_(first->GetExecutor()),
        current_(std::move(first)),
        index_(cfg_.first_index % cfg_.ports.size()),
        queue_(std::make_shared<async::Channel<Packet>>(1024)),
        peer_(netip::UDPAddrFrom(cfg_.peer)),
        timer_(cfg_.clock->NewTimer(ex_)) {}

  // The sockets are read once the first ReadFrom asks for a datagram (or by whoever takes the
  // reads over); what comes before waits in them.
  void Start() { Arm(); }

  net::Executor GetExecutor() const override { return ex_; }
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    StartReading();
    auto p = co_await queue_->Receive();
    if (!p) co_return Fail(net::ErrClosed());
    const size_t n = std::min(b.size(), p->data.size());
    std::memcpy(b.data(), p->data.data(), n);
    // Whatever socket and port it came from, it is the server's.
    co_return net::ReadFromResult{n, peer_};
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr&) override {
    net::PacketConnPtr pc;
    net::NetAddrPtr to;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::ErrClosed());
      pc = current_;
      to = netip::UDPAddrFrom(netip::AddrPortFrom(cfg_.server, cfg_.ports[index_]));
    }
    co_return co_await pc->WriteTo(b, *to);
  }
  Status Close() override {
    net::PacketConnPtr prev, cur;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Ok();
      closed_ = true;
      prev = std::move(prev_);
      cur = current_;
    }
    timer_->Cancel();
    queue_->Close();
    if (prev) (void)prev->Close();
    return cur->Close();
  }
  net::NetAddrPtr LocalAddr() const override {
    std::lock_guard lk(mu_);
    return current_->LocalAddr();
  }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

  // The port in use now (for tests).
  uint16_t Port() const {
    std::lock_guard lk(mu_);
    return cfg_.ports[index_];
  }

  // PacketRoutes
  Route SendRoute() const override {
    std::lock_guard lk(mu_);
    return Route{current_, netip::AddrPortFrom(cfg_.server, cfg_.ports[index_]), serial_};
  }
  bool TakeReads(std::function<void(net::PacketConnPtr)> joined) override {
    net::PacketConnPtr cur, prev;
    std::function<void(net::PacketConnPtr)> f;
    {
      std::lock_guard lk(mu_);
      if (reading_ || joined_ || closed_) return false;
      joined_ = std::move(joined);
      f = joined_;
      cur = current_;
      prev = prev_;
    }
    if (prev) f(prev);
    f(cur);
    return true;
  }

 private:
  void StartReading() {
    net::PacketConnPtr cur, prev;
    {
      std::lock_guard lk(mu_);
      if (reading_ || joined_) return;
      reading_ = true;
      cur = current_;
      prev = prev_;
    }
    if (prev) Receive(prev);
    Receive(cur);
  }

  void Receive(net::PacketConnPtr pc) {
    auto q = queue_;
    runtime::Spawn(ex_, [pc, q]() -> net::Task<void> {
      std::vector<uint8_t> buf(65535);
      for (;;) {
        auto r = co_await pc->ReadFrom(buf);
        if (!r) break;
        (void)q->TrySend(Packet{{buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n)}});
      }
    }, "hysteria2 hop receive");
  }

  void Arm() {
    const auto span = (cfg_.max_interval - cfg_.min_interval).count();
    const auto wait =
        cfg_.min_interval + std::chrono::nanoseconds(span > 0 ? Random(static_cast<uint64_t>(span) + 1) : 0);
    std::weak_ptr<HopConn> weak = shared_from_this();
    timer_->AsyncWait(cfg_.clock->Now() + wait, [weak](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      runtime::Spawn(self->ex_, [self]() -> net::Task<void> { co_await self->Hop(); },
                     "hysteria2 hop");
    });
  }

  net::Task<void> Hop() {
    auto next = co_await cfg_.open();
    net::PacketConnPtr old;
    bool reading = false;
    std::function<void(net::PacketConnPtr)> joined;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        if (next) (void)(*next)->Close();
        co_return;
      }
      if (next) {
        old = std::move(prev_);
        prev_ = current_;
        current_ = *next;
        index_ = Random(cfg_.ports.size());
        ++serial_;
      }
      reading = reading_;
      if (next && !reading) joined = joined_;
    }
    // A failed open keeps the current socket and port until the next tick.
    if (old) (void)old->Close();
    if (next) {
      if (reading) {
        Receive(*next);
      } else if (joined) {
        joined(*next);
      }
    }
    Arm();
  }

  HopConfig cfg_;
  net::Executor ex_;
  mutable std::mutex mu_;
  net::PacketConnPtr prev_, current_;
  size_t index_;
  uint64_t serial_ = 0;
  bool closed_ = false;
  bool reading_ = false;  // this connection's own tasks read the sockets
  // Set once by TakeReads (and only read after): the sockets go to the caller's reader.
  std::function<void(net::PacketConnPtr)> joined_;
  std::shared_ptr<async::Channel<Packet>> queue_;
  net::NetAddrPtr peer_;
  clock::TimerPtr timer_;
};

}  // namespace

Result<net::PacketConnPtr> NewHopPacketConn(HopConfig cfg, net::PacketConnPtr first) {
  if (cfg.ports.empty()) return Fail("hysteria2: port hopping needs at least one port");
  if (cfg.min_interval.count() <= 0 || cfg.max_interval < cfg.min_interval) {
    return Fail("hysteria2: the hop interval must be positive");
  }
  if (!cfg.open || !cfg.clock || !first) return Fail("hysteria2: port hopping needs a socket opener");
  auto c = std::make_shared<HopConn>(std::move(cfg), std::move(first));
  c->Start();
  return net::PacketConnPtr(c);
}

}  // namespace orvane::transport::hysteria2
