#include "common/callbackconn/callbackconn.h"

#include <mutex>

namespace orvane::callbackconn {

namespace {

template <class T>
using Task = constant::Task<T>;

class FirstWriteCallBackConn final : public constant::ForwardingConn {
 public:
  FirstWriteCallBackConn(constant::ConnPtr c, std::function<void(const Error&)> cb)
      : ForwardingConn(std::move(c), net::BufferPath::kForward), callback_(std::move(cb)) {}

  // net::Conn
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto r = co_await next_->Write(b);
    Fire(r ? Error() : r.error());
    co_return r;
  }
  Task<Status> WriteBuffer(buf::Buffer b) override {
    auto r = co_await next_->WriteBuffer(std::move(b));
    Fire(r ? Error() : r.error());
    co_return r;
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_; }

 private:
  void Fire(const Error& e) {
    // One writer at a time (as the relay writes), so a plain flag is enough.
    if (written_) return;
    written_ = true;
    if (callback_) callback_(e);
  }
  std::function<void(const Error&)> callback_;
  bool written_ = false;
};

// Runs a function once, on the first Close, before closing the wrapped connection (stream or
// packet: Base is the forwarding layer, Ptr what it wraps).
template <class Base, class Ptr>
class CloseCallback final : public Base {
 public:
  // base: what else the forwarding layer takes (the stream layer: its buffer path).
  template <class... BaseArgs>
  CloseCallback(Ptr c, std::function<void()> f, BaseArgs... base)
      : Base(std::move(c), base...), close_func_(std::move(f)) {}

  Status Close() override {
    std::call_once(close_once_, [this] {
      if (close_func_) close_func_();
    });
    return this->next_->Close();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::function<void()> close_func_;
  std::once_flag close_once_;
};

using CloseCallbackConn = CloseCallback<constant::ForwardingConn, constant::ConnPtr>;
using CloseCallbackPacketConn =
    CloseCallback<constant::ForwardingPacketConn, constant::PacketConnPtr>;

}  // namespace

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn,
                                            std::function<void(const Error&)> callback) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(conn), std::move(callback));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> close_func) {
  return std::make_shared<CloseCallbackConn>(std::move(conn), std::move(close_func),
                                             net::BufferPath::kForward);
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn,
                                                   std::function<void()> close_func) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(conn), std::move(close_func),
                                                   net::BufferPath::kForward);
}

}  // namespace orvane::callbackconn
