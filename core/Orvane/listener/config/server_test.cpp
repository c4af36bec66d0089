#include "listener/config/server.h"

#include <gtest/gtest.h>

namespace orvane::listener::config {
namespace {

TEST(ServerRecords, GoldenText) {
  ShadowsocksServer ss{.enable = true,
                       .listen = "0.0.0.0:8388,0.0.0.0:8389",
                       .password = "pw",
                       .cipher = "aes-128-gcm",
                       .udp = true,
                       .mux_option = {.padding = true, .brutal = {.enabled = true, .up = "50"}},
                       .simple_obfs = {.enable = false, .mode = "tls"}};
  EXPECT_EQ(ss.String(),
            R"({"Enable":true,"Listen":"0.0.0.0:8388,0.0.0.0:8389","Password":"pw",)"
            R"("Cipher":"aes-128-gcm","Udp":true,)"
            R"("mux-option":{"padding":true,"brutal":{"enabled":true,"up":"50"}},)"
            R"("shadow-tls":{"Enable":false},"res-tls":{"Enable":false},)"
            R"("jls-config":{"Enable":false},"kcp-tun":{"Enable":false},)"
            R"("simple-obfs":{"Enable":false,"Mode":"tls"}})");
  // The controller's copy masks the password and nothing else.
  auto red = ss.RedactedString();
  EXPECT_EQ(red.find("\"pw\""), std::string::npos);
  ss.password = "******";
  EXPECT_EQ(red, ss.String());

  TrojanServer tj{.enable = true,
                  .listen = "127.0.0.1:443",
                  .users = {{"a", "p1"}, {"b", "p2"}},
                  .allow_insecure = true,
                  .ss_option = {.enabled = true, .password = "x"}};
  EXPECT_EQ(tj.String(),
            R"({"Enable":true,"Listen":"127.0.0.1:443",)"
            R"("Users":[{"Username":"a","Password":"p1"},{"Username":"b","Password":"p2"}],)"
            R"("WsPath":"","GrpcServiceName":"","Certificate":"","PrivateKey":"",)"
            R"("ClientAuthType":"","ClientAuthCert":"","EchKey":"","AllowInsecure":true,)"
            R"("shadow-tls":{"Enable":false},"res-tls":{"Enable":false},)"
            R"("jls-config":{"Enable":false},"reality-config":{"PrivateKey":""},)"
            R"("MuxOption":{"brutal":{"enabled":false}},)"
            R"("TrojanSSOption":{"Enabled":true,"Method":"","Password":"x"}})");
  // One more user changes the text.
  auto before = tj.String();
  tj.users.push_back({"c", "p3"});
  EXPECT_NE(tj.String(), before);
}

}  // namespace
}  // namespace orvane::listener::config
