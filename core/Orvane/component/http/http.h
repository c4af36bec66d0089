// The engine's one HTTP client operation (provider downloads, geodata, updates). Connections enter
// the engine's tunnel as its own connections when the tunnel is up (following the rules, or a
// named proxy), else they are dialled directly. HTTP/1.1 on Beast's parser; HTTP/2 on nghttp2
// when TLS negotiates "h2". Redirects are followed up to 10 times; Authorization and cookies are
// not carried to another host. A response body is read up to a limit (WithBodyLimit, default
// kDefaultBodyLimit) and header fields with line breaks or other control characters are refused,
// so a peer cannot exhaust memory and a caller's text cannot add header lines.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "component/ca/ca.h"

namespace orvane::component::http {

template <class T>
using Task = boost::asio::awaitable<T>;

using HeaderMap = std::map<std::string, std::vector<std::string>>;
using Header = HeaderMap;

struct Response {
  int StatusCode = 0;
  std::string Proto;  // "HTTP/1.1", "HTTP/2.0"
  HeaderMap Header;   // canonical names
  std::string Body;
  std::string URL;    // of the final request, after redirects
  std::string Get(const std::string& name) const;
};

// The largest response body read when the request sets no limit of its own.
inline constexpr uint64_t kDefaultBodyLimit = uint64_t{128} << 20;

struct Options {
  std::string specialProxy;
  ca::Option caOption;
  uint64_t bodyLimit = kDefaultBodyLimit;
};
using Option = std::function<void(Options&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option o);
// A longer response body fails the request with an error that wraps ErrBodyTooLarge.
Option WithBodyLimit(uint64_t bytes);
const Error& ErrBodyTooLarge();

// "Content-Type" from "content-type".
std::string CanonicalHeaderKey(std::string_view name);

// The global User-Agent (configuration key global-ua).
void SetUA(std::string ua);
std::string UA();

// How the engine's own connections enter the tunnel; installed by the inner listener once the
// tunnel exists. An error makes the request dial directly.
using InnerDialer = std::function<Task<Result<net::ConnPtr>>(const std::string& address,
                                                             const std::string& special_proxy)>;
void SetInnerDialer(InnerDialer d);

Task<Result<Response>> HttpRequest(const context::Context& ctx, const std::string& url,
                                   std::string method, const Header& header,
                                   std::optional<std::string> body, std::vector<Option> opts = {});

}  // namespace orvane::component::http
