#include "helper/src/service/hub/validate.h"

#include <gtest/gtest.h>

namespace velora::helper {
namespace {

TEST(ValidateTest, SessionIdsAndCoreAddresses) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  struct Row {
    std::string text;
    bool session, address;
  } rows[] = {
      {good, true, false},
      {good.substr(1), false, false},
      {good + "0", false, false},
      {"0123456789ABCDEF0123456789abcdef", false, false},
      {"0123456789abcdeg0123456789abcdef", false, false},
      {"\\\\.\\pipe\\PondelCore_" + good, false, true},
      {"\\\\.\\pipe\\pondelcore_" + good, false, false},
      {"\\\\.\\pipe\\PondelCore_" + good.substr(1), false, false},
      {"\\\\.\\pipe\\PondelCore_" + good + "0", false, false},
      {"x\\\\.\\pipe\\PondelCore_" + good, false, false},
      {"\\\\.\\pipe\\PondelCore_0123456789abcdef0123456789abcdeF", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_session_id(r.text), r.session) << r.text;
    EXPECT_EQ(is_core_address(r.text), r.address) << r.text;
  }
}

TEST(ValidateTest, StrictObjects) {
  const std::vector<std::string_view> keys = {"address", "sessionId"};
  struct Row {
    std::string body;
    bool ok;
  } rows[] = {
      {R"({"address":"a","sessionId":"b"})", true},
      {" \n{\"sessionId\":\"b\", \"address\":\"a\"}\t ", true},
      {R"({"address":"a\u0041","sessionId":"b"})", true},
      {R"({"address":"a","sessionId":"b","sessionId":"b"})", false},
      {R"({"address":"a","address":"a","sessionId":"b"})", false},
      {R"({"address":"a"})", false},
      {R"({"address":"a","sessionId":"b","x":"c"})", false},
      {R"({"address":"a","sessionId":1})", false},
      {R"({"address":"a","sessionId":null})", false},
      {R"({"address":{"x":"y"},"sessionId":"b"})", false},
      {R"({"address":["a"],"sessionId":"b"})", false},
      {R"({"address":"a","sessionId":"b"}x)", false},
      {R"({"address":"a","sessionId":"b"}{})", false},
      {R"(["a"])", false},
      {R"("a")", false},
      {"", false},
      {R"({"address":"a","sessionId":"b")", false},
      {"{\"address\":\"\xff\",\"sessionId\":\"b\"}", false},
  };
  for (const auto& r : rows) {
    auto got = parse_strict_object(r.body, keys);
    EXPECT_EQ(got.has_value(), r.ok) << r.body;
  }
  auto got = parse_strict_object(R"({"address":"a\\b","sessionId":"c"})", keys);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["address"], "a\\b");
  EXPECT_EQ((*got)["sessionId"], "c");
}

TEST(ValidateTest, PingQueries) {
  struct Row {
    std::optional<std::string_view> query;
    std::optional<std::string> digest;
  } rows[] = {
      {"coreSha256=abc", "abc"},          {"coreSha256=a%62c", "abc"},
      {"coreSha256=a+b", "a b"},          {"coreSha256=", ""},
      {std::nullopt, std::nullopt},       {"coreSha256=a&coreSha256=a", std::nullopt},
      {"coreSha256=a&x=1", std::nullopt}, {"x=1", std::nullopt},
      {"coreSha256=%zz", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parse_ping_query(r.query), r.digest) << r.query.value_or("(none)");
  }
}

}  // namespace
}  // namespace velora::helper
