// The engine's HTTP client as the engine builds it, and a way to run one engine coroutine to its
// end, for tests that fetch from real peers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "component/http/http.h"
#include "component/dialer/dialer_testing.h"

namespace velora::e2e {

// Names resolve on a blocking pool of the client's own, as in the engine.
inline std::shared_ptr<const orvane::component::http::Client> EngineHttpClient() {
  namespace dialer = orvane::component::dialer;
  static orvane::runtime::BlockingPool blocking(1);
  static const auto client = std::make_shared<const orvane::component::http::Client>(
      std::make_shared<dialer::Dialer>(
          dialer::NewDialer(dialer::testing::WithTestParts(
              {dialer::WithResolver(dialer::NewSystemResolver(blocking.GetExecutor()))}))),
      std::make_shared<orvane::component::http::Settings>(),
      std::make_shared<orvane::component::ca::TrustStore>());
  return client;
}

// Runs the coroutine f() makes on a loop of its own until it ends.
template <class F>
void RunTask(F f) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, f(), boost::asio::detached);
  io.run();
}

}  // namespace velora::e2e
