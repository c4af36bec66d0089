/*
 * Checks that Parse turns YAML text into the value, or the refusal, that the configuration format
 * expects, and that what ToYaml writes survives the way back. Many tests walk a table of small
 * texts and compare the result as serialized JSON, which pins the kind of a number and the order
 * of keys as well as the content. Refusals are compared by their error text: whole where the
 * wording matters, by pattern where the position is enough. The remaining tests drive the limits
 * to both sides of their bounds, or build values whose texts would change meaning if written bare.
 * The tests share no state, so they may run in any order.
 */
#include "common/yamljson/yamljson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

namespace orvane::yamljson {
namespace {

namespace json = boost::json;
using namespace std::string_view_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A failed parse is recorded with its error text but does not stop the test: the caller gets a
// null value and goes on. Use it where the text is expected to parse; tests of refusals call Parse
// themselves.
json::value MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  return v ? *v : json::value();
}

// Single-quoted scalars: "''" is one quote however many come in a row, and line breaks fold (one
// break is a space, each further one a line feed, white space around breaks dropped; CR LF is one
// break). Runs of escaped quotes once came out wrong, and five or more leaked a buffer on every
// parse (the ASan build's leak check catches that here).
TEST(YamlJsonTest, SingleQuotedScalarsUnescapeAndFold) {
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  // Within the outer quotes each pair gives one quote. Twelve quotes in a row are therefore two
  // delimiters and five pairs, which read as five quotes. The cases place such runs alone, between
  // letters, in a flow sequence, behind an anchor and as a key.
  const Case cases[] = {
      {"v: 'it''s'", "it's"},
      {"v: 'x''''y'", "x''y"},
      {"v: ''''''''''''", "'''''"},
      {"v: 'ab''''''''''''''''''''''''cd'", "ab''''''''''''cd"},
      {"v: ''", ""},
      {"v: '  lead and trail  '", "  lead and trail  "},
      {"v: 'one\n  two'", "one two"},
      {"v: 'one  \n\n\n  two'", "one\n\ntwo"},
      {"v: 'one\r\n  two\r\n  '", "one two "},
      {"v: '\n  ''\n  '''", " ' '"},
      {"v: ['a''''b', 'c''''''''''''d']", "a''b"},
      {"v: &a 'q''''''''''q'\nw: *a", "q'''''q"},
      {"'''''''''''': v", "'''''"},
  };
  // ASSERT_TRUE leaves the whole test at the first text that fails to parse, since v could not be
  // read after that.
  for (const auto& c : cases) {
    auto v = Parse(c.yaml);
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().Text();
    // The shape of the result selects the check: no "v" member means the scalar under test was the
    // key, an array means two scalars were parsed side by side, and otherwise "v" is the scalar
    // itself.
    const json::object& o = v->as_object();
    if (!o.contains("v")) {  // the scalar is the key
      EXPECT_EQ(o.begin()->key(), c.want) << c.yaml;
      continue;
    }
    const json::value& got = o.at("v");
    if (got.is_array()) {
      EXPECT_EQ(got.at(0).as_string(), c.want) << c.yaml;
      EXPECT_EQ(got.at(1).as_string(), "c''''''d") << c.yaml;
      continue;
    }
    EXPECT_EQ(got.as_string(), c.want) << c.yaml;
    // The alias must give the unescaped text too, so the copy kept for the anchor has to match the
    // value that stands in the result.
    if (o.contains("w")) { EXPECT_EQ(o.at("w"), got) << c.yaml; }
  }
}

TEST(YamlJsonTest, PlainScalarsFollowTheCoreSchema) {
  struct Case {
    std::string_view yaml;
    std::string_view want_json;
  };
  // Numbers that do not fit stay texts instead of being rounded or cut: 1e999 is beyond a double,
  // and eighteen F digits need 72 bits. 18446744073709551615 is 2^64 - 1 and fits only an unsigned
  // 64-bit integer. Serialized doubles carry an exponent, so 1.5E0 shows that a float was read,
  // and "!!float 1" must give 1E0 rather than 1. A leading zero does not mean octal: 007 is 7,
  // while 0o17 is 15.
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
    // The text is placed behind a key so that the empty case is a missing value inside a mapping;
    // the empty document is checked separately after the loop.
    auto v = Parse(std::string("v: ") + std::string(c.yaml));
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().Text();
    EXPECT_EQ(json::serialize(v->at("v")), c.want_json) << c.yaml;
  }
  // Infinity and NaN have no JSON form, and NaN is not equal to itself, so these are checked on
  // the double directly.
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
  // Comparing the serialized text also fixes the order of the members, which == on JSON objects
  // ignores. udp is true because base comes before extra in the merge list, plugin comes from
  // extra alone, and the explicit cipher beats both and stands where it was written, after the
  // merged keys.
  EXPECT_EQ(
      json::serialize(v.at("proxy")),
      R"({"name":"a","type":"ss","udp":true,"plugin":"obfs","cipher":"chacha20-ietf-poly1305"})");
  // A plain << merges, a quoted one is data. Both stand in one mapping here, so the second must
  // neither merge nor count as a duplicate of the first.
  EXPECT_EQ(json::serialize(v.at("inline")), R"({"port":1,"<<":"quoted is an ordinary key"})");
  // The anchored maps are unchanged by the merge.
  EXPECT_EQ(json::serialize(v.at("base")), R"({"type":"ss","cipher":"aes-128-gcm","udp":true})");
}

TEST(YamlJsonTest, ErrorsNameLineAndColumn) {
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  // Lines and columns count from 1 and point at the node that is wrong. In "a: &x [1, *x]" the
  // star is the eleventh character. The duplicate key is reported at its second place, and the
  // message also names the first.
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
    // Only the shape of the message is checked here, so the reader's own wording may differ as
    // long as a position comes first.
    auto v = Parse(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_THAT(v.error().Text(), MatchesRegex("yaml: line [0-9]+, column [0-9]+: .+")) << bad;
  }
}

TEST(YamlJsonTest, DeepAndExplosiveDocumentsAreRefusedWithoutACrash) {
  // The brackets are balanced, so the text is well formed and the depth is the reason to refuse
  // it.
  std::string flow(10000, '[');
  flow += std::string(10000, ']');
  auto v = Parse(flow);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), HasSubstr("nested deeper than 256 levels"));

  // The same depth in block style. The indentation adds up to about 50 million bytes, which is
  // still under the default limit of 64 MiB, so the refusal cannot come from the size check.
  std::string block;
  for (int i = 0; i < 10000; ++i) block += std::string(i, ' ') + "k:\n";
  v = Parse(block);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), MatchesRegex("yaml: line [0-9]+, column [0-9]+: .*"));

  // Each level doubles the previous one: 2^30 values if expanded.
  std::string bomb = "l0: &l0 [x, x]\n";
  // The text has 31 short lines and its expanded value nests at most 32 levels deep, so neither
  // the size nor the depth limit is reached. The count of copied values is what has to stop it.
  for (int i = 1; i <= 30; ++i)
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) +
            ", *l" + std::to_string(i - 1) + "]\n";
  v = Parse(bomb);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), HasSubstr("aliases expand to more than 1000000 values"));

  // Aliases cannot smuggle depth past the bound either.
  Limits tight;
  // The mapping is level 1 and [[1]] adds two more, which makes exactly 3. Putting the alias
  // inside another sequence makes 4 and must fail, although no part of the text as written nests
  // deeper than 3.
  tight.max_depth = 3;
  EXPECT_FALSE(Parse("a: &a [[1]]\nb: [*a]\n", tight));
  EXPECT_TRUE(Parse("a: &a [[1]]\nb: *a\n", tight));
}

TEST(YamlJsonTest, OnlyTheFirstDocumentIsRead) {
  // The second document is dropped without an error. A text with nothing but a comment holds no
  // document and gives null, like the empty text.
  EXPECT_EQ(json::serialize(MustParse("a: 1\n---\nb: 2\n")), R"({"a":1})");
  EXPECT_TRUE(MustParse("# only a comment\n").is_null());
}

TEST(YamlJsonTest, WrittenYamlReadsBackToTheSameValue) {
  // Several of the words would read as null, a number or a structure if written without quotes.
  // The ratio 1.0 has to come back as a double: written as 1 it would read as an integer, and JSON
  // values of those two kinds are not equal.
  auto v = json::parse(R"({"mode":"rule","port":7890,"ratio":1.0,"big":18446744073709551615,
    "words":["yes","on","null","123","1.5","","~","<<","plain text","multi\nline", "x: y"],
    "empty":{},"none":[],"nested":{"a":[{"b":null,"c":false}]},"0x1F":"key quoted"})");
  std::string text = ToYaml(v);
  auto back = Parse(text);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
  EXPECT_EQ(*back, v) << text;
}

TEST(YamlJsonTest, BlockScalarsKeepClipOrStripTrailingLineBreaks) {
  struct Case {
    std::string_view yaml;
    std::string_view want;
  };
  // The sign after | or > settles the line breaks at the end: none keeps one, + keeps them all, -
  // drops them. For "one", "two" and two blank lines that gives one, three or no breaks after
  // "two". A digit sets the indentation instead of letting the first line decide it: with |1 and
  // two leading spaces, one space remains in the text.
  const Case cases[] = {
      // Trailing blank lines before the next key: clip keeps one break, keep all, strip none.
      {"a: |\n  one\n  two\n\n\nb: 1\n", "one\ntwo\n"},
      {"a: |+\n  one\n  two\n\n\nb: 1\n", "one\ntwo\n\n\n"},
      {"a: |-\n  one\n  two\n\n\nb: 1\n", "one\ntwo"},
      // The same at the end of the text, folded.
      {"a: >\n  one\n  two\n\n\n", "one two\n"},
      {"a: >+\n  one\n  two\n\n\n", "one two\n\n\n"},
      {"a: >-\n  one\n  two\n\n\n", "one two"},
      {"a: |\n  one\n\n\n", "one\n"},
      {"a: |+\n  one\n\n\n", "one\n\n\n"},
      {"a:\n- |+\n  x\n\n\n- y\n", R"(["x\n\n\n","y"])"},
      {"a:\n- >\n  x\n  \n\n- |\n  y\n  \n", R"(["x\n","y\n"])"},
      {"a: >\n\n  one\n", "\none\n"},
      // Keep without a final line break, and with blank lines indented less than the content.
      {"a: |+\n  one\n\n", "one\n\n"},
      {"a: |+\n  one\n \n\nb: 1\n", "one\n\n\n"},
      // Only blank lines: keep gives them all, clip gives the empty text.
      {"a: |+\n\n\nb: 1\n", "\n\n"},
      {"a: |\n\n\nb: 1\n", ""},
      // A comment ends the trailing lines; folding keeps blank and more-indented lines.
      {"a: |+\n  x\n\n# note\nb: 1\n", "x\n\n"},
      {"a: >\n  one\n\n  two\n", "one\ntwo\n"},
      {"a: >\n  one\n    two\n  three\n", "one\n  two\nthree\n"},
      {"a: |1\n  x\n", " x\n"},
      {"a:\n- |-\n  x\n\n", R"(["x"])"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.yaml);
    // ADD_FAILURE with continue records the case and moves on, so one run shows every text that
    // fails.
    if (!v) {
      ADD_FAILURE() << c.yaml << ": " << v.error().Text();
      continue;
    }
    // Cases whose "a" is a sequence state the wanted value as JSON text; the others state the bare
    // text of the scalar.
    const json::value& a = v->at("a");
    if (a.is_array())
      EXPECT_EQ(json::serialize(a), c.want) << c.yaml;
    else
      EXPECT_EQ(a.as_string(), c.want) << c.yaml;
  }
}

TEST(YamlJsonTest, FlowMappingsSpanLinesAndTakeAdjacentValues) {
  struct Case {
    std::string_view yaml;
    std::string_view want_json;
  };
  // After a quoted key the colon may touch the value or stand on the next line, since the closing
  // quote has already ended the key. A plain key needs white space after the colon, so foo:bar is
  // one word with no value. An explicit int tag outranks the quotes, which is why "12" reads as
  // the number 12. An unknown directive is passed over.
  const Case cases[] = {
      {"{\"foo\"\n: \"bar\"}\n", R"({"foo":"bar"})"},
      {"{\"foo\"\n:bar}\n", R"({"foo":"bar"})"},
      {"{\"foo\":bar, \"n\":1}\n", R"({"foo":"bar","n":1})"},
      {"{foo\n: bar}\n", R"({"foo":"bar"})"},
      {"{foo:bar}\n", R"({"foo:bar":null})"},  // no quotes: the colon is part of the word
      {"[\"k\":v]\n", R"([{"k":"v"}])"},
      {"{\n  \"a\"\n  :\n  [1,\n   2]\n}\n", R"({"a":[1,2]})"},
      {"key: {\"x\"\n  : 1}\n", R"({"key":{"x":1}})"},
      {"? \"x\"\n: y\n", R"({"x":"y"})"},
      // Directives, verbatim tags, tabs after indicators and the document end marker.
      {"%TAG !e! tag:example.com,2000:\n--- !e!x a\n", R"("a")"},
      {"%FUTURE directive\n--- a\n", R"("a")"},
      {"--- !<tag:yaml.org,2002:int> \"12\"\n", "12"},
      {"a:\t1\n", R"({"a":1})"},
      {"a: 1\n...\n# after the end\n", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.yaml);
    if (!v) {
      ADD_FAILURE() << c.yaml << ": " << v.error().Text();
      continue;
    }
    EXPECT_EQ(json::serialize(*v), c.want_json) << c.yaml;
  }
}

TEST(YamlJsonTest, InvalidDocumentsAreRefusedAtTheirLine) {
  struct Case {
    std::string_view yaml;
    int line;
  };
  const Case cases[] = {
      {"a: b: c\n", 1},
      {"a: - b\n", 1},
      {"key: \"unterminated\n", 1},
      {"a: 'it''s\n", 1},
      {"a:\n\tb: c\n", 2},
      {"[a, b]]\n", 1},
      {"[a, , b]\n", 1},
      {"{a: 1 b: 2}\n", 1},
      {"a: 1\n b: 2\n", 1},
      {"&a &b x\n", 1},
      {"!!str !!int 1\n", 1},
      {"!undeclared!x y\n", 1},
      {"\"a\" b\n", 1},
      {"a: \"b\"#c\n", 1},
      {"\"\\q\"\n", 1},
      {",a\n", 1},
      {"a: @b\n", 1},
      {"a: `b`\n", 1},
      {"\"two\nlines\": value\n", 1},
      {"%YAML 1.2\n%YAML 1.2\n---\na\n", 2},
      {"[\"a\"\n: b]\n", 2},
      {"- a\n-b\n", 2},
      {"a: |\n  x\n y\n", 3},
      {"a:\n  - b\n  c: d\n", 3},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.yaml);
    if (v) {
      ADD_FAILURE() << c.yaml << " read as " << json::serialize(*v);
      continue;
    }
    // The line is fixed while the column may be any number.
    EXPECT_THAT(v.error().Text(),
                MatchesRegex("yaml: line " + std::to_string(c.line) + ", column [0-9]+: .+"))
        << c.yaml;
  }
}

// The same small document in each encoding a YAML stream may use.
std::string Encode(std::u32string_view text, int unit, bool big, bool bom) {
  std::string out;
  // Appends one code unit of the chosen width, highest byte first when big is set, else lowest
  // first. With unit 2 the mark U+FEFF becomes FE FF or FF FE.
  auto put = [&](uint32_t v) {
    for (int k = 0; k < unit; ++k)
      out += static_cast<char>((v >> (8 * (big ? unit - 1 - k : k))) & 0xff);
  };
  if (bom) put(0xfeff);
  for (char32_t c : text) {
    // UTF-16 needs two units for characters from U+10000 up. U+1F600 minus 0x10000 is 0xF600; its
    // upper ten bits give D83D and its lower ten DE00. With 4-byte units the character is written
    // as it is.
    if (unit == 2 && c >= 0x10000) {
      put(0xd800 + ((c - 0x10000) >> 10));
      put(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      put(c);
    }
  }
  return out;
}

TEST(YamlJsonTest, OtherEncodingsAreReadAndBrokenTextIsRefused) {
  const std::u32string_view doc = U"name: caf\u00e9 \U0001F600\nport: 443\n";
  const std::string want = R"({"name":"café 😀","port":443})";
  for (int unit : {2, 4}) {
    for (bool big : {false, true}) {
      // Without a byte order mark the width and byte order have to be recognised from where the
      // zero bytes stand around the first letter, which works because the text starts with an
      // ASCII character.
      for (bool bom : {false, true}) {
        auto v = Parse(Encode(doc, unit, big, bom));
        if (!v) {
          ADD_FAILURE() << unit << big << bom << ": " << v.error().Text();
          continue;
        }
        EXPECT_EQ(json::serialize(*v), want) << unit << big << bom;
      }
    }
  }
  // The literal is split after \xbf because a hex escape takes every hex digit that follows, and
  // the "a" of the key would become part of it. The next check splits its literals before "e" for
  // the same reason.
  EXPECT_EQ(json::serialize(MustParse("\xef\xbb\xbf"
                                      "a: 1\n")),
            R"({"a":1})");
  // Tabs, carriage returns, next-line and escaped control characters are all fine.
  EXPECT_EQ(json::serialize(MustParse("a:\tb\r\nc: d\xc2\x85"
                                      "e\nf: \"\\0\\x1b\"\n")),
            "{\"a\":\"b\",\"c\":\"d\xc2\x85"
            "e\",\"f\":\"\\u0000\\u001b\"}");

  struct Case {
    // An owning string, because some cases are built at run time by Encode and a view of that
    // temporary would dangle.
    std::string yaml;
    std::string_view want;
  };
  // Columns count characters, not bytes: in the first case the bad byte is the ninth of its line
  // but the seventh character. Texts with zero bytes use the s suffix, which keeps the full
  // length. The last ones append a lone low surrogate, a value above U+10FFFF and half a UTF-16
  // unit to otherwise good text.
  const Case cases[] = {
      {"a: b\n\xc3\xa9t\xc3\xa9: c\xff\n", "yaml: line 2, column 7: invalid UTF-8 text"},
      {"a: \xc0\xaf\n", "yaml: line 1, column 4: invalid UTF-8 text"},      // overlong
      {"a: \xed\xa0\x80\n", "yaml: line 1, column 4: invalid UTF-8 text"},  // surrogate
      {"a: \xf4\x90\x80\x80\n", "yaml: line 1, column 4: invalid UTF-8 text"},
      {"a: \xe2\x82\n", "yaml: line 1, column 4: invalid UTF-8 text"},  // cut short
      // A directive with a broken character once kept the reader busy forever.
      {"%\xff\n", "yaml: line 1, column 2: invalid UTF-8 text"},
      {"%YAML 1.2\x80\n--- a\n", "yaml: line 1, column 10: invalid UTF-8 text"},
      // Control characters, also where the reader would take a zero byte for the end.
      {"a: b\x01"
       "c\n",
       "yaml: line 1, column 5: character U+0001 is not allowed in YAML text"},
      {"a: |-\x00 x\n"s, "yaml: line 1, column 6: character U+0000 is not allowed in YAML text"},
      {"# note\x7f\na: 1\n",
       "yaml: line 1, column 7: character U+007F is not allowed in YAML text"},
      {"a: \xc2\x9b\n", "yaml: line 1, column 4: character U+009B is not allowed in YAML text"},
      {"a: \xef\xbf\xbf\n", "yaml: line 1, column 4: character U+FFFF is not allowed in YAML text"},
      {Encode(U"a: b\x1b", 2, false, true),
       "yaml: line 1, column 5: character U+001B is not allowed in YAML text"},
      {Encode(U"a: 1", 2, false, true) + "\x00\xdc"s,
       "yaml: line 1, column 5: invalid UTF-16 text"},
      {Encode(U"a: 1", 4, true, true) + "\x00\x11\x00\x00"s,
       "yaml: line 1, column 5: invalid UTF-32 text"},
      {Encode(U"a: 1", 2, true, true) + "\x00"s, "yaml: line 1, column 5: invalid UTF-16 text"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.yaml);
    if (v) {
      ADD_FAILURE() << c.want << ": read as " << json::serialize(*v);
      continue;
    }
    EXPECT_EQ(v.error().Text(), c.want);
  }
}

TEST(YamlJsonTest, AliasesTakeTheLatestAnchorAndUnknownOnesAreErrors) {
  // An anchor name may be defined again; an alias takes the definition most recently seen before
  // it, here [2] rather than 1.
  EXPECT_EQ(json::serialize(MustParse("a: &x 1\nb: &x [2]\nc: *x\n")),
            R"({"a":1,"b":[2],"c":[2]})");
  auto v = Parse("a: 1\nb: *nowhere\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), R"(yaml: line 2, column 4: unknown anchor "nowhere")");
}

TEST(YamlJsonTest, HugeDocumentsAreRefusedByTheLimits) {
  Limits small;
  // The first text has 22 bytes and is refused. The second has exactly 16 and passes, so the bound
  // is inclusive.
  small.max_bytes = 16;
  auto v = Parse("key: 0123456789abcdef\n", small);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "yaml: line 1, column 1: document larger than 16 bytes");
  EXPECT_TRUE(Parse("key: 0123456789\n", small));

  // Anchors nested in anchors keep one copy per level: 20 levels around 100 values.
  std::string nested;
  // No alias appears in this text: the copies kept for the twenty anchors alone must count. Each
  // level holds the same 100 numbers, so over 2000 values are kept, above the bound of 1000 and
  // far below 100,000. The comma after the last number adds no item.
  for (int i = 0; i < 20; ++i) nested += "&a" + std::to_string(i) + " [";
  for (int i = 0; i < 100; ++i) nested += std::to_string(i) + ", ";
  nested += std::string(20, ']');
  Limits copies;
  copies.max_alias_values = 1000;
  v = Parse(nested, copies);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), HasSubstr("anchored nodes hold more than 1000 values"));
  copies.max_alias_values = 100'000;
  EXPECT_TRUE(Parse(nested, copies));
}

TEST(YamlJsonTest, WrittenYamlQuotesWhatWouldReadOtherwise) {
  // Each entry would lose its meaning or its exact characters if written bare, or is a near miss
  // such as "Y" and "off", which remain texts either way. The entry with a zero byte needs the sv
  // suffix, since a plain literal would end there.
  const std::string_view texts[] = {
      "- item",
      "? key",
      ": x",
      "#not a comment",
      "a #b",
      "a: b",
      "a:",
      "---",
      "...",
      "--- x",
      " lead",
      "trail ",
      "tab\there",
      "line\nbreak",
      "cr\rhere",
      "nul\0x"sv,
      "bell\a",
      "del\x7f",
      "quote\"s",
      "back\\slash",
      "it's",
      "&anchor",
      "*alias",
      "!tag",
      "|",
      ">",
      "%dir",
      "@at",
      "`tick`",
      "{a}",
      "[a]",
      "a,b",
      "é and ü",
      "next\u0085line",
      "ls\u2028ps\u2029",
      "bom\ufeff",
      "c1\u0080",
      "0o17",
      "0x1F",
      "1e3",
      ".inf",
      "-.5",
      "+1",
      "True",
      "NULL",
      "~",
      "Y",
      "off",
      "",
  };
  json::object obj;
  json::array list;
  // Every text is used as a key, as a mapping value and as a sequence item, because what needs
  // quotes can differ between these places.
  for (auto t : texts) {
    obj[t] = t;
    list.emplace_back(t);
  }
  // YAML limits an implicit key to 1024 characters, so this one has to be written in another form
  // and still read back.
  obj[std::string(1500, 'k')] = "a key too long to be written as an implicit key";
  // The rest covers sequences directly inside sequences, empty containers below a mapping, and
  // numbers at the edge of their types. The smallest 64-bit integer is written as a subtraction
  // because its digits without the sign do not fit a long long.
  json::value v = json::object{{"texts", obj},
                               {"list", list},
                               {"nested", json::array{json::array{1, json::array{2, 3}},
                                                      json::object{{"a", json::array{}},
                                                                   {"b", json::object{}},
                                                                   {"c", json::array{"x"}}}}},
                               {"ints", json::array{-9223372036854775807LL - 1, 0}},
                               {"floats", json::array{0.1, -0.0, 1e300, 5e-324}}};
  std::string text = ToYaml(v);
  auto back = Parse(text);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
  EXPECT_EQ(*back, v) << text;
  // Top-level scalars.
  for (const json::value& s : {json::value("yes"), json::value(nullptr), json::value(1.5),
                               json::value(json::array{}), json::value("multi\nline")}) {
    // At the top level there is no key or dash in front of the value, so the writer must also
    // produce a document that stands by itself.
    auto one = Parse(ToYaml(s));
    ASSERT_TRUE(one) << ToYaml(s);
    EXPECT_EQ(*one, s) << ToYaml(s);
  }
}

// A malformed block scalar on which the reader hands back a stray byte is refused, whatever
// follows the text in the caller's memory; well-formed block scalars keep their text.
TEST(YamlJsonTest, BlockScalarsHoldOnlyTheirSourcesText) {
  const std::string text = "  >\n  f\n   \n   : ";
  // Parse is given a view that ends before the filler, so the outcome must not depend on these
  // bytes. Different fillers are tried because a letter, a colon, a line feed and a zero byte
  // would each affect a reader running past the end in a different way.
  for (char after : {'X', ':', '\n', '\0'}) {
    const std::string buffer = text + std::string(8, after);
    auto got = Parse(std::string_view(buffer).substr(0, text.size()));
    // Either outcome is accepted. If a value comes back, it must survive being written and read
    // again and may hold only characters that occur in the source text; otherwise the error must
    // be the one for a malformed block scalar.
    if (got) {
      EXPECT_EQ(*got, *Parse(ToYaml(*got))) << int(after);
      const std::string s(got->as_string());
      EXPECT_EQ(s.find_first_not_of("f :\n"), std::string::npos) << int(after) << ": " << s;
    } else {
      EXPECT_NE(got.error().Text().find("malformed block scalar"), std::string::npos) << got.error().Text();
    }
  }
  // Inside a block scalar "more: x" is text, not a key. In the folded one the single break becomes
  // a space and the blank line becomes a line feed.
  EXPECT_EQ(*Parse("a: |\n  text\n  more: x\n"), json::parse(R"({"a":"text\nmore: x\n"})"));
  EXPECT_EQ(*Parse("a: >-\n  one\n  two\n\n  three\nb: 1\n"),
            json::parse(R"({"a":"one two\nthree","b":1})"));
}

}  // namespace
}  // namespace orvane::yamljson
