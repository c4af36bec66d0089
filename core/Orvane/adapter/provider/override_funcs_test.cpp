/*
 * Pins down what the built-in override functions return and how they fail, by running short
 * expressions against small inputs. A row given to RunTable holds an expression, an input document
 * and the text expected back; several results are joined with " ; ", an empty text means no
 * result, and a failure reads "error: " plus its message. Eval returns the same text for checks
 * made outside a table. Messages in the rows are written out in full, so rewording one, or
 * changing which check comes first, breaks a row. Expected values print a float with a trailing f,
 * which keeps 1f apart from the integer 1.
 */
#include <gtest/gtest.h>

#include "adapter/provider/override_testing.h"

namespace orvane::adapter::provider {
namespace {

using testing::Eval;
using testing::RunTable;

// The bracketed numbers in a message are the accepted argument counts, so [1 2] means one or two.
// The inner parentheses in has((1, 2); 3) matter: ParseCall takes both ',' and ';' as separators,
// and without them the call would have three plain arguments instead of one that yields two
// results.
TEST(OverrideFunctionTest, ArityAndArgumentOrder) {
  RunTable({
      {"not(1)", "null", "error: not expects [0] arguments, got 1"},
      {"test(\"a\"; \"g\"; 1)", "\"a\"", "error: test expects [1 2] arguments, got 3"},
      {"flatten(1; 2)", "[]", "error: flatten expects [0 1] arguments, got 2"},
      {"sub(\"a\")", "\"a\"", "error: sub expects [2] arguments, got 1"},
      // Arguments are evaluated before their count is checked.
      {"has((1, 2); 3)", "{}", "error: expression produced 2 results; collect them with [...]"},
      {"not, (null | not), (0 | not)", "false", "true ; true ; false"},
  });
}

// A key whose value is null still counts as present. On a two-element array -1 finds the last
// element and -3 falls outside. A float or string index gives false, while a non-string key on a
// mapping is an error.
TEST(OverrideFunctionTest, Has) {
  RunTable({
      {"has(\"a\"), has(\"b\"), has(\"z\")", "{\"a\": 1, \"b\": null}", "true ; true ; false"},
      {"has(1)", "{\"a\": 1}", "error: has argument 1 must be a string"},
      {"has(-1), has(2), has(-3), has(1.0), has(\"0\")", "[1, 2]",
       "true ; false ; false ; false ; false"},
      {"has(0)", "\"abc\"", "false"},
  });
}

// Only null and false count as false. On an empty array all is true and any is false, with no
// element to decide.
TEST(OverrideFunctionTest, AllAny) {
  RunTable({
      {"all, any", "[]", "true ; false"},
      {"all, any", "[1, null]", "false ; true"},
      {"all, any", "[false, null]", "false ; false"},
      {"all", "{}", "error: all only supports arrays, got !!map"},
      {"any", "\"a\"", "error: any only supports arrays, got !!str"},
  });
}

// The flags argument may repeat "g" or be empty, and one foreign letter rejects the whole text, as
// "gig" shows. Case folding has to be asked for inside the pattern with (?i). Both spellings of a
// named group are accepted, but inside a bracket class the same characters are plain members, so
// "[(?<x>]" matches "<".
TEST(OverrideFunctionTest, Test) {
  RunTable({
      {"test(\"b\"), test(\"B\"), test(\"(?i)B\"), test(\"^b\")", "\"abc\"",
       "true ; false ; true ; false"},
      {"test(\"a\"; \"g\"), test(\"a\"; \"gg\"), test(\"a\"; \"\")", "\"a\"", "true ; true ; true"},
      {"test(\"a\"; \"i\")", "\"a\"", "error: unsupported test options \"i\""},
      {"test(\"a\"; \"gig\")", "\"a\"", "error: unsupported test options \"gig\""},
      {"test(\"a\"; 1)", "\"a\"", "error: test argument 2 must be a string"},
      // The flags are checked before the input.
      {"test(\"a\"; \"x\")", "1", "error: unsupported test options \"x\""},
      {"test(\"a\")", "1", "error: test requires string input"},
      {"test(1)", "\"a\"", "error: test argument 1 must be a string"},
      {"test(.p)", "\"a\"", "error: test argument 1 must be a string"},
      {"test(\"(?P<x>a)b\"), test(\"(?<y>a)b\"), test(\"[[:alpha:]]+\\\\d\"), test(\"\\\\pL\")",
       "\"ab1\"", "true ; true ; true ; true"},
      {"test(\"^a.b$\"), test(\"(?s)^a.b$\"), test(\"^b$\"), test(\"(?m)^b$\")", "\"a\\nb\"",
       "false ; true ; false ; true"},
      {"test(\"[(?<x>]\")", "\"<\"", "true"},
  });
  // Back-references and look-around are not part of the syntax.
  for (const char* p : {"(a)\\\\1", "a(?=b)", "(?<=a)b", "(?<!a)b"}) {
    // The doubled backslash is halved when the expression's string is decoded, so the first
    // pattern reaches the regex compiler as (a)\1.
    std::string r = Eval(std::string("test(\"") + p + "\")", "\"aab\"");
    // rfind with position 0 tests for a prefix. The rest of the message depends on the pattern, so
    // it is left uncompared.
    EXPECT_EQ(r.rfind("error: invalid regular expression: error parsing regexp: ", 0), 0u) << r;
  }
  EXPECT_EQ(Eval("test(\"(\")", "\"a\""),
            "error: invalid regular expression: error parsing regexp: missing ): `(`");
}

// All matches are replaced. In the replacement a group name runs as far as it can: "$1x" asks for
// a group called 1x, which does not exist and gives nothing, so "ab-ab" becomes "-", while "${1}x"
// gives "ax". "$01" is likewise empty, which leaves three letters in "<aaa>". A '$' that starts no
// valid reference stays as it is. Empty matches advance by whole characters, so the two bytes of
// an accented letter are never split.
TEST(OverrideFunctionTest, Sub) {
  RunTable({
      {"sub(\"a\"; \"b\")", "\"aaa\"", "\"bbb\""},
      {"sub(\"(a)(b)\"; \"$2$1\")", "\"ab\"", "\"ba\""},
      {"sub(\"(a)(b)\"; \"$1x\")", "\"ab-ab\"", "\"-\""},
      {"sub(\"(a)(b)\"; \"${1}x\")", "\"ab\"", "\"ax\""},
      {"sub(\"a\"; \"$$\")", "\"ab\"", "\"$b\""},
      {"sub(\"a\"; \"$\"), sub(\"a\"; \"${1\"), sub(\"a\"; \"$-\")", "\"a\"",
       "\"$\" ; \"${1\" ; \"$-\""},
      {"sub(\"(a)|(b)\"; \"[$1$2]\")", "\"ab\"", "\"[a][b]\""},
      {"sub(\"(?<n>a)\"; \"<$n${n}$0$01>\")", "\"a\"", "\"<aaa>\""},
      {"sub(\"x*\"; \"-\")", "\"abc\"", "\"-a-b-c-\""},
      // An empty match right after the previous match is not replaced.
      {"sub(\"a*\"; \"-\")", "\"baaac\"", "\"-b-c-\""},
      {"sub(\"\"; \"-\")", "\"h\xc3\xa9\"", "\"-h-\xc3\xa9-\""},
      {"sub(\"^\"; \">\"), sub(\"$\"; \"<\")", "\"ab\"", "\">ab\" ; \"ab<\""},
      {"sub(\"\\\\bb\"; \"X\")", "\"ab b\"", "\"ab X\""},
      {"sub(\"a\"; \"b\")", "1", "error: sub requires string input"},
      {"sub(1; \"b\")", "\"a\"", "error: sub argument 1 must be a string"},
      {"sub(\"a\"; 1)", "\"a\"", "error: sub argument 2 must be a string"},
  });
  // Both arguments are bad here, and the pattern error wins, so the pattern is compiled before the
  // type of the replacement is checked.
  EXPECT_EQ(Eval("sub(\"(\"; 1)", "\"a\""),
            "error: invalid regular expression: error parsing regexp: missing ): `(`");
  // A pattern computed at run time compiles per call.
  EXPECT_EQ(Eval("sub(.p; .r)", "null"), "error: sub requires string input");
  // A literal pattern is compiled once by ParseCall and kept in the call node, and this applies
  // that one regex to several elements.
  EXPECT_EQ(Eval("[.[] | sub(\"-\"; \"_\")] | join(\",\")", "[\"a-b\", \"c-d-e\"]"),
            "\"a_b,c_d_e\"");
}

// Trimming covers Unicode spaces, and case mapping leaves the sharp s alone. Splitting an empty
// string gives [""] for a real separator but [] for an empty one, and null yields no result at
// all. In join, null, arrays and mappings add an empty piece, which is why three dashes stand
// between true and 1.5.
TEST(OverrideFunctionTest, StringFunctions) {
  // Some literals are cut after \x9f because a C++ hex escape takes in all hex digits that follow,
  // and the next letter is an e.
  RunTable({
      {"trim", "\" \\t\\n\xc2\xa0\xe3\x80\x80 a b \xe2\x80\x83\"", "\"a b\""},
      {"upcase, downcase",
       "\"Stra\xc3\x9f"
       "e \xc3\xa9\xc3\x89 \xce\xb1\"",
       "\"STRA\xc3\x9f"
       "E \xc3\x89\xc3\x89 \xce\x91\" ; \"stra\xc3\x9f"
       "e \xc3\xa9\xc3\xa9 \xce\xb1\""},
      {"trim", "1", "error: trim requires string input"},
      {"upcase", "null", "error: upcase requires string input"},
      {"downcase", "[]", "error: downcase requires string input"},
      {"split(\",\")", "\"a,,b\"", "[\"a\",\"\",\"b\"]"},
      {"split(\",\"), split(\"\")", "\"\"", "[\"\"] ; []"},
      {"split(\"\")", "\"ab\"", "[\"a\",\"b\"]"},
      {"split(\",\")", "null", ""},
      {"split(\",\")", "1", "error: split requires string input"},
      {"split(1)", "\"a\"", "error: split argument 1 must be a string"},
      {"join(\"-\")", "[\"a\", 1, null, true, [2], {\"k\": 1}, 1.5]", "\"a-1--true---1.5\""},
      {"join(\"-\")", "[]", "\"\""},
      {"join(\"-\")", "\"a\"", "error: join requires array input"},
      {"join(1)", "[]", "error: join argument 1 must be a string"},
      {"contains(\"b\"), contains(\"\"), contains(\"x\")", "\"abc\"", "true ; true ; false"},
      {"contains(1)", "\"abc\"", "error: contains argument 1 must be a string"},
  });
}

TEST(OverrideFunctionTest, InvalidUtf8MapsToReplacement) {
  auto node = ParseOverrideValueExpr("upcase");
  ASSERT_TRUE(node);
  // The value is built directly so that the stray byte 0xFF reaches the function. It comes back as
  // the three UTF-8 bytes of U+FFFD.
  auto r = EvalOverrideSingle(**node, OverrideValue::Str("a\xffz"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->AsStr(), "A\xef\xbf\xbdZ");
}

// Keys come back in byte order, so "B" precedes "a". The length of a scalar is the byte count of
// its text: 3 for -12, 5 for false, 4 for "ab" plus a two-byte letter; null has length 0.
TEST(OverrideFunctionTest, Collections) {
  // Sorting puts null first, then false, true, numbers by value and strings. One array among
  // scalars goes last, but two containers cannot be ordered and fail. Here unique keeps the first
  // of "1", 1 and 1.0 and the first of null and "null", so scalars of different types can be
  // duplicates. A bad flatten depth is an error even for an empty array.
  RunTable({
      {"type", "{}", "\"!!map\""},
      {"[.[] | type]", "[null, true, 1, 1.5, \"s\", [], {}]",
       "[\"!!null\",\"!!bool\",\"!!int\",\"!!float\",\"!!str\",\"!!seq\",\"!!map\"]"},
      {"keys", "{\"b\": 1, \"a\": 2, \"B\": 3}", "[\"B\",\"a\",\"b\"]"},
      {"keys", "[5, 6]", "[0,1]"},
      {"keys", "\"s\"", "error: keys cannot be used with !!str"},
      {"[.[] | length]", "[\"ab\xc3\xa9\" , -12, null, true, false, 1.5, [1, 2], {\"a\": 1}]",
       "[4,3,0,4,5,3,2,1]"},
      {"length", "\"abcd\xc3\xa9\"", "6"},
      {"sort", "[3, \"b\", null, true, 1.5, false, \"a\"]", "[null,false,true,1.5f,3,\"a\",\"b\"]"},
      {"sort", "[1.0, 1, 0.5]", "[0.5f,1f,1]"},
      {"sort", "[[1], 2]", "[2,[1]]"},
      {"sort", "[[1], {}]", "error: sort only supports scalar array values in override-expr"},
      {"sort", "{}", "error: sort only supports arrays in override-expr, got !!map"},
      {"unique", "[\"1\", 1, 1.0, null, \"null\", [1], [1], {\"a\": 1}]",
       "[\"1\",null,[1],{\"a\":1}]"},
      {"unique", "1", "error: unique only supports arrays, got !!int"},
      {"flatten", "[1, [2, [3]]]", "[1,2,3]"},
      {"flatten(1)", "[1, [2, [3]]]", "[1,2,[3]]"},
      {"flatten(0)", "[1, [2]]", "[1,[2]]"},
      {"flatten(-1)", "[]", "error: flatten depth must be a non-negative integer"},
      {"flatten(1.0)", "[]", "error: flatten depth must be a non-negative integer"},
      {"flatten", "{}", "error: flatten only supports arrays, got !!map"},
      {"reverse", "[1, [2], 3]", "[3,[2],1]"},
      {"reverse", "\"ab\"", "error: reverse only supports arrays, got !!str"},
      {"select(.a), select(null), select(false), select(.missing[])", "{\"a\": 0}", "{\"a\":0}"},
      {"select((true, true))", "{}",
       "error: expression produced 2 results; collect them with [...]"},
  });
}

// An integer too large for 64 bits becomes a float here, whereas the parser rejects such a
// literal. The octal prefix must be lowercase, underscores must stand between digits, and a hex
// fraction fails without a p exponent. Containers turn into YAML text.
TEST(OverrideFunctionTest, Conversions) {
  RunTable({
      {"[.[] | tonumber]",
       "[\"0x1F\", \"0o17\", \"1e3\", \"-12\", \"+7\", \"1_000\", \"0x1p4\", "
       "\"inf\", \"-Infinity\", \"12345678901234567890\", 5, 2.5]",
       "[31,15,1000f,-12,7,1000f,16f,+Inff,-Inff,1.2345678901234567e+19f,5,2.5f]"},
      {"tonumber", "\"nan\"", "NaNf"},
      {"tonumber", "\"0O17\"", "error: cannot convert \"0O17\" to number"},
      {"tonumber", "\"0b1\"", "error: cannot convert \"0b1\" to number"},
      {"tonumber", "\" 1\"", "error: cannot convert \" 1\" to number"},
      {"tonumber", "\"1_\"", "error: cannot convert \"1_\" to number"},
      {"tonumber", "\"0x1F.8\"", "error: cannot convert \"0x1F.8\" to number"},
      {"tonumber", "true", "error: tonumber requires string or number input"},
      {"[.[] | tostring]", "[\"s\", 1.0, 1000000.0, null, true, {\"a\": 1}, [1, \"x\"]]",
       "[\"s\",\"1\",\"1e+06\",\"null\",\"true\",\"a: 1\",\"- 1\\n- x\"]"},
  });
}

// Containment is recursive: strings match by substring, and an array element may itself contain
// the wanted one, so [[1]] is found in [1, 2, [1, 5]]. A scalar is accepted against an array below
// a mapping key but is an error at the top level. The integer 5 does not contain 5.0.
TEST(OverrideFunctionTest, Contains) {
  RunTable({
      {"contains({\"a\": [1]}), contains({\"a\": 1}), contains({\"b\": 1}), contains({})",
       "{\"a\": [1, 2]}", "true ; true ; false ; true"},
      {"contains({\"a\": {\"b\": \"x\"}})", "{\"a\": {\"b\": \"xyz\", \"c\": 1}}", "true"},
      {"contains(1)", "{}", "error: !!int cannot check contained in !!map"},
      {"contains([2]), contains([]), contains([3]), contains([[1]])", "[1, 2, [1, 5]]",
       "true ; true ; false ; true"},
      {"contains(1)", "[1, 2]", "error: !!int cannot check contained in !!seq"},
      {"contains(5), contains(5.0), contains(\"5\")", "5", "true ; false ; false"},
      {"contains([5])", "5", "error: !!seq cannot check contained in !!int"},
      {"contains(null), contains(false)", "null", "true ; false"},
  });
}

// With several expressions map finishes one before starting the next, giving 2, 3, 10, 20, while
// filter keeps element order and needs just one condition to hold. Mappings are walked in key
// order. Elements whose condition yields nothing do not count in all_c and any_c. In map_values
// the first result wins, and the old value stays when there is none.
TEST(OverrideFunctionTest, StreamFunctions) {
  // Entry numbers in with_entries errors count the entries produced by the expression. For
  // repeated keys from_entries keeps the last value.
  RunTable({
      {"map(. + 1; . * 10)", "[1, 2]", "[2,3,10,20]"},
      {"map(.)", "{\"b\": 2, \"a\": 1}", "[1,2]"},
      {"map(.[])", "[[1, 2], [], [3]]", "[1,2,3]"},
      {"map", "[]", "error: map expects an expression"},
      {"map(.)", "1", "error: map: expected array or mapping, got !!int"},
      {"filter(. > 1)", "{\"a\": 1, \"b\": 2, \"c\": 3}", "[2,3]"},
      {"filter(. > 5; . == 1)", "[1, 2, 7]", "[1,7]"},
      {"filter", "[]", "error: filter expects an expression"},
      {"filter(.)", "null", "error: filter: expected array or mapping, got !!null"},
      {"all_c(. > 0), any_c(. > 5)", "[]", "true ; false"},
      {"all_c(. > 0), any_c(. > 1)", "[1, 2]", "true ; true"},
      {"all_c(.[]), any_c(.[])", "[[], [true], [false]]", "false ; true"},
      {"all_c(.[]), any_c(.[])", "[[], []]", "true ; false"},
      {"all_c", "[]", "error: all_c expects a condition"},
      {"any_c(.)", "{}", "error: any_c only supports arrays, got !!map"},
      {"map_values(. + 1)", "{\"a\": 1, \"b\": 2}", "{\"a\":2,\"b\":3}"},
      {"map_values(select(. > 1) | . * 10)", "{\"a\": 1, \"b\": 2}", "{\"a\":1,\"b\":20}"},
      {"map_values((1, 2))", "[0, 0]", "[1,1]"},
      {"map_values", "{}", "error: map_values expects an expression"},
      {"map_values(.)", "\"s\"", "error: map_values only supports arrays and mappings, got !!str"},
      {"to_entries", "{\"b\": 2, \"a\": 1}",
       "[{\"key\":\"a\",\"value\":1},{\"key\":\"b\",\"value\":2}]"},
      {"to_entries", "[\"x\"]", "[{\"key\":0,\"value\":\"x\"}]"},
      {"to_entries", "null", ""},
      {"to_entries", "[]", "[]"},
      {"to_entries(1)", "{}", "error: to_entries expects no arguments"},
      {"to_entries", "1", "error: !!int has no keys"},
      {"from_entries", "[{\"key\": \"a\", \"value\": 1}, {\"key\": \"a\", \"value\": 2, \"x\": 0}]",
       "{\"a\":2}"},
      {"from_entries(1)", "[]", "error: from_entries expects no arguments"},
      {"from_entries", "{}", "error: from_entries only supports arrays"},
      {"from_entries", "[{\"key\": \"a\", \"value\": 1}, 3]", "error: entry 1 must be a mapping"},
      {"from_entries", "[{\"value\": 1}]", "error: entry 0 has no key"},
      {"from_entries", "[{\"key\": \"a\"}]", "error: entry 0 has no value"},
      {"from_entries", "[{\"key\": 1, \"value\": 1}]",
       "error: entry 0 key must be a string in override-expr"},
      {"with_entries(.value += 1)", "{\"a\": 1, \"b\": 2}", "{\"a\":2,\"b\":3}"},
      {"with_entries(select(.key != \"a\"))", "{\"a\": 1, \"b\": 2}", "{\"b\":2}"},
      {"with_entries(., {\"key\": (.key + \"2\"), \"value\": .value})", "{\"a\": 1}",
       "{\"a\":1,\"a2\":1}"},
      {"with_entries", "{}", "error: with_entries expects an expression"},
      {"with_entries(.)", "[]", "error: with_entries only supports mappings, got !!seq"},
      {"with_entries(.value)", "{\"a\": {\"k\": 1}, \"b\": 2}", "error: entry 0 has no key"},
      {"with_entries(.value)", "{\"a\": {\"key\": \"k\", \"value\": 1}, \"b\": 2}",
       "error: entry 1 must be a mapping"},
  });
}

}  // namespace
}  // namespace orvane::adapter::provider
