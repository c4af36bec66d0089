#include "transport/xhttp/server.h"

#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "common/base64/base64.h"
#include "common/net/deadline/deadline.h"
#include "common/runtime/runtime.h"
#include "transport/xhttp/shaping.h"

namespace orvane::transport::xhttp {

namespace asio = boost::asio;
using async::detail::AsyncWait;
using async::detail::WaiterPtr;

namespace {

void WakeAll(std::list<WaiterPtr> ws) {
  for (auto& w : ws) w->Complete({});
}

const Error& ErrReaderExists() {
  static const Error e = Error::New("uploadQueue.reader already exists");
  return e;
}
const Error& ErrQueueTooLarge() {
  static const Error e = Error::New("packet queue is too large");
  return e;
}

// One HTTP exchange seen as a half connection: writes go to the answer (each flushed), reads
// come from the request body.
class httpServerConn final : public Writer {
 public:
  httpServerConn(ResponseWriterPtr w, BodyPtr reader) : w_(std::move(w)), reader_(std::move(reader)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) { return reader_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    if (closed_) co_return Fail(net::ErrClosedPipe());
    auto n = co_await w_->Write(b);
    if (!n) co_return n;
    if (auto f = co_await w_->Flush(); !f) co_return Fail(f.error());
    co_return n;
  }
  // Writer: closing the writing half ends the exchange.
  Task<Status> Close() override {
    CloseNow();
    co_return Ok();
  }
  Status CloseNow() {
    if (!closed_.exchange(true)) done_.CountDown();
    return reader_->Close();
  }
  async::Latch& Done() { return done_; }

 private:
  async::Mutex mu_;
  ResponseWriterPtr w_;
  BodyPtr reader_;
  std::atomic<bool> closed_{false};
  async::Latch done_{1};
};

// The Body face of an httpServerConn (Body::Close and Writer::Close differ in their types).
class ServerConnReader final : public Body {
 public:
  explicit ServerConnReader(std::shared_ptr<httpServerConn> c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  Status Close() override { return c_->CloseNow(); }

 private:
  std::shared_ptr<httpServerConn> c_;
};

// Waits until the request's context ends or the exchange is closed.
Task<void> WaitExchange(const ServerRequestPtr& r, const std::shared_ptr<httpServerConn>& c) {
  std::weak_ptr<httpServerConn> weak = c;
  auto reg = r->ctx.OnDone([weak](const Error&) {
    if (auto c = weak.lock()) (void)c->CloseNow();
  });
  (void)co_await c->Done().Wait();
}

}  // namespace

// ---- UploadQueue ----

const Error& ErrPostTooLarge() {
  static const Error e = Error::New("body too large");
  return e;
}

namespace {

const Error& ErrPostRead() {
  static const Error e = Error::New("failed to read body");
  return e;
}
const Error& ErrBufferedTooMuch() {
  static const Error e = Error::New("xhttp: too many bytes buffered for reordering");
  return e;
}

// What one read of an upload body takes at most.
constexpr size_t kBlock = 64 * 1024;

}  // namespace

UploadQueue::~UploadQueue() {
  if (budget_) budget_->used -= held_bytes_;
}

size_t UploadQueue::Held() const {
  std::lock_guard lk(mu_);
  return packets_.size();
}

size_t UploadQueue::HeldBytes() const {
  std::lock_guard lk(mu_);
  return held_bytes_;
}

bool UploadQueue::DeliveredLocked(uint64_t seq) const {
  if (seq < nextSeq_) return true;
  if (seq > nextSeq_) return false;
  auto it = packets_.find(seq);
  return it != packets_.end() && it->second.taken;
}

void UploadQueue::EraseLocked(std::map<uint64_t, Slot>::iterator it) {
  if (budget_) budget_->used -= it->second.bytes;
  held_bytes_ -= it->second.bytes;
  packets_.erase(it);
}

Task<Status> UploadQueue::WaitForCount() {
  auto [ec] = co_await AsyncWait(
      mu_, condPopped_, [this] { return closed_ || packets_.size() <= maxPackets_; },
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(async::detail::WaitError(ec));
  co_return Ok();
}

Task<Result<size_t>> UploadQueue::DrainBody(BodyPtr body, size_t limit, size_t have) {
  if (!body) co_return have;
  std::vector<uint8_t> buf(kBlock);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) co_return have;
      co_return Fail(ErrPostRead());
    }
    have += *n;
    if (have > limit) co_return Fail(ErrPostTooLarge());
  }
}

Task<Status> UploadQueue::Push(Packet p) {
  std::list<WaiterPtr> wake;
  if (p.Reader) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::ErrClosedPipe());
      if (reader_) co_return Fail(ErrReaderExists());
      reader_ = std::move(p.Reader);
      wake = condPushed_.TakeAll();
    }
    WakeAll(std::move(wake));
    co_return Ok();
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (reader_) co_return Fail(ErrReaderExists());
  }
  if (auto w = co_await WaitForCount(); !w) co_return w;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (reader_) co_return Fail(ErrReaderExists());
    // A number already delivered can never be read again: holding it would only take room.
    if (DeliveredLocked(p.Seq)) co_return Ok();
    size_t add = p.Payload.size();
    auto it = packets_.find(p.Seq);
    size_t old = it == packets_.end() ? 0 : it->second.bytes;
    if (budget_ && add > old && budget_->used + (add - old) > budget_->limit) {
      co_return Fail(ErrBufferedTooMuch());
    }
    // A later packet of the same number replaces the earlier one.
    if (it != packets_.end()) EraseLocked(it);
    Slot& slot = packets_[p.Seq];
    slot.whole = true;
    slot.bytes = add;
    if (add > 0) slot.chunks.push_back(std::move(p.Payload));
    held_bytes_ += add;
    if (budget_) budget_->used += add;
    wake = condPushed_.TakeAll();
  }
  WakeAll(std::move(wake));
  co_return Ok();
}

Task<Result<size_t>> UploadQueue::PushBody(uint64_t seq, std::string head, BodyPtr body,
                                           size_t limit) {
  size_t total = head.size();
  if (total > limit) co_return Fail(ErrPostTooLarge());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (reader_) co_return Fail(ErrReaderExists());
  }
  if (auto w = co_await WaitForCount(); !w) co_return Fail(w.error());
  uint64_t id = 0;
  bool delivered = false;
  std::list<WaiterPtr> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (reader_) co_return Fail(ErrReaderExists());
    delivered = DeliveredLocked(seq);
    if (!delivered) {
      if (budget_ && seq != nextSeq_ && budget_->used + total > budget_->limit) {
        co_return Fail(ErrBufferedTooMuch());
      }
      if (auto it = packets_.find(seq); it != packets_.end()) EraseLocked(it);
      id = ++fillers_;
      Slot& slot = packets_[seq];
      slot.filler = id;
      slot.bytes = total;
      held_bytes_ += total;
      if (budget_) budget_->used += total;
      if (total > 0) slot.chunks.push_back(std::move(head));
      if (!body) {
        slot.whole = true;
        slot.filler = 0;
      }
      wake = condPushed_.TakeAll();
    }
  }
  WakeAll(std::move(wake));
  // Read and dropped: the number can never be read again.
  if (delivered) co_return co_await DrainBody(std::move(body), limit, total);
  if (!body) co_return total;

  // Ends this packet with err: dropped while the reader has taken none of it, else the end of
  // the whole queue (the stream has lost bytes in its middle).
  auto abort = [this, seq, id](Error err) {
    std::list<WaiterPtr> a, b;
    bool fail = false;
    {
      std::lock_guard lk(mu_);
      auto it = packets_.find(seq);
      if (it == packets_.end() || it->second.filler != id) return;
      if (it->second.taken) {
        fail = true;
      } else {
        EraseLocked(it);
        a = condPopped_.TakeAll();
        b = condPushed_.TakeAll();
      }
    }
    WakeAll(std::move(a));
    WakeAll(std::move(b));
    if (fail) (void)CloseWith(std::move(err));
  };
  // The state of this packet's slot for the filler, under mu_.
  enum class State { kOpen, kGone, kClosed };
  auto state = [this, seq, id]() {
    if (closed_) return State::kClosed;
    auto it = packets_.find(seq);
    if (it == packets_.end() || it->second.filler != id) return State::kGone;
    return State::kOpen;
  };
  std::vector<uint8_t> buf(kBlock);
  for (;;) {
    // Room: the session holds less than its share; the packet next in order may always have one
    // block on hand, so that a reader waiting for it is never stuck behind later packets.
    size_t grant = 0;
    for (;;) {
      State st;
      bool over = false;
      {
        std::lock_guard lk(mu_);
        st = state();
        if (st == State::kOpen) {
          const Slot& slot = packets_.find(seq)->second;
          const size_t used = held_bytes_ + reserved_;
          const bool next = seq == nextSeq_ && slot.bytes == 0;
          if (used < maxBytes_) grant = std::min(kBlock, maxBytes_ - used);
          if (next) grant = std::max(grant, kBlock);
          if (grant > 0 && !next && budget_ && budget_->used + grant > budget_->limit) {
            over = true;
          } else {
            reserved_ += grant;
          }
        }
      }
      if (st == State::kClosed) co_return Fail(net::ErrClosedPipe());
      // A later packet of the same number took its place.
      if (st == State::kGone) co_return co_await DrainBody(std::move(body), limit, total);
      if (over) {
        abort(ErrBufferedTooMuch());
        co_return Fail(ErrBufferedTooMuch());
      }
      if (grant > 0) break;
      auto [ec] = co_await AsyncWait(
          mu_, condPopped_,
          [this, seq, &state] {
            if (state() != State::kOpen) return true;
            return held_bytes_ + reserved_ < maxBytes_ ||
                   (seq == nextSeq_ && packets_.find(seq)->second.bytes == 0);
          },
          asio::as_tuple(asio::use_awaitable));
      if (ec) {
        abort(async::detail::WaitError(ec));
        co_return Fail(async::detail::WaitError(ec));
      }
    }
    auto n = co_await body->Read(std::span<uint8_t>(buf).first(grant));
    std::list<WaiterPtr> pushed, popped;
    State st;
    bool end = false;
    {
      std::lock_guard lk(mu_);
      reserved_ -= grant;
      if (n && *n < grant) popped = condPopped_.TakeAll();
      st = state();
      if (st == State::kOpen && n && total + *n <= limit) {
        Slot& slot = packets_.find(seq)->second;
        if (*n > 0) {
          // Small reads join the last block, so that many of them cost what their bytes do.
          if (!slot.chunks.empty() && slot.chunks.back().size() + *n <= kBlock) {
            slot.chunks.back().append(reinterpret_cast<const char*>(buf.data()), *n);
          } else {
            slot.chunks.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
          }
          slot.bytes += *n;
          held_bytes_ += *n;
          if (budget_) budget_->used += *n;
          pushed = condPushed_.TakeAll();
        }
      } else if (st == State::kOpen && !n && Is(n.error(), net::ErrEOF())) {
        Slot& slot = packets_.find(seq)->second;
        slot.whole = true;
        slot.filler = 0;
        end = true;
        pushed = condPushed_.TakeAll();
      }
    }
    WakeAll(std::move(pushed));
    WakeAll(std::move(popped));
    if (end) co_return total;
    if (st == State::kClosed) co_return Fail(net::ErrClosedPipe());
    if (st == State::kGone) {
      if (!n && !Is(n.error(), net::ErrEOF())) co_return Fail(ErrPostRead());
      if (!n) co_return total;
      co_return co_await DrainBody(std::move(body), limit, total + *n);
    }
    if (!n) {
      abort(ErrPostRead());
      co_return Fail(ErrPostRead());
    }
    total += *n;
    if (total > limit) {
      abort(ErrPostTooLarge());
      co_return Fail(ErrPostTooLarge());
    }
  }
}

Task<Result<size_t>> UploadQueue::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  for (;;) {
    BodyPtr reader;
    std::list<WaiterPtr> wake;
    size_t n = 0;
    Error fail;
    {
      std::lock_guard lk(mu_);
      bool moved = false;
      for (;;) {
        auto it = packets_.find(nextSeq_);
        if (it == packets_.end()) break;
        Slot& slot = it->second;
        size_t took = 0;
        while (n < b.size() && slot.bytes > 0) {
          const std::string& front = slot.chunks.front();
          size_t k = std::min(b.size() - n, front.size() - slot.off);
          std::memcpy(b.data() + n, front.data() + slot.off, k);
          n += k;
          took += k;
          slot.off += k;
          slot.bytes -= k;
          if (slot.off == front.size()) {
            slot.chunks.pop_front();
            slot.off = 0;
          }
        }
        if (took > 0) {
          slot.taken = true;
          held_bytes_ -= took;
          if (budget_) budget_->used -= took;
          moved = true;
        }
        if (slot.bytes > 0 || !slot.whole) break;
        packets_.erase(it);
        ++nextSeq_;
        moved = true;
      }
      if (moved) wake = condPopped_.TakeAll();
      if (n == 0) {
        if (reader_) {
          reader = reader_;
        } else if (closed_) {
          fail = err_ ? err_ : net::ErrEOF();
        } else if (packets_.size() > maxPackets_) {
          fail = ErrQueueTooLarge();
        }
      }
    }
    WakeAll(std::move(wake));
    if (n > 0) co_return n;
    if (fail) co_return Fail(fail);
    if (reader) co_return co_await reader->Read(b);
    auto [ec] = co_await AsyncWait(
        mu_, condPushed_,
        [this] {
          if (closed_ || reader_ || packets_.size() > maxPackets_) return true;
          auto it = packets_.find(nextSeq_);
          return it != packets_.end() && (it->second.bytes > 0 || it->second.whole);
        },
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(async::detail::WaitError(ec));
  }
}

Status UploadQueue::Close() { return CloseWith({}); }

Status UploadQueue::CloseWith(Error err) {
  BodyPtr reader;
  std::list<WaiterPtr> a, b;
  {
    std::lock_guard lk(mu_);
    reader = reader_;
    if (!closed_ && err) err_ = std::move(err);
    closed_ = true;
    if (budget_) budget_->used -= held_bytes_;
    held_bytes_ = 0;
    packets_.clear();
    a = condPushed_.TakeAll();
    b = condPopped_.TakeAll();
  }
  WakeAll(std::move(a));
  WakeAll(std::move(b));
  if (reader) return reader->Close();
  return Ok();
}

// ---- handler ----

Result<ServerHandlerPtr> NewServerHandler(Config cfg, ConnHandler connHandler, Handler fallback,
                                          clock::ClockPtr clock, ServerLimits limits) {
  auto h = ServerHandlerPtr(new requestHandler());
  auto a = cfg.GetNormalizedXPaddingBytes();
  if (!a) return Fail(a.error());
  auto b = cfg.GetNormalizedScMaxEachPostBytes();
  if (!b) return Fail(b.error());
  auto c = cfg.GetNormalizedScStreamUpServerSecs();
  if (!c) return Fail(c.error());
  auto d = cfg.GetNormalizedScMaxBufferedPosts();
  if (!d) return Fail(d.error());
  h->xPaddingBytes_ = *a;
  h->scMaxEachPostBytes_ = *b;
  h->scStreamUpServerSecs_ = *c;
  h->scMaxBufferedPosts_ = *d;
  h->config_ = std::move(cfg);
  h->connHandler_ = std::move(connHandler);
  h->httpHandler_ = std::move(fallback);
  h->clock_ = clock::Require(std::move(clock), "xhttp server");
  h->limits_ = limits;
  h->budget_->limit = limits.max_buffered_bytes;
  return h;
}

Handler requestHandler::AsHandler() {
  std::weak_ptr<requestHandler> weak = weak_from_this();
  return [weak](ResponseWriterPtr w, ServerRequestPtr r) -> Task<void> {
    auto self = weak.lock();
    if (!self) co_return co_await HTTPError(*w, "404 page not found", 404);
    co_await self->ServeHTTP(std::move(w), std::move(r));
  };
}

size_t requestHandler::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::shared_ptr<httpSession> requestHandler::upsertSession(const std::string& id,
                                                           const net::Executor& ex) {
  std::shared_ptr<httpSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) return it->second;
    if (sessions_.size() >= limits_.max_sessions) return nullptr;
    s = std::make_shared<httpSession>();
    s->uploadQueue = std::make_shared<UploadQueue>(static_cast<size_t>(scMaxBufferedPosts_.Max),
                                                   budget_, limits_.session_buffered_bytes);
    sessions_[id] = s;
  }
  // Without its download within the wait, the session goes.
  std::weak_ptr<requestHandler> weak = weak_from_this();
  std::weak_ptr<httpSession> ws = s;
  auto clock = clock_;
  auto wait = limits_.session_wait;
  runtime::Spawn(ex, [weak, ws, id, clock, wait]() -> Task<void> {
    auto deadline = clock->Now() + wait;
    auto sleeper = std::make_shared<async::Latch>(1);
    {
      auto s = ws.lock();
      if (!s) co_return;
    }
    // The wait ends at the deadline, or when the download arrives.
    auto [sctx, cancel] = context::WithCancel(context::WithClock(context::Background(), clock));
    {
      auto s = ws.lock();
      if (!s) co_return;
      auto here = co_await asio::this_coro::executor;
      runtime::Spawn(here, [s, cancel = cancel]() -> Task<void> {
        (void)co_await s->connected.Wait();
        cancel();
      }, "xhttp session connected");
    }
    (void)co_await context::Run(sctx, clock->SleepUntil(deadline));
    cancel();
    auto s = ws.lock();
    auto self = weak.lock();
    if (!s || !self || s->connected.Released()) co_return;
    std::lock_guard lk(self->mu_);
    auto it = self->sessions_.find(id);
    if (it != self->sessions_.end() && it->second == s) {
      (void)s->uploadQueue->Close();
      // Release the connected waiter too.
      s->connected.CountDown();
      self->sessions_.erase(it);
    }
  }, "xhttp session wait");
  return s;
}

void requestHandler::deleteSession(const std::string& id) {
  std::shared_ptr<httpSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
    (void)s->uploadQueue->Close();
  }
  s->connected.CountDown();
}

net::ConnPtr requestHandler::MakeConn(const net::Executor& ex, WriterPtr writer, BodyPtr reader,
                                      std::function<void()> onClose, const ServerRequest& r) {
  auto c = std::make_shared<Conn>(ex, clock_, std::move(writer), std::move(reader),
                                  std::move(onClose));
  httputils::Request hr{r.remote_addr, r.ctx};
  httputils::SetAddrFromRequest(*c->Addr(), hr);
  return c;
}

Task<void> requestHandler::ServeHTTP(ResponseWriterPtr w, ServerRequestPtr r) {
  auto self = shared_from_this();
  std::string prefix = config_.NormalizedPath();
  bool in_prefix = r->url.path.rfind(prefix, 0) == 0;
  if (httpHandler_ && !in_prefix) co_return co_await httpHandler_(w, r);
  if ((!config_.Host.empty() && !equalHost(r->host, config_.Host)) || !in_prefix) {
    co_return co_await HTTPError(*w, "404 page not found", 404);
  }
  WriteResponseHeader(config_, w->header(), r->method, r->header, r->host);
  ApplyXPaddingToResponse(w->header(), ServerPaddingConfig(config_, xPaddingBytes_.Rand()));
  if (r->method == "OPTIONS") {
    (void)co_await w->WriteHeader(200);
    co_return;
  }
  std::string padding = ExtractXPaddingFromRequest(config_, *r, config_.XPaddingObfsMode);
  if (!IsPaddingValid(config_, padding, xPaddingBytes_.Min, xPaddingBytes_.Max,
                      config_.XPaddingMethod)) {
    co_return co_await HTTPError(*w, "invalid xpadding", 400);
  }
  auto [session_id, seq] = ExtractMetaFromRequest(config_, *r, prefix);
  std::shared_ptr<httpSession> session;
  if (!session_id.empty()) {
    auto here = co_await asio::this_coro::executor;
    session = upsertSession(session_id, here);
    if (!session) co_return co_await HTTPError(*w, "xhttp: too many sessions", 503);
  }
  std::string mode = config_.Mode.empty() ? "auto" : config_.Mode;
  bool get = r->method == "GET";
  if (!get && session && seq.empty() && (mode == "auto" || mode == "stream-up")) {
    co_return co_await StreamUpUpload(w, r, session, !padding.empty());
  }
  if (!get && session && !seq.empty() && (mode == "auto" || mode == "packet-up")) {
    co_return co_await PacketUpload(w, r, session, seq);
  }
  if (get && session && seq.empty() &&
      (mode == "auto" || mode == "packet-up" || mode == "stream-up")) {
    co_return co_await Download(w, r, session, session_id);
  }
  if (!get && !session && seq.empty() &&
      (mode == "auto" || mode == "stream-one" || mode == "stream-up")) {
    co_return co_await StreamOne(w, r);
  }
  co_return co_await HTTPError(*w, "404 page not found", 404);
}

Task<void> requestHandler::StreamUpUpload(ResponseWriterPtr w, ServerRequestPtr r,
                                          std::shared_ptr<httpSession> s, bool padded) {
  auto c = std::make_shared<httpServerConn>(w, r->body);
  Packet reader;
  reader.Reader = std::make_shared<ServerConnReader>(c);
  auto pushed = co_await s->uploadQueue->Push(std::move(reader));
  if (!pushed) co_return co_await HTTPError(*w, pushed.error().Text(), 409);
  w->header().Set("X-Accel-Buffering", "no");
  w->header().Set("Cache-Control", "no-store");
  if (!config_.NoSSEHeader) w->header().Set("Content-Type", "text/event-stream");
  (void)co_await w->WriteHeader(200);
  (void)co_await w->Flush();
  if ((!r->header.Get("Referer").empty() || (config_.XPaddingObfsMode && padded)) &&
      scStreamUpServerSecs_.Max > 0) {
    auto pad = xPaddingBytes_;
    auto secs = scStreamUpServerSecs_;
    auto clock = clock_;
    auto here = co_await asio::this_coro::executor;
    runtime::Spawn(here, [c, pad, secs, clock]() -> Task<void> {
      for (;;) {
        std::string x(static_cast<size_t>(std::max<int64_t>(pad.Rand(), 0)), 'X');
        auto n = co_await c->Write(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(x.data()), x.size()));
        if (!n) co_return;
        auto [sctx, cancel] = context::WithCancel(context::WithClock(context::Background(), clock));
        auto waiter = c;
        // Wakes early when the exchange ends.
        auto here2 = co_await asio::this_coro::executor;
        runtime::Spawn(here2, [waiter, cancel = cancel]() -> Task<void> {
          (void)co_await waiter->Done().Wait();
          cancel();
        }, "xhttp keep-alive end");
        auto slept = co_await context::Run(
            sctx, clock->SleepUntil(clock->Now() + std::chrono::seconds(secs.Rand())));
        cancel();
        if (!slept) co_return;
      }
    }, "xhttp stream-up keep-alive");
  }
  co_await WaitExchange(r, c);
  (void)c->CloseNow();
}

Task<void> requestHandler::PacketUpload(ResponseWriterPtr w, ServerRequestPtr r,
                                        std::shared_ptr<httpSession> s, const std::string& seq) {
  const size_t limit = static_cast<size_t>(scMaxEachPostBytes_.Max);
  std::string placement = config_.GetNormalizedUplinkDataPlacement();
  const std::string& key = config_.UplinkDataKey;
  std::string header_data, cookie_data;
  if (placement == "auto" || placement == "header") {
    std::string joined;
    for (int i = 0;; ++i) {
      auto vs = r->header.Values(key + "-" + std::to_string(i));
      if (vs.empty()) break;
      joined += vs.front();
      if (joined.size() > limit * 2 + 16) break;
    }
    auto d = base64::Decode(base64::kRawURLEncoding, joined);
    if (!d) co_return co_await HTTPError(*w, "invalid base64 in header's payload", 400);
    header_data = std::move(*d);
  }
  if (placement == "auto" || placement == "cookie") {
    std::string joined;
    auto cookies = r->Cookies();
    for (int i = 0;; ++i) {
      std::string name = key + "_" + std::to_string(i);
      auto it = std::find_if(cookies.begin(), cookies.end(),
                             [&](const auto& c) { return c.first == name; });
      if (it == cookies.end()) break;
      joined += it->second;
      if (joined.size() > limit * 2 + 16) break;
    }
    auto d = base64::Decode(base64::kRawURLEncoding, joined);
    if (!d) co_return co_await HTTPError(*w, "invalid base64 in cookies' payload", 400);
    cookie_data = std::move(*d);
  }
  bool with_body = placement == "auto" || placement == "body";
  if (with_body) {
    std::string cl = r->header.Get("Content-Length");
    if (!cl.empty()) {
      auto n = ParseRange(cl, "0");
      if (n && n->Min >= 0 && static_cast<uint64_t>(n->Min) > limit) {
        co_return co_await HTTPError(*w, "body too large", 413);
      }
    }
  }
  std::string head;
  if (placement == "header") {
    head = std::move(header_data);
  } else if (placement == "cookie") {
    head = std::move(cookie_data);
  } else if (placement == "auto") {
    head = header_data + cookie_data;
  }
  if (head.size() > limit) co_return co_await HTTPError(*w, "body too large", 413);
  uint64_t n = 0;
  bool ok = !seq.empty() && seq.size() <= 20 &&
            std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    auto [p, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
    ok = ec == std::errc() && p == seq.data() + seq.size();
  }
  if (!ok) co_return co_await HTTPError(*w, "invalid xhttp seq", 400);
  // The body goes into the session's queue as it is read, and is read only as far as the
  // session has room: a reader that takes its upload slowly holds this request back.
  // (Named: g++ mishandles temporaries inside co_await expressions.)
  auto queue = s->uploadQueue;
  BodyPtr body;
  if (with_body) body = r->body;
  auto push = queue->PushBody(n, std::move(head), std::move(body), limit);
  auto pushed = co_await context::Run(r->ctx, std::move(push));
  if (!pushed) {
    if (Is(pushed.error(), ErrPostTooLarge())) {
      co_return co_await HTTPError(*w, "body too large", 413);
    }
    if (Is(pushed.error(), ErrPostRead())) {
      co_return co_await HTTPError(*w, "failed to read body", 400);
    }
    co_return co_await HTTPError(*w, pushed.error().Text(), 500);
  }
  if (*pushed == 0) w->header().Set("Cache-Control", "no-store");
  (void)co_await w->WriteHeader(200);
}

Task<void> requestHandler::Download(ResponseWriterPtr w, ServerRequestPtr r,
                                    std::shared_ptr<httpSession> s, const std::string& id) {
  s->connected.CountDown();
  w->header().Set("X-Accel-Buffering", "no");
  w->header().Set("Cache-Control", "no-store");
  if (!config_.NoSSEHeader) w->header().Set("Content-Type", "text/event-stream");
  (void)co_await w->WriteHeader(200);
  (void)co_await w->Flush();
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<httpServerConn>(w, r->body);
  std::weak_ptr<requestHandler> weak = weak_from_this();
  auto conn = MakeConn(ex, c, s->uploadQueue, [weak, id, s] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    auto it = self->sessions_.find(id);
    if (it != self->sessions_.end() && it->second == s) self->sessions_.erase(it);
  }, *r);
  auto handler = connHandler_;
  auto wrapped = net::deadline::NewDeadlineConn(conn, clock_);
  runtime::Spawn(ex, [handler, wrapped]() -> Task<void> {
    handler(wrapped);
    co_return;
  }, "xhttp conn handler");
  co_await WaitExchange(r, c);
  (void)conn->Close();
  (void)co_await std::static_pointer_cast<Conn>(conn)->Closed();
}

Task<void> requestHandler::StreamOne(ResponseWriterPtr w, ServerRequestPtr r) {
  w->header().Set("X-Accel-Buffering", "no");
  w->header().Set("Cache-Control", "no-store");
  (void)co_await w->WriteHeader(200);
  (void)co_await w->Flush();
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<httpServerConn>(w, r->body);
  auto conn = MakeConn(ex, c, std::make_shared<ServerConnReader>(c), nullptr, *r);
  auto handler = connHandler_;
  auto wrapped = net::deadline::NewDeadlineConn(conn, clock_);
  runtime::Spawn(ex, [handler, wrapped]() -> Task<void> {
    handler(wrapped);
    co_return;
  }, "xhttp conn handler");
  co_await WaitExchange(r, c);
  (void)conn->Close();
  (void)co_await std::static_pointer_cast<Conn>(conn)->Closed();
}

}  // namespace orvane::transport::xhttp
