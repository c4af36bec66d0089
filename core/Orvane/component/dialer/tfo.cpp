#include "component/dialer/tfo.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/async.h"
#include "common/net/wrap/conns.h"

namespace orvane::component::dialer {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

bool DisableTFO() { return false; }

namespace {

class TFOConn final : public net::Conn,
                      public net::wrap::HandshakeWaiter,
                      public std::enable_shared_from_this<TFOConn> {
 public:
  TFOConn(net::Executor ex, ClockPtr clock, DeferredDial dial)
      : ex_(std::move(ex)),
        clock_(std::move(clock)),
        dial_(std::move(dial)),
        expires_(clock_->Now() + kFastOpenLife) {
    // The context itself ends with the 5 seconds, on the connection's clock.
    auto [ctx, cancel] =
        context::WithDeadline(context::WithClock(context::Background(), clock_), expires_);
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Conn
  net::Executor GetExecutor() const override { return ex_; }

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return Fail(net::ErrClosed());
    if (!conn_) {
      auto dialed = dialed_;
      auto ctx = ctx_;
      auto r = co_await (dialed->Wait() || Expired(ctx));
      if (r.index() == 1 || closed_ || !conn_) co_return Fail(ErrUnexpectedEOF());
    }
    co_return co_await conn_->Read(b);
  }

  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return Fail(net::ErrClosed());
    if (conn_) co_return co_await conn_->Write(b);
    if (auto e = LifeError()) co_return Fail(e);
    auto ctx = ctx_;
    auto r = co_await (dial_(ctx, b) || Expired(ctx));
    if (r.index() == 1) co_return Fail(LifeError() ? LifeError() : net::ErrClosed());
    auto& c = std::get<0>(r);
    if (!c) co_return Fail(c.error());
    if (closed_) {
      (void)(*c)->Close();
      co_return Fail(net::ErrClosed());
    }
    conn_ = *c;
    dialed_->Set(true);
    co_return b.size();
  }

  Status Close() override {
    closed_ = true;
    cancel_();
    dialed_->Set(false);
    if (conn_) return conn_->Close();
    return Ok();
  }

  net::NetAddrPtr LocalAddr() const override {
    return conn_ ? conn_->LocalAddr() : netip::TCPAddrFrom({});
  }
  net::NetAddrPtr RemoteAddr() const override {
    return conn_ ? conn_->RemoteAddr() : netip::TCPAddrFrom({});
  }
  Status SetDeadline(net::TimePoint t) override {
    if (!conn_) return Ok();
    if (auto s = conn_->SetReadDeadline(t); !s) return s;
    return conn_->SetWriteDeadline(t);
  }
  Status SetReadDeadline(net::TimePoint t) override {
    return conn_ ? conn_->SetReadDeadline(t) : Ok();
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return conn_ ? conn_->SetWriteDeadline(t) : Ok();
  }
  net::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return conn_ != nullptr; }
  bool WriterReplaceable() const override { return conn_ != nullptr; }
  bool NeedHandshake() const override { return conn_ == nullptr; }

 private:
  Error LifeError() const { return ctx_.Err(); }

  // Completes when the 5 seconds are over or the connection was closed.
  static asio::awaitable<void> Expired(context::Context ctx) { co_await ctx.Done(); }

  net::Executor ex_;
  ClockPtr clock_;
  DeferredDial dial_;
  TimePoint expires_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<async::SharedResult<bool>> dialed_ = std::make_shared<async::SharedResult<bool>>();
  net::ConnPtr conn_;
  bool closed_ = false;
};

}  // namespace

net::ConnPtr NewTFOConn(const net::Executor& ex, ClockPtr clock, DeferredDial dial) {
  return std::make_shared<TFOConn>(ex, std::move(clock), std::move(dial));
}

net::ConnPtr DialTFO(const net::Executor& ex, ClockPtr clock, std::string network,
                     netip::AddrPort addr, SocketDialer d) {
  return NewTFOConn(ex, std::move(clock),
                    [network = std::move(network), addr, d = std::move(d)](
                        const context::Context& ctx, std::span<const uint8_t> early) {
                      return d.FastOpenConnect(ctx, network, addr, early);
                    });
}

}  // namespace orvane::component::dialer
