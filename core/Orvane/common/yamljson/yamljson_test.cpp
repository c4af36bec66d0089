#include "common/yamljson/yamljson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

namespace orvane::yamljson {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

json::value MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  return v ? *v : json::value();
}

TEST(YamlJsonTest, PlainScalarsFollowTheCoreSchema) {
  struct Case {
    std::string_view yaml;
    std::string_view want_json;
  };
  const Case cases[] = {
      {"yes", R"("yes")"},
      {"on", R"("on")"},
      {"No", R"("No")"},
      {"off", R"("off")"},
      {"y", R"("y")"},
      {"true", "true"},
      {"False", "false"},
      {"TRUE", "true"},
      {"~", "null"},
      {"null", "null"},
      {"", "null"},
      {"NULL", "null"},
      {"0", "0"},
      {"-17", "-17"},
      {"+8080", "8080"},
      {"007", "7"},
      {"0o17", "15"},
      {"0x1F", "31"},
      {"0x", R"("0x")"},
      {"0b101", R"("0b101")"},
      {"1_000", R"("1_000")"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5E0"},
      {".5", "5E-1"},
      {"1e3", "1E3"},
      {"-2.", "-2E0"},
      {"1e999", R"("1e999")"},
      {"0xFFFFFFFFFFFFFFFFFF", R"("0xFFFFFFFFFFFFFFFFFF")"},
      {"'yes'", R"("yes")"},
      {"\"123\"", R"("123")"},
      {"'null'", R"("null")"},
      {"!!str 42", R"("42")"},
      {"!!float 1", "1E0"},
      {"1.2.3", R"("1.2.3")"},
      {"12:30", R"("12:30")"},
      {"2001-12-14", R"("2001-12-14")"},
  };
  for (const auto& c : cases) {
    auto v = Parse(std::string("v: ") + std::string(c.yaml));
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().Text();
    EXPECT_EQ(json::serialize(v->at("v")), c.want_json) << c.yaml;
  }
  EXPECT_TRUE(std::isinf(MustParse("-.inf").as_double()));
  EXPECT_LT(MustParse("-.inf").as_double(), 0);
  EXPECT_TRUE(std::isnan(MustParse(".NaN").as_double()));
  EXPECT_TRUE(MustParse("").is_null());
}

TEST(YamlJsonTest, MergeKeysExpandWithExplicitKeysWinning) {
  auto v = MustParse(R"(
base: &base {type: ss, cipher: aes-128-gcm, udp: true}
extra: &extra {udp: false, plugin: obfs, cipher: none}
proxy:
  name: a
  <<: [*base, *extra]
  cipher: chacha20-ietf-poly1305
inline:
  <<: {port: 1}
  "<<": quoted is an ordinary key
)");
  EXPECT_EQ(
      json::serialize(v.at("proxy")),
      R"({"name":"a","type":"ss","udp":true,"plugin":"obfs","cipher":"chacha20-ietf-poly1305"})");
  EXPECT_EQ(json::serialize(v.at("inline")), R"({"port":1,"<<":"quoted is an ordinary key"})");
  // The anchored maps are unchanged by the merge.
  EXPECT_EQ(json::serialize(v.at("base")), R"({"type":"ss","cipher":"aes-128-gcm","udp":true})");
}

TEST(YamlJsonTest, ErrorsNameLineAndColumn) {
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  const Case cases[] = {
      {"proxies:\n  - name: a\n    port: 1\n    port: 2\n",
       R"(yaml: line 4, column 5: mapping key "port" already defined at line 3, column 5)"},
      {"a: 1\nb:\n  <<: [1, 2]\n",
       "yaml: line 3, column 3: map merge requires a mapping or a sequence of mappings"},
      {"a: !!int x1\n", "yaml: line 1, column 4: cannot read x1 as !!int"},
      {"? [a, b]\n: c\n", "yaml: line 1, column 3: mapping keys must be scalars"},
      {"a: &x [1, *x]\n", "yaml: line 1, column 11: alias refers to a node that contains it"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.yaml);
    ASSERT_FALSE(v) << c.yaml;
    EXPECT_EQ(v.error().Text(), c.want);
  }
  // Errors raised by the YAML reader itself carry the position too.
  for (std::string_view bad : {"a: [1, 2\n", "a: *nowhere\n", "a: b: c\n", "- a\nb: c\n"}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_THAT(v.error().Text(), MatchesRegex("yaml: line [0-9]+, column [0-9]+: .+")) << bad;
  }
}

TEST(YamlJsonTest, DeepAndExplosiveDocumentsAreRefusedWithoutACrash) {
  std::string flow(10000, '[');
  flow += std::string(10000, ']');
  auto v = Parse(flow);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), HasSubstr("nested deeper than 256 levels"));

  std::string block;
  for (int i = 0; i < 10000; ++i) block += std::string(i, ' ') + "k:\n";
  v = Parse(block);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), MatchesRegex("yaml: line [0-9]+, column [0-9]+: .*"));

  // Each level doubles the previous one: 2^30 values if expanded.
  std::string bomb = "l0: &l0 [x, x]\n";
  for (int i = 1; i <= 30; ++i)
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) +
            ", *l" + std::to_string(i - 1) + "]\n";
  v = Parse(bomb);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), HasSubstr("aliases expand to more than 1000000 values"));

  // Aliases cannot smuggle depth past the bound either.
  Limits tight;
  tight.max_depth = 3;
  EXPECT_FALSE(Parse("a: &a [[1]]\nb: [*a]\n", tight));
  EXPECT_TRUE(Parse("a: &a [[1]]\nb: *a\n", tight));
}

TEST(YamlJsonTest, OnlyTheFirstDocumentIsRead) {
  EXPECT_EQ(json::serialize(MustParse("a: 1\n---\nb: 2\n")), R"({"a":1})");
  EXPECT_TRUE(MustParse("# only a comment\n").is_null());
}

TEST(YamlJsonTest, WrittenYamlReadsBackToTheSameValue) {
  auto v = json::parse(R"({"mode":"rule","port":7890,"ratio":1.0,"big":18446744073709551615,
    "words":["yes","on","null","123","1.5","","~","<<","plain text","multi\nline", "x: y"],
    "empty":{},"none":[],"nested":{"a":[{"b":null,"c":false}]},"0x1F":"key quoted"})");
  std::string text = ToYaml(v);
  auto back = Parse(text);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
  EXPECT_EQ(*back, v) << text;
}

}  // namespace
}  // namespace orvane::yamljson
