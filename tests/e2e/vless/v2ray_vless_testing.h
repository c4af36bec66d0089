// The Debian v2ray binary (a black box) as a VLESS server on loopback: one user, inbounds over
// TCP, TLS (a leaf of the test's own CA, ca.pem in dir), websocket and websocket with TLS.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/peers.h"

namespace velora::e2e {

inline constexpr const char* kVlessUser = "6c1a3b52-7d0e-4f4c-9a61-2f5b8c0d9e17";

struct V2rayVless {
  TempDir dir;
  Child child;
  int tcp = 0, tls = 0, ws = 0, wss = 0;
  bool Start() {
    if (!MakeCerts(dir)) return false;
    std::vector<int> ports;
    child = StartPeer(
        {Listen::kTcp, Listen::kTcp, Listen::kTcp, Listen::kTcp},
        [&](const std::vector<int>& p) {
          const std::string tls_settings = R"("security":"tls","tlsSettings":{"certificates":[{)"
                                           R"("certificateFile":")" +
                                           dir / "leaf.chain.pem" + R"(","keyFile":")" +
                                           dir / "leaf.key" + R"("}]})";
          auto inbound = [&](int port, const std::string& stream) {
            return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
                   R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kVlessUser +
                   R"("}],"decryption":"none"},"streamSettings":{)" + stream + "}}";
          };
          WriteFile(dir / "v2ray.json",
                    R"({"log":{"loglevel":"warning"},"inbounds":[)" +
                        inbound(p[0], R"("network":"tcp")") + "," +
                        inbound(p[1], R"("network":"tcp",)" + tls_settings) + "," +
                        inbound(p[2], R"("network":"ws","wsSettings":{"path":"/vl"})") + "," +
                        inbound(p[3], R"("network":"ws","wsSettings":{"path":"/vls"},)" +
                                          tls_settings) +
                        R"(],"outbounds":[{"protocol":"freedom"}]})");
          return Child({"v2ray", "-config", dir / "v2ray.json"}, dir / "v2ray.log");
        },
        &ports);
    if (ports.size() != 4) return false;
    tcp = ports[0], tls = ports[1], ws = ports[2], wss = ports[3];
    return true;
  }
};

}  // namespace velora::e2e
