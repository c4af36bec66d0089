// The client side of the realm rendezvous API (/v1/ under the service's URL): JSON calls over
// HTTP/1.1, one connection each, and the server-sent event stream of a registered server. The
// connections are opened by the caller's dial function (the engine's dialer, or the tunnel), with
// TLS on for https URLs. Answers come from outside: bodies are read up to kMaxAnswer bytes and
// event lines up to kMaxEventLine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "component/ca/ca.h"

namespace orvane::transport::hysteria2::realm {

using net::Task;

inline constexpr size_t kMaxAnswer = 64 * 1024;
inline constexpr size_t kMaxEventLine = 64 * 1024;

// A parsed service URL: http or https, host, port and the path the /v1/ routes go below.
struct ServiceURL {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string prefix;  // "" or "/base" (no trailing "/")
  std::string authority;  // for Host
  std::string Address() const;  // "host:port" for dialing
};
// Accepts http://host[:port][/path] and https://...; default ports 80 and 443.
Result<ServiceURL> ParseServiceURL(std::string_view url);

using DialFunc =
    std::function<Task<Result<net::ConnPtr>>(const context::Context&, const std::string& address)>;

struct ApiConfig {
  ServiceURL url;
  std::string token;     // the realm token
  std::string realm_id;  // the realm name (one path segment; escaped when sent)
  DialFunc dial;
  // For https: the TLS client settings (server name empty: the URL's host; no protocols given:
  // "http/1.1").
  std::shared_ptr<const component::ca::ClientConfig> tls;
};

// An answer of the API: any status, with its body.
struct ApiAnswer {
  int status = 0;
  std::string body;
};

// The text for a refused call: "realm <what>: <message> (<status> <code>)" from the API's error
// object, or the status alone when the body holds none.
Error ApiError(std::string_view what, const ApiAnswer& a);

// One event of the stream.
struct Event {
  std::string kind;  // "message" when the event names none
  std::string data;  // "data" lines joined by "\n"
};

// Splits a server-sent event stream: lines end with "\n" (a "\r" before it is dropped), a blank
// line ends an event, lines beginning with ":" are comments, fields other than "event" and "data"
// are ignored. A line longer than kMaxEventLine fails the stream.
class EventDecoder {
 public:
  // The events the bytes complete; false when the stream is malformed.
  bool Feed(std::string_view bytes, std::vector<Event>& out);

 private:
  std::string line_;
  Event cur_;
  bool has_data_ = false;
};

class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next event; fails when the stream ends.
  virtual Task<Result<Event>> Next() = 0;
  virtual void Close() = 0;
};
using EventStreamPtr = std::shared_ptr<EventStream>;

class Api {
 public:
  explicit Api(ApiConfig cfg) : cfg_(std::move(cfg)) {}
  const ApiConfig& Config() const { return cfg_; }

  // method to /v1/<realm><suffix> with the bearer and an optional JSON body; the answer of any
  // status. Transport failures are errors.
  Task<Result<ApiAnswer>> Call(const context::Context& ctx, const std::string& method,
                               const std::string& suffix, const std::string& bearer,
                               std::optional<std::string> body);
  // GET /v1/<realm>/events with the session token: the stream once the server answered 200, else
  // the refusal as ApiError("events", ...).
  Task<Result<EventStreamPtr>> Events(const context::Context& ctx, const std::string& session);

 private:
  Task<Result<net::ConnPtr>> Open(const context::Context& ctx);
  std::string Request(const std::string& method, const std::string& suffix,
                      const std::string& bearer, const std::optional<std::string>& body,
                      bool stream) const;
  ApiConfig cfg_;
};
using ApiPtr = std::shared_ptr<Api>;

}  // namespace orvane::transport::hysteria2::realm
