// HTTP/1.1 over a connection the caller dialled: the exchange of the engine's client, kept open.
#include <boost/url/parse.hpp>

#include "component/http/detail.h"
#include "component/tls/tls.h"

namespace orvane::component::http {

Task<Status> ConnClient::StartTLS(const std::shared_ptr<ca::ClientConfig>& base,
                                  const std::string& host) {
  auto cfg = std::make_shared<ca::ClientConfig>(*base);
  if (cfg->server_name.empty()) cfg->server_name = host;
  cfg->next_protos = {"http/1.1"};
  auto tc = tls::Conn::Client(conn_, cfg);
  conn_ = tc;
  co_return co_await tc->Handshake();
}

Task<Result<Response>> ConnClient::Request(const std::string& url, std::string method,
                                           const Header& header, uint64_t body_limit) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) co_return Fail(Errorf("parse %q: %s", RedactedURL(url), u.error().message()));
  auto target = detail::ParseTarget(*u);
  if (!target) co_return Fail(target.error());
  detail::Exchange ex{std::move(method), {}, std::nullopt, body_limit};
  for (const auto& [k, vs] : header) {
    auto& dst = ex.header[CanonicalHeaderKey(k)];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  auto r = co_await detail::RoundTrip1(conn_, *target, ex, &carry_);
  if (r) r->url = target->url;
  co_return r;
}

}  // namespace orvane::component::http
