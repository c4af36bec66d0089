#include "app/config/desktop/builder_task.h"

#include <gtest/gtest.h>

#include "app/corelink/testing/app_testing.h"
#include "app/models/codec.h"

namespace velora::app {
namespace {

using testing::runSync;

manager::MakeRealProfileState input(const char* raw) {
  manager::MakeRealProfileState s;
  s.profilesPath = "/data/profiles";
  s.profileId = 4;
  s.defaultUA = "Pondel/v1 test";
  auto v = models::parseJson(raw);
  if (v && v->is_object()) s.rawConfig = v->get_object();
  return s;
}

TEST(BuilderTaskTest, TheBuildRunsOffTheEventLoopAndReturnsThroughIt) {
  const auto s = input(R"({"proxies":[],"rules":["MATCH,DIRECT"],"tun":{"mtu":9000}})");
  auto expected = manager::makeRealProfile(s);
  ASSERT_TRUE(expected) << expected.error().Text();
  auto f = makeRealProfileTask(s);
  // The outcome arrives through the event loop, never before it runs.
  EXPECT_FALSE(f.isCompleted());
  EXPECT_EQ(runSync(f), *expected);

  // A value of the wrong kind fails the build; the failure reaches the caller.
  auto reason = manager::makeRealProfile(input(R"({"tun":5})"));
  ASSERT_FALSE(reason);
  auto broken = makeRealProfileTask(input(R"({"tun":5})"));
  try {
    runSync(broken);
    ADD_FAILURE() << "a broken input was built";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), reason.error().Text());
  }
}

}  // namespace
}  // namespace velora::app
