// Redirect policy: which responses are followed and what the next hop carries.
#include "common/base64/base64.h"
#include "common/strings/strings.h"
#include "component/http/detail.h"

namespace orvane::component::http::detail {

namespace {

// Whether a header may follow a redirect from one host to another: only to the same host or a
// subdomain of it.
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  std::string a = strings::ToLower(from), b = strings::ToLower(to);
  if (a == b) return true;
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

}  // namespace

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void PrepareRedirect(Exchange& ex, int code, const std::string& first_host,
                     const boost::urls::url_view& next, const Target& next_target) {
  if (code == 301 || code == 302 || code == 303) {
    if (ex.method != "GET" && ex.method != "HEAD") ex.method = "GET";
    ex.body.reset();
  }
  if (!SameOrSubdomain(first_host, next_target.host)) {
    ex.header.erase("Authorization");
    ex.header.erase("Www-Authenticate");
    ex.header.erase("Cookie");
    ex.header.erase("Cookie2");
  }
  // Credentials written into the new URL apply to it.
  if (next.has_userinfo()) {
    ex.header["Authorization"] = {
        "Basic " + base64::Encode(base64::kStdEncoding,
                                  std::string(next.user()) + ":" + std::string(next.password()))};
  }
}

}  // namespace orvane::component::http::detail
