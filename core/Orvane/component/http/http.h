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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/httputils/httputils.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "component/ca/ca.h"
#include "common/net/dialer.h"

namespace orvane::component::http {

template <class T>
using Task = boost::asio::awaitable<T>;

using HeaderMap = std::map<std::string, std::vector<std::string>>;
using Header = HeaderMap;

struct Response {
  int status_code = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  HeaderMap header;   // canonical names
  std::string body;
  std::string url;     // of the final request, after redirects
  std::string reason;  // the reason phrase of an HTTP/1 status line, as the server sent it
  std::string Get(const std::string& name) const;
  // "404 File not found": the code and the answer's own reason phrase; the standard phrase of the
  // code when the answer carries none (HTTP/2, or an HTTP/1 status line without one).
  std::string Status() const;
};

// The largest response body read when the request sets no limit of its own.
inline constexpr uint64_t kDefaultBodyLimit = uint64_t{128} << 20;

// A URL as it may appear in a log line or an error: the password of its user part and the value
// of every query parameter are written "***" (subscription links carry their token there). Works
// on any text, parsed or not.
std::string RedactedURL(std::string_view url);
// The proxy a request names (WithSpecialProxy), as the inner dialer finds it in the dial's
// context; absent when the request follows the rules.
const context::Key<std::string>& SpecialProxyKey();

struct Options {
  std::string specialProxy;
  ca::Option caOption;
  uint64_t bodyLimit = kDefaultBodyLimit;
  // Set by the client for each request.
  net::DialerPtr inner, direct;
};
using Option = std::function<void(Options&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option o);
// A longer response body fails the request with an error that wraps ErrBodyTooLarge.
Option WithBodyLimit(uint64_t bytes);
const Error& ErrBodyTooLarge();

using httputils::CanonicalHeaderKey;

// The client's settings: the User-Agent (configuration key global-ua) and the inner dialer, through
// which the engine's own connections enter the tunnel once it exists (installed by the inner
// listener; a failed inner dial makes the request dial directly). A request reads them once when
// it starts; a change swaps them as a whole.
class Settings {
 public:
  void SetUA(std::string ua);
  std::string UA() const;
  void SetInnerDialer(net::DialerPtr d);
  net::DialerPtr InnerDialer() const;

 private:
  struct Values {
    std::string ua = "orvane/1.10.0";
    net::DialerPtr inner;
  };
  mutable std::mutex mu_;  // guards only the pointer
  std::shared_ptr<const Values> values_ = std::make_shared<const Values>();
};
using SettingsPtr = std::shared_ptr<Settings>;

// The engine's HTTP client: requests dial through the inner dialer when one is installed, else
// through `direct` (the engine's dialer). https servers are checked against `trust`, the engine's
// trust pool (required: without it every request fails with "tls: no trust pool given"), unless a
// request names its own.
class Client {
 public:
  Client(net::DialerPtr direct, SettingsPtr settings, ca::TrustStorePtr trust)
      : direct_(std::move(direct)), settings_(std::move(settings)), trust_(std::move(trust)) {}

  Task<Result<Response>> Request(const context::Context& ctx, const std::string& url,
                                 std::string method, const Header& header,
                                 std::optional<std::string> body,
                                 std::vector<Option> opts = {}) const;
  // Request run on `loop` while the calling thread waits for its answer: for callers on threads
  // that may block (the control loop, the blocking pool), never on `loop` itself. The request
  // ends with ctx; a loop that stops before answering gives "request did not finish".
  Result<Response> BlockingRequest(const boost::asio::any_io_executor& loop,
                                   const context::Context& ctx, const std::string& url,
                                   std::string method, const Header& header,
                                   std::optional<std::string> body,
                                   std::vector<Option> opts = {}) const;
  Settings& GetSettings() const { return *settings_; }

 private:
  net::DialerPtr direct_;
  SettingsPtr settings_;
  ca::TrustStorePtr trust_;
};

// HTTP/1.1 requests one after another over one connection the caller dialled (the delay tests):
// no redirects, no header of the client's own, and what a response leaves unread stays for the
// next request. Used by one task at a time; the caller closes it.
class ConnClient {
 public:
  explicit ConnClient(net::ConnPtr c) : conn_(std::move(c)) {}
  // Runs TLS over the connection offering only "http/1.1"; the server name is `host` unless the
  // configuration names one.
  Task<Status> StartTLS(const std::shared_ptr<ca::ClientConfig>& base, const std::string& host);
  // The response to one request (its body read up to body_limit, none for HEAD).
  Task<Result<Response>> Request(const std::string& url, std::string method,
                                 const Header& header, uint64_t body_limit = kDefaultBodyLimit);
  Status Close() { return conn_->Close(); }

 private:
  net::ConnPtr conn_;
  std::string carry_;
};

}  // namespace orvane::component::http
