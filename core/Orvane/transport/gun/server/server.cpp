#include "transport/gun/server/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "common/httputils/httputils.h"
#include "common/net/deadline/deadline.h"
#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::gun {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The largest message a write is sent as.
constexpr size_t kMaxMessage = 32 * 1024;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::string path, ConnHandler handler, xhttp::Handler fallback, clock::ClockPtr clock)
      : path_(std::move(path)),
        handler_(std::move(handler)),
        fallback_(std::move(fallback)),
        clock_(std::move(clock)) {}

  Task<void> Serve(xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr r) const {
    if (r->url.path != path_ || r->method != "POST" ||
        !r->header.Get("Content-Type").starts_with("application/grpc")) {
      if (fallback_) co_return co_await fallback_(std::move(w), std::move(r));
      co_return co_await xhttp::HTTPError(*w, "404 page not found", 404);
    }
    w->header().Set("Content-Type", "application/grpc");
    w->header().Set("TE", "trailers");
    if (!co_await w->WriteHeader(200)) co_return;
    httputils::NetAddr addr;
    httputils::SetAddrFromRequest(addr, httputils::Request{r->remote_addr, r->ctx});
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<ServerConn>(ex, clock_, w, r->body, addr.localAddr, addr.remoteAddr);
    std::weak_ptr<ServerConn> weak = c;
    // A client that resets the call (or a server that stops) closes the stream.
    auto reg = r->ctx.OnDone([weak](const Error&) {
      if (auto s = weak.lock()) (void)s->Close();
    });
    auto wrapped = net::deadline::NewDeadlineConn(c, clock_);
    auto handler = handler_;
    runtime::Spawn(ex, [handler, wrapped, c]() -> Task<void> {
      co_await handler(wrapped);
      c->HandlerDone();
    }, "gun server conn");
    // The handler may still be inside a read of the body: that read ends once the response is
    // finished here, so the exchange ends with the stream's close as well as with the handler.
    co_await c->Ended();
    co_await c->Finish();
  }

 private:
  std::string path_;
  ConnHandler handler_;
  xhttp::Handler fallback_;
  clock::ClockPtr clock_;
};

// Keeps the server alive for as long as the exchange runs.
Task<void> ServeWith(std::shared_ptr<const Server> s, xhttp::ResponseWriterPtr w,
                     xhttp::ServerRequestPtr r) {
  co_await s->Serve(std::move(w), std::move(r));
}

}  // namespace

xhttp::Handler NewServerHandler(std::string service_name, ConnHandler handler,
                                xhttp::Handler fallback, clock::ClockPtr clock) {
  auto s = std::make_shared<Server>(ServiceNameToPath(service_name), std::move(handler),
                                    std::move(fallback), std::move(clock));
  return [s](xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr r) -> Task<void> {
    return ServeWith(s, std::move(w), std::move(r));
  };
}

// ServerConn

ServerConn::ServerConn(net::Executor ex, clock::ClockPtr clock, xhttp::ResponseWriterPtr w,
                       xhttp::BodyPtr body, net::NetAddrPtr local, net::NetAddrPtr remote)
    : ex_(std::move(ex)),
      clock_(std::move(clock)),
      w_(std::move(w)),
      body_(std::move(body)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

ServerConn::~ServerConn() = default;

Task<void> ServerConn::Ended() { (void)co_await end_.Wait(); }

Task<void> ServerConn::Finish() {
  auto g = co_await write_mu_.Lock();
  finished_ = true;
  out_.clear();
  out_.shrink_to_fit();
}

Task<Result<size_t>> ServerConn::WriteMessage(std::span<const uint8_t> msg, size_t n) {
  if (closed_.load()) co_return Fail(net::ErrClosed());
  auto w = co_await w_->Write(msg);
  if (!w) co_return Fail(w.error());
  if (auto f = co_await w_->Flush(); !f) co_return Fail(f.error());
  co_return n;
}

Task<Result<size_t>> ServerConn::Write(std::span<const uint8_t> b) {
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  if (finished_) co_return Fail(net::ErrClosed());
  // One write per message, the header and the payload together; a large write goes as several
  // messages, so the buffer stays small however large the writes.
  size_t done = 0;
  do {
    const size_t n = std::min(b.size() - done, kMaxMessage);
    out_.resize(kHeadroom + n);
    size_t hn = PutHeader(out_.data(), n);
    if (n > 0) std::memcpy(out_.data() + hn, b.data() + done, n);
    auto w = co_await WriteMessage(std::span<const uint8_t>(out_.data(), hn + n), n);
    if (!w) co_return Fail(w.error());
    done += n;
  } while (done < b.size());
  co_return b.size();
}

Task<Status> ServerConn::WriteBuffer(buf::Buffer b) {
  if (b.Start() < kHeadroom) {
    auto w = co_await Write(b.Bytes());
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  if (finished_) co_return Fail(net::ErrClosed());
  const size_t n = b.Len();
  uint8_t head[kHeadroom];
  size_t hn = PutHeader(head, n);
  std::memcpy(b.ExtendHeader(hn).data(), head, hn);
  auto w = co_await WriteMessage(b.Bytes(), n);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<size_t>> ServerConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  if (read_err_) co_return Fail(read_err_);
  for (;;) {
    if (closed_.load()) co_return Fail(net::ErrClosed());
    if (in_off_ < in_.size()) {
      std::span<const uint8_t> in(in_.data() + in_off_, in_.size() - in_off_);
      auto n = dec_.Decode(in, b);
      in_off_ = in_.size() - in.size();
      if (!n) {
        read_err_ = n.error();
        (void)Close();
        co_return Fail(read_err_);
      }
      if (*n > 0) co_return *n;
      continue;
    }
    in_off_ = 0;
    Result<size_t> r;
    if (dec_.Remain() > 0) {
      // Payload goes straight into the caller's buffer.
      size_t want = static_cast<size_t>(std::min<uint64_t>(dec_.Remain(), b.size()));
      in_.clear();
      r = co_await body_->Read(b.first(want));
      if (r && *r > 0) {
        dec_.Consume(*r);
        co_return *r;
      }
      if (r) continue;
    } else {
      in_.resize(16 * 1024);
      r = co_await body_->Read(in_);
      if (r) {
        in_.resize(*r);
        continue;
      }
      in_.clear();
    }
    Error e = r.error();
    if (Is(e, net::ErrEOF())) {
      if (Error end = dec_.AtEnd()) e = end;
    } else if (closed_.load()) {
      e = net::ErrClosed();
    } else {
      e = Errorf("h2: %s", e.Text());
    }
    read_err_ = e;
    co_return Fail(e);
  }
}

Status ServerConn::Close() {
  if (closed_.exchange(true)) return Ok();
  (void)body_->Close();
  end_.CountDown();
  asio::post(ex_, [self = shared_from_this()] {
    std::lock_guard lk(self->deadline_mu_);
    self->deadline_.reset();
  });
  return Ok();
}

Status ServerConn::SetDeadline(net::TimePoint t) {
  std::weak_ptr<ServerConn> weak = weak_from_this();
  asio::post(ex_, [weak, t] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->deadline_mu_);
    if (t == net::TimePoint{}) {
      self->deadline_.reset();
      return;
    }
    if (!self->deadline_) self->deadline_ = self->clock_->NewTimer(self->ex_);
    self->deadline_->AsyncWait(t, [weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) (void)c->Close();
    });
  });
  return Ok();
}

// ServeHTTPCarriers

Task<void> ServeHTTPCarriers(net::ConnPtr conn, xhttp::Handler h2,
                             std::function<Task<void>(net::ConnPtr)> http1) {
  auto bio = net::wrap::BufferedConn::New(conn);
  bool is_h2 = false;
  if (http1) {
    // Reads only as far as the bytes can still be the preface.
    for (;;) {
      auto have = bio->BufferedBytes();
      std::string_view got(reinterpret_cast<const char*>(have.data()), have.size());
      if (got.size() >= kPreface.size()) {
        is_h2 = got.starts_with(kPreface);
        break;
      }
      if (!kPreface.starts_with(got)) break;
      auto p = co_await bio->Peek(got.size() + 1);
      if (!p) {
        (void)conn->Close();
        co_return;
      }
    }
  }
  if (!http1 || is_h2) {
    xhttp::ServeOptions opt;
    co_await xhttp::ServeConn(bio, std::move(h2), opt);
    co_return;
  }
  co_await http1(bio);
}

}  // namespace orvane::transport::gun
