// The Debian v2ray binary (a black box) as a VMess server on loopback, for the tests of the vmess
// outbound: four inbounds of one user, the AEAD header (alter id 0) and alter ids 4, each over
// TCP and over TLS with a leaf of the test's own CA (ca.pem in dir).
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/peers.h"

namespace velora::e2e {

inline constexpr const char* kVmessUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray with four VMess inbounds: AEAD and alter ids 4, each over TCP and over TLS.
struct V2rayServer {
  TempDir dir;
  Child child;
  int aead = 0, legacy = 0, aead_tls = 0, legacy_tls = 0;
  bool Start() {
    if (!velora::e2e::MakeCerts(dir)) return false;
    std::vector<int> ports;
    child = velora::e2e::StartPeer(
        {Listen::kTcp, Listen::kTcp, Listen::kTcp, Listen::kTcp},
        [&](const std::vector<int>& p) {
          auto inbound = [&](int port, int alter, bool tls) {
            std::string s = R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
                            R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kVmessUser +
                            R"(","alterId":)" + std::to_string(alter) + "}]}";
            if (tls) {
              s += R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{)"
                   R"("certificates":[{"certificateFile":")" +
                   dir / "leaf.chain.pem" + R"(","keyFile":")" + dir / "leaf.key" + R"("}]}})";
            }
            return s + "}";
          };
          WriteFile(dir / "v2ray.json",
                    R"({"log":{"loglevel":"warning"},"inbounds":[)" + inbound(p[0], 0, false) +
                        "," + inbound(p[1], 4, false) + "," + inbound(p[2], 0, true) + "," +
                        inbound(p[3], 4, true) + R"(],"outbounds":[{"protocol":"freedom"}]})");
          return Child({"v2ray", "-config", dir / "v2ray.json"}, dir / "v2ray.log");
        },
        &ports);
    if (ports.size() != 4) return false;
    aead = ports[0], legacy = ports[1], aead_tls = ports[2], legacy_tls = ports[3];
    return true;
  }
};

// v2ray with one inbound per stream transport: VMess (AEAD) over ws, ws+TLS, h2+TLS and TCP with
// the HTTP/1.1 header disguise, and Trojan over ws+TLS (password kV2rayTrojanPassword).
inline constexpr const char* kV2rayTrojanPassword = "velora-trojan-test";

struct V2rayTransports {
  TempDir dir;
  Child child;
  int ws = 0, wss = 0, h2 = 0, http = 0, trojan_wss = 0;
  bool Start() {
    if (!velora::e2e::MakeCerts(dir)) return false;
    std::vector<int> ports;
    child = velora::e2e::StartPeer(
        {Listen::kTcp, Listen::kTcp, Listen::kTcp, Listen::kTcp, Listen::kTcp},
        [&](const std::vector<int>& p) {
          const std::string tls = R"("security":"tls","tlsSettings":{"certificates":[{)"
                                  R"("certificateFile":")" +
                                  dir / "leaf.chain.pem" + R"(","keyFile":")" + dir / "leaf.key" +
                                  R"("}]})";
          auto vmess = [&](int port, const std::string& stream) {
            return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
                   R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kVmessUser +
                   R"(","alterId":0}]},"streamSettings":{)" + stream + "}}";
          };
          const std::string trojan =
              R"({"listen":"127.0.0.1","port":)" + std::to_string(p[4]) +
              R"(,"protocol":"trojan","settings":{"clients":[{"password":")" + kV2rayTrojanPassword +
              R"("}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/tws"},)" + tls +
              "}}";
          WriteFile(
              dir / "v2ray.json",
              R"({"log":{"loglevel":"warning"},"inbounds":[)" +
                  vmess(p[0], R"("network":"ws","wsSettings":{"path":"/vws"})") + "," +
                  vmess(p[1], R"("network":"ws","wsSettings":{"path":"/vwss"},)" + tls) + "," +
                  vmess(p[2], R"("network":"http","httpSettings":{"path":"/vh2","host":["localhost"]},)" +
                                  tls) +
                  "," +
                  vmess(p[3],
                        R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":)"
                        R"({"path":["/vhttp"]}}})") +
                  "," + trojan + R"(],"outbounds":[{"protocol":"freedom"}]})");
          return Child({"v2ray", "-config", dir / "v2ray.json"}, dir / "v2ray.log");
        },
        &ports);
    if (ports.size() != 5) return false;
    ws = ports[0], wss = ports[1], h2 = ports[2], http = ports[3], trojan_wss = ports[4];
    return true;
  }
};

// v2ray with VMess (AEAD) inbounds over mKCP: one with no disguise header and no seed, one with
// the video-call header and a seed (kV2rayMkcpSeed).
inline constexpr const char* kV2rayMkcpSeed = "velora-mkcp-seed";

struct V2rayMkcp {
  TempDir dir;
  Child child;
  int plain = 0, seeded = 0;
  bool Start() {
    std::vector<int> ports;
    child = velora::e2e::StartPeer(
        {Listen::kUdp, Listen::kUdp},
        [&](const std::vector<int>& p) {
          auto vmess = [&](int port, const std::string& kcp) {
            return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
                   R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kVmessUser +
                   R"(","alterId":0}]},"streamSettings":{"network":"kcp","kcpSettings":)" + kcp +
                   "}}";
          };
          WriteFile(dir / "v2ray.json",
                    R"({"log":{"loglevel":"warning"},"inbounds":[)" +
                        vmess(p[0], R"({"header":{"type":"none"}})") + "," +
                        vmess(p[1], std::string(R"({"header":{"type":"wechat-video"},"seed":")") +
                                        kV2rayMkcpSeed + R"("})") +
                        R"(],"outbounds":[{"protocol":"freedom"}]})");
          return Child({"v2ray", "-config", dir / "v2ray.json"}, dir / "v2ray.log");
        },
        &ports);
    if (ports.size() != 2) return false;
    plain = ports[0], seeded = ports[1];
    return true;
  }
};

}  // namespace velora::e2e
