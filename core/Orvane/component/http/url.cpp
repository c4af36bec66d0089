// URL handling: the target of a request.
#include <boost/url/url.hpp>
#include <cctype>

#include "common/strings/strings.h"
#include "component/http/detail.h"
#include "component/http/http.h"

namespace orvane::component::http {

std::string RedactedURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  std::string_view fragment;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
    has_query = true;
  }
  // user:password@ in the authority.
  size_t auth = url.find("://");
  auth = auth == std::string_view::npos ? 0 : auth + 3;
  size_t end = url.find('/', auth);
  std::string_view authority = url.substr(auth, end == std::string_view::npos ? url.npos : end - auth);
  size_t at = authority.rfind('@');
  size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
  if (colon != std::string_view::npos) {
    out.append(url.substr(0, auth + colon + 1));
    out += "***";
    out.append(url.substr(auth + at));
  } else {
    out.append(url);
  }
  if (has_query) {
    out.push_back('?');
    bool first = true;
    while (true) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      size_t eq = part.find('=');
      out.append(part.substr(0, eq));
      if (eq != std::string_view::npos) out += "=***";
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  out.append(fragment);
  return out;
}

}  // namespace orvane::component::http

namespace orvane::component::http::detail {

Result<Target> ParseTarget(boost::urls::url_view u) {
  Target t;
  t.scheme = strings::ToLower(std::string(u.scheme()));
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
  // Neither passwords nor query values (a subscription's token) ever appear in errors.
  t.text = RedactedURL(u.buffer());
  boost::urls::url shown(u);
  if (shown.has_password()) shown.set_password("***");
  t.url = std::string(shown.buffer());
  return t;
}

}  // namespace orvane::component::http::detail
