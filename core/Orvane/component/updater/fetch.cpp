/*
 * Builds the Fetch function the updaters call: each call turns its FetchOptions into client
 * options and blocks the calling thread until the request, run on loop, has answered or timed out.
 */
#include "component/updater/fetch.h"

#include "common/context/context.h"

namespace orvane::component::updater {

Fetch HttpFetch(std::shared_ptr<const http::Client> client, runtime::Executor loop) {
  return [client, loop](const std::string& url,
                        const FetchOptions& o) -> Result<http::Response> {
    std::vector<http::Option> opts;
    if (o.zero_trust) {
      ca::Option ca;
      ca.ZeroTrust = true;
      opts.push_back(http::WithCAOption(ca));
    }
    if (o.body_limit) opts.push_back(http::WithBodyLimit(*o.body_limit));
    auto [ctx, cancel] = context::WithTimeout(context::Background(), o.timeout);
    auto result = client->BlockingRequest(loop, ctx, url, "GET", o.header, std::nullopt,
                                          std::move(opts));
    // The request is over, so its timeout is ended here.
    cancel();
    return result;
  };
}

}  // namespace orvane::component::updater
