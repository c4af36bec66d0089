/*
 * Checks Quote and Writer by comparing their output with exact expected text and by feeding it to
 * Boost.JSON as an independent parser. The tables fix the escapes and number forms byte for byte,
 * while the random test asks only for valid JSON and, where nothing was replaced, an unchanged
 * round trip.
 */
#include "common/jsonw/jsonw.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <random>

namespace orvane::jsonw {
namespace {

TEST(JsonString, GoEscapingTable) {
  // Each malformed byte is replaced on its own: e2 82 before x gives two replacements, not one,
  // and x is kept. The byte 7f passes through unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want) << testing::PrintToString(in);
  }
}

TEST(JsonString, AnyBytesGiveValidJson) {
  // The fixed seed draws the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 23, so the empty string can come up too.
    std::string s(rng() % 24, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 256);
    std::string q = Quote(s);
    boost::system::error_code ec;
    auto v = boost::json::parse(q, ec);
    ASSERT_FALSE(ec) << testing::PrintToString(s) << " -> " << q;
    ASSERT_TRUE(v.is_string());
    // Valid UTF-8 input survives unchanged.
    if (q.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(std::string_view(v.as_string()), s);
    }
  }
}

TEST(JsonWriter, KeepsMemberOrderAndSeparators) {
  Writer w;
  w.BeginObject();
  w.Key("z").String("last<");
  w.Key("a").Int(-3);
  // The largest uint64_t would come out as -1 if it passed through a signed type.
  w.Key("list").BeginArray().Uint(18446744073709551615ULL).Bool(true).Null().EndArray();
  // An absent list must give null, while the empty vector below gives [].
  w.Key("nil").Strings(std::nullopt);
  w.Key("empty").Strings(std::vector<std::string>{});
  w.Key("two").Strings(std::vector<std::string>{"CN", "US"});
  w.Key("obj").BeginObject().EndObject();
  w.Key("raw").Raw("{\"x\":1}");
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"z":"last\u003c","a":-3,"list":[18446744073709551615,true,null],"nil":null,)"
            R"("empty":[],"two":["CN","US"],"obj":{},"raw":{"x":1}})");
}

// A parsed value written back: members keep their order, strings (keys too) are escaped as any
// other string, so bytes that are not UTF-8 never reach the output.
TEST(JsonWriter, ValuesOfTheParsedModel) {
  boost::json::object bad;
  bad["k\xff"] = "v\xc3";
  // NaN has no JSON form and is expected as null. Negative zero keeps its sign, and exponents
  // carry no padding zero (1e-7, not 1e-07).
  bad["n"] = boost::json::array{1.5, 1e21, 1e-7, -0.0, std::nan(""), int64_t{-2}, uint64_t{3}};
  const std::pair<boost::json::value, std::string> cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {boost::json::parse(R"({"z":1,"a":[{"b":"<&>"}],"e":{}})"),
       R"({"z":1,"a":[{"b":"\u003c\u0026\u003e"}],"e":{}})"},
      {bad, R"({"k\ufffd":"v\ufffd","n":[1.5,1e+21,1e-7,-0,null,-2,3]})"},
  };
  for (const auto& [v, want] : cases) {
    Writer w;
    w.BeginArray().Value(v).EndArray();
    EXPECT_EQ(w.str(), "[" + want + "]");
    boost::system::error_code ec;
    // Parsing again shows that the output is valid JSON, apart from the text match.
    boost::json::parse(w.str(), ec);
    EXPECT_FALSE(ec) << w.str();
  }
}

}  // namespace
}  // namespace orvane::jsonw
