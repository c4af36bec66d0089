#include "transport/sudoku/obfs/httpmask/tunnel_client.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>

#include "common/async/async.h"
#include "common/base64/base64.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/sudoku/obfs/httpmask/body.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"
#include "transport/sudoku/obfs/httpmask/preconnect.h"
#include "common/net/wrap/websocket.h"
#include "transport/websocket/websocket.h"
#include "transport/sudoku/obfs/httpmask/ws.h"

namespace orvane::transport::sudoku::httpmask {

namespace {

using body_detail::ChopCRLF;
using body_detail::Lower;
using body_detail::Trim;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// host:port split; false when it does not split.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    *host = std::string(s.substr(1, end - 1));
    *port = std::string(s.substr(end + 2));
    return true;
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}
std::string JoinHostPort(const std::string& h, const std::string& p) {
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + p;
}

std::mt19937_64& Gen() {
  thread_local std::mt19937_64 g(std::random_device{}());
  return g;
}
template <size_t N>
std::string_view Pick(const std::array<std::string_view, N>& a) {
  return a[std::uniform_int_distribution<size_t>(0, N - 1)(Gen())];
}

struct Response {
  int code = 0;
  std::string status;
  std::map<std::string, std::string> headers;
  std::shared_ptr<BodyReader> body;
  net::ConnPtr conn;
};

bool IsRetryable(const Error& e) {
  if (!e) return false;
  if (Is(e, net::ErrEOF()) || Is(e, net::ErrClosedPipe()) || Is(e, net::ErrClosed())) return true;
  const std::string t = Lower(e.Text());
  if (t.find("unexpected eof") != std::string::npos || t.find("server closed idle connection") != std::string::npos ||
      t.find("connection reset") != std::string::npos || t.find("broken pipe") != std::string::npos ||
      t.find("connection aborted") != std::string::npos || t.find("dial") != std::string::npos ||
      t.find("connect") != std::string::npos) {
    return true;
  }
  return e.Timeout();
}

// One HTTP session of a tunnel: where its requests go and how they are signed.
struct Session {
  std::string mode;  // "stream" or "poll"
  HTTPDialTarget target;
  TunnelDialOptions o;
  TunnelAuthPtr auth;
  std::shared_ptr<PreconnectDialer> dialer;
  std::string push_url, pull_url, fin_url, close_url;  // path and query

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(o.clock->WallNow().time_since_epoch()).count();
  }

  // One request on a connection of its own; the body of the answer stays to be read.
  net::Task<Result<Response>> RoundTrip(const context::Context& ctx, std::string_view method, std::string url,
                                        std::string_view sign_path, std::string body,
                                        std::string_view content_type) const {
    const std::string tok = MakeToken(auth, mode, method, sign_path, Now());
    if (!tok.empty()) url = SetQueryParam(url, "auth", tok);
    std::string req = std::string(method) + " " + url + " HTTP/1.1\r\nHost: " + target.header_host +
                      "\r\nUser-Agent: " + std::string(Pick(kUserAgents)) + "\r\nAccept: " +
                      std::string(Pick(kAccepts)) + "\r\nAccept-Language: " + std::string(Pick(kAcceptLanguages)) +
                      "\r\nAccept-Encoding: " + std::string(Pick(kAcceptEncodings)) +
                      "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
                      "X-Sudoku-Tunnel: " + mode + "\r\nX-Sudoku-Version: 1\r\n";
    if (!tok.empty()) req += "Authorization: Bearer " + tok + "\r\n";
    if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    auto c = co_await dialer->DialContext(ctx, "tcp", target.url_host);
    if (!c) co_return Fail(c.error());
    auto w = co_await context::Run(ctx, (*c)->Write(Bytes(req)));
    if (!w) {
      (void)(*c)->Close();
      co_return Fail(w.error());
    }
    auto br = std::make_shared<BufferedConn>(*c, 8192);
    Response r;
    r.conn = *c;
    std::string partial;
    auto status = co_await context::Run(ctx, br->ReadLine(&partial));
    if (!status) {
      (void)(*c)->Close();
      co_return Fail(status.error());
    }
    const std::string_view sl = ChopCRLF(*status);
    if (!sl.starts_with("HTTP/1.") || sl.size() < 12) {
      (void)(*c)->Close();
      co_return Fail(Errorf("malformed HTTP response %q", std::string(sl)));
    }
    r.status = std::string(sl.substr(9));
    r.code = std::atoi(std::string(sl.substr(9, 3)).c_str());
    for (;;) {
      auto line = co_await context::Run(ctx, br->ReadLine(&partial));
      if (!line) {
        (void)(*c)->Close();
        co_return Fail(line.error());
      }
      const std::string_view l = ChopCRLF(*line);
      if (l.empty()) break;
      const size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      r.headers.emplace(Lower(Trim(l.substr(0, colon))), std::string(Trim(l.substr(colon + 1))));
    }
    BodyReader::Kind kind = BodyReader::Kind::kUntilEnd;
    int64_t length = 0;
    if (Lower(r.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
      kind = BodyReader::Kind::kChunked;
    } else if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      kind = BodyReader::Kind::kLength;
      length = std::atoll(it->second.c_str());
    }
    r.body = std::make_shared<BodyReader>(br, kind, length);
    co_return r;
  }
};

net::Task<std::string> ReadSmallBody(const context::Context& ctx, Response& r) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < 4096) {
    auto n = co_await context::Run(ctx, r.body->Read(std::span<uint8_t>(buf).first(4096 - out.size())));
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)r.conn->Close();
  co_return out;
}

net::Task<void> SleepFor(const clock::ClockPtr& c, clock::Duration d) { (void)co_await c->SleepUntil(c->Now() + d); }

bool MultiplexOn(std::string_view m) { return Lower(Trim(m)) == "on"; }

net::Task<Result<std::shared_ptr<Session>>> DialSession(const context::Context& ctx, const std::string& server,
                                                        const TunnelDialOptions& o, std::string mode) {
  if (!o.dial_context) co_return Fail("httpmask: DialContext is nil");
  auto target = NormalizeHTTPDialTarget(server, o.tls_enabled, o.host_override);
  if (!target) co_return Fail(target.error());
  auto s = std::make_shared<Session>();
  s->mode = mode;
  s->target = *target;
  s->o = o;
  s->auth = TunnelAuth::New(o.auth_key, std::chrono::seconds(0));
  s->dialer = std::make_shared<PreconnectDialer>(co_await boost::asio::this_coro::executor, s->target,
                                                 o.dial_context, o.clock);
  std::string url = JoinPathRoot(o.path_root, "/session");
  const bool early = o.early_handshake && !o.early_handshake->request_payload.empty();
  if (early) {
    const auto& p = o.early_handshake->request_payload;
    url = SetQueryParam(url, "ed", base64::Encode(base64::kRawURLEncoding,
                                                  {reinterpret_cast<const char*>(p.data()), p.size()}));
  }
  // The warm-up starts with the authorize request; a failed dial cancels it.
  auto cancel_warmup = s->dialer->Preconnect(ctx, MultiplexOn(o.multiplex) ? 4 : 3);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = co_await s->RoundTrip(ctx, "GET", url, "/session", "", "");
    if (!r) {
      if (attempt < 2 && IsRetryable(r.error()) && !ctx.Err()) {
        co_await SleepFor(o.clock, std::chrono::milliseconds(25));
        continue;
      }
      cancel_warmup();
      s->dialer->Close();
      co_return Fail(r.error());
    }
    const std::string body = co_await ReadSmallBody(ctx, *r);
    if (r->code == 200) {
      auto a = ParseAuthorizeResponse(body);
      if (!a) {
        cancel_warmup();
        s->dialer->Close();
        co_return Fail(Errorf("%s authorize failed: %q", mode, std::string(Trim(body))));
      }
      if (early && !a->early_payload.empty() && o.early_handshake->handle_response) {
        if (auto st = co_await o.early_handshake->handle_response(std::move(a->early_payload)); !st) {
          cancel_warmup();
          s->dialer->Close();
          co_return Fail(st.error());
        }
      }
      const std::string up = JoinPathRoot(o.path_root, "/api/v1/upload");
      const std::string t = SetQueryParam("", "token", a->token).substr(1);
      s->push_url = up + "?" + t;
      s->pull_url = JoinPathRoot(o.path_root, "/stream") + "?" + t;
      s->fin_url = up + "?" + t + "&fin=1";
      s->close_url = up + "?" + t + "&close=1";
      co_return s;
    }
    if (attempt < 2 && r->code >= 500) {
      co_await SleepFor(o.clock, std::chrono::milliseconds(25));
      continue;
    }
    cancel_warmup();
    s->dialer->Close();
    co_return Fail(Errorf("%s authorize bad status: %s (%s)", mode, r->status, std::string(Trim(body))));
  }
  cancel_warmup();
  s->dialer->Close();
  co_return Fail("unreachable");
}

net::Task<Status> SendSessionControl(std::shared_ptr<Session> s, std::string url) {
  auto [ctx, cancel] = context::WithTimeout(context::WithClock(context::Background(), s->o.clock), std::chrono::seconds(5));
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = co_await s->RoundTrip(ctx, "POST", url, "/api/v1/upload", "", "");
    if (!r) {
      last = r.error();
      if (!ctx.Err() && IsRetryable(last)) continue;
      break;
    }
    (void)co_await ReadSmallBody(ctx, *r);
    if (r->code == 200 || (attempt > 0 && (r->code == 403 || r->code == 404 || r->code == 410))) {
      cancel();
      co_return Ok();
    }
    cancel();
    co_return Fail(Errorf("session control bad status: %s", r->status));
  }
  cancel();
  co_return Fail(last ? last : Error::New("session control failed"));
}

class TunnelConn final : public net::Conn,
                         public net::wrap::WriteCloser,
                         public HTTPMaskReadyWaiter,
                         public std::enable_shared_from_this<TunnelConn> {
 public:
  TunnelConn(net::Executor ex, std::shared_ptr<Session> s) : ex_(std::move(ex)), s_(std::move(s)) {
    auto [ctx, cancel] = context::WithCancel(context::WithClock(context::Background(), s_->o.clock));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void Start() {
    runtime::Spawn(ex_, PullLoop(shared_from_this()), "sudoku-tunnel-pull");
    runtime::Spawn(ex_, PushLoop(shared_from_this()), "sudoku-tunnel-push");
    if (MultiplexOn(s_->o.multiplex)) {
      runtime::Spawn(ex_, s_->dialer->MaintainPreconnect(ctx_, 1), "sudoku-tunnel-preconnect");
    }
  }
  net::Task<Status> WaitHTTPMaskReady(const context::Context& ctx) override {
    if (auto st = co_await readiness_.Wait(ctx); !st) co_return st;
    if (MultiplexOn(s_->o.multiplex)) co_return co_await s_->dialer->pool()->WaitReady(ctx, closed_latch_, 1);
    co_return Ok();
  }
  bool poll() const { return s_->mode == "poll"; }

  net::Executor GetExecutor() const override { return ex_; }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t{0};
    if (read_buf_.empty()) {
      auto c = co_await rx_.Receive();
      if (!c) co_return Fail(read_eof_ && !closed_ ? net::ErrEOF() : CloseErr());
      read_buf_ = std::move(*c);
    }
    const size_t n = std::min(b.size(), read_buf_.size());
    std::memcpy(b.data(), read_buf_.data(), n);
    read_buf_.erase(read_buf_.begin(), read_buf_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (b.empty()) co_return size_t{0};
    if (closed_) co_return Fail(CloseErr());
    if (write_closed_) co_return Fail(net::ErrClosedPipe());
    auto st = co_await write_ch_.Send(std::vector<uint8_t>(b.begin(), b.end()));
    if (!st) co_return Fail(closed_ ? CloseErr() : net::ErrClosedPipe());
    co_return b.size();
  }
  net::Task<Status> CloseWrite() override {
    if (!write_closed_) {
      write_closed_ = true;
      write_ch_.Close();
    }
    co_await write_done_.Wait();
    if (write_err_) co_return Fail(write_err_);
    co_return Ok();
  }
  Status Close() override {
    CloseWithError(net::ErrClosedPipe());
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

  void CloseWithError(Error reason) {
    if (!closed_) {
      closed_ = true;
      close_err_ = reason ? reason : net::ErrClosedPipe();
      rx_.Close();
      write_ch_.Close();
      cancel_();
      closed_latch_->CountDown();
      s_->dialer->Close();  // the tunnel's own pool ends with it
    }
    runtime::Spawn(ex_, [](std::shared_ptr<Session> s) -> net::Task<void> {
      (void)co_await SendSessionControl(s, s->close_url);
    }(s_), "sudoku-tunnel-close");
  }

 private:
  Error CloseErr() const { return close_err_ ? close_err_ : net::ErrClosedPipe(); }

  static net::Task<void> PullLoop(std::shared_ptr<TunnelConn> self) {
    auto& s = *self->s_;
    const std::string word = s.mode;
    clock::Duration backoff = std::chrono::milliseconds(10);
    int errors = 0, quick_empty = 0;
    std::vector<uint8_t> buf(32768);
    while (!self->closed_) {
      auto [rctx, rcancel] = self->poll() ? context::WithTimeout(self->ctx_, std::chrono::seconds(30))
                                          : context::WithCancel(self->ctx_);
      const auto started = s.o.clock->Now();
      auto r = co_await s.RoundTrip(rctx, "GET", s.pull_url, "/stream", "", "");
      if (!r) {
        rcancel();
        if (self->closed_) co_return;
        if (!IsRetryable(r.error()) || errors > 11) {
          self->CloseWithError(Errorf("%s pull request failed: %w", word, r.error()));
          co_return;
        }
        co_await SleepFor(s.o.clock, backoff);
        backoff = std::min<clock::Duration>(backoff * 2, std::chrono::milliseconds(250));
        ++errors;
        continue;
      }
      if (r->code == 200) {
        self->readiness_.MarkPullReady();
        bool any = false;
        auto last_data = started;
        Error end;
        if (!self->poll()) {
          for (;;) {
            auto n = co_await context::Run(rctx, r->body->Read(buf));
            if (!n) {
              end = n.error();
              break;
            }
            any = true;
            last_data = s.o.clock->Now();
            if (!(co_await self->rx_.Send(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))))) {
              (void)r->conn->Close();
              rcancel();
              co_return;
            }
          }
        } else {
          BufferedConn lines(r->body, 65536 + 2);
          for (;;) {
            std::string partial;
            auto l = co_await context::Run(rctx, lines.ReadLine(&partial));
            if (!l) {
              end = l.error();
              break;
            }
            const std::string_view t = Trim(*l);
            if (t.empty()) continue;
            auto d = base64::Decode(base64::kStdEncoding, t);
            if (!d) {
              (void)r->conn->Close();
              rcancel();
              self->CloseWithError(Errorf("poll pull decode failed: %w", d.error()));
              co_return;
            }
            if (d->empty()) continue;
            any = true;
            last_data = s.o.clock->Now();
            if (!(co_await self->rx_.Send(std::vector<uint8_t>(d->begin(), d->end())))) {
              (void)r->conn->Close();
              rcancel();
              co_return;
            }
          }
        }
        (void)r->conn->Close();
        rcancel();
        const bool announced = Lower(r->headers["trailer"]).find("x-sudoku-stream-eof") != std::string::npos;
        if (Is(end, net::ErrEOF())) {
          auto it = r->body->trailers().find("x-sudoku-stream-eof");
          if (it != r->body->trailers().end() && it->second == "1") {
            self->read_eof_ = true;
            self->rx_.Close();
            co_return;
          }
        } else if (!self->closed_ && !IsRetryable(end)) {
          self->CloseWithError(Errorf("%s pull read failed: %w", word, end));
          co_return;
        }
        if (self->write_closed_ && !announced) {
          if (any && s.o.clock->Now() - last_data <= std::chrono::seconds(1)) {
            self->CloseWithError(net::ErrEOF());
            co_return;
          }
          if (!any && s.o.clock->Now() - started <= std::chrono::seconds(1) && ++quick_empty >= 2) {
            self->CloseWithError(net::ErrEOF());
            co_return;
          }
        } else {
          quick_empty = 0;
        }
        if (!any && !self->poll()) co_await SleepFor(s.o.clock, std::chrono::milliseconds(25));
        backoff = std::chrono::milliseconds(10);
        errors = 0;
        continue;
      }
      (void)co_await ReadSmallBody(rctx, *r);
      rcancel();
      if (r->code == 408 || r->code == 429 || r->code >= 500) {
        co_await SleepFor(s.o.clock, std::chrono::milliseconds(10));
        backoff = std::chrono::milliseconds(20);
        errors = 1;
        continue;
      }
      if (self->write_closed_ && (r->code == 403 || r->code == 410)) {
        self->CloseWithError(net::ErrEOF());
      } else {
        self->CloseWithError(Errorf("%s pull bad status: %s", word, r->status));
      }
      co_return;
    }
  }

  // One upload of a batch, retried while the failure is transient.
  static net::Task<Status> Upload(std::shared_ptr<TunnelConn> self, const std::vector<uint8_t>& batch) {
    auto& s = *self->s_;
    std::string body;
    if (!self->poll()) {
      body.assign(batch.begin(), batch.end());
    } else {
      for (size_t at = 0; at < batch.size(); at += 16384) {
        const size_t n = std::min<size_t>(16384, batch.size() - at);
        body += base64::Encode(base64::kStdEncoding, {reinterpret_cast<const char*>(batch.data() + at), n});
        body += "\n";
      }
    }
    for (int attempt = 0;; ++attempt) {
      if (self->closed_) co_return Fail(self->CloseErr());
      auto r = co_await s.RoundTrip(self->ctx_, "POST", s.push_url, "/api/v1/upload", body,
                                    self->poll() ? "text/plain" : "application/octet-stream");
      if (!r) {
        if (attempt < 11 && IsRetryable(r.error()) && !self->closed_) {
          co_await SleepFor(s.o.clock, std::chrono::milliseconds(10 << std::min(attempt, 4)));
          continue;
        }
        co_return Fail(r.error());
      }
      (void)co_await ReadSmallBody(self->ctx_, *r);
      if (r->code == 200) {
        self->readiness_.MarkPushReady();
        co_return Ok();
      }
      if ((r->code >= 500 || r->code == 408 || r->code == 429) && attempt < 11) {
        co_await SleepFor(s.o.clock, std::chrono::milliseconds(10));
        continue;
      }
      co_return Fail(Errorf("bad status: %s", r->status));
    }
  }

  static net::Task<void> PushLoop(std::shared_ptr<TunnelConn> self) {
    const size_t limit = self->poll() ? 65536 : 256 * 1024;
    for (;;) {
      auto c = co_await self->write_ch_.Receive();
      if (!c) break;
      std::vector<uint8_t> batch = std::move(*c);
      while (batch.size() < limit) {
        auto more = self->write_ch_.TryReceive();
        if (!more) break;
        batch.insert(batch.end(), more->begin(), more->end());
      }
      if (auto st = co_await Upload(self, batch); !st) {
        self->write_err_ = st.error();
        self->CloseWithError(Errorf("%s push failed: %w", self->s_->mode, st.error()));
        self->write_done_.CountDown();
        co_return;
      }
    }
    if (self->closed_) {
      self->write_err_ = self->CloseErr();
    } else {
      auto fin = co_await SendSessionControl(self->s_, self->s_->fin_url);
      if (!fin) {
        self->write_err_ = Errorf("%s FIN failed: %w", self->s_->mode, fin.error());
        self->CloseWithError(self->write_err_);
      }
    }
    self->write_done_.CountDown();
  }

  net::Executor ex_;
  std::shared_ptr<Session> s_;
  context::Context ctx_ = context::Background();
  context::CancelFunc cancel_;
  async::Channel<std::vector<uint8_t>> rx_{64};
  async::Channel<std::vector<uint8_t>> write_ch_{64};
  async::Latch write_done_{1};
  std::shared_ptr<async::Latch> closed_latch_ = std::make_shared<async::Latch>(1);
  TunnelReadiness readiness_;
  bool closed_ = false, write_closed_ = false, read_eof_ = false;
  Error close_err_, write_err_;
  std::vector<uint8_t> read_buf_;
};

net::Task<Result<net::ConnPtr>> DialForm(const context::Context& ctx, const std::string& server,
                                         const TunnelDialOptions& o, std::string mode) {
  auto s = co_await DialSession(ctx, server, o, mode);
  if (!s) co_return Fail(s.error());
  auto c = std::make_shared<TunnelConn>(co_await boost::asio::this_coro::executor, *s);
  c->Start();
  if (o.early_handshake && o.early_handshake->wrap_conn &&
      (!o.early_handshake->ready || o.early_handshake->ready())) {
    auto w = o.early_handshake->wrap_conn(c);
    if (!w) {
      c->CloseWithError(net::ErrClosedPipe());
      co_return Fail(w.error());
    }
    if (*w) co_return *w;
    co_return net::ConnPtr(c);
  }
  if (o.upgrade) {
    auto u = co_await o.upgrade(c);
    if (!u) {
      c->CloseWithError(net::ErrClosedPipe());
      co_return Fail(u.error());
    }
    if (*u) co_return *u;
  }
  co_return net::ConnPtr(c);
}

// Returns the early handshake's wrapping when it is complete, else the upgrade's, else c.
net::Task<Result<net::ConnPtr>> EarlyOrUpgrade(net::ConnPtr c, const TunnelDialOptions& o) {
  if (o.early_handshake && o.early_handshake->wrap_conn &&
      (!o.early_handshake->ready || o.early_handshake->ready())) {
    auto w = o.early_handshake->wrap_conn(c);
    if (!w) co_return Fail(w.error());
    co_return *w ? *w : c;
  }
  if (o.upgrade) {
    auto u = co_await o.upgrade(c);
    if (!u) co_return Fail(u.error());
    co_return *u ? *u : c;
  }
  co_return c;
}

// The answer head of the upgrade, read a byte at a time so that the frames behind it stay
// buffered.
net::Task<Result<std::string>> ReadAnswerHead(net::wrap::BufferedConn& c) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= 8192) co_return Fail(Error::New("websocket: upgrade answer too large"));
    auto b = co_await c.ReadByte();
    if (!b) co_return Fail(b.error());
    head.push_back(static_cast<char>(*b));
  }
  co_return head;
}

net::Task<Result<net::ConnPtr>> DialWS(const context::Context& ctx, const std::string& server,
                                       const TunnelDialOptions& o) {
  if (!o.dial_context) co_return Fail("httpmask: DialContext is nil");
  auto t = NormalizeWSDialTarget(server, o.tls_enabled, o.host_override);
  if (!t) co_return Fail(t.error());
  const auto auth = TunnelAuth::New(o.auth_key, std::chrono::seconds(0));
  std::string target = JoinPathRoot(o.path_root, "/ws");
  if (o.early_handshake && !o.early_handshake->request_payload.empty()) {
    const auto& p = o.early_handshake->request_payload;
    target = SetQueryParam(target, "ed", base64::Encode(base64::kRawURLEncoding,
                                                        {reinterpret_cast<const char*>(p.data()), p.size()}));
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(o.clock->WallNow().time_since_epoch()).count();
  const std::string tok = MakeToken(auth, "ws", "GET", "/ws", now);
  if (!tok.empty()) target = SetQueryParam(target, "auth", tok);
  uint8_t key_raw[16];
  for (auto& b : key_raw) b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(Gen()));
  const std::string key = base64::Encode(base64::kStdEncoding, {reinterpret_cast<const char*>(key_raw), sizeof key_raw});
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + t->header_host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: " + std::string(Pick(kUserAgents)) +
                    "\r\nAccept: " + std::string(Pick(kAccepts)) + "\r\nAccept-Language: " +
                    std::string(Pick(kAcceptLanguages)) + "\r\nAccept-Encoding: " +
                    std::string(Pick(kAcceptEncodings)) +
                    "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nX-Sudoku-Tunnel: ws\r\n"
                    "X-Sudoku-Version: 1\r\n";
  if (!tok.empty()) req += "Authorization: Bearer " + tok + "\r\n";
  req += "\r\n";
  auto c = co_await o.dial_context(ctx, "tcp", t->dial_address);
  if (!c) co_return Fail(c.error());
  if (t->scheme == "wss") {
    c = co_await TunnelTLSClient(ctx, *c, t->server_name, o.clock);
    if (!c) co_return Fail(c.error());
  }
  net::ConnPtr raw = *c;
  auto fail = [&raw](Error e) -> Result<net::ConnPtr> {
    (void)raw->Close();
    return Fail(std::move(e));
  };
  if (auto w = co_await context::Run(ctx, raw->Write(Bytes(req))); !w) co_return fail(w.error());
  auto br = std::make_shared<net::wrap::BufferedConn>(raw);
  auto head = co_await context::Run(ctx, ReadAnswerHead(*br));
  if (!head) co_return fail(head.error());
  auto ans = websocket::ParseAnswerHead(*head);
  if (!ans) co_return fail(ans.error());
  if (ans->code != 101) co_return fail(Errorf("websocket: bad handshake: %s", ans->status));
  const std::string* accept = ans->headers.Get("Sec-WebSocket-Accept");
  if (!accept || Trim(*accept) != net::wrap::GetWebSocketSecAccept(key)) {
    co_return fail(Error::New("websocket: bad handshake"));
  }
  if (o.early_handshake && o.early_handshake->handle_response) {
    for (const auto& [name, value] : ans->headers.fields) {
      if (Lower(name) != "x-sudoku-early") continue;
      auto d = base64::Decode(base64::kRawURLEncoding, Trim(value));
      if (!d) co_return fail(d.error());
      auto st = co_await o.early_handshake->handle_response(std::vector<uint8_t>(d->begin(), d->end()));
      if (!st) co_return fail(st.error());
    }
  }
  auto ws = std::make_shared<WSStreamConn>(br, true, o.clock);
  auto out = co_await EarlyOrUpgrade(ws, o);
  if (!out) {
    (void)ws->Close();
    co_return Fail(out.error());
  }
  co_return *out;
}

}  // namespace

Result<HTTPDialTarget> NormalizeHTTPDialTarget(std::string_view server_address, bool tls,
                                               std::string_view host_override) {
  std::string host, port;
  if (!SplitHostPort(server_address, &host, &port)) {
    return Fail(Errorf("invalid server address %q: %w", std::string(server_address),
                       Errorf("address %s: missing port in address", std::string(server_address))));
  }
  std::string name = host;
  if (!host_override.empty()) {
    std::string oh, op;
    if (SplitHostPort(host_override, &oh, &op)) {
      if (!oh.empty()) name = oh;
      if (!op.empty()) port = op;
    } else {
      name = std::string(host_override);
    }
  }
  HTTPDialTarget t;
  t.scheme = tls ? "https" : "http";
  t.url_host = JoinHostPort(name, port);
  t.dial_address = JoinHostPort(host, port);
  t.server_name = TrimPortForHost(name);
  const std::string def = tls ? "443" : "80";
  t.header_host = port == def ? (name.find(':') != std::string::npos ? "[" + name + "]" : name) : t.url_host;
  return t;
}

Result<WSDialTarget> NormalizeWSDialTarget(std::string_view server_address, bool tls,
                                           std::string_view host_override) {
  WSDialTarget t;
  std::string addr(Trim(server_address));
  t.scheme = tls ? "wss" : "ws";
  if (const size_t sep = addr.find("://"); sep != std::string::npos) {
    const std::string scheme = Lower(addr.substr(0, sep));
    if (scheme == "ws" || scheme == "wss") {
      t.scheme = scheme;
      std::string rest = addr.substr(sep + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
      addr = rest;
    }
  }
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    if (addr.find(':') != std::string::npos) {
      return Fail(Errorf("invalid server address %q: %w", std::string(server_address),
                         Errorf("address %s: too many colons in address", addr)));
    }
    host = addr;
    port = t.scheme == "wss" ? "443" : "80";
  }
  std::string url_name = host;
  if (!host_override.empty()) {
    std::string oh, op;
    if (SplitHostPort(host_override, &oh, &op)) {
      if (!op.empty()) port = op;
      if (!oh.empty()) url_name = oh;
    } else {
      url_name = std::string(host_override);
    }
  }
  t.url_host = JoinHostPort(url_name, port);
  t.dial_address = JoinHostPort(host, port);
  t.server_name = TrimPortForHost(t.url_host);
  const std::string def = t.scheme == "wss" ? "443" : "80";
  t.header_host = port == def ? (url_name.find(':') != std::string::npos ? "[" + url_name + "]" : url_name)
                              : t.url_host;
  return t;
}

net::Task<Result<net::ConnPtr>> DialTunnel(const context::Context& ctx, std::string server_address,
                                           TunnelDialOptions o) {
  if (!o.clock) o.clock = ctx.Clock();
  const std::string mode = NormalizeTunnelMode(o.mode);
  if (mode == "legacy") co_return Fail("legacy mode does not use http tunnel");
  if (mode == "ws") co_return co_await DialWS(ctx, server_address, o);
  if (mode == "stream" || mode == "poll") co_return co_await DialForm(ctx, server_address, o, mode);
  auto [sctx, scancel] = context::WithTimeout(ctx, std::chrono::seconds(3));
  auto st = co_await DialForm(sctx, server_address, o, "stream");
  scancel();
  if (st) co_return st;
  // The stream attempt may have spent the early hello (the server's replay check saw its nonce):
  // the poll tunnel runs the full handshake through the upgrade step instead.
  if (o.upgrade) o.early_handshake.reset();
  auto pl = co_await DialForm(ctx, server_address, o, "poll");
  if (pl) co_return pl;
  co_return Fail(Errorf("auto tunnel failed: stream: %v; poll: %w", st.error().Text(), pl.error()));
}

}  // namespace orvane::transport::sudoku::httpmask
