#include "component/memory/memory.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace orvane::component::memory {
namespace {

TEST(Memory, OwnProcessAndFakeSource) {
  auto own = GetMemoryInfo(static_cast<int32_t>(getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->rss, 0u);

  velora::platform::FakeProcMem fake;
  fake.mem = {123, 456};
  auto r = GetMemoryInfo(77, &fake);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(fake.last_pid, 77);
  EXPECT_EQ(r->MarshalJSON(), R"({"rss":123,"vms":456})");
  fake.err = Error::New("access denied");
  auto e = GetMemoryInfo(77, &fake);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), fake.err) << "errors come back unchanged";
}

}  // namespace
}  // namespace orvane::component::memory
