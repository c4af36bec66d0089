#include "constant/features/features.h"

#include <gtest/gtest.h>

namespace orvane::constant::features {
namespace {

using velora::platform::FakeOsVersion;
using velora::platform::OsVersionInfo;

TEST(Features, LoadTakesTheVersionFromTheSystemQuery) {
  Facts f = Load(FakeOsVersion(OsVersionInfo{10, 0, 14393}));
  EXPECT_EQ(f.windows_major_version, 10u);
  EXPECT_EQ(f.windows_minor_version, 0u);
  EXPECT_EQ(f.windows_build_number, 14393u);
  Facts failed = Load(FakeOsVersion(Fail("no answer")));
  EXPECT_EQ(failed.windows_major_version, 0u);
  EXPECT_EQ(failed.windows_build_number, 0u);
}

TEST(Features, ProcessFactsMatchThisBuildAndSystem) {
#if defined(__x86_64__) && !defined(__AVX2__) && !defined(__SSE4_2__)
  EXPECT_EQ(BuildAmd64Level(), "v1");
#endif
  EXPECT_EQ(BuildArmVersion(), "");
  EXPECT_EQ(BuildMipsFloat(), "");
  auto sys = velora::platform::NewSystemOsVersion()->Query();
  ASSERT_TRUE(sys);
  EXPECT_EQ(WindowsMajorVersion(), sys->major);
  EXPECT_EQ(WindowsBuildNumber(), sys->build);
  EXPECT_EQ(&Get(), &Get()) << "read once";
}

}  // namespace
}  // namespace orvane::constant::features
