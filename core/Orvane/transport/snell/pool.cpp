/*
 * Lends Snell streams to one request at a time and takes them back once the request has ended at
 * both ends. GetContext wraps an idle or fresh stream in a PoolConn, which shares the stream but
 * holds the pool weakly, so a request in progress does not keep the pool alive. Read records the
 * server's end signal and CloseWrite or Close sends ours; Finish then picks between Pool::Return
 * and closing the stream. CloseWrite and Close can overlap, so they pass the last step to each
 * other through flags under the PoolConn's mutex.
 */
#include "transport/snell/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime/runtime.h"

namespace orvane::transport::snell {

using net::Task;

std::shared_ptr<Pool> Pool::New(Factory factory, clock::ClockPtr clock) {
  auto p = std::shared_ptr<Pool>(new Pool());
  p->items_ = std::make_shared<Items>(
      std::move(factory),
      std::vector<Items::Option>{Items::WithAge(kPoolMaxAgeMs), Items::WithSize(kPoolSize),
                                 Items::WithEvict([](SnellPtr s) { (void)s->Close(); }),
                                 Items::WithClock(clock::Require(std::move(clock), "snell pool"))});
  return p;
}

std::shared_ptr<Pool::Items> Pool::Items_() const {
  // Copying the pointer under the lock lets a caller go on using the item pool, even across a
  // suspension, while Close swaps it out. After Close the copy is null.
  std::lock_guard lk(mu_);
  return items_;
}

Task<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(const context::Context& ctx) {
  auto items = Items_();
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
  // This comes before the stream is queued, because another request may take it and start reading
  // as soon as it is in there.
  s->ExpectReply();
  auto items = Items_();
  if (!items) {
    (void)s->Close();
    return;
  }
  items->Put(std::move(s));
}

void Pool::Close() {
  // Declared outside the locked block, so the streams are closed with mu_ already free.
  std::shared_ptr<Items> items;
  {
    std::lock_guard lk(mu_);
    items.swap(items_);
  }
  closed_ = true;
  // The last holder's release evicts (closes) what is still queued.
}

size_t Pool::Idle() const {
  auto items = Items_();
  return items ? items->Len() : 0;
}

// ---- PoolConn ---------------------------------------------------------------------------------

PoolConn::~PoolConn() { (void)Close(); }

template <class T>
Task<T> PoolConn::OnStream(Task<T> t) {
  auto here = co_await boost::asio::this_coro::executor;
  auto ex = snell_->GetExecutor();
  if (here == ex) co_return co_await std::move(t);
  co_return co_await runtime::AwaitOn(ex, std::move(t));
}

Task<Result<size_t>> PoolConn::Write(std::span<const uint8_t> b) {
  co_return co_await OnStream(snell_->Write(b));
}

Task<Result<size_t>> PoolConn::WritePacketFrame(std::span<const uint8_t> b) {
  co_return co_await OnStream(snell_->WritePacketFrame(b));
}

Task<void> PoolConn::WaitReadable() { co_await OnStream(snell_->WaitReadable()); }

Task<Status> PoolConn::ReadReply() { co_return co_await OnStream(snell_->ReadReply()); }

Task<Result<size_t>> PoolConn::Read(std::span<uint8_t> b) {
  auto r = co_await OnStream(snell_->Read(b));
  // Only the end signal sets peer_closed_. A real EOF or another error passes through unchanged,
  // and the stream is then not kept for reuse.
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
  // State 1 means MarkReusable ran, so an end signal suffices; from 0 the stream is closed. Once
  // the state is 2, MarkReusable can't change it, as it swaps from 0 alone.
  const bool reusable = state_.exchange(2) == 1;
  Error err;
  if (reusable) {
    auto w = co_await OnStream(snell_->Write({}));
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
    // A Close that arrived during the write has returned already and left the finish to us.
    // Setting cw_done_ and reading this flag under one lock keeps that request from being missed.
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
      // Close is no coroutine and also runs from the destructor, so a separate task does the
      // write. The lambda takes the stream and the weak pool as parameters, which live in the
      // coroutine's frame, and uses nothing of this PoolConn.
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
      // The stream now belongs to the task, and this keeps Finish from returning or closing it a
      // second time.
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
