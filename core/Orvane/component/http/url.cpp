// URL handling: the target of a request.
#include <boost/url/url.hpp>
#include <cctype>

#include "component/http/detail.h"

namespace orvane::component::http::detail {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<Target> ParseTarget(boost::urls::url_view u) {
  Target t;
  t.scheme = Lower(std::string(u.scheme()));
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
  // Passwords never appear in errors.
  boost::urls::url shown(u);
  if (shown.has_password()) shown.set_password("***");
  t.text = std::string(shown.buffer());
  return t;
}

}  // namespace orvane::component::http::detail
