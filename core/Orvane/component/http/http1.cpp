// HTTP/1.1 over one connection (Beast's parser).
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "component/http/detail.h"

namespace orvane::component::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Task<Result<Response>> RoundTrip1(net::ConnPtr c, const Target& t, const Exchange& ex,
                                  std::string* carry) {
  std::string req =
      ex.method + " " + t.request_target + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
  for (const auto& [k, vs] : ex.header) {
    for (const auto& v : vs) req += k + ": " + v + "\r\n";
  }
  if (ex.body) {
    req += "Content-Length: " + std::to_string(ex.body->size()) + "\r\n";
  } else if (ex.method == "POST" || ex.method == "PUT" || ex.method == "PATCH") {
    req += "Content-Length: 0\r\n";
  }
  req += carry ? "\r\n" : "Connection: close\r\n\r\n";
  if (ex.body) req += *ex.body;
  auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) co_return Fail(w.error());

  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(ex.body_limit);
  p.header_limit(1 << 20);
  if (ex.method == "HEAD") p.skip(true);
  std::string pending = carry ? std::move(*carry) : std::string();
  // What the response leaves unread goes back to the carry, whichever way the exchange ends.
  struct Keep {
    std::string& pending;
    std::string* carry;
    ~Keep() {
      if (carry) *carry = std::move(pending);
    }
  } keep{pending, carry};
  std::vector<uint8_t> buf(32 * 1024);
  bool eof = false;
  while (!p.is_done()) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      size_t used = p.put(asio::buffer(pending), ec);
      if (ec == bhttp::error::body_limit) co_return Fail(BodyTooLarge(ex.body_limit));
      if (ec && ec != bhttp::error::need_more) co_return Fail(Errorf("net/http: %s", ec.message()));
      pending.erase(0, used);
      if (p.is_done()) break;
      if (!ec && used > 0) continue;
    }
    if (eof) {
      // The parser takes the end of a message only once it has been given some of it.
      if (!p.got_some()) co_return Fail(Error::New("unexpected EOF"));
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
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto msg = p.release();
  Response r;
  r.status_code = static_cast<int>(msg.result_int());
  r.reason = std::string(msg.reason());
  r.proto = "HTTP/1.1";
  for (const auto& f : msg) {
    r.header[CanonicalHeaderKey(std::string(f.name_string()))].push_back(std::string(f.value()));
  }
  r.body = std::move(msg.body());
  co_return r;
}

}  // namespace orvane::component::http::detail
