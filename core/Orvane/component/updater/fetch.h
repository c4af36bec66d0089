// The one GET the updaters make, through the engine's HTTP client. Updaters run on threads that
// may block (the control loop, the blocking pool), so the request runs on an engine loop while
// the calling thread waits for its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/error.h"
#include "common/runtime/runtime.h"
#include "component/http/http.h"

namespace orvane::component::updater {

struct FetchOptions {
  std::chrono::seconds timeout{90};
  // Trust only the engine's embedded certificate authorities.
  bool zero_trust = false;
  // The largest body; unset: the client's default limit.
  std::optional<uint64_t> body_limit;
  http::Header header;
};

// The answer whatever its status; an error when no answer came (or the body passed its limit:
// then the error wraps http::ErrBodyTooLarge()).
using Fetch = std::function<Result<http::Response>(const std::string& url, const FetchOptions&)>;

// A GET through the engine's HTTP client, run on `loop`, which must not be the caller's thread.
Fetch HttpFetch(std::shared_ptr<const http::Client> client, runtime::Executor loop);

}  // namespace orvane::component::updater
