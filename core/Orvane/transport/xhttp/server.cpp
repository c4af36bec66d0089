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

UploadQueue::~UploadQueue() {
  if (budget_) budget_->used -= held_bytes_;
}

size_t UploadQueue::Held() const {
  std::lock_guard lk(mu_);
  return packets_.size();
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
  auto [ec] = co_await AsyncWait(
      mu_, condPopped_, [this] { return closed_ || packets_.size() <= maxPackets_; },
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(async::detail::WaitError(ec));
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (reader_) co_return Fail(ErrReaderExists());
    // A number already delivered can never be read again: holding it would only take room.
    if (p.Seq < nextSeq_) co_return Ok();
    size_t add = p.Payload.size();
    auto it = packets_.find(p.Seq);
    size_t old = it == packets_.end() ? 0 : it->second.size();
    if (budget_ && add > old && budget_->used + (add - old) > budget_->limit) {
      co_return Fail(Error::New("xhttp: too many bytes buffered for reordering"));
    }
    if (budget_) {
      budget_->used += add;
      budget_->used -= old;
    }
    held_bytes_ += add;
    held_bytes_ -= old;
    packets_[p.Seq] = std::move(p.Payload);
    wake = condPushed_.TakeAll();
  }
  WakeAll(std::move(wake));
  co_return Ok();
}

Task<Result<size_t>> UploadQueue::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  for (;;) {
    BodyPtr reader;
    std::list<WaiterPtr> wake;
    {
      std::lock_guard lk(mu_);
      while (off_ == buf_.size()) {
        auto it = packets_.find(nextSeq_);
        if (it == packets_.end()) break;
        buf_ = std::move(it->second);
        off_ = 0;
        packets_.erase(it);
        ++nextSeq_;
        if (budget_) budget_->used -= buf_.size();
        held_bytes_ -= buf_.size();
        auto w = condPopped_.TakeAll();
        wake.splice(wake.end(), w);
      }
      if (off_ < buf_.size()) {
        size_t n = std::min(b.size(), buf_.size() - off_);
        std::memcpy(b.data(), buf_.data() + off_, n);
        off_ += n;
        if (off_ == buf_.size()) {
          buf_.clear();
          off_ = 0;
        }
        WakeAll(std::move(wake));
        co_return n;
      }
      if (reader_) {
        reader = reader_;
      } else if (closed_) {
        WakeAll(std::move(wake));
        co_return Fail(net::ErrEOF());
      } else if (packets_.size() > maxPackets_) {
        WakeAll(std::move(wake));
        co_return Fail(ErrQueueTooLarge());
      }
    }
    WakeAll(std::move(wake));
    if (reader) co_return co_await reader->Read(b);
    auto [ec] = co_await AsyncWait(
        mu_, condPushed_,
        [this] {
          return closed_ || reader_ || packets_.count(nextSeq_) > 0 ||
                 packets_.size() > maxPackets_;
        },
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(async::detail::WaitError(ec));
  }
}

Status UploadQueue::Close() {
  BodyPtr reader;
  std::list<WaiterPtr> a, b;
  {
    std::lock_guard lk(mu_);
    reader = reader_;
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
    s->uploadQueue = std::make_shared<UploadQueue>(
        static_cast<size_t>(scMaxBufferedPosts_.Max), budget_);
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
  std::string header_data, cookie_data, body;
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
  if (placement == "auto" || placement == "body") {
    std::string cl = r->header.Get("Content-Length");
    if (!cl.empty()) {
      auto n = ParseRange(cl, "0");
      if (n && n->Min >= 0 && static_cast<uint64_t>(n->Min) > limit) {
        co_return co_await HTTPError(*w, "body too large", 413);
      }
    }
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await r->body->Read(std::span<uint8_t>(buf).first(
          std::min(buf.size(), limit + 1 - std::min(body.size(), limit + 1))));
      if (!n) {
        if (Is(n.error(), net::ErrEOF())) break;
        co_return co_await HTTPError(*w, "failed to read body", 400);
      }
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (body.size() > limit) break;
    }
  }
  std::string payload;
  if (placement == "body") {
    payload = std::move(body);
  } else if (placement == "header") {
    payload = std::move(header_data);
  } else if (placement == "cookie") {
    payload = std::move(cookie_data);
  } else if (placement == "auto") {
    payload = header_data + cookie_data + body;
  }
  if (payload.size() > limit) co_return co_await HTTPError(*w, "body too large", 413);
  uint64_t n = 0;
  bool ok = !seq.empty() && seq.size() <= 20 &&
            std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    auto [p, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), n);
    ok = ec == std::errc() && p == seq.data() + seq.size();
  }
  if (!ok) co_return co_await HTTPError(*w, "invalid xhttp seq", 400);
  bool empty = payload.empty();
  Packet packet;
  packet.Seq = n;
  packet.Payload = std::move(payload);
  auto pushed = co_await s->uploadQueue->Push(std::move(packet));
  if (!pushed) co_return co_await HTTPError(*w, pushed.error().Text(), 500);
  if (empty) w->header().Set("Cache-Control", "no-store");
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
