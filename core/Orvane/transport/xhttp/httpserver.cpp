#include "transport/xhttp/httpserver.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <deque>
#include <map>

#include "common/async/async.h"
#include "common/buf/byte_queue.h"
#include "common/net/event.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"

namespace orvane::transport::xhttp {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Runs make() on ex, hopping there when the caller is elsewhere.
template <class T, class F>
Task<T> On(const net::Executor& ex, F make) {
  auto cur = co_await asio::this_coro::executor;
  if (cur == ex) co_return co_await make();
  co_return co_await runtime::AwaitOn(ex, make());
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void SplitTarget(std::string_view target, URL& u) {
  size_t q = target.find('?');
  u.path = std::string(target.substr(0, q));
  u.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

std::string RemoteText(const net::Conn& c) {
  auto a = c.RemoteAddr();
  return a ? a->String() : "";
}

// ---- HTTP/1.1 ----

struct H1State {
  net::ConnPtr conn;
  net::Executor ex;
  std::string pending;
  std::string head;  // the bytes of the request head being read, as they came
  std::shared_ptr<const TakeOver> take_over;
  bool eof = false;
  bool dead = false;
};

class H1Body final : public Body, public std::enable_shared_from_this<H1Body> {
 public:
  H1Body(std::shared_ptr<H1State> st, std::shared_ptr<bhttp::request_parser<bhttp::buffer_body>> p,
         std::function<void()> on_end, std::function<void()> on_fail)
      : st_(std::move(st)), p_(std::move(p)), on_end_(std::move(on_end)),
        on_fail_(std::move(on_fail)) {
    std::tie(read_ctx_, stop_read_) = context::WithCancel(context::Background());
  }
  ~H1Body() override { stop_read_(); }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto self = shared_from_this();
    auto op = [self, b] { return self->ReadHere(b); };
    co_return co_await On<Result<size_t>>(st_->ex, std::move(op));
  }
  // A read waiting for the client's bytes is woken and fails; the connection carries no further
  // exchange then (what that read had taken is gone).
  Status Close() override {
    closed_ = true;
    stop_read_();
    return Ok();
  }
  bool Done() const { return done_; }

  Task<Result<size_t>> ReadHere(std::span<uint8_t> b) {
    std::vector<uint8_t> buf;
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosed());
      if (p_->is_done()) {
        End();
        co_return Fail(net::ErrEOF());
      }
      if (!st_->pending.empty()) {
        boost::system::error_code ec;
        p_->get().body().data = b.data();
        p_->get().body().size = b.size();
        size_t used = p_->put(asio::buffer(st_->pending), ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        st_->pending.erase(0, used);
        size_t got = b.size() - p_->get().body().size;
        if (p_->is_done()) End();
        if (got > 0) co_return got;
        if (ec && ec != bhttp::error::need_more) {
          Failed();
          co_return Fail(Errorf("http: %s", ec.message()));
        }
        if (used > 0 && !ec) continue;
        if (p_->is_done()) continue;
      }
      if (st_->eof || st_->dead) {
        Failed();
        co_return Fail(Error::New("unexpected EOF"));
      }
      if (buf.empty()) buf.resize(32 * 1024);
      auto n = co_await context::Run(read_ctx_, st_->conn->Read(buf));
      if (closed_) {
        st_->dead = true;
        co_return Fail(net::ErrClosed());
      }
      if (!n) {
        st_->eof = true;
        Failed();
        if (Is(n.error(), net::ErrEOF())) co_return Fail(Error::New("unexpected EOF"));
        co_return Fail(n.error());
      }
      st_->pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

 private:
  void End() {
    if (done_) return;
    done_ = true;
    if (on_end_) on_end_();
  }
  void Failed() {
    if (on_fail_) on_fail_();
  }
  std::shared_ptr<H1State> st_;
  std::shared_ptr<bhttp::request_parser<bhttp::buffer_body>> p_;
  std::function<void()> on_end_, on_fail_;
  bool done_ = false;
  std::atomic<bool> closed_{false};
  context::Context read_ctx_;
  context::CancelFunc stop_read_;
};

class H1Writer final : public ResponseWriter, public std::enable_shared_from_this<H1Writer> {
 public:
  H1Writer(std::shared_ptr<H1State> st, bool head_only) : st_(std::move(st)), head_only_(head_only) {}
  Header& header() override { return h_; }
  Task<Status> WriteHeader(int status) override {
    auto self = shared_from_this();
    auto op = [self, status] { return self->HeadHere(status); };
    co_return co_await On<Status>(st_->ex, std::move(op));
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto self = shared_from_this();
    auto op = [self, b] { return self->WriteHere(b); };
    co_return co_await On<Result<size_t>>(st_->ex, std::move(op));
  }
  Task<Status> Flush() override { co_return Ok(); }
  Task<Status> CloseWrite() override {
    auto self = shared_from_this();
    auto op = [self] { return self->EndHere(); };
    co_return co_await On<Status>(st_->ex, std::move(op));
  }

  // Ends the answer; false when the connection cannot carry another exchange.
  Task<bool> Finish() {
    if (!wrote_head_) {
      if (!h_.Has("Content-Length")) h_.Set("Content-Length", "0");
      if (auto s = co_await HeadHere(200); !s) co_return false;
    }
    if (auto s = co_await EndHere(); !s) co_return false;
    co_return !failed_;
  }

 private:
  Task<Status> HeadHere(int status) {
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    if (wrote_head_) co_return Ok();
    wrote_head_ = true;
    bool body_allowed = status >= 200 && status != 204 && status != 304 && !head_only_;
    std::string head = "HTTP/1.1 " + StatusText(status) + "\r\n";
    for (const auto& [k, v] : h_.Fields()) head += k + ": " + v + "\r\n";
    if (body_allowed && !h_.Has("Content-Length")) {
      chunked_ = true;
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += "\r\n";
    auto w = co_await st_->conn->Write(Bytes(head));
    if (!w) {
      failed_ = true;
      co_return Fail(w.error());
    }
    co_return Ok();
  }

  // A chunked answer ends with its last chunk; one with a length ends with its bytes, and later
  // writes fail either way.
  Task<Status> EndHere() {
    if (!wrote_head_) {
      if (auto s = co_await HeadHere(200); !s) co_return s;
    }
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    if (ended_) co_return Ok();
    ended_ = true;
    if (!chunked_) co_return Ok();
    if (failed_) co_return Fail(net::ErrClosedPipe());
    auto w = co_await st_->conn->Write(Bytes("0\r\n\r\n"));
    if (!w) {
      failed_ = true;
      co_return Fail(w.error());
    }
    co_return Ok();
  }

  Task<Result<size_t>> WriteHere(std::span<const uint8_t> b) {
    if (!wrote_head_) {
      if (auto s = co_await HeadHere(200); !s) co_return Fail(s.error());
    }
    if (b.empty()) co_return size_t(0);
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    if (failed_ || ended_) co_return Fail(net::ErrClosedPipe());
    Result<size_t> w = size_t(0);
    if (chunked_) {
      char hex[20];
      int hl = std::snprintf(hex, sizeof hex, "%zx\r\n", b.size());
      out_.assign(hex, static_cast<size_t>(hl));
      out_.append(reinterpret_cast<const char*>(b.data()), b.size());
      out_ += "\r\n";
      w = co_await st_->conn->Write(Bytes(out_));
    } else {
      w = co_await st_->conn->Write(b);
    }
    if (!w) {
      failed_ = true;
      co_return Fail(w.error());
    }
    co_return b.size();
  }

  std::shared_ptr<H1State> st_;
  bool head_only_;
  Header h_;
  async::Mutex mu_;
  bool wrote_head_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  bool failed_ = false;
  std::string out_;
};

Task<Status> ReadRequestHead(H1State& st, bhttp::request_parser<bhttp::buffer_body>& p) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    if (!st.pending.empty()) {
      boost::system::error_code ec;
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      size_t used = p.put(asio::buffer(st.pending), ec);
      if (st.take_over) st.head.append(st.pending, 0, used);  // kept only for a take-over
      st.pending.erase(0, used);
      if (p.is_header_done()) co_return Ok();
      if (ec && ec != bhttp::error::need_more) co_return Fail(Errorf("http: %s", ec.message()));
      if (used > 0 && !ec) continue;
    }
    if (st.eof) co_return Fail(net::ErrEOF());
    auto n = co_await st.conn->Read(buf);
    if (!n) {
      st.eof = true;
      co_return Fail(n.error());
    }
    st.pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Task<void> ServeH1(std::shared_ptr<H1State> st, Handler handler, ServeOptions opt) {
  for (;;) {
    auto p = std::make_shared<bhttp::request_parser<bhttp::buffer_body>>();
    p->header_limit(static_cast<uint32_t>(opt.max_header_bytes));
    p->body_limit(boost::none);
    st->head.clear();
    auto h = co_await ReadRequestHead(*st, *p);
    if (!h) {
      if (!Is(h.error(), net::ErrEOF()) || !st->pending.empty()) {
        // A request that does not parse gets the standard refusal.
        std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Connection: close\r\n\r\n400 Bad Request";
        (void)co_await st->conn->Write(Bytes(bad));
      }
      break;
    }
    auto req = std::make_shared<ServerRequest>();
    const auto& msg = p->get();
    req->method = std::string(msg.method_string());
    SplitTarget(msg.target(), req->url);
    req->url.scheme.clear();
    req->proto = "HTTP/1.1";
    for (const auto& f : msg) req->header.Add(Canonical(std::string(f.name_string())), std::string(f.value()));
    req->host = req->header.Get("Host");
    req->url.host = req->host;
    req->remote_addr = RemoteText(*st->conn);
    if (st->take_over && st->take_over->wants(*req)) {
      std::string unread = std::move(st->head) + std::move(st->pending);
      auto rest = std::make_shared<net::wrap::CachedConn>(
          st->conn, std::vector<uint8_t>(unread.begin(), unread.end()));
      co_await st->take_over->serve(std::move(rest));
      co_return;
    }
    auto hr = httputils::ServerRequest(opt.ctx, *st->conn);
    auto [rctx, cancel] = context::WithCancel(hr.Ctx);
    req->ctx = rctx;
    bool keep_alive = msg.keep_alive();
    // Once the request body has ended, the connection is watched so that a client that goes away
    // ends the request's context.
    auto watch_ctx_pair = context::WithCancel(opt.ctx);
    auto watch_cancel = watch_ctx_pair.second;
    auto watch_ctx = watch_ctx_pair.first;
    auto watcher_done = std::make_shared<async::Latch>(1);
    auto start_watch = [st, cancel = cancel, watch_ctx, watcher_done]() {
      runtime::Spawn(st->ex, [st, cancel, watch_ctx, watcher_done]() -> Task<void> {
        // What the read got is kept even when the watch ends at the same moment: those are the
        // next request's first bytes.
        auto keep = [st]() -> Task<Result<size_t>> {
          std::vector<uint8_t> buf(4096);
          auto n = co_await st->conn->Read(buf);
          if (n) st->pending.append(reinterpret_cast<const char*>(buf.data()), *n);
          co_return n;
        };
        auto n = co_await context::Run(watch_ctx, keep());
        if (!n && !watch_ctx.IsDone()) {
          st->eof = true;
          cancel();
        }
        watcher_done->CountDown();
      }, "xhttp h1 watch");
    };
    // Shared with the body, which a handler may hand on to other tasks.
    auto watching = std::make_shared<bool>(false);
    auto body = std::make_shared<H1Body>(
        st, p, [watching, start_watch] {
          *watching = true;
          start_watch();
        },
        [cancel = cancel] { cancel(); });
    req->body = body;
    if (p->is_done()) {
      body->Close();
      req->body = BytesBody("");
      *watching = true;
      start_watch();
    }
    auto w = std::make_shared<H1Writer>(st, req->method == "HEAD");
    co_await handler(w, req);
    // The exchange is over: whoever still holds the body reads nothing more from this connection.
    (void)body->Close();
    bool ok = co_await w->Finish();
    cancel();
    if (*watching) {
      watch_cancel();
      (void)co_await watcher_done->Wait();
    } else {
      watch_cancel();
    }
    if (!ok || !keep_alive || st->eof || st->dead || !p->is_done()) break;
  }
  (void)st->conn->Close();
}

// ---- HTTP/2 ----

struct H2SConn;

using buf::ByteQueue;

// The most a stream's answer queues before the handler's writes wait for the peer to take it.
constexpr size_t kStreamSendQueue = 256 * 1024;

// What the connection knows of one request stream. The request's body holds its stream (the body
// bytes come in here) and the connection, so the stream holds the request only while its head is
// being read: once the handler starts, the request is the handler's (and of whoever it hands the
// request or its body on to), and the body's last holder frees the stream.
struct H2SStream {
  int32_t id = 0;
  std::shared_ptr<ServerRequest> req;  // until the handler starts
  context::CancelFunc cancel;
  ByteQueue recv;  // at most the stream's receive window
  bool end_received = false;
  bool closed = false;
  bool started = false;
  ByteQueue out;  // at most kStreamSendQueue
  bool out_ended = false;
  bool end_sent = false;  // the answer's END_STREAM has gone out
  bool deferred = false;
  bool head_sent = false;
  // The handler is done: a request body still coming is refused once the answer has gone out.
  bool finished = false;
  // Whoever holds the request body closed it: what still comes of it is dropped.
  bool body_closed = false;
};

struct H2SConn : std::enable_shared_from_this<H2SConn> {
  net::ConnPtr conn;
  net::Executor ex;
  Handler handler;
  ServeOptions opt;
  nghttp2_session* h2 = nullptr;
  std::map<int32_t, std::shared_ptr<H2SStream>> streams;
  std::unique_ptr<net::Event> event;
  bool dead = false;

  ~H2SConn() {
    if (h2) nghttp2_session_del(h2);
  }
  void Wake() { event->Notify(); }
  void Kill() {
    if (dead) return;
    dead = true;
    (void)conn->Close();
    for (auto& [id, s] : streams) {
      s->closed = true;
      if (s->cancel) s->cancel();
    }
    Wake();
  }

  static H2SConn* C(void* ud) { return static_cast<H2SConn*>(ud); }
  std::shared_ptr<H2SStream> Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2SStream>();
    s->id = f->hd.stream_id;
    s->req = std::make_shared<ServerRequest>();
    s->req->proto = "HTTP/2.0";
    C(ud)->streams[s->id] = s;
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                      const uint8_t* value, size_t vl, uint8_t, void* ud) {
    auto s = C(ud)->Find(f->hd.stream_id);
    // (Trailer fields of a started request are not kept.)
    if (!s || s->started || !s->req) return 0;
    std::string n(reinterpret_cast<const char*>(name), nl);
    std::string v(reinterpret_cast<const char*>(value), vl);
    auto& r = *s->req;
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      SplitTarget(v, r.url);
    } else if (n == ":authority") {
      r.host = v;
    } else if (n == ":scheme") {
      r.url.scheme = v;
    } else if (!n.empty() && n[0] != ':') {
      if (n == "host" && r.host.empty()) r.host = v;
      r.header.Add(Canonical(n), v);
    }
    return 0;
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = C(ud);
    auto s = c->Find(f->hd.stream_id);
    if (!s) return 0;
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->end_received = true;
    }
    if (f->hd.type == NGHTTP2_HEADERS && !s->started) {
      s->started = true;
      c->Start(s);
    }
    c->Wake();
    return 0;
  }
  static int OnData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    auto s = C(ud)->Find(id);
    if (!s || s->closed || s->finished || s->body_closed) {
      nghttp2_session_consume(h2, id, len);
      return 0;
    }
    s->recv.Append(data, len);
    return 0;
  }
  static int OnFrameSend(nghttp2_session* h2, const nghttp2_frame* f, void* ud) {
    if (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) return 0;
    if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto s = C(ud)->Find(f->hd.stream_id);
    if (s) s->end_sent = true;
    if (s && s->finished && !s->end_received) {
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* c = C(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto s = it->second;
    c->streams.erase(it);
    s->closed = true;
    // Both ends came in order (the answer ended early, before the request body did): the client
    // did not go away, and the handler may still be working on the body it received.
    const bool clean = code == NGHTTP2_NO_ERROR && s->end_received && s->out_ended;
    if (s->cancel && !clean) s->cancel();
    c->Wake();
    return 0;
  }
  static ssize_t ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
    auto* s = static_cast<H2SStream*>(src->ptr);
    size_t have = s->out.Size();
    if (have == 0) {
      if (s->out_ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, have);
    n = s->out.Take(buf, n);
    if (s->out.Empty() && s->out_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void Start(const std::shared_ptr<H2SStream>& s);

  Task<void> ReadLoop() {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(64 * 1024);
    while (!dead) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      ssize_t used = nghttp2_session_mem_recv(h2, buf.data(), *n);
      if (used < 0) break;
      Wake();
    }
    Kill();
  }

  Task<void> WriteLoop() {
    auto self = shared_from_this();
    std::vector<uint8_t> out;
    while (!dead) {
      out.clear();
      while (out.size() < 64 * 1024) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(h2, &p);
        if (n <= 0) break;
        out.insert(out.end(), p, p + n);
      }
      if (!out.empty()) {
        auto w = co_await conn->Write(out);
        if (!w) break;
        Wake();
        continue;
      }
      if (!nghttp2_session_want_read(h2) && !nghttp2_session_want_write(h2)) break;
      (void)co_await event->Wait();
    }
    Kill();
  }
};

class H2SBody final : public Body {
 public:
  H2SBody(std::shared_ptr<H2SConn> c, std::shared_ptr<H2SStream> s) : c_(std::move(c)), s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto c = c_;
    auto s = s_;
    auto closed = closed_;
    auto op = [c, s, b, closed]() -> Task<Result<size_t>> {
      for (;;) {
        if (closed->load()) co_return Fail(net::ErrClosed());
        size_t have = s->recv.Size();
        if (have > 0) {
          size_t n = std::min(have, b.size());
          n = s->recv.Take(b.data(), n);
          if (!s->closed && !c->dead) nghttp2_session_consume(c->h2, s->id, n);
          c->Wake();
          co_return n;
        }
        if (s->end_received) co_return Fail(net::ErrEOF());
        if (s->closed || c->dead) co_return Fail(Error::New("http2: stream closed"));
        auto why = co_await c->event->Wait();
        if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
      }
    };
    co_return co_await On<Result<size_t>>(c->ex, std::move(op));
  }
  // A read waiting for the client's bytes is woken and fails; what came and what still comes is
  // dropped (given back to the stream's window, so the client is never held up by it).
  Status Close() override {
    if (closed_->exchange(true)) return Ok();
    auto c = c_;
    auto s = s_;
    asio::post(c->ex, [c, s] {
      s->body_closed = true;
      const size_t unread = s->recv.Size();
      s->recv.Clear();
      if (unread > 0 && !s->closed && !c->dead) nghttp2_session_consume(c->h2, s->id, unread);
      c->Wake();
    });
    return Ok();
  }

 private:
  std::shared_ptr<H2SConn> c_;
  std::shared_ptr<H2SStream> s_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class H2SWriter final : public ResponseWriter {
 public:
  H2SWriter(std::shared_ptr<H2SConn> c, std::shared_ptr<H2SStream> s) : c_(std::move(c)), s_(std::move(s)) {}
  Header& header() override { return h_; }
  Task<Status> WriteHeader(int status) override {
    auto c = c_;
    auto s = s_;
    Header h = h_;
    auto op = [c, s, status, h]() -> Task<Status> {
      co_return Head(c, s, status, h);
    };
    co_return co_await On<Status>(c->ex, std::move(op));
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto c = c_;
    auto s = s_;
    Header h = h_;
    auto op = [c, s, b, h]() -> Task<Result<size_t>> {
      if (auto st = Head(c, s, 200, h); !st) co_return Fail(st.error());
      // A write larger than the queue's room goes in as room is made.
      for (size_t done = 0; done < b.size();) {
        if (s->closed || c->dead || s->out_ended) co_return Fail(net::ErrClosedPipe());
        const size_t queued = s->out.Size();
        if (queued >= kStreamSendQueue) {
          auto why = co_await c->event->Wait();
          if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
          continue;
        }
        const size_t n = std::min(b.size() - done, kStreamSendQueue - queued);
        s->out.Append(b.data() + done, n);
        done += n;
        if (s->deferred) {
          s->deferred = false;
          nghttp2_session_resume_data(c->h2, s->id);
        }
        c->Wake();
      }
      co_return b.size();
    };
    co_return co_await On<Result<size_t>>(c->ex, std::move(op));
  }
  Task<Status> Flush() override { co_return Ok(); }
  // The answer's end goes out after what was written; the request body can still be read.
  Task<Status> CloseWrite() override {
    auto c = c_;
    auto s = s_;
    Header h = h_;
    auto op = [c, s, h]() -> Task<Status> {
      if (auto st = Head(c, s, 200, h); !st) co_return st;
      if (s->closed || c->dead) co_return Fail(net::ErrClosedPipe());
      EndOut(c, s);
      co_return Ok();
    };
    co_return co_await On<Status>(c->ex, std::move(op));
  }

  static Status Head(const std::shared_ptr<H2SConn>& c, const std::shared_ptr<H2SStream>& s,
                     int status, const Header& h) {
    if (s->head_sent) return Ok();
    if (s->closed || c->dead) return Fail(net::ErrClosedPipe());
    s->head_sent = true;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& [k, v] : h.Fields()) {
      std::string n = k;
      n = strings::ToLower(n);
      if (n == "connection" || n == "transfer-encoding") continue;
      fields.emplace_back(std::move(n), v);
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prov{};
    prov.source.ptr = s.get();
    prov.read_callback = H2SConn::ReadOut;
    int rv = nghttp2_submit_response(c->h2, s->id, nva.data(), nva.size(), &prov);
    c->Wake();
    if (rv != 0) return Fail(Errorf("http2: %s", std::string(nghttp2_strerror(rv))));
    return Ok();
  }

  // Ends the answer.
  static void Finish(const std::shared_ptr<H2SConn>& c, const std::shared_ptr<H2SStream>& s) {
    if (!s->head_sent) (void)Head(c, s, 200, Header());
    EndOut(c, s);
    // A request body nobody read is not wanted any more: the stream is reset once the answer's
    // end has been sent (OnFrameSend).
    s->finished = true;
    s->recv.Clear();
    // An answer that ended early has sent its end already: the refusal goes now.
    if (s->end_sent && !s->end_received && !s->closed && !c->dead) {
      nghttp2_submit_rst_stream(c->h2, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    c->Wake();
  }

 private:
  static void EndOut(const std::shared_ptr<H2SConn>& c, const std::shared_ptr<H2SStream>& s) {
    s->out_ended = true;
    if (s->deferred) {
      s->deferred = false;
      nghttp2_session_resume_data(c->h2, s->id);
    }
    c->Wake();
  }

  std::shared_ptr<H2SConn> c_;
  std::shared_ptr<H2SStream> s_;
  Header h_;
};

void H2SConn::Start(const std::shared_ptr<H2SStream>& s) {
  auto self = shared_from_this();
  auto hr = httputils::ServerRequest(opt.ctx, *conn);
  auto [rctx, cancel] = context::WithCancel(hr.Ctx);
  auto req = std::move(s->req);
  s->req = nullptr;
  req->ctx = rctx;
  s->cancel = cancel;
  req->remote_addr = RemoteText(*conn);
  req->url.host = req->host;
  req->body = std::make_shared<H2SBody>(self, s);
  auto w = std::make_shared<H2SWriter>(self, s);
  runtime::Spawn(ex, [self, s, w, req]() -> Task<void> {
    co_await self->handler(w, req);
    H2SWriter::Finish(self, s);
    s->cancel();
  }, "xhttp h2 request");
}

Task<void> ServeH2(net::ConnPtr conn, std::string pending, Handler handler, ServeOptions opt) {
  auto c = std::make_shared<H2SConn>();
  c->conn = conn;
  c->ex = conn->GetExecutor();
  c->handler = std::move(handler);
  c->opt = opt;
  c->event = std::make_unique<net::Event>(c->ex);
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2SConn::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2SConn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2SConn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2SConn::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2SConn::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2SConn::OnFrameSend);
  nghttp2_option* o;
  nghttp2_option_new(&o);
  nghttp2_option_set_no_auto_window_update(o, 1);
  int rv = nghttp2_session_server_new2(&c->h2, cbs, c.get(), o);
  nghttp2_option_del(o);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    (void)conn->Close();
    co_return;
  }
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(c->h2, NGHTTP2_FLAG_NONE, iv, 2);
  nghttp2_session_set_local_window_size(c->h2, NGHTTP2_FLAG_NONE, 0, 4 << 20);
  if (nghttp2_session_mem_recv(c->h2, reinterpret_cast<const uint8_t*>(pending.data()),
                               pending.size()) < 0) {
    c->Kill();
    co_return;
  }
  runtime::Spawn(c->ex, c->WriteLoop(), "xhttp h2 write");
  co_await c->ReadLoop();
}

}  // namespace

Task<void> HTTPError(ResponseWriter& w, std::string_view text, int status) {
  std::string body = std::string(text) + "\n";
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Length", std::to_string(body.size()));
  (void)co_await w.WriteHeader(status);
  (void)co_await w.Write(Bytes(body));
}

Task<void> ServeConn(net::ConnPtr conn, Handler handler, ServeOptions opt) {
  return ServeConn(std::move(conn), std::move(handler), std::move(opt), nullptr);
}

Task<void> ServeConn(net::ConnPtr conn, Handler handler, ServeOptions opt,
                     std::shared_ptr<const TakeOver> take_over) {
  auto st = std::make_shared<H1State>();
  st->take_over = std::move(take_over);
  st->conn = conn;
  st->ex = conn->GetExecutor();
  std::vector<uint8_t> buf(4096);
  // HTTP/2 when the first bytes are the client preface.
  while (st->pending.size() < kPreface.size() &&
         kPreface.substr(0, st->pending.size()) == st->pending) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      (void)conn->Close();
      co_return;
    }
    st->pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (st->pending.rfind(kPreface, 0) == 0) {
    co_await ServeH2(conn, std::move(st->pending), std::move(handler), std::move(opt));
    co_return;
  }
  if (!opt.http1) {
    (void)conn->Close();
    co_return;
  }
  co_await ServeH1(st, std::move(handler), std::move(opt));
}

// ---- HTTP/3 ----

namespace {

// Everything of an HTTP/3 connection runs on its executor; the handler's reads and writes may
// come from elsewhere and hop there.
template <class T>
Task<T> OnStream(const http3::RequestStreamPtr& s, Task<T> t) {
  auto cur = co_await asio::this_coro::executor;
  if (cur == s->GetExecutor()) co_return co_await std::move(t);
  co_return co_await runtime::AwaitOn(s->GetExecutor(), std::move(t));
}

class H3SBody final : public Body {
 public:
  explicit H3SBody(http3::RequestStreamPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto read = s_->Read(b);
    co_return co_await OnStream(s_, std::move(read));
  }
  // Stops the reading side only: the answer may still be written. (A read waiting on it ends
  // with the client's reset, its answer to the STOP_SENDING.)
  Status Close() override {
    auto s = s_;
    asio::post(s->GetExecutor(), [s] { s->QuicStream()->CancelRead(http3::kRequestCancelled); });
    return Ok();
  }

 private:
  http3::RequestStreamPtr s_;
};

class H3SWriter final : public ResponseWriter {
 public:
  explicit H3SWriter(http3::RequestStreamPtr s) : s_(std::move(s)) {}
  Header& header() override { return h_; }
  Task<Status> WriteHeader(int status) override {
    if (sent_) co_return Ok();
    sent_ = true;
    http3::Response r;
    r.status = status;
    for (const auto& [k, v] : h_.Fields()) {
      std::string n = k;
      n = strings::ToLower(n);
      if (n == "connection" || n == "transfer-encoding") continue;
      r.headers.push_back({std::move(n), v});
    }
    auto fields = std::make_shared<http3::Fields>(http3::ResponseFields(r));
    auto write = WriteFields(s_, fields);
    co_return co_await OnStream(s_, std::move(write));
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!sent_) {
      auto h = co_await WriteHeader(200);
      if (!h) co_return Fail(h.error());
    }
    if (b.empty()) co_return size_t{0};
    if (ended_) co_return Fail(net::ErrClosedPipe());
    auto write = s_->Write(b);
    co_return co_await OnStream(s_, std::move(write));
  }
  Task<Status> Flush() override {
    if (!sent_) co_return co_await WriteHeader(200);
    co_return Ok();
  }
  // The answer ends (FIN after what was written); the request body can still be read.
  Task<Status> CloseWrite() override {
    if (!sent_) {
      auto h = co_await WriteHeader(200);
      if (!h) co_return h;
    }
    if (ended_) co_return Ok();
    ended_ = true;
    auto end = s_->CloseWrite();
    co_return co_await OnStream(s_, std::move(end));
  }
  // Whether the handler ended the answer itself (the client's stop then comes as the body's end
  // or reset, not as the end of the sending side).
  bool Ended() const { return ended_; }
  // The handler returned: the answer ends, and a request body nobody reads any more is refused
  // (the stream is closed: STOP_SENDING unless its end was read), so that the client's upload
  // does not wait for credit that never comes.
  Task<void> Finish() {
    (void)co_await CloseWrite();
    auto s = s_;
    asio::post(s->GetExecutor(), [s] { (void)s->Close(); });
  }

 private:
  static Task<Status> WriteFields(http3::RequestStreamPtr s, std::shared_ptr<http3::Fields> f) {
    co_return co_await s->WriteHeaders(*f);
  }
  http3::RequestStreamPtr s_;
  Header h_;
  bool sent_ = false;
  std::atomic<bool> ended_{false};
};

Task<void> ServeH3Request(http3::Connection::Incoming in, Handler handler, ServeOptions opt) {
  auto stream = in.stream;
  auto req = std::make_shared<ServerRequest>();
  req->method = in.request.method;
  SplitTarget(in.request.path, req->url);
  req->url.scheme.clear();
  req->proto = "HTTP/3.0";
  for (const auto& f : in.request.headers) req->header.Add(Canonical(f.name), f.value);
  req->host = in.request.authority;
  // A request may name its host in a Host field instead of :authority (RFC 9114 section 4.3.1).
  if (req->host.empty()) req->host = req->header.Get("Host");
  req->url.host = req->host;
  req->remote_addr = RemoteText(*stream);
  auto hr = httputils::ServerRequest(opt.ctx, *stream);
  auto [rctx, cancel] = context::WithCancel(hr.Ctx);
  req->ctx = rctx;
  req->body = std::make_shared<H3SBody>(stream);
  auto w = std::make_shared<H3SWriter>(stream);
  // The exchange is over for the client once it stops reading the answer (or the connection
  // ends): the request's context ends then, as when an HTTP/2 stream is reset. A handler that is
  // only waiting (a download whose uploads have not come) learns it no other way.
  auto qs = stream->QuicStream();
  runtime::Spawn(
      stream->GetExecutor(),
      [qs, w, cancel = cancel]() -> Task<void> {
        co_await qs->WaitSendEnded();
        if (!w->Ended() || qs->StopCode()) cancel();
      },
      "xhttp h3 request watch");
  co_await handler(w, req);
  co_await w->Finish();
  cancel();
}

}  // namespace

Task<void> ServeHTTP3(http3::ConnectionPtr conn, Handler handler, ServeOptions opt) {
  auto ex = conn->Quic()->GetExecutor();
  auto life = opt.ctx.OnDone([conn](const Error&) { (void)conn->Close(); });
  for (;;) {
    auto in = co_await conn->AcceptRequest();
    if (!in) break;
    runtime::Spawn(ex, ServeH3Request(std::move(*in), handler, opt), "xhttp h3 request");
  }
  (void)conn->Close();
}

}  // namespace orvane::transport::xhttp
