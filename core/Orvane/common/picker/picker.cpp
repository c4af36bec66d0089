/*
 * Implements a context that ends once, with an error saying why. Cancel records the error under
 * mu_, releases done_ and then passes the error on to the children, which are held only weakly. A
 * context with a deadline also owns a timer whose handler calls Cancel.
 */
#include "common/picker/picker.h"

#include <boost/asio/post.hpp>

namespace orvane::picker {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded", Error::kTimeout);
  return e;
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

// Only the first call has an effect. After it err_ stays as it is, which is why the loop below can
// read it without the lock.
void Context::Cancel(Error why) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = std::move(why);
    children.swap(children_);
    StopTimer();
  }
  done_.Release();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel(err_);
  }
}

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithTimeout(boost::asio::any_io_executor ex,
                                              std::shared_ptr<Context> parent,
                                              std::chrono::nanoseconds timeout) {
  auto ctx = std::make_shared<Context>();
  ctx->deadline_ = std::chrono::steady_clock::now() + timeout;
  ctx->timer_ = std::make_shared<boost::asio::steady_timer>(ex, *ctx->deadline_);
  std::weak_ptr<Context> weak = ctx;
  // The handler keeps the timer alive until it has run on the executor.
  ctx->timer_->async_wait([weak, timer = ctx->timer_](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
  });
  if (parent) {
    Error perr;
    {
      std::lock_guard lk(parent->mu_);
      perr = parent->err_;
      // Check and registration share the parent's lock, so a parent ending right now either shows
      // its error here or finds ctx among its children.
      if (!perr) parent->children_.push_back(ctx);
    }
    if (perr) ctx->Cancel(perr);
  }
  return ctx;
}

// The timer belongs to its executor: stop it from there.
void Context::StopTimer() {
  if (!timer_) return;
  auto t = std::move(timer_);
  auto ex = t->get_executor();
  boost::asio::post(ex, [t] { t->cancel(); });
}

Context::~Context() { StopTimer(); }

}  // namespace orvane::picker
