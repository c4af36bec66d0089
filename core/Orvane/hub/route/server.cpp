/*
 * Serves HTTP/1 on accepted connections and hands HTTP/2 ones to ServeH2. Serve accepts and starts
 * one ServeConn task per connection, which optionally wraps it, reads a head, asks the handler for
 * a verdict and a body limit, reads the body and lets the handler answer through a Response.
 * Response writes either to the connection or to a sink. The connection table, handler and options
 * are shared between tasks under one mutex. The table holds weak references, so a connection's
 * task keeps it alive, not the server.
 */
#include "hub/route/server.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <limits>

#include "common/net/io.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "common/strings/percent.h"
#include "component/tls/client/state.h"
#include "component/tls/tls.h"

namespace orvane::hub::route {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> OrNothing(Result<std::string> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Bytes read from a connection and not yet given to the parser.
class Reader {
 public:
  explicit Reader(net::ConnPtr c) : conn_(std::move(c)) {}
  // The view is valid only until the next More, which may move or reallocate the buffer.
  std::span<const uint8_t> Avail() const { return {buf_.data() + r_, w_ - r_}; }
  void Consume(size_t n) {
    r_ += n;
    if (r_ == w_) r_ = w_ = 0;
  }
  // Moves the unread bytes to the front, then doubles the buffer if it is still full, so the read
  // has at least one byte of room. With 100 of 8192 bytes consumed, 8092 move down and 100 become
  // free without growing.
  Task<Status> More() {
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    if (w_ == buf_.size()) buf_.resize(buf_.size() * 2);
    auto n = co_await conn_->Read(std::span(buf_).subspan(w_));
    if (!n) co_return Fail(n.error());
    w_ += *n;
    co_return Ok();
  }

 private:
  net::ConnPtr conn_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(8192);
  size_t r_ = 0, w_ = 0;
};

using net::WriteAll;

// After an answer given before the request was read whole (a refusal, a head or body over its
// limit, a bad request), what the client still sends is read and dropped for a moment (bounded
// in time and bytes, in one small buffer), so that closing does not reset the connection under
// the answer: a client still sending would fail on the reset before it read the answer.
// The write side ends first: a client that reads to the end sees it at once and need not wait
// out the drain.
Task<void> Drain(const net::ConnPtr& c, const clock::ClockPtr& clock) {
  co_await net::wrap::CloseWrite(c);
  (void)c->SetReadDeadline(clock->Now() + std::chrono::milliseconds(500));
  std::vector<uint8_t> buf(4096);
  size_t total = 0;
  // The total is tested before a read, so the last one may pass 1 MiB by up to 4095 bytes. The
  // deadline is set once and not renewed, so a slow trickle cannot prolong the drain.
  while (total < (1u << 20)) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    total += *n;
  }
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) {
  return OrNothing(strings::PathUnescape(s));
}
std::optional<std::string> QueryUnescape(std::string_view s) {
  return OrNothing(strings::QueryUnescape(s));
}

// Keeps order and duplicates: "a=1&b&&a=2" gives (a,1), (b,""), (a,2). A pair whose name or value
// cannot be decoded is dropped and the rest is kept.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Returns the first of repeated headers, and "" both for an absent and for an empty one; HasHeader
// tells these two apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return true;
  }
  return false;
}

// Parses the query anew on every call and returns the first match, or "" when there is none.
std::string Request::Query(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) return v;
  }
  return {};
}

// Route parameters are stored as they came in the path, so an escaped slash does not split a
// segment; this decodes one. Text that cannot be decoded is returned raw.
std::string Request::EscapeParam(std::string_view name) const {
  auto it = params.find(std::string(name));
  if (it == params.end()) return {};
  auto d = PathUnescape(it->second);
  return d ? *d : it->second;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

void Response::SetHeader(std::string name, std::string value) {
  // Removes every header of that name, whatever its case, and must run before name is moved from.
  std::erase_if(headers_, [&](const auto& h) { return IEquals(h.first, name); });
  headers_.emplace_back(std::move(name), std::move(value));
}

// Keeps earlier headers of the same name, which repeated ones such as Allow and Vary rely on.
void Response::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (IEquals(h.first, name)) return true;
  }
  return false;
}

Task<Status> Response::WriteHead(int status, std::optional<size_t> length) {
  // Set before the write, so even a failed write counts as the one answer and no second head can
  // follow.
  started_ = true;
  status_ = status;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                     "\r\n";
  for (const auto& [k, v] : headers_) head += k + ": " + v + "\r\n";
  // A known length gives Content-Length; none means a stream, sent in chunks.
  if (length) {
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else {
    head += "Transfer-Encoding: chunked\r\n";
  }
  // A handler that names the connection's fate itself sends the one Connection header.
  if (!keep_alive_ && !HasHeader("Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  co_return co_await WriteAll(*conn_, head);
}

Task<Status> Response::Send(int status, std::string_view body) {
  // One answer per response: a second Send, or one after TakeOver, fails without writing.
  if (started_ || taken_) co_return Fail("response already sent");
  if (sink_) {
    started_ = true;
    status_ = status;
    co_return co_await sink_->Head(status, headers_, body, true);
  }
  // These two statuses carry no body, so any text passed in is dropped and the length is sent as
  // 0.
  bool no_body = status == 204 || status == 304;
  std::string out;
  if (no_body) {
    co_return co_await WriteHead(status, 0);
  }
  // One write for head and body.
  started_ = true;
  status_ = status;
  out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  for (const auto& [k, v] : headers_) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive_ && !HasHeader("Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  co_return co_await WriteAll(*conn_, out);
}

Task<Status> Response::BeginStream(int status) {
  if (started_ || taken_) co_return Fail("response already sent");
  // A streamed answer is the last one on its connection.
  keep_alive_ = false;
  streaming_ = true;
  if (sink_) {
    started_ = true;
    status_ = status;
    co_return co_await sink_->Head(status, headers_, {}, false);
  }
  co_return co_await WriteHead(status, std::nullopt);
}

Task<Status> Response::Write(std::string_view data) {
  if (!streaming_) co_return Fail("response is not a stream");
  // An empty piece must not be written: a chunk of size zero marks the end of a chunked body.
  if (data.empty()) co_return Ok();
  if (sink_) co_return co_await sink_->Data(data);
  char size[32];
  // The chunk size is in hex: 26 bytes are announced as "1a". Size, data and line end go out in
  // one write.
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string chunk(size, static_cast<size_t>(n));
  chunk += data;
  chunk += "\r\n";
  co_return co_await WriteAll(*conn_, chunk);
}

// Without a sink, a separate task reads and discards what the client sends until a read fails,
// then calls fn once on the connection's executor. It swallows input, so nothing else may expect
// to read from this connection.
void Response::OnPeerGone(std::function<void()> fn) {
  if (sink_) {
    sink_->OnGone(std::move(fn));
    return;
  }
  runtime::Spawn(
      conn_->GetExecutor(),
      [c = conn_, fn = std::move(fn)]() -> Task<void> {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
        }
        fn();
      },
      "controller peer watch");
}

// The caller now owns the connection and has to close it. The callback removes it from the
// server's table, so neither Server::Close nor eviction reaches it any more. Null when the
// response goes to a sink.
net::ConnPtr Response::TakeOver() {
  if (sink_) return nullptr;
  taken_ = true;
  keep_alive_ = false;
  if (auto fn = std::move(on_take_over_)) fn();
  return conn_;
}

Server::Server(net::ListenerPtr listener, std::shared_ptr<Handler> handler, clock::ClockPtr clock,
               std::function<net::Executor()> next_worker, ServerOptions options)
    : listener_(std::move(listener)),
      clock_(clock::Require(std::move(clock), "controller server")),
      next_worker_(std::move(next_worker)),
      handler_(std::move(handler)),
      opt_(std::move(options)) {}

// An open HTTP/1 connection picks up the new handler with its next request, but keeps the options
// it started with.
void Server::Update(std::shared_ptr<Handler> handler, ServerOptions options) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
  opt_ = std::move(options);
}

std::shared_ptr<Handler> Server::CurrentHandler() {
  std::lock_guard lk(mu_);
  return handler_;
}

ServerOptions Server::CurrentOptions() {
  std::lock_guard lk(mu_);
  return opt_;
}

// Returns false after closing the connection itself, so the caller just stops. A max_conns of 0
// means no limit. With a limit of 2, an untrusted connection 1 and a trusted connection 2, a new
// one evicts connection 1.
bool Server::Track(const net::ConnPtr& c) {
  net::ConnPtr evict;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)c->Close();
      return false;
    }
    // Entries whose connection is already gone are cleared first so that they do not count towards
    // the limit.
    std::erase_if(conns_, [](const auto& kv) { return kv.second.conn.expired(); });
    if (opt_.max_conns > 0 && conns_.size() >= opt_.max_conns) {
      // Full: the oldest connection that never showed the secret goes, else the new one.
      auto oldest = conns_.end();
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->second.trusted) continue;
        if (oldest == conns_.end() || it->second.seq < oldest->second.seq) oldest = it;
      }
      if (oldest == conns_.end()) {
        (void)c->Close();
        return false;
      }
      evict = oldest->second.conn.lock();
      conns_.erase(oldest);
    }
    conns_[c.get()] = Tracked{c, ++seq_, false};
  }
  // Closed after the lock is released; its own task then sees a failed read and ends.
  if (evict) (void)evict->Close();
  return true;
}

// Erasing an absent entry does nothing, so calling this again after a takeover or an eviction is
// harmless.
void Server::Untrack(const net::Conn* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

void Server::Replace(const net::Conn* old, const net::ConnPtr& c) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(old);
  if (it == conns_.end()) {
    (void)c->Close();  // evicted or closed meanwhile
    return;
  }
  // The age and trust carry over to the wrapped connection, so wrapping does not make it look
  // newer to eviction.
  Tracked t = it->second;
  conns_.erase(it);
  t.conn = c;
  conns_[c.get()] = t;
}

void Server::MarkTrusted(const net::Conn* c) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(c);
  if (it != conns_.end()) it->second.trusted = true;
}

void Server::Close() {
  std::vector<net::ConnPtr> open;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set before the listener closes: Serve reads it after the failed accept to end its loop, and
    // Track turns away a connection accepted in the meantime.
    closed_ = true;
    for (auto& [k, t] : conns_) {
      if (auto c = t.conn.lock()) open.push_back(std::move(c));
    }
    conns_.clear();
  }
  if (listener_) (void)listener_->Close();
  for (auto& c : open) (void)c->Close();
}

Task<Error> Server::Serve() {
  // Keeps the server alive while this task runs; the connection tasks hold it in the same way.
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept(next_worker_());
    if (!c) {
      std::lock_guard lk(mu_);
      if (closed_) co_return c.error();
      if (Is(c.error(), net::ErrClosed())) co_return c.error();
      continue;  // a failed accept on a live listener: keep accepting
    }
    auto conn = *c;
    runtime::Spawn(conn->GetExecutor(), [self, conn]() { return self->ServeConn(conn); },
                   "controller connection");
  }
}

Task<void> Server::ServeConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  if (!Track(conn)) co_return;
  ServerOptions opt = CurrentOptions();
  auto h2_options = [&] {
    H2Options o;
    o.head_timeout = opt.head_timeout;
    o.body_timeout = opt.body_timeout;
    o.idle_timeout = opt.idle_timeout;
    o.max_head_bytes = opt.max_head_bytes;
    o.unix_socket = opt.unix_socket;
    o.on_trusted = [self, c = conn.get()] { self->MarkTrusted(c); };
    return o;
  };
  if (opt.wrap) {
    (void)conn->SetDeadline(clock_->Now() + opt.head_timeout);
    auto w = co_await opt.wrap(conn);
    if (!w) {
      Untrack(conn.get());
      (void)conn->Close();
      co_return;
    }
    // The table is keyed by the raw pointer, so the entry has to be moved while conn still names
    // the old connection.
    Replace(conn.get(), *w);
    conn = *w;
    (void)conn->SetDeadline({});
    if (component::tls::GetTLSConnectionState(conn).negotiated_protocol == "h2") {
      co_await ServeH2(conn, CurrentHandler(), clock_, {}, h2_options());
      Untrack(conn.get());
      co_return;
    }
  }
  // Lives across requests: bytes of a following request that arrived early stay here for the next
  // round.
  Reader rd(conn);
  bool first = true;
  for (;;) {
    // Head, within the head time-out (the idle time-out while nothing of it has come).
    bhttp::request_parser<bhttp::empty_body> hp;
    hp.header_limit(static_cast<uint32_t>(opt.max_head_bytes));
    // Stops the parser at the end of the head. The body has to stay unparsed until its limit is
    // known and the parser is converted below.
    hp.eager(false);
    // The body limit is the route's, checked below once the route is known.
    hp.body_limit(std::numeric_limits<std::uint64_t>::max());
    (void)conn->SetReadDeadline(clock_->Now() + (first ? opt.head_timeout : opt.idle_timeout));
    // Only the connection's first bytes may be the HTTP/2 preface; later it is just a bad request.
    bool may_be_h2c = first;
    first = false;
    bool head_ok = false, bad = false, too_big = false;
    bool started = !rd.Avail().empty();
    bool h2c = false;
    for (;;) {
      if (!rd.Avail().empty()) {
        boost::system::error_code ec;
        auto a = rd.Avail();
        // Cleartext HTTP/2 with prior knowledge starts with its preface.
        static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
        std::string_view seen(reinterpret_cast<const char*>(a.data()),
                              std::min(a.size(), kPreface.size()));
        // Nothing is consumed while the bytes could still be the preface. A lone "P" waits for
        // more; "PO" no longer fits, and the parser gets both bytes.
        if (may_be_h2c && kPreface.starts_with(seen)) {
          if (seen.size() < kPreface.size()) {
            if (!co_await rd.More()) break;
            continue;
          }
          h2c = true;
          break;
        }
        size_t n = hp.put(asio::buffer(a.data(), a.size()), ec);
        rd.Consume(n);
        if (n > 0) may_be_h2c = false;
        if (hp.is_header_done()) {
          head_ok = true;
          break;
        }
        if (ec == bhttp::error::header_limit) {
          too_big = true;
          break;
        }
        // need_more only means that the head is incomplete; any other error is a malformed
        // request.
        if (ec && ec != bhttp::error::need_more) {
          bad = true;
          break;
        }
      }
      auto s = co_await rd.More();
      if (!s) break;
      // The first byte after an idle wait swaps the idle deadline for the head's. It is not
      // renewed later, so a head sent slowly is still cut off.
      if (!started) {
        started = true;
        (void)conn->SetReadDeadline(clock_->Now() + opt.head_timeout);
      }
    }
    if (h2c) {
      // The preface bytes already read are passed on, since ServeH2 cannot read them from the
      // connection again.
      auto a = rd.Avail();
      std::vector<uint8_t> preface(a.begin(), a.end());
      // ServeH2 keeps its own deadlines: the first request's head is due by the same time.
      co_await ServeH2(conn, CurrentHandler(), clock_, std::move(preface), h2_options());
      Untrack(conn.get());
      co_return;
    }
    // A closed connection or a time-out ends here without an answer; only a malformed or oversized
    // head gets one.
    if (!head_ok) {
      if (bad || too_big) {
        std::string_view text = too_big ? "431 Request Header Fields Too Large"
                                        : "400 Bad Request";
        std::string out = "HTTP/1.1 " + std::string(text) +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
        if (co_await WriteAll(*conn, out)) co_await Drain(conn, clock_);
      }
      break;
    }
    // Everything needed is copied out of the parser here, because the parser is moved from when a
    // body is read.
    auto& msg = hp.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.version = msg.version();
    req.target = std::string(msg.target());
    // "/x?token=s" gives the path "/x" and the query "token=s"; without a "?" the whole target is
    // the path.
    size_t qm = req.target.find('?');
    req.path = req.target.substr(0, qm);
    if (qm != std::string::npos) req.query = req.target.substr(qm + 1);
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.unix_socket = opt.unix_socket;
    req.ctx = context::WithClock(context::Background(), clock_);
    bool keep = msg.keep_alive();
    Response res(conn, keep);
    res.OnTakeOver([self, c = conn.get()] { self->Untrack(c); });
    // Held for the whole request, so verdict, limit and answer come from the same handler even if
    // Update replaces it meanwhile.
    auto handler = CurrentHandler();

    // A refusal needs nothing of the body: answered now, and the connection closes (the body
    // that may still come is never read).
    Verdict verdict = handler->Judge(req);
    if (verdict == Verdict::kRefuse) {
      (void)conn->SetReadDeadline({});
      // A fresh response without keep-alive: the unread body would otherwise be taken for the next
      // request.
      res = Response(conn, false);
      co_await handler->Serve(req, res);
      if (!res.Started()) (void)co_await res.Send(500, "");
      co_await Drain(conn, clock_);
      break;
    }
    // Marked before the body is read, so a long upload cannot be evicted in favour of a new
    // connection.
    if (verdict == Verdict::kTrusted) MarkTrusted(conn.get());

    // The body, up to the route's limit, within the body time-out; a request without the secret
    // (dashboard files, preflights) needs none, and gets no more than a head's worth.
    size_t limit = handler->BodyLimit(req);
    if (verdict == Verdict::kStranger) limit = std::min(limit, opt.max_head_bytes);
    bool body_ok = true, over = false;
    // A declared length over the limit is refused without reading any of the body. A chunked body
    // declares none and is caught while it is parsed.
    if (hp.content_length() && *hp.content_length() > limit) over = true;
    if (!hp.is_done() && !over) {
      (void)conn->SetReadDeadline(clock_->Now() + opt.body_timeout);
      bhttp::request_parser<bhttp::string_body> bp(std::move(hp));
      bp.eager(true);
      bp.body_limit(limit);
      for (;;) {
        if (bp.is_done()) break;
        // Bytes already read are parsed before the network is waited on: a chunked body is
        // taken one piece per call.
        bool need_more = rd.Avail().empty();
        if (!need_more) {
          boost::system::error_code ec;
          auto a = rd.Avail();
          size_t n = bp.put(asio::buffer(a.data(), a.size()), ec);
          rd.Consume(n);
          if (ec == bhttp::error::body_limit) {
            over = true;
            break;
          }
          if (ec && ec != bhttp::error::need_more) {
            body_ok = false;
            break;
          }
          if (bp.get().body().size() > limit) {
            over = true;
            break;
          }
          if (bp.is_done()) break;
          // No progress means the parser needs bytes that have not arrived, such as the rest of a
          // chunk's size line; without this test the loop would spin on the same input.
          need_more = n == 0 || rd.Avail().empty();
        }
        if (!need_more) continue;
        auto s = co_await rd.More();
        if (!s) {
          body_ok = false;
          break;
        }
      }
      if (body_ok && !over) req.body = std::move(bp.get().body());
    }
    if (over) {
      res = Response(conn, false);
      co_await handler->TooLarge(req, res);
      // The rest of the body is likely still on its way.
      co_await Drain(conn, clock_);
      break;
    }
    // The body broke off, timed out or was malformed: the connection closes without an answer.
    if (!body_ok) break;
    (void)conn->SetReadDeadline({});
    co_await handler->Serve(req, res);
    // The connection belongs to the handler now, so this returns without reaching the Close at the
    // end.
    if (res.TakenOver()) {
      Untrack(conn.get());
      co_return;
    }
    // A handler that sent nothing would leave the client waiting, so it is answered with a 500.
    if (!res.Started()) (void)co_await res.Send(500, "");
    if (!res.KeepAlive()) break;
  }
  Untrack(conn.get());
  (void)conn->Close();
}

}  // namespace orvane::hub::route
