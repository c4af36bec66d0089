#include "app/config/groups.h"

#include <gtest/gtest.h>

#include "app/models/codec.h"

namespace velora::manager {
namespace {

TEST(GroupsTest, GroupsInTheCoresOrderWithTheirMembersRecords) {
  auto data = models::parseJson(R"({
    "proxies": {
      "GLOBAL": {"name":"GLOBAL","type":"Selector","all":["Proxy","DIRECT"],"now":"Proxy"},
      "Proxy": {"name":"Proxy","type":"Selector","all":["a","gone","b"],"now":"a"},
      "Auto": {"name":"Auto","type":"URLTest","all":["b"],"now":"b","hidden":true},
      "a": {"name":"a","type":"Shadowsocks"},
      "b": {"name":"b","type":"Vmess"},
      "DIRECT": {"name":"DIRECT","type":"Direct"},
      "Odd": {"name":"Odd","type":"Relay","all":"not a list"}
    },
    "all": ["GLOBAL", "a", "Auto", "Proxy", "missing", "Odd"]})");
  ASSERT_TRUE(data);
  auto groups = groupsFromProxies(*data);
  ASSERT_TRUE(groups) << groups.error().Text();
  ASSERT_EQ(groups->size(), 4u);
  EXPECT_EQ((*groups)[0].name, "GLOBAL");
  EXPECT_EQ((*groups)[1].name, "Auto");
  EXPECT_EQ((*groups)[1].hidden, std::optional<bool>(true));
  EXPECT_EQ((*groups)[2].name, "Proxy");
  EXPECT_EQ((*groups)[3].name, "Odd");
  EXPECT_TRUE((*groups)[3].all.empty());
  const auto& members = (*groups)[2].all;
  ASSERT_EQ(members.size(), 2u);  // "gone" has no object
  EXPECT_EQ(members[0].name, "a");
  EXPECT_EQ(members[0].type, "Shadowsocks");
  EXPECT_EQ(members[1].name, "b");
  EXPECT_EQ((*groups)[0].all[1].type, "Direct");

  auto empty = models::parseJson(R"({"proxies":{},"all":["x"]})");
  EXPECT_TRUE(groupsFromProxies(*empty)->empty());
  // A group whose record cannot be read fails the list.
  auto bad = models::parseJson(R"({"proxies":{"G":{"name":"G","type":"Selector","all":[],"now":5}},
                                   "all":["G"]})");
  EXPECT_FALSE(groupsFromProxies(*bad));
}

}  // namespace
}  // namespace velora::manager
