#include "component/http/http.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/base64/base64.h"
#include "common/netip/hostport.h"
#include "component/tls/tls.h"

namespace orvane::component::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr int kMaxRedirects = 10;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);


std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string request_target;  // path?query
  std::string authority;       // host[:port] as written for Host
  std::string text;
};

Result<Target> ParseTarget(boost::urls::url_view u) {
  Target t;
  t.scheme = Lower(std::string(u.scheme()));
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme %q", t.scheme));
  }
  t.host = std::string(u.encoded_host());
  if (u.host_type() == boost::urls::host_type::ipv6) t.host = std::string(u.encoded_host_address());
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Fail(Errorf("http: no Host in request URL"));
  t.port = u.has_port() ? std::string(u.port()) : (t.scheme == "https" ? "443" : "80");
  t.request_target = std::string(u.encoded_path());
  if (t.request_target.empty()) t.request_target = "/";
  if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
  t.authority = std::string(u.encoded_host_and_port());
  // Passwords never appear in errors.
  boost::urls::url shown(u);
  if (shown.has_password()) shown.set_password("***");
  t.text = std::string(shown.buffer());
  return t;
}

// Whether a header may follow a redirect from one host to another: only to the same host or a
// subdomain of it.
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  std::string a = Lower(from), b = Lower(to);
  if (a == b) return true;
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

struct Exchange {
  std::string method;
  Header header;  // canonical keys, without Host
  std::optional<std::string> body;
  uint64_t body_limit = kDefaultBodyLimit;
};

Error BodyTooLarge(uint64_t limit) {
  return Error::Wrap(gofmt::Sprintf("http: response body too large (limit %d bytes)", limit),
                     ErrBodyTooLarge());
}

// A header name is a token.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value has no control characters other than the tab: a line break in it would end the
// field and let the value add lines of its own.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Status CheckHeader(const Header& header) {
  for (const auto& [k, vs] : header) {
    if (!ValidHeaderName(k)) return Fail(Errorf("net/http: invalid header field name %q", k));
    for (const auto& v : vs) {
      if (!ValidHeaderValue(v)) {
        return Fail(Errorf("net/http: invalid header field value for %q", k));
      }
    }
  }
  return Ok();
}

// ---- HTTP/1.1 -----------------------------------------------------------------------------------

Task<Result<Response>> RoundTrip1(net::ConnPtr c, const Target& t, const Exchange& ex) {
  std::string req = ex.method + " " + t.request_target + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
  for (const auto& [k, vs] : ex.header) {
    for (const auto& v : vs) req += k + ": " + v + "\r\n";
  }
  if (ex.body) {
    req += "Content-Length: " + std::to_string(ex.body->size()) + "\r\n";
  } else if (ex.method == "POST" || ex.method == "PUT" || ex.method == "PATCH") {
    req += "Content-Length: 0\r\n";
  }
  req += "Connection: close\r\n\r\n";
  if (ex.body) req += *ex.body;
  auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) co_return Fail(w.error());

  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(ex.body_limit);
  p.header_limit(1 << 20);
  if (ex.method == "HEAD") p.skip(true);
  std::vector<char> pending;
  std::vector<uint8_t> buf(32 * 1024);
  bool eof = false;
  while (!p.is_done()) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      size_t used = p.put(asio::buffer(pending), ec);
      if (ec == bhttp::error::body_limit) co_return Fail(BodyTooLarge(ex.body_limit));
      if (ec && ec != bhttp::error::need_more) co_return Fail(Errorf("net/http: %s", ec.message()));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
      if (p.is_done()) break;
      if (!ec && used > 0) continue;
    }
    if (eof) {
      boost::system::error_code ec;
      p.put_eof(ec);
      if (ec == bhttp::error::body_limit) co_return Fail(BodyTooLarge(ex.body_limit));
      if (ec) co_return Fail(Error::New("unexpected EOF"));
      break;
    }
    auto n = co_await c->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) {
        eof = true;
        continue;
      }
      co_return Fail(n.error());
    }
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  auto msg = p.release();
  Response r;
  r.status_code = static_cast<int>(msg.result_int());
  r.proto = "HTTP/1.1";
  for (const auto& f : msg) {
    r.header[CanonicalHeaderKey(std::string(f.name_string()))].push_back(std::string(f.value()));
  }
  r.body = std::move(msg.body());
  co_return r;
}

// ---- HTTP/2 -------------------------------------------------------------------------------------

struct H2State {
  Response resp;
  uint64_t body_limit = kDefaultBodyLimit;
  bool too_large = false;
  bool closed = false;
  uint32_t error = 0;
  int32_t stream = -1;
  std::string body;
  size_t body_off = 0;
};

Task<Result<Response>> RoundTrip2(net::ConnPtr c, const Target& t, const Exchange& ex) {
  H2State st;
  st.resp.proto = "HTTP/2.0";
  st.body_limit = ex.body_limit;
  if (ex.body) st.body = *ex.body;
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* ud) -> int {
        auto* s = static_cast<H2State*>(ud);
        if (frame->hd.stream_id != s->stream) return 0;
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
          s->resp.status_code = std::atoi(v.c_str());
        } else if (!n.empty() && n[0] != ':') {
          s->resp.header[CanonicalHeaderKey(n)].push_back(v);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
              void* ud) -> int {
        auto* s = static_cast<H2State*>(ud);
        if (id != s->stream) return 0;
        if (len > s->body_limit - s->resp.body.size()) {
          s->too_large = true;
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        s->resp.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* ud) -> int {
        auto* s = static_cast<H2State*>(ud);
        if (id == s->stream) {
          s->closed = true;
          s->error = code;
        }
        return 0;
      });
  nghttp2_session* sess;
  nghttp2_session_client_new(&sess, cbs, &st);
  nghttp2_session_callbacks_del(cbs);
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> guard(sess, nghttp2_session_del);
  nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<std::pair<std::string, std::string>> hs = {{":method", ex.method},
                                                         {":scheme", t.scheme},
                                                         {":authority", t.authority},
                                                         {":path", t.request_target}};
  for (const auto& [k, vs] : ex.header) {
    std::string lk = Lower(k);
    if (lk == "connection" || lk == "keep-alive" || lk == "transfer-encoding" || lk == "upgrade") {
      continue;
    }
    for (const auto& v : vs) hs.emplace_back(lk, v);
  }
  if (ex.body) hs.emplace_back("content-length", std::to_string(ex.body->size()));
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : hs) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prov{};
  prov.source.ptr = &st;
  prov.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
    auto* s = static_cast<H2State*>(src->ptr);
    size_t n = std::min(length, s->body.size() - s->body_off);
    std::memcpy(buf, s->body.data() + s->body_off, n);
    s->body_off += n;
    if (s->body_off == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  st.stream = nghttp2_submit_request(sess, nullptr, nva.data(), nva.size(),
                                     ex.body ? &prov : nullptr, nullptr);
  if (st.stream < 0) co_return Fail(Errorf("http2: %s", nghttp2_strerror(st.stream)));

  std::vector<uint8_t> buf(32 * 1024);
  while (!st.closed) {
    for (;;) {
      const uint8_t* out = nullptr;
      ssize_t n = nghttp2_session_mem_send(sess, &out);
      if (n < 0) co_return Fail(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
      if (n == 0) break;
      auto w = co_await c->Write({out, static_cast<size_t>(n)});
      if (!w) co_return Fail(w.error());
    }
    if (st.closed) break;
    auto n = co_await c->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) co_return Fail(Error::New("unexpected EOF"));
      co_return Fail(n.error());
    }
    ssize_t used = nghttp2_session_mem_recv(sess, buf.data(), *n);
    if (st.too_large) co_return Fail(BodyTooLarge(st.body_limit));
    if (used < 0) co_return Fail(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(used))));
  }
  if (st.error != NGHTTP2_NO_ERROR) {
    co_return Fail(Errorf("http2: stream error: %s", nghttp2_http2_strerror(st.error)));
  }
  co_return std::move(st.resp);
}

// ---- one hop ------------------------------------------------------------------------------------

Task<Result<net::ConnPtr>> Connect(const context::Context& ctx, const netip::Destination& dest,
                                   const Options& opt) {
  if (opt.inner) {
    auto inner_ctx = opt.specialProxy.empty()
                         ? ctx
                         : context::WithValue(ctx, SpecialProxyKey(), opt.specialProxy);
    auto c = co_await opt.inner->DialContext(inner_ctx, "tcp", dest);
    if (c) co_return c;
  }
  if (!opt.direct) co_return Fail("no dialer for HTTP requests");
  co_return co_await opt.direct->DialContext(ctx, "tcp", dest);
}

// The target's host and port as a destination; the port is the URL's decimal text.
Result<netip::Destination> DestinationOf(const Target& t) {
  uint32_t port = 0;
  bool ok = !t.port.empty() && t.port.size() <= 5;
  for (char c : t.port) {
    if (c < '0' || c > '9') ok = false;
    if (ok) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || port > 65535) return Fail(Errorf("dial tcp: unknown port %s", t.port));
  return netip::Destination::FromHost(t.host, static_cast<uint16_t>(port));
}

Task<Result<Response>> RoundTrip(const context::Context& ctx, const Target& t, const Exchange& ex,
                                 const Options& opt,
                                 const std::shared_ptr<ca::ClientConfig>& tls_base) {
  auto dest = DestinationOf(t);
  if (!dest) co_return Fail(dest.error());
  auto c = co_await Connect(ctx, *dest, opt);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  bool h2 = false;
  if (t.scheme == "https") {
    auto cfg = std::make_shared<ca::ClientConfig>(*tls_base);
    if (cfg->server_name.empty()) cfg->server_name = t.host;
    if (cfg->next_protos.empty()) cfg->next_protos = {"h2", "http/1.1"};
    auto tc = tls::Conn::Client(conn, cfg);
    (void)conn->SetDeadline(ctx.Clock()->Now() + kTLSHandshakeTimeout);
    auto hs = co_await tc->Handshake();
    (void)conn->SetDeadline({});
    if (!hs) {
      (void)conn->Close();
      co_return Fail(hs.error());
    }
    h2 = tc->State().negotiated_protocol == "h2";
    conn = tc;
  }
  Result<Response> r = Fail(Error::New("no exchange"));
  if (h2) {
    r = co_await RoundTrip2(conn, t, ex);
  } else {
    r = co_await RoundTrip1(conn, t, ex);
  }
  (void)conn->Close();
  co_return r;
}

}  // namespace

std::string Response::Get(const std::string& name) const {
  auto it = header.find(CanonicalHeaderKey(name));
  return it == header.end() || it->second.empty() ? std::string() : it->second.front();
}

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](Options& o) { o.specialProxy = name; };
}
Option WithCAOption(ca::Option opt) {
  return [opt = std::move(opt)](Options& o) { o.caOption = opt; };
}
const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: response body too large");
  return e;
}

Option WithBodyLimit(uint64_t bytes) {
  return [bytes](Options& o) { o.bodyLimit = bytes; };
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string s(name);
  for (char c : s) {
    // Names with spaces or other invalid characters are returned unchanged.
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) < 0x21) return s;
  }
  bool upper = true;
  for (auto& c : s) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return s;
}

void Settings::SetUA(std::string ua) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<Values>(*values_);
  next->ua = std::move(ua);
  values_ = std::move(next);
}
std::string Settings::UA() const {
  std::lock_guard lk(mu_);
  return values_->ua;
}
const context::Key<std::string>& SpecialProxyKey() {
  static const context::Key<std::string> key;
  return key;
}

void Settings::SetInnerDialer(net::DialerPtr d) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<Values>(*values_);
  next->inner = std::move(d);
  values_ = std::move(next);
}
net::DialerPtr Settings::InnerDialer() const {
  std::lock_guard lk(mu_);
  return values_->inner;
}

Task<Result<Response>> Client::Request(const context::Context& ctx, const std::string& url,
                                       std::string method, const Header& header,
                                       std::optional<std::string> body,
                                       std::vector<Option> opts) const {
  Options opt;
  for (const auto& f : opts) f(opt);
  std::string ua = settings_->UA();
  opt.inner = settings_->InnerDialer();
  opt.direct = direct_;
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) co_return Fail(Errorf("parse %q: %s", url, parsed.error().message()));
  boost::urls::url u(*parsed);
  auto target = ParseTarget(u);
  if (!target) co_return Fail(target.error());
  for (char ch : method) {
    if (!std::isalpha(static_cast<unsigned char>(ch))) {
      co_return Fail(Errorf("net/http: invalid method %q", method));
    }
  }
  Exchange ex{method, {}, std::move(body), opt.bodyLimit};
  for (const auto& [k, vs] : header) {
    auto& dst = ex.header[CanonicalHeaderKey(k)];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  if (!ex.header.count("User-Agent")) ex.header["User-Agent"] = {ua};
  if (u.has_userinfo()) {
    std::string user = u.user(), pass = u.password();
    ex.header["Authorization"] = {"Basic " + base64::Encode(base64::kStdEncoding, user + ":" + pass)};
  }
  if (auto s = CheckHeader(ex.header); !s) {
    co_return Fail(Errorf("%s %q: %w", method.substr(0, 1) + Lower(method.substr(1)),
                          target->text, s.error()));
  }
  auto tls_cfg = ca::GetTLSConfig(opt.caOption);
  if (!tls_cfg) co_return Fail(tls_cfg.error());

  std::string first_host = target->host;
  for (int hop = 0;; ++hop) {
    auto r = co_await context::Run<Response>(ctx, RoundTrip(ctx, *target, ex, opt, *tls_cfg));
    if (!r) co_return Fail(Errorf("%s %q: %w", method.substr(0, 1) + Lower(method.substr(1)),
                                  target->text, r.error()));
    int code = r->status_code;
    std::string loc = r->Get("Location");
    bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    if (!redirect || loc.empty()) {
      r->url = target->text;
      co_return r;
    }
    if (hop + 1 > kMaxRedirects) {
      co_return Fail(Errorf("%s %q: stopped after 10 redirects",
                            method.substr(0, 1) + Lower(method.substr(1)), target->text));
    }
    auto ref = boost::urls::parse_uri_reference(loc);
    if (!ref) co_return Fail(Errorf("failed to parse Location header %q: %s", loc, ref.error().message()));
    boost::urls::url next;
    boost::urls::resolve(u, *ref, next);  // relative locations resolve against the current URL
    auto nt = ParseTarget(next);
    if (!nt) co_return Fail(nt.error());
    if (code == 301 || code == 302 || code == 303) {
      if (ex.method != "GET" && ex.method != "HEAD") ex.method = "GET";
      ex.body.reset();
    }
    if (!SameOrSubdomain(first_host, nt->host)) {
      ex.header.erase("Authorization");
      ex.header.erase("Www-Authenticate");
      ex.header.erase("Cookie");
      ex.header.erase("Cookie2");
    }
    // Credentials written into the new URL apply to it.
    if (next.has_userinfo()) {
      ex.header["Authorization"] = {"Basic " + base64::Encode(base64::kStdEncoding, std::string(next.user()) + ":" +
                                                      std::string(next.password()))};
    }
    u = next;
    target = nt;
  }
}

}  // namespace orvane::component::http
