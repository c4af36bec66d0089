#include "listener/inner/inner.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <mutex>

#include "adapter/inbound/inbound.h"
#include "common/buf/buf.h"
#include "common/net/deadline/deadline.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/http/http.h"
#include "common/netip/socks_addr.h"
#include "constant/inbound_type.h"

namespace orvane::listener::inner {

namespace {

// Holds the tunnel for as long as it handles the connection.
net::Task<void> Serve(constant::TunnelPtr tunnel, net::ConnPtr conn, constant::MetadataPtr m) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

}  // namespace

Result<net::ConnPtr> HandleTcp(const net::Executor& ex, const constant::TunnelPtr& tunnel,
                               std::string_view address, const std::string& proxy,
                               const clock::ClockPtr& clock) {
  if (!tunnel) return Fail("tunnel uninitialized");
  if (!clock) return Fail("inner stream: no clock given");
  auto m = std::make_shared<constant::Metadata>();
  m->net_work = constant::NetWork::kTCP;
  m->type = constant::Type::kInner;
  m->dns_mode = constant::DNSMode::kNormal;
  m->process = std::string(kProcessName);
  if (!proxy.empty()) m->special_proxy = proxy;
  if (auto s = m->SetRemoteAddress(address); !s) return Fail(s.error());
  // Both ends live on the caller's executor (the pipe is single-threaded); the tunnel's dispatch
  // runs there as a task of its own, so the caller never waits for routing.
  auto [caller, tunnel_end] = net::Pipe(ex, clock);
  runtime::Spawn(ex, Serve(tunnel, tunnel_end, std::move(m)), "inner tcp");
  return caller;
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::deadline::Signal;
using net::deadline::SignalPtr;

std::atomic<uint64_t> udp_counter{0};

// Which of the three fired first (0, 1 or 2).
net::Task<size_t> WaitAny(SignalPtr a, SignalPtr b, SignalPtr c) {
  auto r = co_await (a->Wait() || b->Wait() || c->Wait());
  co_return r.index();
}

buf::Buffer Copy(std::span<const uint8_t> b) {
  auto out = buf::Buffer::New(b.size());
  if (!b.empty()) std::memcpy(out.Extend(b.size()).data(), b.data(), b.size());
  return out;
}

class InnerPacketConn final : public net::PacketConn,
                              public std::enable_shared_from_this<InnerPacketConn> {
 public:
  InnerPacketConn(net::Executor ex, constant::TunnelPtr tunnel, std::string proxy,
                  std::shared_ptr<const Addr> local, const clock::ClockPtr& clock)
      : ex_(ex),
        tunnel_(std::move(tunnel)),
        proxy_(std::move(proxy)),
        local_(std::move(local)),
        read_deadline_(net::deadline::PipeDeadline::New(ex, clock)),
        write_deadline_(net::deadline::PipeDeadline::New(ex, clock)) {}

  net::Executor GetExecutor() const override { return ex_; }

  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      SignalPtr arrived;
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          Reply r = std::move(queue_.front());
          queue_.pop_front();
          auto data = r.data.Bytes();
          size_t n = std::min(b.size(), data.size());
          if (n) std::memcpy(b.data(), data.data(), n);
          // The rest of a longer reply is lost, as with a datagram socket, and the reader hears
          // so: the buffer is full (the count is its size) and the error names the reply's source.
          if (n < data.size()) {
            co_return Fail(net::OpError("read", local_->Network(), local_, r.addr,
                                        net::deadline::ErrShortBuffer()));
          }
          co_return net::ReadFromResult{n, std::move(r.addr)};
        }
        if (closed_) co_return Fail(Op("read", net::ErrClosed()));
        arrived = arrived_;
      }
      auto deadline = read_deadline_->Wait();
      size_t woke = co_await WaitAny(arrived, deadline, done_);
      if (woke == 1) co_return Fail(Op("read", net::ErrDeadlineExceeded()));
      if (woke == 2) co_return Fail(Op("read", net::ErrClosed()));
    }
  }

  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    std::string text = addr.String();
    if (text.empty()) co_return Fail("missing target address");
    if (write_deadline_->Wait()->Fired()) co_return Fail(Op("write", net::ErrDeadlineExceeded()));
    if (done_->Fired()) co_return Fail(Op("write", net::ErrClosed()));
    auto target = netip::SocksAddr::Parse(text);
    if (target.Empty()) co_return Fail(Errorf("invalid target address %s", text));
    auto packet = std::make_shared<Packet>(shared_from_this(), Copy(b));
    auto m = adapter::inbound::NewPacket(target, *packet, constant::Type::kInner, {});
    m->dns_mode = constant::DNSMode::kNormal;
    m->process = std::string(kProcessName);
    m->special_proxy = proxy_;
    tunnel_->HandleUDPPacket(std::move(packet), std::move(m));
    co_return b.size();
  }

  Status Close() override {
    std::deque<Reply> dropped;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Ok();
      closed_ = true;
      dropped.swap(queue_);
    }
    done_->Fire();
    return Ok();
  }

  net::NetAddrPtr LocalAddr() const override { return local_; }
  Status SetReadDeadline(net::TimePoint t) override {
    read_deadline_->Set(t);
    return Ok();
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    write_deadline_->Set(t);
    return Ok();
  }

  // A reply of the tunnel: queued without waiting, dropped when the queue is full.
  Result<size_t> WriteBack(std::span<const uint8_t> b, net::NetAddrPtr addr) {
    auto copy = Copy(b);
    std::lock_guard lk(mu_);
    if (closed_) return Fail(Op("write", net::ErrClosed()));
    if (queue_.size() < kReplyQueue) {
      queue_.push_back({std::move(copy), std::move(addr)});
      arrived_->Fire();
      arrived_ = std::make_shared<Signal>();
    }
    return b.size();
  }

 private:
  struct Reply {
    buf::Buffer data;
    net::NetAddrPtr addr;
  };

  // One datagram written by the engine, as the tunnel sees it.
  class Packet final : public constant::UDPPacket {
   public:
    Packet(std::shared_ptr<InnerPacketConn> conn, buf::Buffer data)
        : conn_(std::move(conn)), data_(std::move(data)) {}
    std::span<const uint8_t> Data() const override { return data_.Bytes(); }
    void Drop() override { data_.Release(); }
    net::NetAddrPtr LocalAddr() const override { return conn_->local_; }
    net::NetAddrPtr InAddr() const override { return conn_->local_; }
    net::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b,
                                        const net::NetAddrPtr& addr) override {
      co_return conn_->WriteBack(b, addr);
    }

   private:
    std::shared_ptr<InnerPacketConn> conn_;
    buf::Buffer data_;
  };

  Error Op(std::string_view op, const Error& e) const {
    return net::OpError(op, local_->Network(), local_, nullptr, e);
  }

  net::Executor ex_;
  constant::TunnelPtr tunnel_;
  std::string proxy_;
  std::shared_ptr<const Addr> local_;
  std::shared_ptr<net::deadline::PipeDeadline> read_deadline_, write_deadline_;
  SignalPtr done_ = std::make_shared<Signal>();
  std::mutex mu_;  // closed_, queue_, arrived_
  bool closed_ = false;
  std::deque<Reply> queue_;
  SignalPtr arrived_ = std::make_shared<Signal>();  // fired and renewed by each queued reply
};

class InnerDialer final : public net::Dialer {
 public:
  InnerDialer(constant::TunnelPtr tunnel, clock::ClockPtr clock)
      : tunnel_(std::move(tunnel)), clock_(clock::Require(std::move(clock), "inner dialer")) {}

  boost::asio::awaitable<Result<net::ConnPtr>> DialContext(
      const context::Context& ctx, const std::string& network,
      const netip::Destination& dest) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      co_return Fail(Errorf("unsupported network %s", network));
    }
    std::string proxy;
    if (const auto* p = ctx.Value(component::http::SpecialProxyKey())) proxy = *p;
    auto ex = co_await boost::asio::this_coro::executor;
    co_return HandleTcp(ex, tunnel_, dest.String(), proxy, clock_);
  }

  boost::asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(const context::Context&,
                                                                  const std::string& network,
                                                                  const std::string&,
                                                                  const netip::AddrPort&) override {
    co_return Fail(Errorf("unsupported network %s", network));
  }

 private:
  constant::TunnelPtr tunnel_;
  clock::ClockPtr clock_;
};

}  // namespace

Result<UdpResult> HandleUdp(const net::Executor& ex, const constant::TunnelPtr& tunnel,
                            const std::string& network, std::string_view address,
                            const std::string& proxy, clock::ClockPtr clock) {
  if (!tunnel) return Fail("tunnel uninitialized");
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Fail(Errorf("unsupported network %s", network));
  }
  if (netip::SocksAddr::Parse(address).Empty()) {
    return Fail(Errorf("invalid target address %s", address));
  }
  uint64_t n = udp_counter.fetch_add(1) + 1;
  auto local = std::make_shared<const Addr>(network, "inner-udp-" + std::to_string(n));
  if (!clock) return Fail("inner packet connection: no clock given");
  auto conn = std::make_shared<InnerPacketConn>(ex, tunnel, proxy, std::move(local), clock);
  return UdpResult{std::move(conn), std::make_shared<const Addr>(network, std::string(address))};
}

net::DialerPtr New(constant::TunnelPtr tunnel, clock::ClockPtr clock) {
  return std::make_shared<InnerDialer>(std::move(tunnel), std::move(clock));
}

}  // namespace orvane::listener::inner
