/*
 * Pins down how override expressions are read: the exact wording and column of compile errors, the
 * nesting limit, the split into statements, and the meaning of literals, names and operators.
 * Rejected inputs go through OverrideExpr::New and their message is compared in full, so rewording
 * an error means editing the table here. Accepted inputs are checked by statement count and
 * unchanged source text, or run through Eval, which turns compile errors, evaluation errors and
 * results alike into one string to compare. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "adapter/provider/override.h"
#include "adapter/provider/override_testing.h"

namespace orvane::adapter::provider {
namespace {

using testing::Eval;

struct ErrorCase {
  std::string text;
  std::string error;
};

// The leading :: is needed: inside this namespace a plain "testing" finds
// orvane::adapter::provider::testing, the helper namespace, before GoogleTest's.
class CompileErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CompileErrorTest, ReportsMessageAtColumn) {
  auto e = OverrideExpr::New(GetParam().text);
  // Must be an ASSERT: it leaves the test when the text parses, so error() is read only after a
  // failure.
  ASSERT_FALSE(e) << GetParam().text;
  EXPECT_EQ(e.error().Text(), GetParam().error) << GetParam().text;
}

// Columns count bytes from 1, and an error at the end of the text points one past it: ".a = " has
// 5 bytes and reports column 6. Stray characters and unterminated strings put the column last, the
// other messages that have one put it first. A stray byte such as 0xd7 is shown as the character
// with that code, in UTF-8. For interpolations the outer column is the opening quote of the string
// and the inner one counts within the parentheses: in ".c d" the "d" is column 4.
INSTANTIATE_TEST_SUITE_P(
    Messages, CompileErrorTest,
    ::testing::Values(
        ErrorCase{"", "expression is empty"}, ErrorCase{" \t\n", "expression is empty"},
        ErrorCase{"# only a comment\n.a = 1", "expression is empty"},
        ErrorCase{".a!b", "unexpected '!' at column 3"},
        ErrorCase{".a = \x01", "unexpected '\\x01' at column 6"},
        ErrorCase{".a = \xd7", "unexpected '\xc3\x97' at column 6"},
        ErrorCase{"\"abc", "unterminated string at column 1"},
        ErrorCase{".a = \"x\\\"", "unterminated string at column 6"},
        ErrorCase{".a = 1 |", "column 9: expected expression after pipe"},
        ErrorCase{".a = 1 .b = 2", "column 8: unexpected \".\""},
        ErrorCase{".a = .b or .c", "column 9: unexpected \"or\""},
        ErrorCase{"del .a", "column 5: expected '(' after del"},
        ErrorCase{"del(.a", "column 7: expected ')' after del arguments"},
        ErrorCase{"del(.)", "column 7: del(.) cannot be represented by a mapping override"},
        ErrorCase{"del(.a, .) | .b = 1",
                  "column 12: del(.) cannot be represented by a mapping override"},
        ErrorCase{"del(a)", "column 5: expected path starting with '.'"},
        ErrorCase{"del(.a,)", "column 8: expected path starting with '.'"},
        ErrorCase{"(select .a) = 1", "column 9: expected '(' after select"},
        ErrorCase{"(select(.a 1)) = 1", "column 12: expected ')' after select condition"},
        ErrorCase{"(.a .b 1) = 2", "column 8: expected ')' after assignment path"},
        ErrorCase{"(select(.udp)) = 1", "column 16: conditional assignment must select a path"},
        ErrorCase{".a.1", "column 4: expected field name after '.'"},
        ErrorCase{".ports[- x] = 1", "column 10: expected array index after '-'"},
        ErrorCase{".a[,]", "column 4: expected field name or array index"},
        ErrorCase{".ports[1.5] = 1", "column 8: invalid array index \"1.5\""},
        ErrorCase{".[0x1]", "column 3: invalid array index \"0x1\""},
        ErrorCase{".[99999999999999999999]",
                  "column 3: invalid array index \"99999999999999999999\""},
        ErrorCase{".a[0 1]", "column 6: expected ']' after path index"},
        ErrorCase{"-.a", "column 1: unary '-' is only supported for number literals"},
        ErrorCase{".a = 1 + -\"x\"", "column 10: unary '-' is only supported for number literals"},
        ErrorCase{"1e", "column 1: invalid number \"1e\""},
        ErrorCase{"1e+", "column 1: invalid number \"1e+\""},
        ErrorCase{"0x", "column 1: invalid number \"0x\""},
        ErrorCase{". | -0x", "column 6: invalid number \"-0x\""},
        ErrorCase{"9223372036854775808", "column 1: invalid number \"9223372036854775808\""},
        ErrorCase{"0x8000000000000000", "column 1: invalid number \"0x8000000000000000\""},
        ErrorCase{".a = \"x\\(.b\"", "column 6: unterminated interpolation"},
        ErrorCase{".a = \"x\\(.b ==)\"",
                  "column 6: invalid interpolation: column 6: expected value"},
        ErrorCase{".a = \"\\(.b) \\(.c d)\"",
                  "column 6: invalid interpolation: column 4: unexpected \"d\""},
        ErrorCase{"sub(\"a\" \"b\")", "column 9: expected ')' after function arguments"},
        ErrorCase{"foo(.a)", "column 1: unknown function \"foo\""},
        ErrorCase{".a | del(.b)", "column 6: unknown function \"del\""},
        ErrorCase{"(1", "column 3: expected ')'"},
        ErrorCase{"[1 2]", "column 4: expected ']' after array"},
        ErrorCase{"{name: 1}", "column 2: expected quoted map key"},
        ErrorCase{"{\"a\": 1,}", "column 9: expected quoted map key"},
        ErrorCase{"{\"a\" 1}", "column 6: expected ':' after map key"},
        ErrorCase{"{\"a\": 1 2}", "column 9: expected '}' after map"},
        ErrorCase{"[1,]", "column 4: expected value"}, ErrorCase{")", "column 1: expected value"},
        ErrorCase{".a = ", "column 6: expected value"}));

TEST(OverrideParseTest, NestingIsBounded) {
  // The 65th '(' is the first one over the limit, which is why the error names column 65 and not
  // the end of the text.
  std::string deep(200, '(');
  deep += "1";
  deep += std::string(200, ')');
  auto e = OverrideExpr::New(deep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "column 65: expression nested deeper than 64 levels");

  std::string ok(60, '[');
  ok += "1";
  ok += std::string(60, ']');
  EXPECT_TRUE(OverrideExpr::New(ok));

  // Value updates nest without brackets.
  std::string updates;
  // Each assignment takes the rest of the text as its value, so 100 of them nest 100 deep and have
  // to hit the limit too.
  for (int i = 0; i < 100; ++i) updates += ".a = ";
  updates += "1";
  EXPECT_FALSE(OverrideExpr::New(updates));
}

TEST(OverrideParseTest, StatementStructure) {
  struct Case {
    std::string text;
    size_t statements;
  };
  // Only some pipes separate statements. A pipe after an assignment or a del does, while one after
  // select(.udp), after a plain path, inside parentheses or behind a # does not. A # inside a
  // string starts no comment.
  for (const auto& c : std::vector<Case>{
           {".a = 1 # set a", 1},
           {".udp = true | del(.tfo) | .name |= . + \"-x\"", 3},
           {"select(.udp) | .tfo = true", 1},
           {".a | .b, .c", 1},
           {"del(.a, .b[0], .c[])", 1},
           {".ports[-1] = 1", 1},
           {"(.alpn[] | select(. == \"h2\")) = \"h3\" | .x = 1", 2},
           {".a = (.b or .c)", 1},
           {".a = \"x # y\" # a comment | .b = 1", 1},
       }) {
    auto e = OverrideExpr::New(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().Text();
    EXPECT_EQ(e->StatementCount(), c.statements) << c.text;
    // The source text comes back byte for byte, comments included, rather than being rebuilt from
    // the parsed form.
    EXPECT_EQ(e->String(), c.text);
    EXPECT_EQ(e->MarshalText(), c.text);
  }
}

TEST(OverrideParseTest, UnmarshalKeepsOldExpressionOnError) {
  auto e = OverrideExpr::New(".a = 1");
  ASSERT_TRUE(e);
  // A failed UnmarshalText must leave the object usable with its former expression, so the new
  // text has to parse before anything is replaced.
  EXPECT_FALSE(e->UnmarshalText(".a = "));
  EXPECT_EQ(e->String(), ".a = 1");
  EXPECT_TRUE(e->UnmarshalText(".b = 2 | .c = 3"));
  EXPECT_EQ(e->StatementCount(), 2u);
}

TEST(OverrideParseTest, LiteralsAndLexing) {
  struct Case {
    std::string expr, input, want;
  };
  // Several rows exist to tell two readings apart. ".a -1" subtracts, but ".a-1" is the field
  // "a-1". In 0xe0 the e is a hex digit, not an exponent. "\t" stays a backslash and a t, while
  // "\n" becomes a line break. "1 // 2 == 2" gives 1 because // binds looser than ==; the other
  // grouping would give false. ".a == .b == true" groups from the left: (1 == 1) == true. The f in
  // 5f marks a real result although every literal in that row is an integer.
  for (const auto& c : std::vector<Case>{
           {"0x1F", "null", "31"},
           {"0xe0", "null", "224"},
           {"-0x10", "null", "-16"},
           {"-0x8000000000000000", "null", "-9223372036854775808"},
           {"1.", "null", "1f"},
           {"1.e5", "null", "100000f"},
           {"2E-3", "null", "0.002f"},
           {"~", "null", "null"},
           {"[null, true, false]", "null", "[null,true,false]"},
           {"0o17", "null", "compile error: column 2: unexpected \"o17\""},
           {".a -1", "{\"a\": 5}", "4"},
           {".a - 1", "{\"a\": 5}", "4"},
           {".a-1", "{\"a-1\": 7}", "7"},
           {".ws-opts.path", "{\"ws-opts\": {\"path\": \"/x\"}}", "\"/x\""},
           {".5", "[1, 2]", "compile error: column 2: unexpected \"5\""},
           {".null, .true, .del, .or, .~", "{\"null\":1,\"true\":2,\"del\":3,\"or\":4,\"~\":5}",
            "1 ; 2 ; 3 ; 4 ; 5"},
           {".[\"a b\"], .\"a b\", ..c, .[c]", "{\"a b\": 1, \"c\": 2}", "1 ; 1 ; 2 ; 2"},
           {"\"a\\tb\"", "null", "\"a\\\\tb\""},
           {"\"a\\nb\\\\c\\\"\"", "null", "\"a\\nb\\\\c\\\"\""},
           {"\"a\\(.x)b\"", "{\"x\": 1}", "\"a1b\""},
           {"\"\\(.x)\"", "{\"x\": \"s\"}", "\"s\""},
           {"\"\\\\(.x)\"", "{\"x\": 1}", "\"\\\\(.x)\""},
           {"\"id-\\(.port + 1)-\\(.name | upcase)\"", "{\"port\": 1, \"name\": \"a\"}",
            "\"id-2-A\""},
           {"\"\\(.a // \\\"none\\\")\"", "{}", "\"none\""},
           {"{\"k\\(x)\": 1}", "null", "{\"k\\\\(x)\":1}"},
           {"{\"a\": 1, \"a\": 2}", "null", "{\"a\":2}"},
           {"{}, []", "null", "{} ; []"},
           {"length, length()", "\"abc\"", "3 ; 3"},
           {"sub(\"a\"; \"b\"), sub(\"a\", \"b\")", "\"aa\"", "\"bb\" ; \"bb\""},
           {"1 // 2 == 2", "null", "1"},
           {".a == .b == true", "{\"a\": 1, \"b\": 1}", "true"},
           {"1 + 2 * 3 - 4 / 2 % 3", "null", "5f"},
       }) {
    EXPECT_EQ(Eval(c.expr, c.input), c.want) << c.expr;
  }
}

}  // namespace
}  // namespace orvane::adapter::provider
