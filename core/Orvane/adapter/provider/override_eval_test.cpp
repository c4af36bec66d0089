#include <gtest/gtest.h>

#include "adapter/provider/override_testing.h"

namespace orvane::adapter::provider {
namespace {

using testing::Eval;
using testing::RunTable;

// One case per row of the operator tables, in table order.
TEST(OverrideOperatorTest, Plus) {
  RunTable({
      {"null + 1, .missing + [1]", "{}", "1 ; [1]"},
      {"\"a\" + null", "null", "\"a\""},
      {"\"a\" + \"b\", \"a\" + true, \"a\" + 1, \"a\" + 1.5, \"a\" + 1e6", "null",
       "\"ab\" ; \"atrue\" ; \"a1\" ; \"a1.5\" ; \"a1e+06\""},
      {"\"a\" + [1]", "null", "error: cannot add string and !!seq"},
      {"\"a\" + {}", "null", "error: cannot add string and !!map"},
      {"[1] + null", "null", "[1]"},
      {"[1] + [2, 3]", "null", "[1,2,3]"},
      {"[1] + 2, [1] + {\"a\": 1}", "null", "[1,2] ; [1,{\"a\":1}]"},
      {".a + .b", "{\"a\": {\"x\": {\"p\": 1}, \"y\": 1}, \"b\": {\"x\": {\"q\": 2}}}",
       "{\"x\":{\"q\":2},\"y\":1}"},
      {"{} + null", "null", "error: cannot add mapping and !!null"},
      {"{} + 1", "null", "error: cannot add mapping and !!int"},
      {"true + \"x\", 1 + \"x\", 2.5 + \"x\"", "null", "\"truex\" ; \"1x\" ; \"2.5x\""},
      {"1 + 2, 1 + 2.5, 0.5 + 0.25", "null", "3 ; 3.5f ; 0.75f"},
      {"true + 1", "null", "error: operator + cannot be used with !!bool and !!int"},
      {"9007199254740993 + 0", "null", "9007199254740992"},
  });
}

TEST(OverrideOperatorTest, Minus) {
  RunTable({
      {"null - 5", "null", "5"},
      {"[1, 2, 1, 3, \"1\", 1.0] - [1, 4]", "null", "[2,3,\"1\",1f]"},
      {"[1] - 1", "null", "error: !!int cannot be subtracted from !!seq"},
      {"[1] - null", "null", "error: !!null cannot be subtracted from !!seq"},
      {"5 - 7, 5 - 0.5", "null", "-2 ; 4.5f"},
      {"\"a\" - 1", "null", "error: operator - cannot be used with !!str and !!int"},
  });
}

TEST(OverrideOperatorTest, Times) {
  RunTable({
      {"5 * null, {} * null, \"s\" * null", "null", "5 ; {} ; \"s\""},
      {"null * [1], null * {\"a\": 1}", "null", "[1] ; {\"a\":1}"},
      {".a * .b",
       "{\"a\": {\"x\": {\"p\": 1}, \"l\": [1], \"n\": 1}, \"b\": {\"x\": {\"q\": 2}, \"l\": [2], "
       "\"n\": null}}",
       "{\"l\":[2],\"n\":null,\"x\":{\"p\":1,\"q\":2}}"},
      {"{} * 2", "null", "error: cannot multiply mapping and !!int"},
      {"{} * [1]", "null", "error: cannot multiply mapping and !!seq"},
      {"[1] * [2, 3]", "null", "[2,3]"},
      {"\"ab\" * 3, \"ab\" * 0", "null", "\"ababab\" ; \"\""},
      {"3 * \"ab\"", "null", "\"ababab\""},
      {"\"a\" * 2.0", "null", "error: string multiplier must be a non-negative integer"},
      {"\"a\" * -1", "null", "error: string multiplier must be a non-negative integer"},
      {"\"a\" * true", "null", "error: string multiplier must be a non-negative integer"},
      {"\"a\" * 10000000 | length", "null", "10000000"},
      {"\"a\" * 10000001", "null", "error: string multiplier cannot exceed 10 million"},
      {"2 * 3, 2 * 1.5, 4611686018427387904 * 4", "null", "6 ; 3f ; 0"},
      {"[1] * 2", "null", "error: operator * cannot be used with !!seq and !!int"},
  });
}

TEST(OverrideOperatorTest, RepeatedStringsAreBounded) {
  // The count limit alone would allow 10 million copies of a long string.
  EXPECT_EQ(Eval("\"abcd\" * 4194304 | length"), "16777216");
  EXPECT_EQ(Eval("\"abcd\" * 4194305 | length"),
            "error: string multiplier result cannot exceed 16777216 bytes");
  EXPECT_EQ(Eval("(\"x\" * 1000) * 1000000"),
            "error: string multiplier result cannot exceed 16777216 bytes");
}

TEST(OverrideOperatorTest, DivideAndModulo) {
  RunTable({
      {"\"a,b,,c,\" / \",\"", "null", "[\"a\",\"b\",\"\",\"c\",\"\"]"},
      {"\"\" / \",\", \"abc\" / \"x\"", "null", "[] ; [\"abc\"]"},
      {"\"h\xc3\xa9\" / \"\"", "null", "[\"h\",\"\xc3\xa9\"]"},
      {"\"a\" / 1", "null", "error: operator / cannot be used with !!str and !!int"},
      {"7 / 2, 4 / 2, \"\" + (1 / 0), \"\" + (-1 / 0), \"\" + (0 / 0)", "null",
       "3.5f ; 2f ; \"+Inf\" ; \"-Inf\" ; \"NaN\""},
      {"-7 % 3, 7 % -3, 5 % -1, -9223372036854775808 % -1", "null", "-1 ; 1 ; 0 ; 0"},
      {"7 % 0", "null", "error: cannot modulo by zero"},
      {"7.5 % 2, -7.5 % 2, \"\" + (7.5 % 0), 7.5 % (1 / 0)", "null",
       "1.5f ; -1.5f ; \"NaN\" ; 7.5f"},
      {"\"a\" % 1", "null", "error: operator % cannot be used with !!str and !!int"},
      {"null % 1", "null", "error: operator % cannot be used with !!null and !!int"},
  });
}

TEST(OverrideOperatorTest, Ordering) {
  RunTable({
      {"[1] < 1", "null", "error: cannot compare !!seq and !!int"},
      {"1 >= {}", "null", "error: cannot compare !!int and !!map"},
      {"null < null, null <= null, null >= null, null > null", "null",
       "false ; true ; true ; false"},
      {"null < 1, 1 < null, null >= 1, \"a\" <= null", "null", "false ; false ; false ; false"},
      {"1 < 2, 2 <= 2, 3 > 2.5, 1 <= 1.0, 1 >= 1.0", "null", "true ; true ; true ; true ; true"},
      {"(0 / 0) <= 1, (0 / 0) >= 1, (0 / 0) < 1", "null", "true ; true ; false"},
      {"\"a\" < \"b\", \"ab\" > \"a\", \"B\" < \"a\"", "null", "true ; true ; true"},
      {"true < false", "null", "error: cannot compare !!bool and !!bool"},
      {"\"a\" < 1", "null", "error: cannot compare !!str and !!int"},
      {"1 < \"a\"", "null", "error: cannot compare number and !!str"},
  });
}

TEST(OverrideOperatorTest, Equality) {
  RunTable({
      {"1 == 1, 1 == 1.0, 1.5 == 1.5, (0 / 0) == (0 / 0)", "null", "true ; false ; true ; false"},
      {"\"1\" == 1, \"true\" == true, \"1.5\" == 1.5, \"1e+06\" == 1000000.0", "null",
       "true ; true ; true ; true"},
      {"null == null, null == false, null == \"null\"", "null", "true ; false ; false"},
      {"[1] == [1], [1] != [1], {} == {}", "null", "false ; true ; false"},
      {".port == 443, .port == 443.0", "{\"port\": 443.0}", "false ; true"},
  });
}

TEST(OverrideOperatorTest, LogicAndAlternative) {
  RunTable({
      {"(false, 1) // 2", "null", "2 ; 1"},
      {".[] // 2", "[]", "2"},
      {"(null, false) // (3, 4)", "null", "3 ; 4 ; 3 ; 4"},
      // The right side is not evaluated when the left side decides alone.
      {"false and (\"a\" * -1), true or (\"a\" * -1)", "null", "false ; true"},
      {"(false, null) and (\"a\" * -1)", "null", "false ; false"},
      {"true and (1, null)", "null", "true ; false"},
      {"(true, false) and (1, null)", "null", "true ; false ; false"},
      {"(true, false) or (false, 0)", "null", "true ; false ; true"},
      {".[] and true", "[]", ""},
      {"true or .x.y", "null", "true"},
  });
}

TEST(OverrideStreamTest, Examples) {
  RunTable({
      {"(1, 2) + (10, 20)", "null", "11 ; 21 ; 12 ; 22"},
      {".[] | (.a, .b)", "[{\"a\": 1, \"b\": 2}, {\"a\": 3, \"b\": 4}]", "1 ; 3 ; 2 ; 4"},
      {".[] | select(. > 5) | . + 1", "[1, 2]", ""},
      {"[.[] | select(. > 5)]", "[1, 7]", "[7]"},
      {"{\"a\": (1, 2), \"b\": (.[] | select(. > 9))}", "[1]", "{\"a\":2}"},
      {"\"x\\((1, 2))y\\(.e[])\"", "{\"e\": []}", "\"x1y\""},
      {"\"\\(.a)|\\(.b)|\\(.c)|\\(.d)|\\(.e)\"",
       "{\"a\": null, \"b\": true, \"c\": 1.5, \"d\": {\"k\": 1}, \"e\": [1, [2]]}",
       "\"null|true|1.5|k: 1|- 1\\n-   - 2\""},
      {"[.[]], []", "{\"b\": 2, \"a\": 1}", "[1,2] ; []"},
  });
  EXPECT_EQ(Eval("(1, 2)", "null"), "1 ; 2");
  auto two = ParseOverrideValueExpr("(1, 2)");
  ASSERT_TRUE(two);
  auto single = EvalOverrideSingle(**two, OverrideValue());
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Text(), "expression produced 2 results; collect them with [...]");
  auto none = ParseOverrideValueExpr(".[] | select(. > 5)");
  ASSERT_TRUE(none);
  auto marker = EvalOverrideSingle(**none, testing::FromJsonText("[1]"));
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->has_value());
}

TEST(OverrideStreamTest, PathLookup) {
  RunTable({
      {".a.b, .a.x[], .a[0]", "{\"a\": \"s\"}", "null ; null ; null"},
      {".a[]", "{\"a\": \"s\"}", ""},
      {".a[], .a.b.c", "{}", "null"},
      {".[-1], .[5], .[-4], .[0]", "[1, 2, 3]", "3 ; null ; null ; 1"},
      {".[] | .x", "{\"b\": {\"x\": 2}, \"a\": {\"x\": 1}}", "1 ; 2"},
      {".a[].b", "{\"a\": [{\"b\": 1}, {\"b\": 2}, 3]}", "1 ; 2 ; null"},
      {".", "{\"a\": 1}", "{\"a\":1}"},
  });
}

TEST(OverrideStreamTest, ValueUpdateExpressions) {
  RunTable({
      {". | .a.b = 1", "{}", "{\"a\":{\"b\":1}}"},
      {"[.a = .[]]", "{\"x\": 1, \"y\": 2}",
       "error: expression produced 2 results; collect them with [...]"},
      {".a = (.b | select(. == 1))", "{\"b\": 2}", "{\"b\":2}"},
      {".a += (.b | select(. == 1))", "{\"a\": 1, \"b\": 2}", "{\"a\":1,\"b\":2}"},
      {".a |= select(. > 5)", "{\"a\": 1}", "{\"a\":1}"},
      {".a[] |= . * 2", "{\"a\": [1, 2]}", "{\"a\":[2,4]}"},
      {".a[] += 1", "{\"a\": {\"y\": 1, \"x\": 2}}", "{\"a\":{\"x\":3,\"y\":2}}"},
      {".a -= 1 | .b *= 2", "{\"a\": 5, \"b\": 3}", "{\"a\":4,\"b\":6}"},
      {".a[-3] = 1", "{\"a\": [1, 2]}", "error: update .a[-3]: array index -3 is out of range"},
      {".a += \"x\"", "{\"a\": {}}", "error: update .a: cannot add mapping and !!str"},
      {".a = (1, 2)", "{}", "error: expression produced 2 results; collect them with [...]"},
      {".a[2] = 1", "{\"a\": [0]}", "{\"a\":[0,null,1]}"},
  });
}

TEST(OverrideStreamTest, ListGrowthIsBounded) {
  EXPECT_EQ(Eval(".a[9223372036854775807] = 1", "{}"),
            "error: update .a[9223372036854775807]: array index 9223372036854775807 is out of "
            "range");
  EXPECT_EQ(Eval(".a[3] = 1 | .a | length", "{}"), "4");
}

TEST(OverrideStreamTest, BuiltValuesAreDepthBounded) {
  // Each stage wraps the value once more; the depth limit stops it long before the stack would.
  std::string expr = "1";
  for (int i = 0; i < 600; ++i) expr += " | [.]";
  std::string r = Eval(expr);
  EXPECT_EQ(r, "error: value nested deeper than 512 levels");
}

TEST(OverrideStreamTest, EvaluationNeverChangesItsInput) {
  const char* json =
      "{\"a\": {\"x\": [1, 2]}, \"b\": [3], \"name\": \"n\", \"m\": {\"k\": {\"z\": 1}}}";
  auto input = testing::FromJsonText(json);
  auto pristine = testing::FromJsonText(json);
  for (const char* e : {".a.x[0] = 9", ".a.x[] |= . + 1", ".b += [4]", ".m * {\"k\": {\"y\": 2}}",
                        ".name |= . + \"x\"", "[.a, .a] | .[0].x = 1", "to_entries",
                        "map_values(1)", "with_entries(.value = 0)", ".m.k.z = 5 | .m"}) {
    auto node = ParseOverrideValueExpr(e);
    ASSERT_TRUE(node) << e;
    OverrideStream out;
    ASSERT_TRUE(EvalOverrideStream(**node, input, out)) << e;
    EXPECT_TRUE(OverrideEqual(input, pristine)) << e << " changed " << testing::Show(input);
  }
}

TEST(OverrideValueTest, TextForms) {
  struct Real {
    double d;
    std::string text;
  };
  for (const auto& r : std::vector<Real>{{3.0, "3"},
                                         {123456, "123456"},
                                         {1e6, "1e+06"},
                                         {1234567, "1.234567e+06"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {1.5e-7, "1.5e-07"},
                                         {-0.5, "-0.5"},
                                         {1e21, "1e+21"},
                                         {0.1, "0.1"}}) {
    EXPECT_EQ(FormatOverrideReal(r.d), r.text);
  }
  auto v = testing::FromJsonText(
      "{\"b\": [1, {\"x\": null, \"y\": []}, [2, 3]], \"a\": \"yes\", \"c\": \"1.5\", \"d\": "
      "\"plain text\", \"e\": \"\", \"f\": {}}");
  EXPECT_EQ(OverrideYamlText(v),
            "a: \"yes\"\n"
            "b:\n"
            "    - 1\n"
            "    -   x: null\n"
            "        \"y\": []\n"
            "    -   - 2\n"
            "        - 3\n"
            "c: \"1.5\"\n"
            "d: plain text\n"
            "e: \"\"\n"
            "f: {}");
}

}  // namespace
}  // namespace orvane::adapter::provider
