#include "core/root/engine_root.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.h"

namespace velora::core {
namespace {

namespace dialer = orvane::component::dialer;

// Runs one engine call on the root's control loop and waits for its answer.
template <class T>
T OnControl(EngineRoot& root, Task<T> task) {
  return boost::asio::co_spawn(root.Runtime().Control().GetExecutor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

EngineRoot::Options SmallRoot() {
  return {.workers = 1, .blocking = 1, .clock = std::make_shared<orvane::clock::ManualClock>()};
}

// The root hands the same settings object to its dialer and to the engine: what a configuration
// update applies is what the next dial reads. A refused update changes nothing.
TEST(EngineRoot, UpdatesReachTheSettingsTheDialerReads) {
  EngineRoot root(SmallRoot());
  auto before_level = orvane::log::Level();
  ASSERT_EQ(root.Dialer()->Opt.settings.get(), &root.DialSettings());
  ASSERT_EQ(root.Dialer()->Opt.resolver, root.Resolver());
  EXPECT_EQ(root.DialSettings().ProxyServerHostResolver(), root.Resolver());

  UpdateParams refused;
  refused.tcp_concurrent = true;
  refused.log_level = "loud";
  auto s = OnControl(root, root.GetEngine().UpdateConfig(refused));
  ASSERT_FALSE(s);
  EXPECT_FALSE(root.DialSettings().TcpConcurrent()) << "nothing of a refused update is applied";
  EXPECT_EQ(orvane::log::Level(), before_level);

  UpdateParams ok;
  ok.tcp_concurrent = true;
  ASSERT_TRUE(OnControl(root, root.GetEngine().UpdateConfig(ok)));
  EXPECT_TRUE(root.DialSettings().TcpConcurrent());
}

// A fault in a task on any of the root's loops reaches the engine log, not just stderr.
TEST(EngineRoot, FaultsOfItsTasksGoToTheEngineLog) {
  EngineRoot root(SmallRoot());
  auto sub = orvane::log::Subscribe();
  orvane::runtime::Spawn(
      root.Runtime().Workers().Next(), []() -> Task<void> { throw std::logic_error("broken"); },
      "probe");
  std::optional<orvane::log::Event> ev;
  while ((ev = sub->Receive())) {
    if (ev->payload.rfind("fault in task probe: broken\n", 0) == 0) break;
  }
  orvane::log::UnSubscribe(sub);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, orvane::log::LogLevel::kError);
}

}  // namespace
}  // namespace velora::core
