// What the HTTP client's parts share: the parsed target of one hop, the exchange it carries, the
// two protocol round trips and the redirect policy. Internal to component/http.
#pragma once

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "component/http/http.h"

namespace orvane::component::http::detail {

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string request_target;  // path?query
  std::string authority;       // host[:port] as written for Host
  std::string text;            // for errors and logs: password and query values masked
  std::string url;             // the response's URL: the password masked
};

// The target of u: an http or https URL with a host.
Result<Target> ParseTarget(boost::urls::url_view u);

struct Exchange {
  std::string method;
  Header header;  // canonical keys, without Host
  std::optional<std::string> body;
  uint64_t body_limit = kDefaultBodyLimit;
};

// "http: response body too large (limit N bytes)", wrapping ErrBodyTooLarge().
Error BodyTooLarge(uint64_t limit);

// One request and its response over c (closed by the caller), as HTTP/1.1 or HTTP/2. With a
// carry, the HTTP/1.1 connection stays open for another request: the exchange starts with the
// bytes in *carry and leaves there what the response did not use.
Task<Result<Response>> RoundTrip1(net::ConnPtr c, const Target& t, const Exchange& ex,
                                  std::string* carry = nullptr);
Task<Result<Response>> RoundTrip2(net::ConnPtr c, const Target& t, const Exchange& ex);

// Redirect policy.
inline constexpr int kMaxRedirects = 10;
// Whether a response with this status and a Location header is followed.
bool IsRedirect(int code);
// Rewrites ex for the hop to next after a redirect with code from a chain that began at
// first_host: 301/302/303 turn a request other than GET or HEAD into a GET without body;
// credentials and cookies stay only on the first host and its subdomains; credentials written in
// next apply to it.
void PrepareRedirect(Exchange& ex, int code, const std::string& first_host,
                     const boost::urls::url_view& next, const Target& next_target);

}  // namespace orvane::component::http::detail
