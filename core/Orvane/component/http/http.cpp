#include "component/http/http.h"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <future>
#include <mutex>

#include "common/base64/base64.h"
#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "component/http/detail.h"
#include "component/tls/client/hook.h"
#include "component/tls/client/state.h"
#include "component/tls/tls.h"

namespace orvane::component::http {

namespace asio = boost::asio;

namespace detail {
Error BodyTooLarge(uint64_t limit) {
  return Error::Wrap(gofmt::Sprintf("http: response body too large (limit %d bytes)", limit),
                     ErrBodyTooLarge());
}
}  // namespace detail

using namespace detail;

namespace {

constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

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
    // A browser-shaped hello selected in the settings needs the engine's own client.
    auto own = tls::client::ClientFor(conn, cfg);
    std::shared_ptr<tls::Conn> tc = own ? nullptr : tls::Conn::Client(conn, cfg);
    (void)conn->SetDeadline(ctx.Clock()->Now() + kTLSHandshakeTimeout);
    // Two statements, not one conditional expression with a co_await on each side: g++ 12
    // mishandles the lifetime of that expression's result, and the handshake's error was freed
    // while the request still reported it.
    Status hs;
    if (own) {
      hs = co_await own->Handshake();
    } else {
      hs = co_await tc->Handshake();
    }
    (void)conn->SetDeadline({});
    if (!hs) {
      (void)conn->Close();
      co_return Fail(hs.error());
    }
    conn = own ? net::ConnPtr(own) : net::ConnPtr(tc);
    h2 = tls::GetTLSConnectionState(conn).negotiated_protocol == "h2";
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

std::string Response::Status() const {
  if (!reason.empty()) return std::to_string(status_code) + " " + reason;
  auto standard =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status_code));
  return std::to_string(status_code) + " " + std::string(standard);
}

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
  if (!opt.caOption.trust) opt.caOption.trust = trust_;
  method = strings::ToUpper(method);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) co_return Fail(Errorf("parse %q: %s", RedactedURL(url), parsed.error().message()));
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
    ex.header["Authorization"] = {"Basic " +
                                  base64::Encode(base64::kStdEncoding, user + ":" + pass)};
  }
  if (auto s = CheckHeader(ex.header); !s) {
    co_return Fail(Errorf("%s %q: %w", method.substr(0, 1) + strings::ToLower(method.substr(1)),
                          target->text, s.error()));
  }
  // The caller's TLS settings are completed on a copy; certificates are checked on the
  // request's clock unless the settings bring one.
  auto ca_opt = opt.caOption;
  ca_opt.TLSConfig = ca_opt.TLSConfig ? std::make_shared<ca::ClientConfig>(*ca_opt.TLSConfig)
                                      : std::make_shared<ca::ClientConfig>();
  if (!ca_opt.TLSConfig->clock) ca_opt.TLSConfig->clock = ctx.Clock();
  auto tls_cfg = ca::GetTLSConfig(ca_opt);
  if (!tls_cfg) co_return Fail(tls_cfg.error());

  std::string first_host = target->host;
  for (int hop = 0;; ++hop) {
    auto r = co_await context::Run<Response>(ctx, RoundTrip(ctx, *target, ex, opt, *tls_cfg));
    if (!r)
      co_return Fail(Errorf("%s %q: %w", method.substr(0, 1) + strings::ToLower(method.substr(1)),
                            target->text, r.error()));
    int code = r->status_code;
    std::string loc = r->Get("Location");
    if (!IsRedirect(code) || loc.empty()) {
      r->url = target->url;
      co_return r;
    }
    if (hop + 1 > kMaxRedirects) {
      co_return Fail(Errorf("%s %q: stopped after 10 redirects",
                            method.substr(0, 1) + strings::ToLower(method.substr(1)),
                            target->text));
    }
    auto ref = boost::urls::parse_uri_reference(loc);
    if (!ref)
      co_return Fail(Errorf("failed to parse Location header %q: %s", RedactedURL(loc), ref.error().message()));
    boost::urls::url next;
    boost::urls::resolve(u, *ref, next);  // relative locations resolve against the current URL
    auto nt = ParseTarget(next);
    if (!nt) co_return Fail(nt.error());
    PrepareRedirect(ex, code, first_host, next, *nt);
    u = next;
    target = nt;
  }
}

Result<Response> Client::BlockingRequest(const asio::any_io_executor& loop,
                                         const context::Context& ctx, const std::string& url,
                                         std::string method, const Header& header,
                                         std::optional<std::string> body,
                                         std::vector<Option> opts) const {
  // The promise goes with the task: a task that ends without answering (a fault, which Spawn
  // reports, or a loop stopped first) breaks it.
  auto done = std::make_shared<std::promise<Result<Response>>>();
  auto answer = done->get_future();
  runtime::Spawn(
      loop,
      [this, ctx, url, method = std::move(method), header, body = std::move(body),
       opts = std::move(opts), done]() mutable -> Task<void> {
        done->set_value(co_await Request(ctx, url, std::move(method), header, std::move(body),
                                         std::move(opts)));
      },
      "http request");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Fail("request did not finish");
  }
}

}  // namespace orvane::component::http
