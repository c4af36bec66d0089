/*
 * Tests that authenticators match exact name and password pairs, list users in the given order,
 * and that an empty list yields null while AlwaysValid accepts anything.
 */
#include "component/auth/auth.h"

#include <gtest/gtest.h>

namespace orvane::component::auth {
namespace {

TEST(Authenticator, VerifyTable) {
  struct Case {
    const char* name;
    std::vector<AuthUser> users;
    std::string user, pass;
    bool want;
  };
  const std::vector<AuthUser> ab = {{"a", "1"}, {"b", "2"}};
  const std::vector<AuthUser> aa = {{"a", "1"}, {"a", "2"}};
  for (const Case& tc : {
           Case{"listed pair", ab, "a", "1", true},
           Case{"other user's password", ab, "a", "2", false},
           Case{"name case matters", ab, "A", "1", false},
           Case{"unlisted user", ab, "c", "1", false},
           Case{"second pair", ab, "b", "2", true},
           Case{"password prefix", ab, "a", "", false},
           Case{"repeated name keeps the last password", aa, "a", "2", true},
           Case{"repeated name drops the earlier password", aa, "a", "1", false},
       }) {
    // The rows share the same assertion lines, so the trace is what names the failing one.
    SCOPED_TRACE(tc.name);
    auto a = NewAuthenticator(tc.users);
    // Stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Verify(tc.user, tc.pass), tc.want);
  }
  EXPECT_EQ(NewAuthenticator(ab)->Users(), (std::vector<std::string>{"a", "b"}));
  // The map keeps one entry for "a" but the name list keeps both, hence two.
  EXPECT_EQ(NewAuthenticator(aa)->Users(), (std::vector<std::string>{"a", "a"}));
}

TEST(Authenticator, EmptyListAndAlwaysValid) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  EXPECT_TRUE(AlwaysValid()->Verify("", ""));
  EXPECT_TRUE(AlwaysValid()->Verify("x", "y"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

}  // namespace
}  // namespace orvane::component::auth
