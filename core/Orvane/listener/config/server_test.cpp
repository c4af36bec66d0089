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
            R"("shadow-tls":{"Enable":false},"res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""},)"
            R"("jls-config":{"Enable":false},"kcp-tun":{"enable":false},)"
            R"("simple-obfs":{"Enable":false,"Mode":"tls"}})");
  // The controller's copy masks the password and nothing else.
  auto red = ss.RedactedString();
  EXPECT_EQ(red.find("\"pw\""), std::string::npos);
  ss.password = "******";
  EXPECT_EQ(red, ss.String());

  // An enabled kcptun layer is written whole, unset values as zero; the controller's copy masks
  // its key as well.
  ss.password = "pw";
  ss.kcp_tun = {.enable = true, .config = {.key = "kcp-secret", .crypt = "none", .conn = 2,
                                           .no_comp = true, .smux_ver = 2}};
  const std::string text = ss.String();
  EXPECT_NE(text.find(R"("kcp-tun":{"enable":true,"key":"kcp-secret","crypt":"none","mode":"",)"
                      R"("conn":2,"autoexpire":0,"scavengettl":0,"mtu":0,"ratelimit":0,)"
                      R"("sndwnd":0,"rcvwnd":0,"datashard":0,"parityshard":0,"dscp":0,)"
                      R"("nocomp":true,"acknodelay":false,"nodelay":0,"interval":0,"resend":0,)"
                      R"("nc":0,"sockbuf":0,"smuxver":2,"smuxbuf":0,"framesize":0,)"
                      R"("streambuf":0,"keepalive":0},)"),
            std::string::npos)
      << text;
  EXPECT_EQ(ss.RedactedString().find("kcp-secret"), std::string::npos);
  ss.kcp_tun.config.mtu = 1200;
  EXPECT_NE(ss.String(), text);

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
            R"("shadow-tls":{"Enable":false},"res-tls":{"Enable":false,"Dest":"","Password":"","RestlsScript":"","MinRecordLen":0,"RateLimit":0,"Proxy":""},)"
            R"("jls-config":{"Enable":false},"reality-config":{"PrivateKey":""},)"
            R"("MuxOption":{"brutal":{"enabled":false}},)"
            R"("TrojanSSOption":{"Enabled":true,"Method":"","Password":"x"}})");
  // One more user changes the text.
  auto before = tj.String();
  tj.users.push_back({"c", "p3"});
  EXPECT_NE(tj.String(), before);
}

// An enabled ShadowTLS record is written whole (a change of any key rebuilds the server); the
// controller's copy masks its passwords too.
TEST(ServerRecords, ShadowTLSText) {
  ShadowsocksServer ss{.enable = true, .listen = "127.0.0.1:1", .password = "pw", .cipher = "x"};
  ss.shadow_tls = {.enable = true,
                   .version = 3,
                   .password = "v2-secret",
                   .users = {{"a", "user-secret"}},
                   .handshake = {"site.test:443", "DIRECT"},
                   .handshake_for_server_name = {{"cdn.test", {"cdn.test:443", ""}}},
                   .strict_mode = true,
                   .wildcard_sni = "authed"};
  const auto text = ss.String();
  EXPECT_NE(text.find(R"("shadow-tls":{"Enable":true,"Version":3,"Password":"v2-secret",)"
                      R"("Users":[{"Name":"a","Password":"user-secret"}],)"
                      R"("Handshake":{"Dest":"site.test:443","Proxy":"DIRECT"},)"
                      R"("HandshakeForServerName":{"cdn.test":{"Dest":"cdn.test:443","Proxy":""}},)"
                      R"("StrictMode":true,"WildcardSNI":"authed"})"),
            std::string::npos)
      << text;
  auto red = ss.RedactedString();
  EXPECT_EQ(red.find("secret"), std::string::npos) << red;
  ss.shadow_tls.wildcard_sni = "all";
  EXPECT_NE(ss.String(), text);
}

// A REALITY record with its private key is written whole, field names as keys (a change of any
// key rebuilds the server); the controller's copy of the VMess record masks the key.
TEST(ServerRecords, RealityText) {
  VmessServer vm{.enable = true, .listen = "127.0.0.1:1", .users = {{"u", "uuid-secret", 0}}};
  vm.reality_config = {.dest = "site.test:443",
                       .private_key = "key-secret",
                       .short_id = {"", "ab"},
                       .server_names = {"site.test"},
                       .max_time_difference = 1000000,
                       .proxy = "P",
                       .limit_fallback_upload = {1, 2, 3},
                       .limit_fallback_download = {4, 5, 6}};
  const std::string text = vm.String();
  EXPECT_NE(text.find(R"("reality-config":{"Dest":"site.test:443","PrivateKey":"key-secret",)"
                      R"("ShortID":["","ab"],"ServerNames":["site.test"],"MaxTimeDifference":1000000,)"
                      R"("Proxy":"P","LimitFallbackUpload":{"AfterBytes":1,"BytesPerSec":2,"BurstBytesPerSec":3},)"
                      R"("LimitFallbackDownload":{"AfterBytes":4,"BytesPerSec":5,"BurstBytesPerSec":6}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(vm.RedactedString().find("secret"), std::string::npos) << vm.RedactedString();
  vm.reality_config.limit_fallback_download.after_bytes = 7;
  EXPECT_NE(vm.String(), text);
}

}  // namespace
}  // namespace orvane::listener::config
