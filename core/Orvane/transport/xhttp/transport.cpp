#include "transport/xhttp/transport.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <deque>

#include "common/async/async.h"
#include "common/httputils/httputils.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "transport/h2/session.h"
#include "transport/http3/conn.h"

namespace orvane::transport::xhttp {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

const Error& ErrNoQUICDial() {
  static const Error e = Error::New("xhttp: HTTP/3 needs a QUIC dial, and this maker has none");
  return e;
}

namespace {

std::string CookieLine(const Request& r) {
  std::string line;
  for (const auto& [k, v] : r.cookies) {
    if (!line.empty()) line += "; ";
    line += k + "=" + v;
  }
  return line;
}

Task<Result<net::ConnPtr>> DialWrapped(const DialRawFunc& dial, const WrapTLSFunc& wrap,
                                       const context::Context& ctx, bool h2) {
  auto raw = co_await dial(ctx);
  if (!raw) co_return Fail(raw.error());
  auto c = co_await wrap(ctx, *raw, h2);
  if (!c) {
    (void)(*raw)->Close();
    co_return Fail(c.error());
  }
  co_return *c;
}

// ---- HTTP/3 ----

// One HTTP/3 connection with the QUIC connection and socket under it.
struct H3Session {
  http3::ConnectionPtr http;
  H3Dialed dialed;
  bool Usable() const { return !dialed.conn->Closed().has_value(); }
  void Close() {
    (void)http->Close();
    if (dialed.pc) (void)dialed.pc->Close();
  }
};
using H3SessionPtr = std::shared_ptr<H3Session>;

// The response body: reads hop onto the stream's executor, where everything of the connection
// runs. Closing it (or the request's end) abandons the exchange.
class H3Body final : public Body {
 public:
  H3Body(http3::RequestStreamPtr s, const context::Context& ctx) : s_(std::move(s)) {
    std::weak_ptr<http3::RequestStream> weak = s_;
    reg_ = ctx.OnDone([weak](const Error&) { Cancel(weak.lock()); });
  }
  ~H3Body() override { Cancel(s_); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto read = ReadOn(s_, b);
    auto cur = co_await asio::this_coro::executor;
    if (cur == s_->GetExecutor()) co_return co_await std::move(read);
    co_return co_await runtime::AwaitOn(s_->GetExecutor(), std::move(read));
  }
  Status Close() override {
    Cancel(s_);
    return Ok();
  }

  static void Cancel(http3::RequestStreamPtr s) {
    if (!s) return;
    auto ex = s->GetExecutor();
    asio::post(ex, [s = std::move(s)] { s->Cancel(http3::kRequestCancelled); });
  }

 private:
  static Task<Result<size_t>> ReadOn(http3::RequestStreamPtr s, std::span<uint8_t> b) {
    co_return co_await s->Read(b);
  }
  http3::RequestStreamPtr s_;
  context::Context::Registration reg_;
};

// Moves a streaming request body onto the request stream (runs on the stream's executor).
Task<void> PumpH3(BodyPtr body, http3::RequestStreamPtr st) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) {
        (void)co_await st->CloseWrite();
      } else {
        st->Cancel(http3::kRequestCancelled);
      }
      co_return;
    }
    auto w = co_await st->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) {
      (void)body->Close();
      co_return;
    }
  }
}

class H3Transport final : public RoundTripper,
                          public httputils::closeIdleTransport,
                          public httputils::closeHttp2Connections {
 public:
  H3Transport(DialQUICFunc dial, QUICSettings quic, TransportOptions opt)
      : dial_(std::move(dial)), quic_(quic), opt_(std::move(opt)) {}
  ~H3Transport() override { CloseHttp2Connections(); }

  Task<Result<Response>> RoundTrip(Request req) override {
    bool reused = false;
    auto s = co_await Session(req.ctx, &reused);
    if (!s) co_return Fail(s.error());
    H3SessionPtr session = *s;
    http3::Request head;
    head.method = req.method;
    head.scheme = req.url.scheme.empty() ? "https" : req.url.scheme;
    head.authority = req.host.empty() ? req.url.host : req.host;
    head.path = req.url.RequestTarget();
    for (const auto& [k, v] : req.header.Fields()) {
      std::string n = strings::ToLower(k);
      if (n == "host" || n == "connection" || n == "transfer-encoding") continue;
      head.headers.push_back({std::move(n), v});
    }
    if (!req.cookies.empty()) head.headers.push_back({"cookie", CookieLine(req)});
    if (req.fixed_body && !req.body) {
      head.headers.push_back({"content-length", std::to_string(req.fixed_body->size())});
    }
    auto exchange = Exchange(session, std::move(head), req, reused);
    auto r = co_await runtime::AwaitOn(session->http->Quic()->GetExecutor(), std::move(exchange));
    if (!r) {
      if (auto e = req.ctx.Err()) co_return Fail(e);
      co_return Fail(r.error());
    }
    co_return r;
  }

  void CloseIdleConnections() override {}

  void CloseHttp2Connections() override {
    H3SessionPtr s;
    {
      std::lock_guard lk(mu_);
      s = std::move(session_);
      closed_ = true;
    }
    if (s) s->Close();
  }

 private:
  // Runs on the connection's executor.
  static Task<Result<Response>> Exchange(H3SessionPtr session, http3::Request head, Request req,
                                         bool reused) {
    const bool with_body = req.body != nullptr || req.fixed_body.has_value();
    auto st = co_await session->http->OpenRequest(head, !with_body);
    if (!st) co_return Fail(st.error());
    http3::RequestStreamPtr stream = *st;
    httputils::TraceGotConn(req.ctx, {stream, reused});
    std::weak_ptr<http3::RequestStream> weak = stream;
    auto cut = req.ctx.OnDone([weak](const Error&) { H3Body::Cancel(weak.lock()); });
    if (req.body) {
      runtime::Spawn(stream->GetExecutor(), PumpH3(req.body, stream), "xhttp h3 body");
    } else if (req.fixed_body) {
      if (!req.fixed_body->empty()) {
        auto w = co_await stream->Write(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(req.fixed_body->data()), req.fixed_body->size()));
        if (!w) {
          stream->Cancel(http3::kRequestCancelled);
          co_return Fail(w.error());
        }
      }
      (void)co_await stream->CloseWrite();
    }
    auto fields = co_await stream->ReadHeaders();
    if (!fields) {
      stream->Cancel(http3::kRequestCancelled);
      co_return Fail(fields.error());
    }
    auto parsed = http3::ParseResponse(*fields);
    if (!parsed) {
      stream->Cancel(http3::kRequestCancelled);
      co_return Fail(parsed.error());
    }
    Response r;
    r.status = parsed->status;
    for (auto& f : parsed->headers) r.header.Add(Canonical(f.name), f.value);
    r.body = std::make_shared<H3Body>(stream, req.ctx);
    co_return r;
  }

  Task<Result<H3SessionPtr>> Session(const context::Context& ctx, bool* reused) {
    auto g = co_await dial_mu_.Lock();
    if (!g) co_return Fail(g.error());
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::ErrClosed());
      if (session_ && session_->Usable()) {
        *reused = true;
        co_return session_;
      }
      if (session_) {
        session_->Close();
        session_ = nullptr;
      }
    }
    auto d = co_await dial_(ctx, quic_);
    if (!d) co_return Fail(d.error());
    auto s = std::make_shared<H3Session>();
    s->dialed = *d;
    s->http = http3::Connection::Client(d->conn);
    std::lock_guard lk(mu_);
    if (closed_) {
      s->Close();
      co_return Fail(net::ErrClosed());
    }
    session_ = s;
    co_return s;
  }

  DialQUICFunc dial_;
  QUICSettings quic_;
  TransportOptions opt_;
  async::Mutex dial_mu_;
  std::mutex mu_;
  H3SessionPtr session_;
  bool closed_ = false;
};

class FailingTransport final : public RoundTripper {
 public:
  explicit FailingTransport(Error e) : e_(std::move(e)) {}
  Task<Result<Response>> RoundTrip(Request) override { co_return Fail(e_); }

 private:
  Error e_;
};

// ---- HTTP/2 ----

class H2Body final : public Body {
 public:
  H2Body(h2::StreamPtr s, const context::Context& ctx) : s_(std::move(s)) {
    std::weak_ptr<h2::Stream> weak = s_;
    reg_ = ctx.OnDone([weak](const Error&) {
      if (auto s = weak.lock()) s->Reset();
    });
  }
  ~H2Body() override { s_->Reset(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return s_->Read(b); }
  Status Close() override {
    s_->Reset();
    return Ok();
  }

 private:
  h2::StreamPtr s_;
  context::Context::Registration reg_;
};

Task<void> PumpH2(BodyPtr body, h2::StreamPtr st) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) {
        st->CloseWrite();
      } else {
        st->Reset();
      }
      co_return;
    }
    auto w = co_await st->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) {
      (void)body->Close();
      co_return;
    }
  }
}

class H2Transport final : public RoundTripper,
                          public httputils::closeIdleTransport,
                          public httputils::closeHttp2Connections {
 public:
  H2Transport(DialRawFunc dial, WrapTLSFunc wrap, h2::SessionOptions opt, clock::Duration idle)
      : dial_(std::move(dial)), wrap_(std::move(wrap)), opt_(std::move(opt)), idle_(idle) {
    std::tie(life_, end_) = context::WithCancel(context::WithClock(context::Background(), opt_.clock));
  }
  ~H2Transport() override { CloseHttp2Connections(); }

  Task<Result<Response>> RoundTrip(Request req) override {
    ++*uses_;
    bool reused = false;
    auto s = co_await Session(req.ctx, &reused);
    if (!s) co_return Fail(s.error());
    h2::ClientSessionPtr session = *s;
    h2::Headers hs = {{":method", req.method},
                      {":scheme", req.url.scheme.empty() ? "https" : req.url.scheme},
                      {":authority", req.host.empty() ? req.url.host : req.host},
                      {":path", req.url.RequestTarget()}};
    for (const auto& [k, v] : req.header.Fields()) {
      std::string n = strings::ToLower(k);
      if (n == "host" || n == "connection" || n == "transfer-encoding") continue;
      hs.emplace_back(std::move(n), v);
    }
    if (!req.cookies.empty()) hs.emplace_back("cookie", CookieLine(req));
    bool with_body = req.body != nullptr || req.fixed_body.has_value();
    if (req.fixed_body && !req.body) {
      hs.emplace_back("content-length", std::to_string(req.fixed_body->size()));
    }
    auto st = co_await session->OpenAsync(std::move(hs), with_body);
    if (!st) co_return Fail(st.error());
    httputils::TraceGotConn(req.ctx, {session->Conn(), reused});
    h2::StreamPtr stream = *st;
    if (req.body) {
      runtime::Spawn(session->GetExecutor(), PumpH2(req.body, stream), "xhttp h2 body");
    } else if (req.fixed_body) {
      if (!req.fixed_body->empty()) {
        auto w = co_await stream->Write(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(req.fixed_body->data()), req.fixed_body->size()));
        if (!w) {
          stream->Reset();
          co_return Fail(w.error());
        }
      }
      stream->CloseWrite();
    }
    auto head = co_await context::Run(req.ctx, stream->AwaitResponse());
    if (!head) {
      stream->Reset();
      co_return Fail(head.error());
    }
    Response r;
    r.status = head->status;
    for (auto& [k, v] : head->headers) r.header.Add(Canonical(k), v);
    r.body = std::make_shared<H2Body>(stream, req.ctx);
    co_return r;
  }

  void CloseIdleConnections() override {}

  void CloseHttp2Connections() override {
    h2::ClientSessionPtr s;
    {
      std::lock_guard lk(mu_);
      s = std::move(session_);
      closed_ = true;
    }
    end_();
    if (s) s->Close();
  }

 private:
  Task<Result<h2::ClientSessionPtr>> Session(const context::Context& ctx, bool* reused) {
    auto g = co_await dial_mu_.Lock();
    if (!g) co_return Fail(g.error());
    {
      std::lock_guard lk(mu_);
      if (session_ && session_->Usable()) {
        *reused = true;
        co_return session_;
      }
    }
    auto c = co_await DialWrapped(dial_, wrap_, ctx, true);
    if (!c) co_return Fail(c.error());
    auto s = h2::ClientSession::Start(*c, opt_);
    if (!s) co_return Fail(s.error());
    std::lock_guard lk(mu_);
    if (closed_) {
      (*s)->Close();
      co_return Fail(net::ErrClosed());
    }
    session_ = *s;
    WatchIdle(*s);
    co_return *s;
  }

  // Closes the session once a whole idle period passed without a request and without an open
  // stream (checked once a period, so after one to two periods of silence). Ends with the
  // transport.
  void WatchIdle(const h2::ClientSessionPtr& s) {
    if (idle_ <= clock::Duration::zero()) return;
    std::weak_ptr<h2::ClientSession> weak = s;
    auto clock = opt_.clock;
    auto idle = idle_;
    auto life = life_;
    auto uses = uses_;
    runtime::Spawn(s->GetExecutor(), [weak, clock, idle, life, uses]() -> Task<void> {
      bool was_idle = false;
      uint64_t seen = uses->load();
      for (;;) {
        auto slept = co_await context::Run(life, clock->SleepUntil(clock->Now() + idle));
        if (!slept) co_return;
        auto s = weak.lock();
        if (!s || !s->Usable()) co_return;
        uint64_t now_uses = uses->load();
        bool now_idle = s->ActiveStreams() == 0 && now_uses == seen;
        seen = now_uses;
        if (now_idle && was_idle) {
          s->Close(Error::New("http2: idle connection closed"));
          co_return;
        }
        was_idle = now_idle;
      }
    }, "xhttp h2 idle");
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  h2::SessionOptions opt_;
  async::Mutex dial_mu_;
  std::mutex mu_;
  h2::ClientSessionPtr session_;
  bool closed_ = false;
  clock::Duration idle_;
  std::shared_ptr<std::atomic<uint64_t>> uses_ = std::make_shared<std::atomic<uint64_t>>(0);
  context::Context life_;
  context::CancelFunc end_;
};

// ---- HTTP/1.1 ----

class H1Transport;

struct IdleConn {
  net::ConnPtr conn;
  clock::TimePoint since;
};

// One exchange on one connection: the request body (when it streams) and the response body are
// moved at the same time; the connection goes back to the pool when both ended cleanly.
struct H1Exchange : std::enable_shared_from_this<H1Exchange> {
  net::ConnPtr conn;
  std::weak_ptr<H1Transport> owner;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::string pending;
  bool eof = false;
  bool request_done = false;
  bool response_done = false;
  bool broken = false;
  bool returned = false;
  context::Context::Registration reg;

  void Break() {
    if (broken) return;
    broken = true;
    (void)conn->Close();
  }
  void MaybeReturn();

  // Feeds the parser until the head is complete.
  Task<Status> ReadHead() {
    std::vector<uint8_t> buf(16 * 1024);
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    for (;;) {
      if (!pending.empty()) {
        boost::system::error_code ec;
        parser.get().body().data = nullptr;
        parser.get().body().size = 0;
        size_t used = parser.put(asio::buffer(pending), ec);
        pending.erase(0, used);
        if (parser.is_header_done()) co_return Ok();
        if (ec && ec != bhttp::error::need_more) {
          co_return Fail(Errorf("net/http: %s", ec.message()));
        }
        if (used > 0 && !ec) continue;
      }
      if (eof) co_return Fail(Error::New("unexpected EOF"));
      auto n = co_await conn->Read(buf);
      if (!n) {
        if (Is(n.error(), net::ErrEOF())) {
          eof = true;
          continue;
        }
        co_return Fail(n.error());
      }
      pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  Task<Result<size_t>> ReadBody(std::span<uint8_t> b) {
    auto self = shared_from_this();
    std::vector<uint8_t> buf;
    for (;;) {
      if (parser.is_done()) {
        if (!response_done) {
          response_done = true;
          MaybeReturn();
        }
        co_return Fail(net::ErrEOF());
      }
      if (broken) co_return Fail(net::ErrClosed());
      if (!pending.empty()) {
        boost::system::error_code ec;
        parser.get().body().data = b.data();
        parser.get().body().size = b.size();
        size_t used = parser.put(asio::buffer(pending), ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        pending.erase(0, used);
        size_t got = b.size() - parser.get().body().size;
        if (got > 0) co_return got;
        if (ec && ec != bhttp::error::need_more) {
          Break();
          co_return Fail(Errorf("net/http: %s", ec.message()));
        }
        if (used > 0 && !ec) continue;
        if (parser.is_done()) continue;
      }
      if (eof) {
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) {
          Break();
          co_return Fail(Error::New("unexpected EOF"));
        }
        response_done = true;
        broken = true;  // read to the close: the connection cannot be reused
        co_return Fail(net::ErrEOF());
      }
      if (buf.empty()) buf.resize(32 * 1024);
      auto n = co_await conn->Read(buf);
      if (!n) {
        if (Is(n.error(), net::ErrEOF())) {
          eof = true;
          continue;
        }
        Break();
        co_return Fail(n.error());
      }
      pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
};

class H1Body final : public Body {
 public:
  explicit H1Body(std::shared_ptr<H1Exchange> x) : x_(std::move(x)) {}
  ~H1Body() override { (void)Close(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return x_->ReadBody(b); }
  Status Close() override {
    // A body closed before its end leaves the connection in the middle of a message.
    if (!x_->response_done) x_->Break();
    return Ok();
  }

 private:
  std::shared_ptr<H1Exchange> x_;
};

Task<void> PumpH1(std::shared_ptr<H1Exchange> x, BodyPtr body) {
  std::vector<uint8_t> buf(32 * 1024 + 16);
  for (;;) {
    auto n = co_await body->Read(std::span<uint8_t>(buf).subspan(12, 32 * 1024));
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) {
        static const char kEnd[] = "0\r\n\r\n";
        auto w = co_await x->conn->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kEnd), 5));
        if (!w) {
          x->Break();
          co_return;
        }
        x->request_done = true;
        x->MaybeReturn();
      } else {
        x->Break();
      }
      co_return;
    }
    // "<hex>\r\n" in front of the bytes (right-aligned into the 12 bytes before them), "\r\n"
    // behind.
    char head[16];
    int hl = std::snprintf(head, sizeof head, "%zx\r\n", *n);
    size_t start = 12 - static_cast<size_t>(hl);
    std::memcpy(buf.data() + start, head, static_cast<size_t>(hl));
    buf[12 + *n] = '\r';
    buf[12 + *n + 1] = '\n';
    auto w = co_await x->conn->Write(
        std::span<const uint8_t>(buf.data() + start, static_cast<size_t>(hl) + *n + 2));
    if (!w) {
      x->Break();
      (void)body->Close();
      co_return;
    }
  }
}

class H1Transport final : public RoundTripper,
                          public httputils::closeIdleTransport,
                          public std::enable_shared_from_this<H1Transport> {
 public:
  H1Transport(DialRawFunc dial, WrapTLSFunc wrap, TransportOptions opt)
      : dial_(std::move(dial)), wrap_(std::move(wrap)), opt_(std::move(opt)) {}
  ~H1Transport() override { CloseIdleConnections(); }

  Task<Result<Response>> RoundTrip(Request req) override {
    auto ex = co_await asio::this_coro::executor;
    bool reused = false;
    net::ConnPtr conn = TakeIdle(ex);
    if (conn) {
      reused = true;
    } else {
      auto c = co_await DialWrapped(dial_, wrap_, req.ctx, false);
      if (!c) co_return Fail(c.error());
      conn = *c;
    }
    httputils::TraceGotConn(req.ctx, {conn, reused});
    auto x = std::make_shared<H1Exchange>();
    x->conn = conn;
    x->owner = weak_from_this();
    std::weak_ptr<H1Exchange> weak = x;
    x->reg = req.ctx.OnDone([weak](const Error&) {
      if (auto x = weak.lock()) (void)x->conn->Close();
    });
    std::string head = req.method + " " + req.url.RequestTarget() + " HTTP/1.1\r\nHost: " +
                       (req.host.empty() ? req.url.host : req.host) + "\r\n";
    for (const auto& [k, v] : req.header.Fields()) {
      if (strings::ToLower(k) == "host") continue;
      head += k + ": " + v + "\r\n";
    }
    if (!req.cookies.empty()) head += "Cookie: " + CookieLine(req) + "\r\n";
    if (req.body) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (req.fixed_body &&
               (!req.fixed_body->empty() || (req.method != "GET" && req.method != "HEAD"))) {
      head += "Content-Length: " + std::to_string(req.fixed_body->size()) + "\r\n";
    }
    head += "\r\n";
    if (req.fixed_body && !req.body) head += *req.fixed_body;
    auto w = co_await conn->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!w) {
      x->Break();
      co_return Fail(w.error());
    }
    if (req.body) {
      runtime::Spawn(ex, PumpH1(x, req.body), "xhttp h1 body");
    } else {
      x->request_done = true;
    }
    if (req.method == "HEAD") x->parser.skip(true);
    auto h = co_await x->ReadHead();
    if (!h) {
      x->Break();
      if (auto e = req.ctx.Err()) co_return Fail(e);
      co_return Fail(h.error());
    }
    Response r;
    r.status = static_cast<int>(x->parser.get().result_int());
    for (const auto& f : x->parser.get()) {
      r.header.Add(Canonical(std::string(f.name_string())), std::string(f.value()));
    }
    r.body = std::make_shared<H1Body>(x);
    co_return r;
  }

  void Return(const net::ConnPtr& c) {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)c->Close();
      return;
    }
    idle_.push_back({c, opt_.clock->Now()});
  }

  void CloseIdleConnections() override {
    std::deque<IdleConn> idle;
    {
      std::lock_guard lk(mu_);
      idle = std::move(idle_);
    }
    for (auto& i : idle) (void)i.conn->Close();
  }

 private:
  net::ConnPtr TakeIdle(const net::Executor& ex) {
    std::lock_guard lk(mu_);
    auto now = opt_.clock->Now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= opt_.idle_timeout) {
        (void)it->conn->Close();
        it = idle_.erase(it);
        continue;
      }
      if (it->conn->GetExecutor() == ex) {
        auto c = it->conn;
        idle_.erase(it);
        return c;
      }
      ++it;
    }
    return nullptr;
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  TransportOptions opt_;
  std::mutex mu_;
  std::deque<IdleConn> idle_;
  bool closed_ = false;
};

void H1Exchange::MaybeReturn() {
  if (returned || broken || !request_done || !response_done) return;
  if (!parser.get().keep_alive() || !pending.empty() || eof) {
    Break();
    return;
  }
  returned = true;
  reg.Reset();
  if (auto o = owner.lock()) {
    o->Return(conn);
  } else {
    (void)conn->Close();
  }
}

}  // namespace

RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, std::vector<std::string> alpn,
                             clock::Duration keep_alive, TransportOptions opt) {
  opt.clock = clock::Require(opt.clock, "xhttp transport");
  if (alpn.size() == 1 && alpn[0] == "h3") {
    if (!opt.dial_quic) return ErrorTransport(ErrNoQUICDial());
    QUICSettings q;
    if (keep_alive < clock::Duration::zero()) {
      q.keep_alive = clock::Duration::zero();
    } else if (keep_alive == clock::Duration::zero()) {
      q.keep_alive = std::chrono::seconds(10);
    } else {
      q.keep_alive = keep_alive;
    }
    auto dial_quic = opt.dial_quic;
    return std::make_shared<H3Transport>(std::move(dial_quic), q, std::move(opt));
  }
  if (alpn.size() == 1 && alpn[0] == "http/1.1") {
    return std::make_shared<H1Transport>(std::move(dial), std::move(wrap), opt);
  }
  h2::SessionOptions so;
  so.clock = opt.clock;
  if (keep_alive < clock::Duration::zero()) {
    so.ping_interval = clock::Duration::zero();
  } else if (keep_alive == clock::Duration::zero()) {
    so.ping_interval = std::chrono::seconds(45);
  } else {
    so.ping_interval = keep_alive;
  }
  return std::make_shared<H2Transport>(std::move(dial), std::move(wrap), so, opt.idle_timeout);
}

RoundTripperPtr ErrorTransport(Error err) { return std::make_shared<FailingTransport>(std::move(err)); }

std::string TransportKind(const RoundTripper& t) {
  if (dynamic_cast<const H3Transport*>(&t)) return "h3";
  if (dynamic_cast<const H1Transport*>(&t)) return "h1";
  if (dynamic_cast<const H2Transport*>(&t)) return "h2";
  return "";
}

}  // namespace orvane::transport::xhttp
