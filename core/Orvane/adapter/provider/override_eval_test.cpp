#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "adapter/provider/override.h"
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

// Every pair of two streams gives one result, so a short chain multiplies: each stream holds at
// most kMaxOverrideStreamValues values, refused before a larger product is built.
TEST(OverrideStreamTest, ProductsOfStreamsAreBounded) {
  auto chain = [](int k, const char* term, const char* op) {
    std::string e = term;
    for (int i = 1; i < k; ++i) e += std::string(op) + term;
    return e;
  };
  const std::string refused = "error: expression produced more than 262144 results";
  struct Case {
    std::string name, expr;
    size_t want;  // values produced; 0: refused
    std::string first;
  } cases[] = {
      {"sum of 8 four-value streams", chain(8, "(.n,.n,.n,.n)", "+"), 65536, "8"},
      {"sum of 9", chain(9, "(.n,.n,.n,.n)", "+"), 262144, "9"},
      {"sum of 10", chain(10, "(.n,.n,.n,.n)", "+"), 0, ""},
      {"sum of 13", chain(13, "(.n,.n,.n,.n)", "+"), 0, ""},
      {"and of 13", chain(13, "(.t,.t,.t,.t)", " and "), 0, ""},
      {"or of 13 false", chain(13, "(.f,.f,.f,.f)", " or "), 0, ""},
      {"or of 13 true, decided on the left", chain(13, "(.t,.t,.t,.t)", " or "), 4, "true"},
      {"pipe of 13 fan-outs", chain(13, "(.,.,.,.)", " | ") + " | .n", 0, ""},
      {"alternative to four false values",
       "(.f,.f,.f,.f) // (" + chain(9, "(.n,.n,.n,.n)", "+") + ")", 0, ""},
  };
  ASSERT_EQ(kMaxOverrideStreamValues, 262144u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = ParseOverrideValueExpr(c.expr);
    ASSERT_TRUE(node) << node.error().Text();
    OverrideStream out;
    auto s = EvalOverrideStream(**node, testing::FromJsonText(R"({"n": 1, "t": true, "f": false})"),
                                out);
    if (c.want == 0) {
      ASSERT_FALSE(s);
      EXPECT_EQ("error: " + s.error().Text(), refused);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(out.size(), c.want);
    EXPECT_EQ(testing::Show(out.front()), c.first);
    EXPECT_EQ(testing::Show(out.back()), c.first);
  }
  // The refusal reaches the statement that holds the expression.
  EXPECT_EQ(Eval("[" + chain(13, "(.n,.n,.n,.n)", "+") + "] | length", R"({"n": 1})"), refused);
}

// Values share their parts, so a few bytes of expression can describe a value of gigabytes
// (each ". + ." doubles one); every builder refuses a value past kMaxOverrideValueBytes before it
// builds it, counting a shared part once for every place it occurs.
TEST(OverrideSizeTest, BuiltValuesAreSizeBounded) {
  auto chain = [](std::string start, const std::string& stage, int k) {
    for (int i = 0; i < k; ++i) start += " | " + stage;
    return start;
  };
  const std::string big = "(\"xxxx\" * 4000000)";
  const std::string refused = "error: expression built a value larger than 134217728 bytes";
  ASSERT_EQ(kMaxOverrideValueBytes, 134217728u);
  struct Row {
    std::string name, expr, want;
  } rows[] = {
      {"list doubled", chain("[1]", ".+.", 26), refused},
      {"string doubled", chain("\"ab\"", ".+.", 26), refused},
      {"mapping doubled by +", chain("{\"k\": \"v\"}", "{\"a\": .} + {\"b\": .}", 40), refused},
      {"mapping doubled by *", chain("{\"k\": \"v\"}", "{\"a\": .} * {\"b\": .}", 40), refused},
      {"mapping doubled by its constructor", chain("{\"k\": \"v\"}", "{\"a\": ., \"b\": .}", 40),
       refused},
      {"list doubled by its constructor", chain("[1]", "[., .]", 40), refused},
      {"string doubled by interpolation", chain("\"ab\"", "\"\\(.)\\(.)\"", 30), refused},
      {"join of copies of one string", "[" + big + " | (.,.,.,.,.,.,.,.,.)] | join(\",\")",
       refused},
      {"sum of a big string with a stream",
       "[" + big + " + (\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\")] | length", refused},
      {"split into characters", big + " / \"\"", refused},
      {"split function", big + " | split(\"\")", refused},
      {"empty pattern replaced", "(\"x\" * 300000) | sub(\"\"; \"y\" * 500)", refused},
      {"a big value per element through a pipe",
       "[" + chain("[1]", ".+.", 16) + " | .[] | tostring + " + big + "] | length", refused},
      {"a big value per element by update", chain("[1]", ".+.", 16) + " | .[] |= tostring + " + big,
       "error: update .[]: " + refused.substr(7)},
      {"a big value per element by map", chain("[1]", ".+.", 16) + " | map(tostring + " + big + ")",
       refused},
      {"a big value per element by map_values",
       chain("[1]", ".+.", 16) + " | map_values(tostring + " + big + ")", refused},
      {"a big value per alternative",
       "[" + big + " + \"a\", " + big + " + \"b\", " + big + " + \"c\", " + big + " + \"d\", " +
           big + " + \"e\", " + big + " + \"f\", " + big + " + \"g\", " + big + " + \"h\", " + big +
           " + \"i\"] | length",
       refused},
      {"text of a shared graph", chain("[1]", "[., .]", 20) + " | tostring | length", refused},
      {"a big string itself", big + " | length", "16000000"},
      {"join within the bound", "[" + big + " | (.,.,.,.,.,.)] | join(\"\") | length", "96000000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Eval(r.expr), r.want);
  }

  // A statement may put the whole proxy into itself; the chain of them is refused as well.
  auto program = OverrideExpr::New(chain(".a = [., .]", ".a = [., .]", 40));
  ASSERT_TRUE(program) << program.error().Text();
  auto applied = program->Apply(testing::FromJsonText(R"({"name": "p"})"));
  ASSERT_FALSE(applied);
  EXPECT_EQ("error: " + applied.error().Text(), refused);

  // A graph that shares one list 2^16 times weighs what its written form takes.
  auto dag = ParseOverrideValueExpr(chain("[1]", "[., .]", 16));
  ASSERT_TRUE(dag);
  auto v = EvalOverrideSingle(**dag, OverrideValue());
  ASSERT_TRUE(v && *v);
  EXPECT_GE((*v)->weight(), boost::json::serialize(OverrideToJson(**v)).size());
  EXPECT_GE((*v)->weight(), uint64_t{1} << 17);
}

// A whole subscription's proxy list goes through the usual operations, far from the size bound.
TEST(OverrideSizeTest, RealisticProxyListsFit) {
  boost::json::array proxies;
  for (int i = 0; i < 10000; ++i) {
    std::string n = std::to_string(i);
    proxies.push_back(boost::json::parse(
        R"({"name":"node-)" + n + R"(","type":"vmess","server":"s)" + n +
        R"(.example.net","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b3)" + n +
        R"(","alterId":0,"cipher":"auto","udp":true,"tls":true,"network":"ws",)"
        R"("servername":"cdn.example.net","ws-opts":{"path":"/ray","headers":{"Host":"cdn.example.net"}}})"));
  }
  boost::json::object root;
  root["proxies"] = std::move(proxies);
  const auto input = OverrideFromJson(root);
  // Room for four times as many proxies.
  EXPECT_LT(input.weight() * 4, kMaxOverrideValueBytes);
  auto program = OverrideExpr::New(
      R"(.proxies |= map(. + {"udp": false}) | .names = ([.proxies[] | .name] | join(",")) | )"
      R"(.all = .proxies + .proxies | .text = (.proxies[0] | tostring))");
  ASSERT_TRUE(program) << program.error().Text();
  auto r = program->Apply(input);
  ASSERT_TRUE(r) << r.error().Text();
  const auto& m = r->AsMap();
  EXPECT_EQ(m.at("proxies").AsSeq().size(), 10000u);
  EXPECT_EQ(m.at("all").AsSeq().size(), 20000u);
  EXPECT_FALSE(m.at("all").AsSeq()[19999].AsMap().at("udp").AsBool());
  EXPECT_TRUE(m.at("names").AsStr().starts_with("node-0,node-1,"));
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
