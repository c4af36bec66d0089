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
  for (auto [v, name] :
       {V{0, "File"}, V{1, "HTTP"}, V{2, "Compatible"}, V{3, "Inline"}, V{4, "Unknown"}}) {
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

struct ParseCase {
  std::string_view text;
  int64_t want;  // -1: error
  std::string err;
};

// Checks a parser against its cases: the value for a known word, the message for any other.
template <class Parse>
void CheckParse(Parse parse, std::initializer_list<ParseCase> cases) {
  for (const ParseCase& tc : cases) {
    auto r = parse(tc.text);
    if (tc.want < 0) {
      ASSERT_FALSE(r.has_value()) << tc.text;
      EXPECT_EQ(r.error().Text(), tc.err);
    } else {
      ASSERT_TRUE(r.has_value()) << tc.text;
      EXPECT_EQ(static_cast<int64_t>(*r), tc.want);
    }
  }
}

TEST(ProviderWords, Parsing) {
  CheckParse(ParseBehavior, {{"domain", 0, ""},
                             {"ipcidr", 1, ""},
                             {"classical", 2, ""},
                             {"Domain", -1, "unsupported behavior type: Domain"},
                             {"", -1, "unsupported behavior type: "}});
  CheckParse(ParseRuleFormat, {{"", 0, ""},
                               {"yaml", 0, ""},
                               {"text", 1, ""},
                               {"vbx", 2, ""},
                               {"YAML", -1, "unsupported format type: YAML"},
                               {"mrs", -1, "unsupported format type: mrs"}});
}

}  // namespace
}  // namespace orvane::constant::provider
