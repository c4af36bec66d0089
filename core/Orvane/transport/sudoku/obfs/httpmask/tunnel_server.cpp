#include "transport/sudoku/obfs/httpmask/tunnel_server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "common/base64/base64.h"
#include "common/net/wrap/websocket.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "transport/sudoku/obfs/httpmask/body.h"
#include "transport/sudoku/obfs/httpmask/halfpipe.h"
#include "transport/sudoku/obfs/httpmask/ws.h"

namespace orvane::transport::sudoku::httpmask {

namespace {

constexpr size_t kMaxHeaderBytes = 32768;
constexpr size_t kStreamUploadLimit = 1048576;
constexpr size_t kPullChunk = 32768;
constexpr auto kSniffTimeout = std::chrono::seconds(5);
constexpr auto kPushWriteTimeout = std::chrono::seconds(30);

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view ChopCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

const char* Reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// A request target as a request URI: an absolute path, or an absolute URI; its path and query.
struct Target {
  std::string path, query;
};
std::optional<Target> ParseTarget(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view rest;
  if (t.front() == '/') {
    rest = t;
  } else {
    const size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (char c : t.substr(0, sep)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest = t.substr(sep + 3);
    const size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  Target out;
  const size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  if (out.path.empty()) out.path = "/";
  for (char c : out.path) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return std::nullopt;
  }
  return out;
}

bool IsAllowedBasePath(std::string_view p) {
  return std::find(kPaths.begin(), kPaths.end(), p) != kPaths.end();
}

std::string Credential(const HTTPRequestHeader& h, const Target& t) {
  std::string v = h.Get("authorization");
  if (!v.empty()) return v;
  return QueryFirst(t.query, "auth");
}

int64_t UnixSeconds(const clock::ClockPtr& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c->WallNow().time_since_epoch()).count();
}

std::string Chunk(std::span<const uint8_t> data) {
  char head[24];
  const int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  std::string out(head, static_cast<size_t>(n));
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  out += "\r\n";
  return out;
}

Result<std::shared_ptr<BodyReader>> NewRequestBodyReader(net::ConnPtr c, const HTTPRequestHeader& h) {
  if (strings::ToLower(h.Get("transfer-encoding")).find("chunked") != std::string::npos) {
    return std::make_shared<BodyReader>(c, BodyReader::Kind::kChunked, 0);
  }
  const std::string cl = h.Get("content-length");
  if (cl.empty()) return std::make_shared<BodyReader>(c, BodyReader::Kind::kUntilEnd, 0);
  const std::string_view v = strings::TrimSpace(cl);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) {
    return Fail("invalid content-length");
  }
  return std::make_shared<BodyReader>(c, BodyReader::Kind::kLength, n);
}

// Reads a body up to limit bytes (stops there).
Task<Result<std::vector<uint8_t>>> ReadLimited(net::Conn& r, size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(16384);
  while (out.size() < limit) {
    auto n = co_await r.Read(std::span<uint8_t>(buf).first(std::min(buf.size(), limit - out.size())));
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) break;
      co_return Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// The tunnel connection of the one-connection stream form: the request body in, a chunked
// response body out.
class BodyConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  BodyConn(net::ConnPtr c, std::shared_ptr<BodyReader> body)
      : net::ForwardingConn(std::move(c)), body_(std::move(body)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return body_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (finished_) co_return Fail(net::ErrClosedPipe());
    if (b.empty()) co_return size_t{0};
    const std::string chunk = Chunk(b);
    auto r = co_await next_->Write(Bytes(chunk));
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }
  Task<Status> CloseWrite() override {
    if (auto st = co_await Finish(); !st) co_return st;
    co_await net::wrap::CloseWrite(next_);
    co_return Ok();
  }
  Status Close() override {
    // The last chunk goes out on its own task when nobody half-closed before.
    if (!finished_) {
      finished_ = true;
      auto c = next_;
      runtime::Spawn(c->GetExecutor(), [c]() -> Task<void> {
        static constexpr std::string_view kEnd = "0\r\n\r\n";
        (void)co_await c->Write(Bytes(kEnd));
        (void)c->Close();
      }, "sudoku-tunnel-body-close");
      return Ok();
    }
    return next_->Close();
  }
  ConnPtr Upstream() const override { return nullptr; }  // the body framing must not be bypassed

 private:
  Task<Status> Finish() {
    if (finished_) co_return Ok();
    finished_ = true;
    static constexpr std::string_view kEnd = "0\r\n\r\n";
    auto r = co_await next_->Write(Bytes(kEnd));
    if (!r) co_return Fail(r.error());
    co_return Ok();
  }
  std::shared_ptr<BodyReader> body_;
  bool finished_ = false;
};

}  // namespace

const std::string_view kTunnelResponseHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
const std::string_view kSessionPullResponseHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Trailer: X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n\r\n";

std::optional<std::string> EarlyHandshakeUserHash(const net::ConnPtr& c) {
  if (auto e = net::FindCapability<EarlyHandshakeConn>(c)) return e->HTTPMaskEarlyHandshakeUserHash();
  return std::nullopt;
}

Task<Result<size_t>> PreBufferedConn::Read(std::span<uint8_t> b) {
  if (off_ < buf_.size()) {
    const size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  co_return co_await next_->Read(b);
}

std::string SimpleHTTPResponse(int code, std::string_view text) {
  std::string body(ChopCRLF(text.empty() ? std::string_view(Reason(code)) : text));
  return "HTTP/1.1 " + std::to_string(code) + " " + Reason(code) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string TokenHTTPResponse(std::string_view token, std::span<const uint8_t> early_payload) {
  const std::string body = AuthorizeBody(ChopCRLF(token), early_payload);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
         "Pragma: no-cache\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

Task<ReadHeaderResult> ReadHTTPHeader(BufferedConn& r) {
  ReadHeaderResult out;
  auto finish = [&](Error e) {
    out.err = std::move(e);
    const auto held = r.Buffered();
    out.buffered.assign(held.begin(), held.end());
  };
  bool first = true;
  for (;;) {
    std::string partial;
    auto line = co_await r.ReadLine(&partial);
    if (!line) {
      if (out.consumed.size() + partial.size() <= kMaxHeaderBytes) out.consumed += partial;
      finish(line.error());
      co_return out;
    }
    if (out.consumed.size() + line->size() > kMaxHeaderBytes) {
      finish(Error::New("http header too large"));
      co_return out;
    }
    out.consumed += *line;
    const std::string_view l = ChopCRLF(*line);
    if (first) {
      first = false;
      const size_t a = l.find(' ');
      const size_t b = a == std::string_view::npos ? a : l.find(' ', a + 1);
      if (b == std::string_view::npos) {
        finish(Error::New("invalid request line"));
        co_return out;
      }
      out.header.method = std::string(l.substr(0, a));
      out.header.target = std::string(l.substr(a + 1, b - a - 1));
      out.header.proto = std::string(l.substr(b + 1));
      continue;
    }
    if (l.empty()) {
      finish(Error());
      co_return out;
    }
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = strings::ToLower(strings::TrimSpace(l.substr(0, colon)));
    if (name.empty()) continue;
    out.header.headers.emplace(name, std::string(strings::TrimSpace(l.substr(colon + 1))));
  }
}

struct TunnelServer::Request {
  net::ConnPtr conn;
  HTTPRequestHeader header;
  std::string consumed;
  std::vector<uint8_t> buffered;
  Target target;

  std::vector<uint8_t> Replay() const {
    std::vector<uint8_t> r(consumed.begin(), consumed.end());
    r.insert(r.end(), buffered.begin(), buffered.end());
    return r;
  }
};

std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions o) {
  auto s = std::shared_ptr<TunnelServer>(new TunnelServer());
  o.mode = NormalizeTunnelMode(o.mode);
  o.path_root = NormalizePathRoot(o.path_root);
  if (o.pull_read_timeout <= clock::Duration::zero()) o.pull_read_timeout = std::chrono::seconds(10);
  if (o.session_ttl <= clock::Duration::zero()) o.session_ttl = std::chrono::seconds(120);
  o.clock = clock::Require(o.clock, "http tunnel server");
  s->auth_ = TunnelAuth::New(o.auth_key, o.auth_skew);
  s->o_ = std::move(o);
  return s;
}

size_t TunnelServer::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool TunnelServer::SessionHas(const std::string& token) const {
  std::lock_guard lk(mu_);
  return sessions_.count(token) != 0;
}

namespace {
HandleOutcome PassThrough(net::ConnPtr c, std::vector<uint8_t> replay, bool rejected) {
  return {HandleResult::kPassThrough, std::make_shared<PreBufferedConn>(std::move(c), std::move(replay), rejected), {}};
}

Task<void> Answer(const net::ConnPtr& c, const std::string& response) {
  (void)co_await c->Write(Bytes(response));
  (void)c->Close();
}
}  // namespace

Task<HandleOutcome> TunnelServer::HandleConn(net::ConnPtr c) {
  if (!c) co_return HandleOutcome{HandleResult::kDone, nullptr, Error::New("nil conn")};
  const auto& clk = o_.clock;
  (void)c->SetReadDeadline(clk->Now() + kSniffTimeout);
  std::vector<uint8_t> first(4);
  size_t got = 0;
  Error read_err;
  while (got < 4) {
    auto r = co_await c->Read(std::span<uint8_t>(first).subspan(got));
    if (!r) {
      read_err = r.error();
      break;
    }
    got += *r;
  }
  if (got < 4) {
    (void)c->SetReadDeadline({});
    if (got == 0) co_return HandleOutcome{HandleResult::kDone, nullptr, read_err};
    first.resize(got);
    co_return PassThrough(c, first, false);
  }
  if (!LooksLikeHTTPRequestStart(first)) {
    (void)c->SetReadDeadline({});
    co_return PassThrough(c, first, false);
  }
  auto pre = std::make_shared<PreBufferedConn>(c, first, false);
  BufferedConn br(pre, 4096);
  auto h = co_await ReadHTTPHeader(br);
  (void)c->SetReadDeadline({});
  if (h.err) {
    std::vector<uint8_t> replay;
    if (!std::string_view(h.consumed).starts_with(std::string_view(reinterpret_cast<const char*>(first.data()), 4))) {
      replay = first;
    }
    replay.insert(replay.end(), h.consumed.begin(), h.consumed.end());
    replay.insert(replay.end(), h.buffered.begin(), h.buffered.end());
    co_return PassThrough(c, std::move(replay), false);
  }
  Request rq{c, std::move(h.header), std::move(h.consumed), std::move(h.buffered), {}};

  std::string word = strings::ToLower(strings::TrimSpace(rq.header.Get("x-sudoku-tunnel")));
  if (word.empty() && auth_) {
    if (auto t = ParseTarget(rq.header.target)) {
      auto [path, ok] = StripPathRoot(o_.path_root, t->path);
      if (ok && IsAllowedBasePath(path)) {
        const std::string cred = Credential(rq.header, *t);
        const int64_t now = UnixSeconds(clk);
        const bool s = auth_->Verify(cred, "stream", rq.header.method, path, now);
        const bool p = auth_->Verify(cred, "poll", rq.header.method, path, now);
        if (s != p) word = s ? "stream" : "poll";
      }
    }
  }
  if (word.empty()) co_return PassThrough(c, rq.Replay(), false);
  if (o_.mode == "legacy") co_return co_await Refuse(rq, 404, "not found");
  if (word == "ws" && (o_.mode == "ws" || o_.mode == "auto")) co_return co_await HandleWS(rq);
  if (word == "poll" && (o_.mode == "poll" || o_.mode == "auto")) co_return co_await HandleSplit(rq, true);
  if (word == "stream" && (o_.mode == "stream" || o_.mode == "auto")) co_return co_await HandleSplit(rq, false);
  co_return co_await Refuse(rq, 404, "not found");
}

Task<HandleOutcome> TunnelServer::Refuse(Request& rq, int code, std::string_view text) {
  if (o_.pass_through_on_reject) co_return PassThrough(rq.conn, rq.Replay(), true);
  co_await Answer(rq.conn, SimpleHTTPResponse(code, text));
  co_return HandleOutcome{};
}

bool LooksLikeWebSocketUpgrade(const HTTPRequestHeader& h) {
  if (strings::ToLower(strings::TrimSpace(h.Get("upgrade"))) != "websocket") return false;
  const std::string conn = h.Get("connection");
  size_t at = 0;
  while (at <= conn.size()) {
    const size_t comma = std::min(conn.find(',', at), conn.size());
    if (strings::ToLower(strings::TrimSpace(std::string_view(conn).substr(at, comma - at))) ==
        "upgrade")
      return true;
    at = comma + 1;
  }
  return false;
}

Task<HandleOutcome> TunnelServer::HandleWS(Request& rq) {
  auto t = ParseTarget(rq.header.target);
  if (!t) co_return co_await Refuse(rq, 400, "bad request");
  auto [path, ok] = StripPathRoot(o_.path_root, t->path);
  if (!ok || path != "/ws") co_return co_await Refuse(rq, 404, "not found");
  std::string method(strings::TrimSpace(rq.header.method));
  method = strings::ToUpper(method);
  if (method != "GET") co_return co_await Refuse(rq, 400, "bad request");
  if (!LooksLikeWebSocketUpgrade(rq.header)) co_return co_await Refuse(rq, 400, "bad request");
  const std::string key(strings::TrimSpace(rq.header.Get("sec-websocket-key")));
  if (key.empty() || strings::TrimSpace(rq.header.Get("sec-websocket-version")) != "13") {
    co_return co_await Refuse(rq, 400, "bad request");
  }
  if (!VerifyValue(auth_, Credential(rq.header, *t), "ws", rq.header.method, path, UnixSeconds(o_.clock))) {
    co_return co_await Refuse(rq, 404, "not found");
  }
  auto early = ParseEarlyDataQuery(t->query);
  if (!early) co_return co_await Refuse(rq, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  if (!early->empty() && o_.early_handshake && o_.early_handshake->prepare) {
    auto p = co_await o_.early_handshake->prepare(std::move(*early));
    if (!p) co_return co_await Refuse(rq, 404, "not found");
    prepared = std::move(*p);
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + net::wrap::GetWebSocketSecAccept(key) + "\r\n";
  if (prepared && !prepared->response_payload.empty()) {
    const auto& p = prepared->response_payload;
    answer += "X-Sudoku-Early: " +
              base64::Encode(base64::kRawURLEncoding, {reinterpret_cast<const char*>(p.data()), p.size()}) + "\r\n";
  }
  answer += "\r\n";
  if (auto w = co_await rq.conn->Write(Bytes(answer)); !w) {
    (void)rq.conn->Close();
    co_return HandleOutcome{};
  }
  // Frames the client sent behind its request are read first.
  auto pre = std::make_shared<PreBufferedConn>(rq.conn, rq.buffered, false);
  auto ws = std::make_shared<WSStreamConn>(pre, false, o_.clock);
  if (prepared && prepared->wrap_conn) {
    auto wrapped = prepared->wrap_conn(ws);
    if (!wrapped) {
      (void)ws->Close();
      co_return HandleOutcome{};
    }
    if (*wrapped) {
      co_return HandleOutcome{HandleResult::kStartTunnel,
                              std::make_shared<EarlyHandshakeConn>(*wrapped, prepared->user_hash), {}};
    }
  }
  co_return HandleOutcome{HandleResult::kStartTunnel, ws, {}};
}

Task<HandleOutcome> TunnelServer::HandleSplit(Request& rq, bool poll) {
  const std::string_view word = poll ? "poll" : "stream";
  auto t = ParseTarget(rq.header.target);
  if (!t) co_return co_await Refuse(rq, 400, "bad request");
  rq.target = *t;
  auto [path, ok] = StripPathRoot(o_.path_root, t->path);
  if (!ok || !IsAllowedBasePath(path)) co_return co_await Refuse(rq, 404, "not found");
  if (!VerifyValue(auth_, Credential(rq.header, *t), word, rq.header.method, path, UnixSeconds(o_.clock))) {
    co_return co_await Refuse(rq, 404, "not found");
  }
  const std::string token = QueryFirst(t->query, "token");
  const bool close = QueryFirst(t->query, "close") == "1";
  const bool fin = QueryFirst(t->query, "fin") == "1";
  std::string method = rq.header.method;
  method = strings::ToUpper(method);

  if (method == "GET") {
    if (token.empty() && path == "/session") {
      const std::string ed_value = QueryFirst(t->query, "ed");
      const std::string_view ed = strings::TrimSpace(ed_value);
      std::vector<uint8_t> early;
      if (!ed.empty()) {
        auto d = base64::Decode(base64::kRawURLEncoding, ed);
        if (!d) co_return co_await Refuse(rq, 400, "bad request");
        early.assign(d->begin(), d->end());
      }
      co_return co_await Authorize(rq, std::move(early));
    }
    if (!token.empty() && path == "/stream") {
      if (o_.pass_through_on_reject && !SessionHas(token)) co_return co_await Refuse(rq, 404, "not found");
      co_return co_await Pull(rq, token, poll);
    }
    co_return co_await Refuse(rq, 400, "bad request");
  }
  if (method == "POST" && !token.empty() && path == "/api/v1/upload") {
    if (close) {
      SessionClose(token);
      co_await Answer(rq.conn, SimpleHTTPResponse(200, ""));
      co_return HandleOutcome{};
    }
    if (fin) {
      co_await SessionHalfClose(token, 0);
      co_await Answer(rq.conn, SimpleHTTPResponse(200, ""));
      co_return HandleOutcome{};
    }
    if (o_.pass_through_on_reject && !SessionHas(token)) co_return co_await Refuse(rq, 404, "not found");
    co_return co_await Push(rq, token, poll);
  }
  if (method == "POST") {
    if (poll) co_return co_await Refuse(rq, 400, "bad request");
    // The one-connection stream form.
    auto w = co_await rq.conn->Write(Bytes(kTunnelResponseHeader));
    if (!w) {
      (void)rq.conn->Close();
      co_return HandleOutcome{HandleResult::kDone, nullptr, w.error()};
    }
    auto body = NewRequestBodyReader(std::make_shared<PreBufferedConn>(rq.conn, rq.buffered, false), rq.header);
    if (!body) {
      (void)rq.conn->Close();
      co_return HandleOutcome{HandleResult::kDone, nullptr, body.error()};
    }
    co_return HandleOutcome{HandleResult::kStartTunnel, std::make_shared<BodyConn>(rq.conn, *body), {}};
  }
  co_return co_await Refuse(rq, 400, "bad request");
}

Task<HandleOutcome> TunnelServer::Authorize(Request& rq, std::vector<uint8_t> early) {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    co_await Answer(rq.conn, SimpleHTTPResponse(500, "internal error"));
    co_return HandleOutcome{};
  }
  const std::string token =
      base64::Encode(base64::kRawURLEncoding, {reinterpret_cast<const char*>(raw), sizeof raw});
  if (SessionCount() >= kMaxSessions) {
    co_await Answer(rq.conn, SimpleHTTPResponse(503, "too many sessions"));
    co_return HandleOutcome{};
  }
  auto [tunnel, session] = NewHalfPipe(rq.conn->GetExecutor(), o_.clock);
  std::vector<uint8_t> response;
  if (!early.empty() && o_.early_handshake && o_.early_handshake->prepare) {
    auto prepared = co_await o_.early_handshake->prepare(std::move(early));
    if (!prepared) {
      (void)tunnel->Close();
      (void)session->Close();
      if (o_.pass_through_on_reject) co_return PassThrough(rq.conn, {}, true);
      co_await Answer(rq.conn, SimpleHTTPResponse(404, "not found"));
      co_return HandleOutcome{};
    }
    response = prepared->response_payload;
    if (prepared->wrap_conn) {
      auto wrapped = prepared->wrap_conn(tunnel);
      if (!wrapped) {
        (void)tunnel->Close();
        (void)session->Close();
        co_await Answer(rq.conn, SimpleHTTPResponse(500, "internal error"));
        co_return HandleOutcome{};
      }
      if (*wrapped) tunnel = std::make_shared<EarlyHandshakeConn>(*wrapped, prepared->user_hash);
    }
  }
  {
    std::lock_guard lk(mu_);
    sessions_[token] = Session{session, o_.clock->Now(), false, false};
  }
  runtime::Spawn(rq.conn->GetExecutor(), ReapLater(token), "sudoku-tunnel-reaper");
  co_await Answer(rq.conn, TokenHTTPResponse(token, response));
  co_return HandleOutcome{HandleResult::kStartTunnel, tunnel, {}};
}

Task<void> TunnelServer::ReapLater(std::string token) {
  auto self = shared_from_this();
  auto wait = o_.session_ttl;
  for (;;) {
    (void)co_await o_.clock->SleepUntil(o_.clock->Now() + wait);
    net::ConnPtr victim;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(token);
      if (it == sessions_.end()) co_return;
      const auto idle = o_.clock->Now() - it->second.last_active;
      if (idle >= o_.session_ttl) {
        victim = it->second.conn;
        sessions_.erase(it);
      } else {
        wait = std::max<clock::Duration>(o_.session_ttl - idle, std::chrono::milliseconds(50));
      }
    }
    if (victim) {
      (void)victim->Close();
      co_return;
    }
  }
}

std::optional<TunnelServer::Session> TunnelServer::SessionGet(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  it->second.last_active = o_.clock->Now();
  return it->second;
}

void TunnelServer::SessionClose(const std::string& token) {
  net::ConnPtr c;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    c = it->second.conn;
    sessions_.erase(it);
  }
  (void)c->Close();
}

Task<void> TunnelServer::SessionHalfClose(const std::string& token, int direction) {
  net::ConnPtr half;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) co_return;
    auto& s = it->second;
    s.last_active = o_.clock->Now();
    if (direction == 0) {
      if (!s.uplink_closed) {
        s.uplink_closed = true;
        half = s.conn;
      }
    } else {
      s.downlink_closed = true;
    }
    if (s.uplink_closed && s.downlink_closed) sessions_.erase(it);
  }
  if (half) co_await net::wrap::CloseWrite(half);
}

Task<HandleOutcome> TunnelServer::Push(Request& rq, const std::string& token, bool poll) {
  auto s = SessionGet(token);
  if (!s) {
    co_await Answer(rq.conn, SimpleHTTPResponse(403, "forbidden"));
    co_return HandleOutcome{};
  }
  auto body = NewRequestBodyReader(std::make_shared<PreBufferedConn>(rq.conn, rq.buffered, false), rq.header);
  if (!body) {
    co_await Answer(rq.conn, SimpleHTTPResponse(400, "bad request"));
    co_return HandleOutcome{};
  }
  // Both forms refuse a body over 1 MiB.
  auto data = co_await ReadLimited(**body, kStreamUploadLimit + 1);
  if (!data) {
    co_await Answer(rq.conn, SimpleHTTPResponse(400, "bad request"));
    co_return HandleOutcome{};
  }
  if (data->size() > kStreamUploadLimit) {
    co_await Answer(rq.conn, SimpleHTTPResponse(413, "too large"));
    co_return HandleOutcome{};
  }
  std::vector<std::vector<uint8_t>> pieces;
  bool bad = false;
  if (!poll) {
    if (!data->empty()) pieces.push_back(std::move(*data));
  } else {
    std::string_view rest(reinterpret_cast<const char*>(data->data()), data->size());
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = strings::TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      auto d = base64::Decode(base64::kStdEncoding, line);
      if (!d) {
        bad = true;
        break;
      }
      if (!d->empty()) pieces.emplace_back(d->begin(), d->end());
    }
  }
  for (const auto& p : pieces) {
    (void)s->conn->SetWriteDeadline(o_.clock->Now() + kPushWriteTimeout);
    auto w = co_await s->conn->Write(p);
    (void)s->conn->SetWriteDeadline({});
    if (!w) {
      SessionClose(token);
      co_await Answer(rq.conn, SimpleHTTPResponse(410, "gone"));
      co_return HandleOutcome{};
    }
  }
  auto answer = SimpleHTTPResponse(bad ? 400 : 200, bad ? "bad request" : "");
  co_await Answer(rq.conn, std::move(answer));
  co_return HandleOutcome{};
}

Task<HandleOutcome> TunnelServer::Pull(Request& rq, const std::string& token, bool poll) {
  auto s = SessionGet(token);
  if (!s) {
    co_await Answer(rq.conn, SimpleHTTPResponse(403, "forbidden"));
    co_return HandleOutcome{};
  }
  auto hw = co_await rq.conn->Write(Bytes(kSessionPullResponseHeader));
  if (!hw) {
    (void)rq.conn->Close();
    co_return HandleOutcome{HandleResult::kDone, nullptr, hw.error()};
  }
  bool eof = false;
  std::vector<uint8_t> buf(kPullChunk);
  for (;;) {
    (void)s->conn->SetReadDeadline(o_.clock->Now() + o_.pull_read_timeout);
    auto r = co_await s->conn->Read(buf);
    if (r) {
      std::string chunk;
      if (poll) {
        std::string line = base64::Encode(base64::kStdEncoding, {reinterpret_cast<const char*>(buf.data()), *r});
        line += "\n";
        chunk = Chunk(Bytes(line));
      } else {
        chunk = Chunk(std::span<const uint8_t>(buf).first(*r));
      }
      if (!(co_await rq.conn->Write(Bytes(chunk)))) {
        SessionClose(token);
        break;
      }
      continue;
    }
    if (r.error().Timeout()) {
      if (poll) (void)co_await rq.conn->Write(Bytes(Chunk(Bytes("\n"))));
    } else if (Is(r.error(), net::ErrEOF())) {
      eof = true;
      co_await SessionHalfClose(token, 1);
    } else {
      SessionClose(token);
    }
    break;
  }
  std::string end = "0\r\n";
  if (eof) end += "X-Sudoku-Stream-EOF: 1\r\n";
  end += "\r\n";
  (void)co_await rq.conn->Write(Bytes(end));
  (void)rq.conn->Close();
  co_return HandleOutcome{};
}

}  // namespace orvane::transport::sudoku::httpmask
