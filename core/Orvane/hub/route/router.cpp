/*
 * Decides whether a request may run, which route takes it and how a refusal is worded. The
 * constructor splits the patterns into segments, and Find matches a path against them in
 * registration order. The server calls Judge and BodyLimit on the head alone, then Serve with the
 * body or TooLarge without it, so Judge has to reach the same verdict as Serve. Serve checks the
 * Host, CORS, the route and the secret, in that order, before it runs the route's function.
 * Options and routes are set in the constructor and only read afterwards.
 */
#include "hub/route/router.h"

#include <boost/json.hpp>

#include "common/netip/netip.h"
#include "common/strings/strings.h"

namespace orvane::hub::route {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Drops one leading slash and keeps empty segments: "/a/b/" gives "a", "b", "" and "/" gives a
// single "". A trailing slash therefore makes a different path, which Find deals with. Nothing is
// percent-decoded here.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t s = path.find('/');
    out.emplace_back(path.substr(0, s));
    if (s == std::string_view::npos) break;
    path.remove_prefix(s + 1);
  }
  return out;
}

// May leave params half filled when it returns false, so the caller passes a fresh map for each
// route.
bool MatchSegs(const std::vector<std::string>& pat, const std::vector<std::string>& segs,
               std::map<std::string, std::string>* params) {
  size_t i = 0;
  for (; i < pat.size(); ++i) {
    const auto& p = pat[i];
    if (p == "*") {
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) rest += (j > i ? "/" : "") + segs[j];
      if (params) (*params)["*"] = rest;
      return true;
    }
    if (i >= segs.size()) return false;
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      // An empty segment cannot fill a parameter, so "/proxies//delay" does not match
      // "/proxies/{name}/delay".
      if (segs[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = segs[i];
      continue;
    }
    if (p != segs[i]) return false;
  }
  // The pattern is used up; segments left over in the path mean no match.
  return i == segs.size();
}

const std::vector<std::string>& CorsMethods() {
  static const std::vector<std::string> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE"};
  return kMethods;
}

bool HeaderAllowed(std::string_view h) {
  std::string l = strings::ToLower(h);
  return l == "content-type" || l == "authorization" || l == "origin";
}

// The host part of a Host header value.
std::string HostName(std::string_view host) {
  // A bracketed IPv6 literal loses its brackets and port: for "[::1]:9" the bracket is found at 4
  // and three characters from 1 give "::1".
  if (!host.empty() && host.front() == '[') {
    size_t e = host.find(']');
    return std::string(host.substr(1, e == std::string_view::npos ? host.size() : e - 1));
  }
  size_t c = host.rfind(':');
  // A colon separates a port only when it is the single one: "localhost:9090" becomes "localhost",
  // while a bare "::1" stays whole.
  if (c != std::string_view::npos && host.find(':') == c) host = host.substr(0, c);
  return std::string(host);
}

}  // namespace

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// does not tell how many leading bytes match. A difference in length does return at once.
bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return acc == 0;
}

bool OriginAllowed(const std::vector<std::string>& list, std::string_view origin) {
  if (list.empty()) return true;
  std::string o = strings::ToLower(origin);
  for (const auto& entry : list) {
    std::string e = strings::ToLower(entry);
    if (e == "*") return true;
    size_t star = e.find('*');
    if (star == std::string::npos) {
      if (e == o) return true;
      continue;
    }
    std::string_view pre(e.data(), star), suf(e.data() + star + 1, e.size() - star - 1);
    // The size test keeps prefix and suffix from sharing characters: "ab*ba" must not match "aba".
    if (o.size() >= pre.size() + suf.size() && o.starts_with(pre) && o.ends_with(suf)) return true;
  }
  return false;
}

std::string JsonText(const json::value& v) { return EscapeJsonText(json::serialize(v)); }

std::string EscapeJsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

Task<void> SendJson(Response& res, int status, const json::value& v) {
  res.SetHeader("Content-Type", "application/json");
  (void)co_await res.Send(status, JsonText(v));
}

Task<void> SendError(Response& res, int status, std::string_view message) {
  json::value out_ = json::object{{"message", message}};
  co_await SendJson(res, status, out_);
}

Task<void> SendText(Response& res, int status, std::string_view text) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  (void)co_await res.Send(status, text);
}

Task<void> NoContent(Response& res) { (void)co_await res.Send(204, ""); }

Router::Router(RouterOptions opt, std::vector<RouteSpec> routes) : opt_(std::move(opt)) {
  for (auto& r : routes) {
    // Split before r is moved from, since the pattern lives inside it.
    auto segs = Split(r.pattern);
    routes_.push_back({std::move(r), std::move(segs)});
  }
}

// The first route that fits path and method wins; the scan goes on to collect the methods of other
// routes on the same path. The returned route points into routes_, so it is valid as long as the
// Router lives.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
  auto try_path = [&](std::string_view p) {
    Match m;
    auto segs = Split(p);
    for (const auto& r : routes_) {
      std::map<std::string, std::string> params;
      if (!MatchSegs(r.segs, segs, &params)) continue;
      if (r.spec.method.empty() || r.spec.method == method) {
        if (!m.route) {
          m.route = &r.spec;
          m.params = std::move(params);
        }
      } else if (std::find(m.allow.begin(), m.allow.end(), r.spec.method) == m.allow.end()) {
        m.allow.push_back(r.spec.method);
      }
    }
    return m;
  };
  Match m = try_path(path);
  // The path without its trailing slash is tried only when the exact one matched nothing, not even
  // under another method: "/x/" falls back to "/x". "/" itself is left alone.
  if (!m.route && m.allow.empty() && path.size() > 1 && path.back() == '/') {
    m = try_path(path.substr(0, path.size() - 1));
  }
  return m;
}

size_t Router::BodyLimit(const Request& req) const {
  auto m = Find(req.method, req.path);
  return m.route ? m.route->body_limit : kDefaultBodyLimit;
}

// The server acts on this before it reads a body: a refusal skips the body, a stranger gets a
// smaller body limit, and a trusted verdict protects the connection from eviction. A change to the
// checks in Serve has to be made here too.
Verdict Router::Judge(const Request& req) const {
  // The same decisions as Serve, in its order, from the head alone.
  if (!HostAllowed(req)) return Verdict::kRefuse;
  if (req.method == "OPTIONS" && req.HasHeader("Origin") &&
      req.HasHeader("Access-Control-Request-Method")) {
    return Verdict::kStranger;  // a preflight, answered without the secret
  }
  auto m = Find(req.method, req.path);
  if (!m.route) return Verdict::kRefuse;  // 404 or 405
  if (opt_.secret.empty()) return Verdict::kTrusted;
  if (!m.route->auth) return Verdict::kStranger;
  return Authorized(req, *m.route, m.params) ? Verdict::kTrusted : Verdict::kRefuse;
}

Task<void> Router::TooLarge(Request& req, Response& res) {
  auto m = Find(req.method, req.path);
  // The CORS headers go on first so that a browser page can read the error. If this was a
  // preflight, ApplyCors has already answered and the send below fails without writing anything.
  co_await ApplyCors(req, res);
  if (m.route) {
    co_await SendError(res, m.route->too_large_status, m.route->too_large_text);
  } else {
    co_await SendError(res, 413, "request body too large");
  }
}

bool Router::HostAllowed(const Request& req) const {
  if (!opt_.check_host || req.unix_socket) return true;
  std::string host = strings::ToLower(HostName(req.Header("Host")));
  // A missing or empty Host is accepted only below HTTP/1.1 (version 11), where the header is not
  // mandatory.
  if (host.empty()) return req.version < 11;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  return netip::ParseAddr(host).has_value();
}

// The first place that holds a token decides alone: a wrong token in the path or query fails even
// when the Authorization header is right. An empty query token counts as none and falls through to
// the header.
bool Router::Authorized(const Request& req, const RouteSpec& route,
                        const std::map<std::string, std::string>& params) const {
  if (opt_.secret.empty()) return true;
  if (route.token_path) {
    auto it = params.find("token");
    if (it != params.end()) return SafeEqual(it->second, opt_.secret);
  }
  if (route.token_query || req.Header("Upgrade") == "websocket") {
    std::string token = req.Query("token");
    if (!token.empty()) return SafeEqual(token, opt_.secret);
  }
  std::string auth = req.Header("Authorization");
  size_t sp = auth.find(' ');
  if (sp == std::string::npos) return false;
  if (auth.substr(0, sp) != "Bearer") return false;
  return SafeEqual(std::string_view(auth).substr(sp + 1), opt_.secret);
}

Task<bool> Router::ApplyCors(Request& req, Response& res) const {
  if (!req.HasHeader("Origin")) co_return false;
  std::string origin = req.Header("Origin");
  bool preflight = req.method == "OPTIONS" && req.HasHeader("Access-Control-Request-Method");
  bool allowed = OriginAllowed(opt_.origins, origin);
  // "*" is answered when any origin will do; otherwise the caller's own origin is echoed, which is
  // why Vary names Origin for caches.
  bool all = opt_.origins.empty() ||
             std::find(opt_.origins.begin(), opt_.origins.end(), "*") != opt_.origins.end();
  if (!preflight) {
    res.AddHeader("Vary", "Origin");
    if (allowed) res.SetHeader("Access-Control-Allow-Origin", all ? "*" : origin);
    // A disallowed origin does not stop a plain request. It is served without the allow header,
    // and the browser withholds the answer from the page.
    co_return false;
  }
  res.AddHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  std::string method = req.Header("Access-Control-Request-Method");
  bool method_ok =
      std::find(CorsMethods().begin(), CorsMethods().end(), method) != CorsMethods().end();
  bool headers_ok = true;
  std::string asked = req.Header("Access-Control-Request-Headers");
  std::string_view rest = asked;
  // Walks the comma-separated list: "Authorization, Content-Type" yields two trimmed names. Empty
  // items are skipped, and one unknown name fails the whole preflight.
  while (!rest.empty()) {
    size_t c = rest.find(',');
    std::string h = std::string(strings::Trim(rest.substr(0, c), " \t"));
    if (!h.empty() && !HeaderAllowed(h)) headers_ok = false;
    rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c + 1);
  }
  bool pna_asked = strings::ToLower(req.Header("Access-Control-Request-Private-Network")) == "true";
  // A refused preflight still gets its 204, but with no Access-Control headers, which the browser
  // takes as a no.
  if (allowed && method_ok && headers_ok && (!pna_asked || opt_.private_network)) {
    res.SetHeader("Access-Control-Allow-Origin", all ? "*" : origin);
    res.SetHeader("Access-Control-Allow-Methods", method);
    if (!asked.empty()) res.SetHeader("Access-Control-Allow-Headers", asked);
    res.SetHeader("Access-Control-Max-Age", "300");
    if (pna_asked) res.SetHeader("Access-Control-Allow-Private-Network", "true");
  }
  (void)co_await res.Send(204, "");
  co_return true;
}

Task<void> Router::Serve(Request& req, Response& res) {
  if (!HostAllowed(req)) {
    co_await SendError(res, 403, "Host not allowed");
    co_return;
  }
  // Runs before the route lookup so that 404, 405 and 401 answers carry the CORS headers as well.
  if (co_await ApplyCors(req, res)) co_return;
  auto m = Find(req.method, req.path);
  if (!m.route) {
    if (!m.allow.empty()) {
      for (const auto& a : m.allow) res.AddHeader("Allow", a);
      (void)co_await res.Send(405, "");
      co_return;
    }
    co_await SendText(res, 404, "404 page not found\n");
    co_return;
  }
  // Moved into the request before the check, because Authorized may need the "token" parameter;
  // m.params is empty from here on.
  req.params = std::move(m.params);
  if (m.route->auth && !Authorized(req, *m.route, req.params)) {
    co_await SendError(res, 401, "Unauthorized");
    co_return;
  }
  co_await m.route->fn(req, res);
}

}  // namespace orvane::hub::route
