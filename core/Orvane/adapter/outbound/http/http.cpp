#include "adapter/outbound/http/http.h"

#include <charconv>

#include "common/base64/base64.h"
#include "common/net/io.h"
#include "common/net/wrap/conns.h"
#include "common/strings/strings.h"
#include "constant/adapter_type.h"

namespace orvane::adapter::outbound {

namespace {

// The proxy's answer header must fit in this much; a proxy that sends more is broken.
constexpr size_t kMaxResponseHeader = 64 * 1024;
// The read step of the answer: bytes past the header that arrive in the same read are tunnel
// bytes and are handed on.
constexpr size_t kReadStep = 4096;

struct Response {
  int code = 0;
  std::string status;  // "503 Service Unavailable", as received
};

// Parses the status line and checks the header lines of an HTTP/1.x answer (head without the
// final empty line).
Result<Response> ParseResponse(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail(Errorf("malformed HTTP response %q", line));
  std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  status = strings::TrimLeft(status, " ");
  if (proto.size() != 8 || proto.substr(0, 7) != "HTTP/1." || proto[7] < '0' || proto[7] > '9') {
    return Fail(Errorf("malformed HTTP version %q", proto));
  }
  std::string_view code_text = status.substr(0, status.find(' '));
  Response r;
  auto [p, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), r.code);
  if (code_text.size() != 3 || ec != std::errc() || p != code_text.data() + 3 || r.code < 100) {
    return Fail(Errorf("malformed HTTP status code %q", code_text));
  }
  r.status = std::string(status);
  // Header lines: name, colon, value; continuation lines are not valid in a response.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    if (h.empty() && eol == std::string_view::npos) break;
    auto colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos || h.front() == ' ' || h.front() == '\t' ||
        h.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return Fail(Errorf("malformed MIME header line: %s", h));
    }
  }
  return r;
}

}  // namespace

const Error& ErrHttpNeedAuth() {
  static const Error e = Error::New("HTTP need auth");
  return e;
}

const Error& ErrConnectNotAllowed() {
  static const Error e = Error::New("CONNECT method not allowed by proxy");
  return e;
}

const structure::Fields& HttpOption::StructureFields() {
  static const structure::Fields f = {
      structure::Embed<&HttpOption::basic>("BasicOption"),
      structure::Field<&HttpOption::name>("Name", R"(proxy:"name")"),
      structure::Field<&HttpOption::server>("Server", R"(proxy:"server")"),
      structure::Field<&HttpOption::port>("Port", R"(proxy:"port")"),
      structure::Field<&HttpOption::username>("UserName", R"(proxy:"username,omitempty")"),
      structure::Field<&HttpOption::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&HttpOption::tls>("TLS", R"(proxy:"tls,omitempty")"),
      structure::Field<&HttpOption::sni>("SNI", R"(proxy:"sni,omitempty")"),
      structure::Embed<&HttpOption::tls_opts>("TLSOptions"),
      structure::Field<&HttpOption::headers>("Headers", R"(proxy:"headers,omitempty")"),
  };
  return f;
}

Result<std::shared_ptr<Http>> NewHttp(HttpOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "http outbound");
  std::string addr = ServerAddress(opt.server, opt.port);
  auto st = stack::Stack::Build(opt.tls_opts,
                                {.subject = "http " + addr,
                                 .addr = addr,
                                 .tls = opt.tls,
                                 .server_name = (opt.sni.empty() ? opt.server : opt.sni)},
                                *env);
  if (!st) return Fail(st.error());
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kHttp, false);
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<Http>(basic, std::move(base), std::move(env), std::move(opt),
                                    std::move(*st));
}

Task<Result<constant::ConnPtr>> Http::DialContext(const context::Context& ctx,
                                                  const constant::Metadata& m) {
  co_return co_await DialStream(*this, ctx, m);
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                                   const constant::Metadata& m) {
  auto layered = co_await stack_->Apply(ctx, c);
  if (!layered) co_return Fail(layered.error());
  c = std::move(*layered);
  Result<net::ConnPtr> out = Fail(ErrNotSupport());
  auto step = [this, c, &m, &out]() -> Task<Status> {
    out = co_await ShakeHand(c, m);
    if (!out) co_return Fail(out.error());
    co_return Ok();
  };
  Status s = co_await GuardHandshake(ctx, c, step);
  if (!s) co_return Fail(s.error());
  co_return std::move(out);
}

std::string Http::Request(const constant::Metadata& m) const {
  const std::string target = m.RemoteAddress();
  // One value per exact name; later entries replace earlier ones.
  std::map<std::string, std::string> h;
  h["User-Agent"] = std::string(kHttpUserAgent);
  h["Proxy-Connection"] = "Keep-Alive";
  h["Host"] = target;
  for (const auto& [k, v] : option_.headers) h[k] = v;
  if (!option_.username.empty() && !option_.password.empty()) {
    h["Proxy-Authorization"] =
        "Basic " + base64::Encode(base64::kStdEncoding, option_.username + ":" + option_.password);
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

Task<Result<net::ConnPtr>> Http::ShakeHand(net::ConnPtr c, const constant::Metadata& m) {
  const std::string req = Request(m);
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  if (auto s = co_await net::WriteAll(*c, out); !s) co_return Fail(s.error());
  std::vector<uint8_t> buf;
  size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    if (buf.size() >= kMaxResponseHeader) co_return Fail("http: proxy response header too large");
    const size_t old = buf.size();
    buf.resize(old + kReadStep);
    auto r = co_await c->Read(std::span<uint8_t>(buf).subspan(old));
    if (!r) {
      if (old > 0 && Is(r.error(), net::ErrEOF())) co_return Fail("unexpected EOF");
      co_return Fail(r.error());
    }
    buf.resize(old + *r);
    std::string_view seen(reinterpret_cast<const char*>(buf.data()), buf.size());
    end = seen.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
  }
  std::string_view head(reinterpret_cast<const char*>(buf.data()), end);
  auto resp = ParseResponse(head);
  if (!resp) co_return Fail(resp.error());
  if (resp->code == 200) {
    std::vector<uint8_t> rest(buf.begin() + static_cast<ptrdiff_t>(end + 4), buf.end());
    if (rest.empty()) co_return c;
    co_return net::ConnPtr(std::make_shared<net::wrap::CachedConn>(c, std::move(rest)));
  }
  if (resp->code == 407) co_return Fail(ErrHttpNeedAuth());
  if (resp->code == 405) co_return Fail(ErrConnectNotAllowed());
  if (resp->code < 500) co_return Fail(Errorf("can not connect remote err code: %d", resp->code));
  co_return Fail(Error::New(resp->status));
}

}  // namespace orvane::adapter::outbound

namespace orvane::adapter::outbound {

void RegisterHttp(Registry& r) { r.Register("http", Kind<HttpOption>(NewHttp)); }

}  // namespace orvane::adapter::outbound
