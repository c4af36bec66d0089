/*
 * Checks the ordered map through its hash lookup, its linked list and its JSON and YAML forms. The
 * tests build a small map, change or parse it, and compare the keys read in list order with a
 * short string such as "bacd". That string is read in both directions, so a move that repairs only
 * one of the two links fails. The document tests also compare exact output and error texts, and
 * tie the nesting limit of the JSON reader to that of the YAML bridge.
 */
#include "common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/yamljson/yamljson.h"

namespace orvane::orderedmap {
namespace {

namespace json = boost::json;

template <class M>
std::string Keys(const M& m) {
  // The keys are joined without a separator, so the result is unambiguous only for one-letter
  // keys, as the tests here use.
  std::string out;
  for (auto* p = m.Oldest(); p; p = p->Next()) out += p->Key;
  // Walk back as well, so that both links are checked.
  std::string back;
  // Inserting at the front undoes the backward order: for a, b, c the walk meets c, b, a and
  // builds "c", "bc", "abc".
  for (auto* p = m.Newest(); p; p = p->Prev()) back.insert(0, p->Key);
  EXPECT_EQ(out, back);
  return out;
}

TEST(OrderedMapTest, SetGetDeleteKeepInsertionOrder) {
  OrderedMap<std::string, int> m;
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Oldest(), nullptr);
  EXPECT_EQ(m.Set("b", 1), std::make_pair(0, false));
  // A new key goes to the back, so after this the order is b, a, and the two pairs added next
  // follow as c, d.
  m.Set("a", 2);
  m.AddPairs({{"c", 3}, {"d", 4}});
  EXPECT_EQ(m.Set("b", 9), std::make_pair(1, true));  // replaced in place, not moved
  EXPECT_EQ(Keys(m), "bacd");
  EXPECT_EQ(m.Get("b"), std::make_pair(9, true));
  EXPECT_EQ(m.Value("zz"), std::nullopt);

  // "b" is the front pair, so this also checks that Unlink moves the front pointer on to "a".
  EXPECT_EQ(m.Delete("b"), std::make_pair(9, true));
  EXPECT_EQ(m.Oldest()->Key, "a");
  // A second delete finds nothing and answers with the zero value and false; the length must stay
  // 3.
  EXPECT_EQ(m.Delete("b"), std::make_pair(0, false));
  EXPECT_EQ(m.Len(), 3u);
  EXPECT_EQ(Keys(m), "acd");
}

TEST(OrderedMapTest, MovingPairs) {
  OrderedMap<std::string, int> m;
  m.AddPairs({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  // Each step starts from the order the previous one left: abcd, cabd, abdc, dabc, abcd. Taking
  // out one line changes what all later lines expect.
  ASSERT_TRUE(m.MoveToFront("c"));
  EXPECT_EQ(Keys(m), "cabd");
  ASSERT_TRUE(m.MoveToBack("c"));
  EXPECT_EQ(Keys(m), "abdc");
  EXPECT_EQ(m.GetAndMoveToFront("d").value(), 4);
  EXPECT_EQ(Keys(m), "dabc");
  EXPECT_EQ(m.GetAndMoveToBack("d").value(), 4);
  EXPECT_EQ(Keys(m), "abcd");
  ASSERT_TRUE(m.MoveBefore("d", "a"));
  EXPECT_EQ(Keys(m), "dabc");
  // "c" is the last pair at this point, so linking after it must also move the back pointer to
  // "d".
  ASSERT_TRUE(m.MoveAfter("d", "c"));
  EXPECT_EQ(Keys(m), "abcd");
  ASSERT_TRUE(m.MoveAfter("a", "b"));
  EXPECT_EQ(Keys(m), "bacd");
  ASSERT_TRUE(m.MoveBefore("c", "d"));  // already there
  // Moving a pair beside itself has to return early. Unlinking it first and then linking it to
  // itself would leave a pair that points at itself.
  ASSERT_TRUE(m.MoveBefore("a", "a"));  // itself
  EXPECT_EQ(Keys(m), "bacd");

  EXPECT_EQ(m.MoveAfter("a", "zz").error().Text(), "missing key: zz");
  // Both keys are missing here; the text names "yy" because the key is looked up before the mark.
  EXPECT_EQ(m.MoveBefore("yy", "zz").error().Text(), "missing key: yy");
  EXPECT_EQ(m.GetAndMoveToFront("q").error().Text(), "missing key: q");
  EXPECT_EQ(Keys(m), "bacd");
}

TEST(OrderedMapTest, JsonKeepsOrderAndMerges) {
  Map m;
  EXPECT_EQ(MarshalJSON(m), "null");
  // The repeated "b" replaces the value 1 by 3 but keeps the first place, so the order is "ba" and
  // not "ab".
  ASSERT_TRUE(UnmarshalJSON(m, R"( {"b": 1, "a": {"x": [true, null]}, "b": 3} )"));
  EXPECT_EQ(Keys(m), "ba");
  EXPECT_EQ(m.Get("b").first, json::value(3));
  ASSERT_TRUE(UnmarshalJSON(m, R"({"c":"<new>","a":1.5})"));  // merges into the present pairs
  EXPECT_EQ(Keys(m), "bac");
  EXPECT_EQ(MarshalJSON(m), "{\"b\"\n:3\n,\"a\"\n:1.5\n,\"c\"\n:\"\\u003cnew\\u003e\"\n}");

  Map back;
  ASSERT_TRUE(UnmarshalJSON(back, MarshalJSON(m)));
  EXPECT_EQ(Keys(back), "bac");
  EXPECT_EQ(back.Get("c").first, json::value("<new>"));

  struct Case {
    std::string_view in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"[1]", "expect JSON object open with '{'"},
           {"\"x\"", "expect JSON object open with '{'"},
           {"{1:2}", "key must be a string, got float64\n"},
           {"{\"a\":1 \"b\":2}", "expect JSON object close with '}'"},
       }) {
    Map bad;
    auto st = UnmarshalJSON(bad, c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  Map partial;
  // The literal breaks off inside the second value, after the pair "a" has already been stored.
  EXPECT_FALSE(UnmarshalJSON(partial, R"({"a":1,"b":tru})"));
  EXPECT_EQ(Keys(partial), "a");  // pairs stored before the error stay
}

// A document may nest as deep as the YAML bridge allows, and no deeper, whichever way it comes:
// the map reads back what it writes at every depth up to the limit (once it refused depth 33).
TEST(OrderedMapTest, JsonNestsAsDeepAsYaml) {
  auto nested = [](size_t depth) {  // a map whose value makes the document `depth` levels deep
    json::value v = "leaf";
    // The map itself is level 1 and each pass adds one more. Depth 2 gives {"v":["leaf"]}, and
    // depth 3 gives {"v":{"k":["leaf"]}}.
    for (size_t d = 1; d < depth; ++d)
      v = (d % 2) ? json::value(json::array{v}) : json::object{{"k", v}};
    Map m;
    m.Set("v", v);
    return m;
  };
  for (size_t depth : {size_t{2}, size_t{32}, size_t{33}, size_t{34}, size_t{100}, size_t{255},
                       yamljson::kMaxDepth}) {
    Map m = nested(depth);
    const std::string text = MarshalJSON(m);
    Map back;
    auto st = UnmarshalJSON(back, text);
    ASSERT_TRUE(st) << depth << ": " << st.error().Text();
    EXPECT_EQ(back.Get("v").first, m.Get("v").first) << depth;
    // The bridge must accept the same text, which ties the two limits together.
    EXPECT_TRUE(yamljson::Parse(text)) << depth;
  }
  for (size_t depth : {yamljson::kMaxDepth + 1, yamljson::kMaxDepth + 40}) {
    const std::string text = MarshalJSON(nested(depth));
    Map back;
    EXPECT_FALSE(UnmarshalJSON(back, text)) << depth;
    EXPECT_FALSE(yamljson::Parse(text)) << depth;
  }
}

TEST(OrderedMapTest, YamlMappingsOnly) {
  auto doc = yamljson::Parse(R"(
nameserver-policy:
  "geosite:cn": [114.114.114.114]
  "+.example.org": 1.1.1.1
  "rule-set:ads": rcode://success
)");
  ASSERT_TRUE(doc);
  Map m;
  ASSERT_TRUE(UnmarshalYAML(m, doc->at("nameserver-policy")));
  EXPECT_EQ(m.Oldest()->Key, "geosite:cn");
  EXPECT_EQ(m.Newest()->Key, "rule-set:ads");
  // The addresses are unquoted in the YAML, yet they must come out as JSON strings, with the
  // sequence kept as an array.
  EXPECT_EQ(
      json::serialize(MarshalYAML(m)),
      R"({"geosite:cn":["114.114.114.114"],"+.example.org":"1.1.1.1","rule-set:ads":"rcode://success"})");

  Map bad;
  EXPECT_EQ(UnmarshalYAML(bad, json::value("x")).error().Text(),
            "pipeline must contain YAML mapping, has 8");
  EXPECT_EQ(UnmarshalYAML(bad, json::array{1}).error().Text(),
            "pipeline must contain YAML mapping, has 2");
}

}  // namespace
}  // namespace orvane::orderedmap
