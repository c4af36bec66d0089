#include "component/updater/fetch.h"

#include <future>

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
    auto done = std::make_shared<std::promise<Result<http::Response>>>();
    auto future = done->get_future();
    runtime::Spawn(
        loop,
        [client, ctx = ctx, url, header = o.header, opts = std::move(opts),
         done]() mutable -> runtime::Task<void> {
          auto r = co_await client->Request(ctx, url, "GET", header, std::nullopt, opts);
          done->set_value(std::move(r));
        },
        "updater fetch");
    Result<http::Response> result = Fail("updater fetch did not finish");
    try {
      result = future.get();
    } catch (const std::future_error&) {
      // The task ended without an answer (its fault is reported by Spawn).
    }
    cancel();
    return result;
  };
}

}  // namespace orvane::component::updater
