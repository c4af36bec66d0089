#include "transport/hysteria2/realm/api.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <cctype>

#include "common/net/io.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "common/strings/percent.h"
#include "component/tls/tls.h"

namespace orvane::transport::hysteria2::realm {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

std::string EscapeSegment(std::string_view s) {
  return strings::Escape(s, strings::PercentMode::kUnreserved);
}

// Closes the connection when ctx ends, so that a read or write waiting on it returns.
struct Guard {
  context::Context::Registration reg;
  Guard(const context::Context& ctx, const net::ConnPtr& c) {
    std::weak_ptr<net::Conn> weak = c;
    reg = ctx.OnDone([weak](const Error&) {
      if (auto p = weak.lock()) (void)p->Close();
    });
  }
};

using net::WriteAll;

class Stream final : public EventStream {
 public:
  Stream(net::ConnPtr c, std::string pending) : c_(std::move(c)), pending_(std::move(pending)) {
    p_.header_limit(kMaxAnswer);
    p_.body_limit(boost::none);
  }
  // Reads up to the end of the answer's header.
  Task<Result<int>> Head() {
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        const size_t used = p_.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (p_.is_header_done()) co_return static_cast<int>(p_.get().result_int());
        if (ec && ec != bhttp::error::need_more) {
          co_return Fail(Errorf("realm events: malformed answer: %s", ec.message()));
        }
      }
      if (auto r = co_await Fill(); !r) co_return Fail(r.error());
    }
  }
  // The body of a refused stream (a short JSON error object).
  Task<std::string> ErrorBody() {
    std::string body;
    for (int i = 0; i < 64 && body.size() < kMaxAnswer && !p_.is_done(); ++i) {
      auto chunk = co_await Body();
      if (!chunk || chunk->empty()) break;
      body += *chunk;
    }
    co_return body;
  }
  Task<Result<Event>> Next() override {
    for (;;) {
      if (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.erase(events_.begin());
        co_return e;
      }
      auto chunk = co_await Body();
      if (!chunk) co_return Fail(chunk.error());
      if (chunk->empty()) co_return Fail("realm events: the stream ended");
      if (!dec_.Feed(*chunk, events_)) co_return Fail("realm events: malformed event stream");
    }
  }
  void Close() override { (void)c_->Close(); }

 private:
  // Some body bytes; empty at the end of the body.
  Task<Result<std::string>> Body() {
    char buf[4096];
    for (;;) {
      if (p_.is_done()) co_return std::string();
      p_.get().body().data = buf;
      p_.get().body().size = sizeof buf;
      if (!pending_.empty()) {
        boost::system::error_code ec;
        const size_t used = p_.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) {
          co_return Fail(Errorf("realm events: malformed answer: %s", ec.message()));
        }
        const size_t got = sizeof buf - p_.get().body().size;
        if (got > 0) co_return std::string(buf, got);
        if (p_.is_done()) co_return std::string();
        if (used > 0 && !ec) continue;
      }
      if (eof_) {
        boost::system::error_code ec;
        p_.put_eof(ec);
        co_return std::string();
      }
      if (auto r = co_await Fill(); !r) co_return Fail(r.error());
    }
  }
  Task<Status> Fill() {
    uint8_t buf[8192];
    auto n = co_await c_->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) {
        if (!p_.is_header_done()) co_return Fail("realm events: connection closed before the answer");
        eof_ = true;
        co_return Ok();
      }
      co_return Fail(n.error());
    }
    pending_.append(reinterpret_cast<const char*>(buf), *n);
    co_return Ok();
  }

  net::ConnPtr c_;
  std::string pending_;
  bhttp::response_parser<bhttp::buffer_body> p_;
  bool eof_ = false;
  EventDecoder dec_;
  std::vector<Event> events_;
};

}  // namespace

std::string ServiceURL::Address() const { return netip::JoinHostPort(host, std::to_string(port)); }

Result<ServiceURL> ParseServiceURL(std::string_view url) {
  ServiceURL u;
  std::string_view rest;
  if (url.starts_with("https://")) {
    u.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return Fail(Errorf("invalid realm server URL %q: the scheme must be http or https",
                       std::string(url)));
  }
  std::string_view hostport = rest, path;
  if (auto slash = rest.find_first_of("/?#"); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    path = rest.substr(slash);
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  }
  if (hostport.find('@') != std::string_view::npos) {
    return Fail(Errorf("invalid realm server URL %q: credentials belong in the token",
                       std::string(url)));
  }
  u.port = u.tls ? 443 : 80;
  std::string host(hostport);
  if (auto hp = netip::SplitHostPort(hostport)) {
    host = hp->host;
    int p = 0;
    for (char c : hp->port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || p > 65535) {
        p = -1;
        break;
      }
      p = p * 10 + (c - '0');
    }
    if (p <= 0 || p > 65535) {
      return Fail(Errorf("invalid realm server URL %q: bad port", std::string(url)));
    }
    u.port = static_cast<uint16_t>(p);
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return Fail(Errorf("invalid realm server URL %q: no host", std::string(url)));
  u.host = host;
  u.authority = std::string(hostport);
  std::string prefix(path);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  u.prefix = prefix;
  return u;
}

Error ApiError(std::string_view what, const ApiAnswer& a) {
  std::string code, message;
  boost::system::error_code ec;
  json::value v = json::parse(a.body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    if (auto it = o.find("error"); it != o.end() && it->value().is_string()) {
      code = std::string(it->value().as_string());
    }
    if (auto it = o.find("message"); it != o.end() && it->value().is_string()) {
      message = std::string(it->value().as_string());
    }
  }
  std::string text = "realm " + std::string(what) + ": ";
  if (!message.empty()) {
    text += message + " (" + std::to_string(a.status) + (code.empty() ? "" : " " + code) + ")";
  } else {
    text += "HTTP status " + std::to_string(a.status);
  }
  return Error::New(text);
}

bool EventDecoder::Feed(std::string_view bytes, std::vector<Event>& out) {
  for (char ch : bytes) {
    if (ch != '\n') {
      if (line_.size() >= kMaxEventLine) return false;
      line_.push_back(ch);
      continue;
    }
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (has_data_ || !cur_.kind.empty()) {
        if (cur_.kind.empty()) cur_.kind = "message";
        out.push_back(std::move(cur_));
      }
      cur_ = Event{};
      has_data_ = false;
      continue;
    }
    if (line.front() == ':') continue;
    std::string_view field = line, value;
    if (auto colon = line.find(':'); colon != std::string::npos) {
      field = std::string_view(line).substr(0, colon);
      value = std::string_view(line).substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "event") {
      cur_.kind = std::string(value);
    } else if (field == "data") {
      if (has_data_) cur_.data.push_back('\n');
      if (cur_.data.size() + value.size() > kMaxEventLine) return false;
      cur_.data.append(value);
      has_data_ = true;
    }
  }
  return true;
}

std::string Api::Request(const std::string& method, const std::string& suffix,
                         const std::string& bearer, const std::optional<std::string>& body,
                         bool stream) const {
  std::string r = method + " " + cfg_.url.prefix + "/v1/" + EscapeSegment(cfg_.realm_id) + suffix +
                  " HTTP/1.1\r\nHost: " + cfg_.url.authority + "\r\n";
  if (!bearer.empty()) r += "Authorization: Bearer " + bearer + "\r\n";
  if (stream) {
    r += "Accept: text/event-stream\r\nCache-Control: no-cache\r\n";
  } else {
    r += "Accept: application/json\r\n";
  }
  if (body) {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
         "\r\n";
  } else if (method == "POST") {
    r += "Content-Length: 0\r\n";
  }
  r += "Connection: close\r\n\r\n";
  if (body) r += *body;
  return r;
}

Task<Result<net::ConnPtr>> Api::Open(const context::Context& ctx) {
  auto c = co_await cfg_.dial(ctx, cfg_.url.Address());
  if (!c) co_return Fail(c.error());
  if (!cfg_.url.tls) co_return *c;
  auto tls = std::make_shared<component::ca::ClientConfig>();
  if (cfg_.tls) *tls = *cfg_.tls;
  if (tls->server_name.empty() && !netip::ParseAddr(cfg_.url.host)) {
    tls->server_name = cfg_.url.host;
  }
  if (tls->next_protos.empty()) tls->next_protos = {"http/1.1"};
  auto conn = component::tls::Conn::Client(*c, tls);
  Guard g(ctx, *c);
  auto hs = co_await conn->Handshake();
  if (!hs) {
    (void)(*c)->Close();
    co_return Fail(Errorf("realm: TLS handshake with %s: %w", cfg_.url.Address(), hs.error()));
  }
  const auto& proto = conn->State().negotiated_protocol;
  if (!proto.empty() && proto != "http/1.1") {
    (void)conn->Close();
    co_return Fail(Errorf("realm: the service chose %s; this client speaks HTTP/1.1", proto));
  }
  co_return net::ConnPtr(conn);
}

Task<Result<ApiAnswer>> Api::Call(const context::Context& ctx, const std::string& method,
                                  const std::string& suffix, const std::string& bearer,
                                  std::optional<std::string> body) {
  if (auto e = ctx.Err()) co_return Fail(e);
  auto c = co_await Open(ctx);
  if (!c) co_return Fail(c.error());
  Guard g(ctx, *c);
  const std::string req = Request(method, suffix, bearer, body, false);
  if (auto w = co_await WriteAll(**c, req); !w) {
    (void)(*c)->Close();
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(w.error());
  }
  bhttp::response_parser<bhttp::string_body> p;
  p.header_limit(kMaxAnswer);
  p.body_limit(kMaxAnswer);
  if (method == "HEAD") p.skip(true);
  std::string pending;
  uint8_t buf[8192];
  bool eof = false;
  while (!p.is_done()) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      const size_t used = p.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (p.is_done()) break;
      if (ec && ec != bhttp::error::need_more) {
        (void)(*c)->Close();
        co_return Fail(Errorf("realm: malformed answer: %s", ec.message()));
      }
      if (!ec && used > 0) continue;
    }
    if (eof) {
      boost::system::error_code ec;
      if (p.got_some()) p.put_eof(ec);
      if (!p.got_some() || ec) {
        (void)(*c)->Close();
        co_return Fail("realm: connection closed before the whole answer");
      }
      break;
    }
    auto n = co_await (*c)->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) {
        eof = true;
        continue;
      }
      (void)(*c)->Close();
      if (auto e = ctx.Err()) co_return Fail(e);
      co_return Fail(n.error());
    }
    pending.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)(*c)->Close();
  auto msg = p.release();
  co_return ApiAnswer{static_cast<int>(msg.result_int()), std::move(msg.body())};
}

Task<Result<EventStreamPtr>> Api::Events(const context::Context& ctx, const std::string& session) {
  auto c = co_await Open(ctx);
  if (!c) co_return Fail(c.error());
  auto s = std::make_shared<Stream>(*c, std::string());
  {
    Guard g(ctx, *c);
    const std::string req = Request("GET", "/events", session, std::nullopt, true);
    if (auto w = co_await WriteAll(**c, req); !w) {
      (void)(*c)->Close();
      co_return Fail(w.error());
    }
    auto status = co_await s->Head();
    if (!status) {
      (void)(*c)->Close();
      if (auto e = ctx.Err()) co_return Fail(e);
      co_return Fail(status.error());
    }
    if (*status < 200 || *status > 299) {
      std::string body = co_await s->ErrorBody();
      ApiAnswer a;
      a.status = *status;
      a.body = std::move(body);
      (void)(*c)->Close();
      co_return Fail(ApiError("events", a));
    }
  }
  co_return EventStreamPtr(s);
}

}  // namespace orvane::transport::hysteria2::realm
