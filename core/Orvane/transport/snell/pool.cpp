#include "transport/snell/pool.h"

#include "common/runtime/runtime.h"

namespace orvane::transport::snell {

using net::Task;

std::shared_ptr<Pool> Pool::New(Factory factory, clock::ClockPtr clock) {
  auto p = std::shared_ptr<Pool>(new Pool());
  p->factory_ = std::move(factory);
  p->clock_ = clock::Require(std::move(clock), "snell pool");
  return p;
}

std::shared_ptr<Pool::Items> Pool::ItemsFor(const net::Executor& ex) {
  const void* key = &boost::asio::query(ex, boost::asio::execution::context);
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  auto& items = items_[key];
  if (!items) {
    items = std::make_shared<Items>(
        factory_, std::vector<Items::Option>{
                      Items::WithAge(kPoolMaxAgeMs), Items::WithSize(kPoolSize),
                      Items::WithEvict([](SnellPtr s) { (void)s->Close(); }),
                      Items::WithClock(clock_)});
  }
  return items;
}

Task<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(const context::Context& ctx) {
  auto items = ItemsFor(co_await boost::asio::this_coro::executor);
  if (!items) co_return Fail("snell pool closed");
  auto s = co_await items->GetContext(ctx);
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<PoolConn>(std::move(*s), weak_from_this());
}

Task<void> Pool::Put(SnellPtr s) {
  if (auto st = co_await HalfClose(s); !st) {
    (void)s->Close();
    co_return;
  }
  Return(std::move(s));
}

void Pool::Return(SnellPtr s) {
  s->ExpectReply();
  auto items = ItemsFor(s->GetExecutor());
  if (!items) {
    (void)s->Close();
    return;
  }
  items->Put(std::move(s));
}

void Pool::Close() {
  std::map<const void*, std::shared_ptr<Items>> items;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    items.swap(items_);
  }
  // Each queue closes what it still holds when its last holder lets it go.
}

size_t Pool::Idle() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, items] : items_) n += items->Len();
  return n;
}

// ---- PoolConn ---------------------------------------------------------------------------------

PoolConn::~PoolConn() { (void)Close(); }

Task<Result<size_t>> PoolConn::Read(std::span<uint8_t> b) {
  auto r = co_await snell_->Read(b);
  if (!r && Is(r.error(), ErrZeroChunk())) {
    peer_closed_ = true;
    co_return Fail(net::ErrEOF());
  }
  co_return r;
}

Task<Status> PoolConn::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (cw_started_) co_return cw_err_ ? Status(Fail(cw_err_)) : Ok();
    cw_started_ = true;
  }
  const bool reusable = state_.exchange(2) == 1;
  Error err;
  if (reusable) {
    auto w = co_await snell_->Write({});
    if (!w) err = w.error();
  } else if (auto st = snell_->Close(); !st) {
    err = st.error();
  }
  bool finish = false;
  {
    std::lock_guard lk(mu_);
    cw_done_ = true;
    cw_reusable_ = reusable;
    cw_err_ = err;
    finish = close_requested_;
  }
  if (finish) Finish();
  co_return err ? Status(Fail(err)) : Ok();
}

void PoolConn::Finish() {
  bool reusable;
  Error err;
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    finished_ = true;
    reusable = cw_reusable_;
    err = cw_err_;
  }
  auto pool = pool_.lock();
  if (!err && reusable && peer_closed_ && pool) {
    (void)snell_->SetReadDeadline({});
    pool->Return(snell_);
    return;
  }
  (void)snell_->Close();
}

Status PoolConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (close_requested_) return Ok();
    close_requested_ = true;
    if (cw_started_) {
      // The write side is closing or closed: finish when its outcome is known.
      if (!cw_done_) return Ok();
    }
  }
  if (!cw_started_) {
    const int was = state_.exchange(2);
    {
      std::lock_guard lk(mu_);
      cw_started_ = true;
    }
    if (was == 1 && peer_closed_) {
      // Our end signal still has to go out before the stream can serve the next request.
      auto self_snell = snell_;
      auto pool = pool_;
      runtime::Spawn(
          snell_->GetExecutor(),
          [](SnellPtr s, std::weak_ptr<Pool> weak) -> Task<void> {
            auto w = co_await s->Write({});
            auto p = weak.lock();
            if (!w || !p) {
              (void)s->Close();
              co_return;
            }
            (void)s->SetReadDeadline({});
            p->Return(std::move(s));
          }(std::move(self_snell), std::move(pool)),
          "snell pool return");
      std::lock_guard lk(mu_);
      cw_done_ = true;
      finished_ = true;
      return Ok();
    }
    std::lock_guard lk(mu_);
    cw_done_ = true;
    cw_reusable_ = false;
  }
  Finish();
  return Ok();
}

}  // namespace orvane::transport::snell
