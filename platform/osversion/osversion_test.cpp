/*
 * Checks the release parser against a table of texts, then checks that the system's answer equals
 * what the parser makes of uname.
 */
#include "platform/osversion/osversion.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace velora::platform {
namespace {

TEST(OsVersion, ParseReleaseTable) {
  struct C {
    const char* in;
    bool ok;
    OsVersionInfo want;
  };
  // The rows cover a fourth field that is ignored, missing fields that become 0, and a major
  // number above the 32-bit range, which fails.
  const C cases[] = {
      {"6.1.0-18-amd64", true, {6, 1, 0}},
      {"5.15.146.1-microsoft-standard-WSL2", true, {5, 15, 146}},
      {"10.0.19045", true, {10, 0, 19045}},
      {"6.8", true, {6, 8, 0}},
      {"4", true, {4, 0, 0}},
      {"6.x", true, {6, 0, 0}},
      {"", false, {}},
      {"linux", false, {}},
      {"99999999999.1", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseRelease(c.in);
    // This must stop the test on a mismatch, because the next line dereferences the result.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.in;
    if (c.ok) { EXPECT_EQ(*r, c.want) << c.in; }
  }
}

TEST(OsVersion, SystemAnswersFromTheRunningKernel) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  auto want = ParseRelease(u.release);
  ASSERT_TRUE(want);
  auto got = NewSystemOsVersion()->Query();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, *want);
  EXPECT_GT(got->major, 0u);
}

}  // namespace
}  // namespace velora::platform
