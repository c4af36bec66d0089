// The route tree: CORS first, the Host check, the debug mount, the API group behind the secret,
// the dashboard files and the DNS-over-HTTPS path; 404 and 405 with Allow for the rest.
#pragma once

#include <string>
#include <vector>

#include "hub/route/route.h"
#include "hub/route/server.h"

namespace orvane::hub::route {

using RouteFn = std::function<Task<void>(Request&, Response&)>;

inline constexpr size_t kDefaultBodyLimit = 1 << 20;        // every JSON body of the API
inline constexpr size_t kConfigBodyLimit = 32 << 20;        // PUT /configs (a whole profile)
inline constexpr size_t kStorageBodyLimit = 1048576;        // PUT /storage/{key}

struct RouteSpec {
  std::string method;   // "" = every method
  std::string pattern;  // "/proxies/{name}/delay", "/ui/*"
  RouteFn fn;
  size_t body_limit = kDefaultBodyLimit;
  bool auth = true;
  // The secret may also come as the "token" query parameter of any request.
  bool token_query = false;
  // The secret is the route's last segment ("{token}"): for DNS clients that can set neither a
  // header nor a query of their own.
  bool token_path = false;
  int too_large_status = 413;
  std::string too_large_text = "request body too large";
};

struct RouterOptions {
  std::string secret;
  std::vector<std::string> origins;
  bool private_network = false;
  // Host names a request may carry besides loopback names and IP literals; the unix socket and
  // the pipe accept any Host.
  bool check_host = true;
};

class Router final : public Handler {
 public:
  Router(RouterOptions opt, std::vector<RouteSpec> routes);
  Verdict Judge(const Request& req) const override;
  size_t BodyLimit(const Request& req) const override;
  Task<void> TooLarge(Request& req, Response& res) override;
  Task<void> Serve(Request& req, Response& res) override;

  // What a path finds: the route for the method, or the methods the path has (405), or nothing.
  struct Match {
    const RouteSpec* route = nullptr;
    std::vector<std::string> allow;
    std::map<std::string, std::string> params;
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  // Answers a preflight or adds the CORS headers; true when the request was answered.
  Task<bool> ApplyCors(Request& req, Response& res) const;
  bool HostAllowed(const Request& req) const;
  bool Authorized(const Request& req, const RouteSpec& route,
                  const std::map<std::string, std::string>& params) const;

  struct Compiled {
    RouteSpec spec;
    std::vector<std::string> segs;
  };
  RouterOptions opt_;
  std::vector<Compiled> routes_;
};

// Constant-time comparison of two texts of equal length.
bool SafeEqual(std::string_view a, std::string_view b);
// Whether an origin is allowed by a list (case-insensitive; "*" alone or an empty list allows
// all; one "*" inside an entry matches any text there).
bool OriginAllowed(const std::vector<std::string>& list, std::string_view origin);
// JSON text with "<", ">" and "&" escaped and a trailing line feed.
std::string JsonText(const boost::json::value& v);
// A JSON text with "<", ">" and "&" escaped (they only occur inside strings) and a line feed.
std::string EscapeJsonText(std::string_view s);
Task<void> SendJson(Response& res, int status, const boost::json::value& v);
Task<void> SendError(Response& res, int status, std::string_view message);
Task<void> SendText(Response& res, int status, std::string_view text);
Task<void> NoContent(Response& res);

}  // namespace orvane::hub::route
