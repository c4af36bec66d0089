// The `snell` entry of `listeners`: the version default written into the record (so an entry
// without it equals one with 4), the version check, the obfs check, and the record text.
#include "listener/snell/inbound.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "listener/listener.h"

namespace orvane::listener::snell {
namespace {

constant::InboundListenerPtr Parse(const std::string& extra, std::string* error = nullptr) {
  auto l = listener::BuiltinTypes()->Parse(
      boost::json::parse(R"({"name":"s","type":"snell","listen":"127.0.0.1","port":7000,"psk":"k")" +
                         extra + "}")
          .as_object());
  if (!l) {
    if (error) *error = l.error().Text();
    return nullptr;
  }
  return *l;
}

TEST(SnellInbound, VersionDefaultAndChecks) {
  auto absent = Parse("");
  auto four = Parse(R"(,"version":4)");
  auto five = Parse(R"(,"version":5)");
  ASSERT_TRUE(absent && four && five);
  EXPECT_TRUE(absent->Config()->Equal(*four->Config()));
  EXPECT_FALSE(absent->Config()->Equal(*five->Config()));
  for (const char* v : {"6", "-1"}) {
    std::string err;
    EXPECT_FALSE(Parse(std::string(R"(,"version":)") + v, &err));
    EXPECT_EQ(err, std::string("snell inbound version ") + v + " is not supported");
  }
  auto no_psk = listener::BuiltinTypes()->Parse(
      boost::json::parse(R"({"name":"s","type":"snell","port":7000})").as_object());
  ASSERT_FALSE(no_psk);
  EXPECT_NE(no_psk.error().Text().find("unset fields: psk"), std::string::npos)
      << no_psk.error().Text();
  // An unknown obfs mode is found with the entry, which is read (the rest of its profile
  // applies) and refuses to listen, opening nothing.
  auto bogus = Parse(R"(,"obfs-opts":{"mode":"websocket"})");
  ASSERT_TRUE(bogus);
  auto st = bogus->Listen(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "snell inbound obfs mode error: websocket");
  EXPECT_EQ(bogus->Address(), "");
}

TEST(SnellInbound, RecordText) {
  auto o = std::make_shared<SnellOption>();
  o->psk = "k";
  o->version = 4;
  o->obfs_opts.mode = "tls";
  EXPECT_EQ(BuildServer(*o, "127.0.0.1:7000").String(),
            R"({"Listen":"127.0.0.1:7000","Psk":"k","Version":4,"UDP":true,"ObfsMode":"tls",)"
            R"("ObfsHost":"","shadow-tls":{"Enable":false},"res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""},)"
            R"("jls-config":{"Enable":false}})");
}

}  // namespace
}  // namespace orvane::listener::snell
