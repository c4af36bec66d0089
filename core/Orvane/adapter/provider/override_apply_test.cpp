/*
 * Exercises override expressions from program text to resulting mapping. A table of small programs
 * pins down results and exact error texts, and further tests cover the JSON entry points, the
 * expression list and concurrent use. Inputs are compared with a copy or a printed form taken
 * beforehand, because leaving the caller's value alone is part of what is tested.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "adapter/provider/override.h"
#include "adapter/provider/override_testing.h"

namespace orvane::adapter::provider {
namespace {

struct Case {
  std::string program;
  std::string input;
  std::string want;  // the resulting mapping (testing::Show form) or "error: ..."
};

// Turns any outcome into one string, so a table row can expect a mapping or an error in the same
// column. Compile failures get a prefix of their own and cannot pass for the evaluation error that
// a row expects.
std::string Apply(const std::string& program, const std::string& input) {
  auto e = OverrideExpr::New(program);
  if (!e) return "compile error: " + e.error().Text();
  auto r = e->Apply(testing::FromJsonText(input));
  if (!r) return "error: " + r.error().Text();
  return testing::Show(*r);
}

TEST(OverrideStatementTest, EdgeList) {
  // Some neighbouring rows differ on purpose. A plain path fails for index -3 on a two-element
  // list, while the parenthesised target (.a[-5]) on a one-element list selects nothing and leaves
  // the input alone. An assignment whose value has no result changes nothing, while a filter
  // statement without a result is an error.
  const std::vector<Case> cases = {
      {".udp = true", "{\"name\": \"a\"}", "{\"name\":\"a\",\"udp\":true}"},
      {".a.b = 1", "{}", "{\"a\":{\"b\":1}}"},
      {".a[3] = 1", "{\"a\": [0]}", "{\"a\":[0,null,null,1]}"},
      {".a[-1] = 9", "{\"a\": [1, 2]}", "{\"a\":[1,9]}"},
      {".a[-3] = 9", "{\"a\": [1, 2]}", "error: update .a[-3]: array index -3 is out of range"},
      {".a[0] = 1 | .b.c = 1", "{\"a\": \"s\", \"b\": 5}", "{\"a\":\"s\",\"b\":5}"},
      {".x |= .", "{}", "{\"x\":null}"},
      {".n |= select(. > 5)", "{\"n\": 3}", "{\"n\":3}"},
      {".n |= select(. > 5) + 1", "{\"n\": 7}", "{\"n\":8}"},
      {".a = (.b | select(. == 1))", "{\"b\": 2}", "{\"b\":2}"},
      {".a = (.b, .c)", "{}", "error: expression produced 2 results; collect them with [...]"},
      {". = 1", "{}", "error: root expression must produce a mapping, got !!int"},
      {". |= [.]", "{}", "error: root expression must produce a mapping, got !!seq"},
      {". = {\"name\": \"x\"}", "{\"a\": 1, \"name\": \"y\"}", "{\"name\":\"x\"}"},
      {". |= . + {\"b\": 2}", "{\"a\": 1}", "{\"a\":1,\"b\":2}"},
      {"(.alpn[] | select(. == \"h2\")) = \"h3\"", "{\"alpn\": [\"h2\", \"http/1.1\", \"h2\"]}",
       "{\"alpn\":[\"h3\",\"http/1.1\",\"h3\"]}"},
      {"(.alpn[] | select(. == \"h2\")) = \"h3\"", "{\"name\": \"a\"}", "{\"name\":\"a\"}"},
      {"(.[] | select(. == null)) = 0", "{\"b\": null, \"a\": null, \"c\": 1}",
       "{\"a\":0,\"b\":0,\"c\":1}"},
      {"(.a | select(.x) | .y) = 1", "{\"a\": {\"x\": true}}", "{\"a\":{\"x\":true,\"y\":1}}"},
      {"(.a | select(.x) | .y) = 1", "{\"a\": {\"x\": false}}", "{\"a\":{\"x\":false}}"},
      {"(.a[5]) = 1", "{\"a\": [0]}", "{\"a\":[0,null,null,null,null,1]}"},
      {"(.a[-5]) = 1", "{\"a\": [0]}", "{\"a\":[0]}"},
      {"(.s[0]) = 1 | (.m.k.q) = 2", "{\"s\": \"x\", \"m\": {}}",
       "{\"m\":{\"k\":{\"q\":2}},\"s\":\"x\"}"},
      {"(.a[]) += \"x\"", "{\"a\": [\"p\", {}]}",
       "error: update selected path: cannot add mapping and !!str"},
      {"(.) = {\"z\": 1}", "{\"a\": 1}", "{\"z\":1}"},
      {"(.) = 1", "{\"a\": 1}", "error: root expression must produce a mapping, got !!int"},
      {"del(.a[0], .a[1])", "{\"a\": [1, 2, 3]}", "{\"a\":[3]}"},
      {"del(.a[-1], .a[0])", "{\"a\": [1, 2, 3]}", "{\"a\":[2]}"},
      {"del(.a[5]) | del(.missing) | del(.s.b) | del(.a.x)", "{\"a\": [1], \"s\": \"t\"}",
       "{\"a\":[1],\"s\":\"t\"}"},
      {"del(.a[])", "{\"a\": [1, 2]}", "{\"a\":[]}"},
      {"del(.a[])", "{\"a\": {\"x\": 1}}", "{\"a\":{}}"},
      {"del(.[])", "{\"a\": 1, \"b\": 2}", "{}"},
      {"del(.a[].x, .b)", "{\"a\": [{\"x\": 1, \"y\": 2}, 3], \"b\": 1}", "{\"a\":[{\"y\":2},3]}"},
      {"del(.[].x)", "{\"a\": {\"x\": 1}, \"b\": {\"x\": 2, \"y\": 3}}",
       "{\"a\":{},\"b\":{\"y\":3}}"},
      {"{\"name\": .name, \"type\": \"direct\"}", "{\"name\": \"n\", \"server\": \"s\"}",
       "{\"name\":\"n\",\"type\":\"direct\"}"},
      {"select(.type == \"ss\")", "{\"type\": \"vmess\"}",
       "error: filter expression produced no result; a mapping is required"},
      {"select(.type == \"ss\") | .udp = true", "{\"type\": \"ss\"}",
       "{\"type\":\"ss\",\"udp\":true}"},
      {".", "{\"a\": [1]}", "{\"a\":[1]}"},
      {".name", "{\"name\": \"n\"}", "error: filter expression must produce a mapping, got !!str"},
      {".port += 1 | .name |= \"x-\" + . | .tags -= [\"a\"] | .opts *= {\"b\": 2}",
       "{\"port\": 1, \"name\": \"n\", \"tags\": [\"a\", \"b\"], \"opts\": {\"a\": 1}}",
       "{\"name\":\"x-n\",\"opts\":{\"a\":1,\"b\":2},\"port\":2,\"tags\":[\"b\"]}"},
      {".a = .b | .a.x = 9", "{\"b\": {\"x\": 1}}", "{\"a\":{\"x\":9},\"b\":{\"x\":1}}"},
      {".udp = true | del(.tfo) | .name |= . + \"-x\"", "{\"name\": \"n\", \"tfo\": true}",
       "{\"name\":\"n-x\",\"udp\":true}"},
      {".a = 1 | .b = (1, 2) | .c = 3", "{}",
       "error: expression produced 2 results; collect them with [...]"},
      {".p = .port == 443", "{\"port\": 443.0}", "{\"p\":false,\"port\":443f}"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // program text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(Apply(c.program, c.input), c.want) << c.program;
}

TEST(OverrideStatementTest, UpdateErrorKeepsCause) {
  auto e = OverrideExpr::New(".a[-3] = 9");
  ASSERT_TRUE(e);
  auto r = e->Apply(testing::FromJsonText("{\"a\": [1, 2]}"));
  ASSERT_FALSE(r);
  // The "update .a[-3]: " prefix is added by wrapping, so the bare cause must still be reachable
  // as the single wrapped error.
  ASSERT_EQ(r.error().Unwrap().size(), 1u);
  EXPECT_EQ(r.error().Unwrap()[0].Text(), "array index -3 is out of range");
}

TEST(OverrideApplyTest, JsonInputIsNeverChanged) {
  // The value of "big" is the largest uint64, beyond the int64 range, so it checks that the
  // conversion to OverrideValue and back keeps unsigned integers exact.
  auto proxy = boost::json::parse(
                   R"({"name":"hk","type":"ss","port":443,"alpn":["h2","http/1.1"],)"
                   R"("ws-opts":{"path":"/","headers":{"Host":"a"}},"big":18446744073709551615})")
                   .as_object();
  const auto pristine = proxy;
  auto e = OverrideExpr::New(
      ".udp = true | .name |= \"x-\" + . | (.alpn[] | select(. == \"h2\")) = \"h3\" | "
      "del(.ws-opts.headers) | .port += 1");
  ASSERT_TRUE(e);
  auto r = e->Apply(static_cast<const boost::json::object&>(proxy));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(proxy, pristine);
  // The keys come out in sorted order although the input starts with "name", because the result is
  // rebuilt from an OverrideMap. The port goes from 443 to 444, and the deletion leaves "ws-opts"
  // with its path alone.
  EXPECT_EQ(boost::json::serialize(*r),
            R"({"alpn":["h3","http/1.1"],"big":18446744073709551615,"name":"x-hk",)"
            R"("port":444,"type":"ss","udp":true,"ws-opts":{"path":"/"}})");

  // ApplyTo replaces only on success.
  auto failing = OverrideExpr::New(".udp = true | . = 1");
  // The first statement succeeds and the second fails, so an ApplyTo that wrote intermediate
  // results would leave "udp" behind in proxy.
  ASSERT_TRUE(failing);
  EXPECT_FALSE(failing->ApplyTo(proxy));
  EXPECT_EQ(proxy, pristine);
  EXPECT_TRUE(e->ApplyTo(proxy));
  EXPECT_EQ(proxy.at("port").as_int64(), 444);
}

TEST(OverrideApplyTest, ExpressionListReportsPositionAndText) {
  // The failing expression comes last, at zero-based position 2, so two successful ones have
  // already produced results that must not reach proxy. Its trailing "# bad" shows that the error
  // quotes the source text verbatim, comment included.
  std::vector<OverrideExpr> exprs{*OverrideExpr::New(".a = 1"), *OverrideExpr::New(".b = 2"),
                                  *OverrideExpr::New(". = \"x\"  # bad")};
  auto proxy = boost::json::parse(R"({"name":"n"})").as_object();
  const auto pristine = proxy;
  auto s = ApplyOverrideExprs(exprs, proxy);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "override-expr[2] \". = \\\"x\\\"  # bad\": root expression must produce a mapping, "
            "got !!str");
  EXPECT_EQ(proxy, pristine);
  // Without the failing entry the same list succeeds, and both remaining expressions show up in
  // one result.
  exprs.pop_back();
  ASSERT_TRUE(ApplyOverrideExprs(exprs, proxy));
  EXPECT_EQ(boost::json::serialize(proxy), R"({"a":1,"b":2,"name":"n"})");
}

// One compiled expression applied from 8 threads at once: every thread must see exactly the
// single-threaded result, and the shared input must stay as it was.
TEST(OverrideApplyTest, OneExpressionManyThreads) {
  // Mixes a regular expression, a list append, a selected target and entry filtering, so that
  // shared nodes of several kinds are read at once. For the name "hk-01" the group r is "hk" and
  // $2 is "01", which gives "hk_01"; .n counts the three alpn entries.
  auto e = OverrideExpr::New(
      ".name |= sub(\"^(?<r>[a-z]+)-(\\\\d+)$\"; \"${r}_$2\") | .tags += [\"t\"] | "
      "(.alpn[] | select(test(\"^h\"))) |= upcase | .n = (.alpn | length) | "
      "with_entries(select(.key != \"drop\"))");
  ASSERT_TRUE(e) << e.error().Text();
  auto input = testing::FromJsonText(
      R"({"name":"hk-01","tags":["a"],"alpn":["h2","x","h3"],"drop":1,"keep":{"k":[1,2]}})");
  // Computed before any thread starts, this is the reference for all of them.
  auto want = e->Apply(input);
  ASSERT_TRUE(want);
  EXPECT_EQ(testing::Show(*want),
            R"({"alpn":["H2","x","H3"],"keep":{"k":[1,2]},"n":3,"name":"hk_01","tags":["a","t"]})");
  std::string pristine = testing::Show(input);
  // The threads just count differences, and the assertion runs once after the join. They capture
  // e, input and want by reference, so the join must come before those go out of scope.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto r = e->Apply(input);
        if (!r || !OverrideEqual(*r, *want)) mismatches++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(testing::Show(input), pristine);
}

}  // namespace
}  // namespace orvane::adapter::provider
