#include "constant/provider/provider.h"

#include <gtest/gtest.h>

namespace orvane::constant::provider {
namespace {

TEST(ProviderWords, KindNames) {
  EXPECT_EQ(String(ProviderType::kProxy), "Proxy");
  EXPECT_EQ(String(ProviderType::kRule), "Rule");
  EXPECT_EQ(String(static_cast<ProviderType>(2)), "Unknown");
  struct V {
    int64_t v;
    std::string_view name;
  };
  for (auto [v, name] : {V{0, "File"}, V{1, "HTTP"}, V{2, "Compatible"}, V{3, "Inline"},
                         V{4, "Unknown"}}) {
    EXPECT_EQ(String(static_cast<VehicleType>(v)), name);
  }
  for (auto [v, name] : {V{0, "YamlRule"}, V{1, "TextRule"}, V{2, "VbxRule"}, V{3, "Unknown"}}) {
    EXPECT_EQ(String(static_cast<RuleFormat>(v)), name);
  }
}

TEST(ProviderWords, BehaviorNamesAndBytes) {
  struct Case {
    int64_t v;
    std::string_view name;
    uint8_t byte;
  };
  for (const Case& tc : {Case{0, "Domain", 0}, Case{1, "IPCIDR", 1}, Case{2, "Classical", 2},
                         Case{7, "Unknown", 255}, Case{-1, "Unknown", 255}}) {
    auto b = static_cast<RuleBehavior>(tc.v);
    EXPECT_EQ(String(b), tc.name);
    EXPECT_EQ(Byte(b), tc.byte);
  }
}

TEST(ProviderWords, Parsing) {
  struct Case {
    std::string_view text;
    int64_t want;  // -1: error
    std::string err;
  };
  for (const Case& tc : {Case{"domain", 0, ""}, Case{"ipcidr", 1, ""}, Case{"classical", 2, ""},
                         Case{"Domain", -1, "unsupported behavior type: Domain"},
                         Case{"", -1, "unsupported behavior type: "}}) {
    auto r = ParseBehavior(tc.text);
    if (tc.want < 0) {
      ASSERT_FALSE(r.has_value()) << tc.text;
      EXPECT_EQ(r.error().Text(), tc.err);
    } else {
      ASSERT_TRUE(r.has_value()) << tc.text;
      EXPECT_EQ(static_cast<int64_t>(*r), tc.want);
    }
  }
  for (const Case& tc : {Case{"", 0, ""}, Case{"yaml", 0, ""}, Case{"text", 1, ""},
                         Case{"vbx", 2, ""}, Case{"YAML", -1, "unsupported format type: YAML"},
                         Case{"mrs", -1, "unsupported format type: mrs"}}) {
    auto r = ParseRuleFormat(tc.text);
    if (tc.want < 0) {
      ASSERT_FALSE(r.has_value()) << tc.text;
      EXPECT_EQ(r.error().Text(), tc.err);
    } else {
      ASSERT_TRUE(r.has_value()) << tc.text;
      EXPECT_EQ(static_cast<int64_t>(*r), tc.want);
    }
  }
}

}  // namespace
}  // namespace orvane::constant::provider
