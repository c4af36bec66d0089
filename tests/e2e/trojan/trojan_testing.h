// The Debian trojan program (a black box) on loopback, for the tests and the benchmark of the
// trojan outbound: a server with a leaf of the test's own CA (ca.pem in dir; names localhost and
// 127.0.0.1), and a client with a SOCKS5 port in front of such a server.
#pragma once

#include <string>

#include "tests/e2e/peers.h"

namespace velora::e2e {

inline constexpr const char* kTrojanPassword = "trojan-secret";

struct TrojanServer {
  TempDir dir;
  Child child;
  int port = 0;
  bool Start() {
    if (!MakeCerts(dir)) return false;
    child = StartPeer(
        [&](int p) {
          WriteFile(dir / "server.json",
                    R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" +
                        std::to_string(p) +
                        R"(,"remote_addr":"127.0.0.1","remote_port":9,"password":[")" +
                        kTrojanPassword + R"("],"log_level":2,"ssl":{"cert":")" +
                        dir / "leaf.chain.pem" + R"(","key":")" + dir / "leaf.key" +
                        R"(","alpn":["http/1.1"]}})");
          return Child({"trojan", "-c", dir / "server.json"}, dir / "server.log");
        },
        &port);
    return port > 0;
  }
};

// trojan's own client: a SOCKS5 port that relays to the server, checking its certificate
// against the test's CA.
inline Child StartTrojanClient(const TrojanServer& s, int* socks_port) {
  return StartPeer(
      [&](int p) {
        WriteFile(s.dir / "client.json",
                  R"({"run_type":"client","local_addr":"127.0.0.1","local_port":)" +
                      std::to_string(p) + R"(,"remote_addr":"127.0.0.1","remote_port":)" +
                      std::to_string(s.port) + R"(,"password":[")" + kTrojanPassword +
                      R"("],"log_level":2,"ssl":{"verify":true,"verify_hostname":true,"cert":")" +
                      s.dir / "ca.pem" + R"(","sni":"localhost","alpn":["h2","http/1.1"]}})");
        return Child({"trojan", "-c", s.dir / "client.json"}, s.dir / "client.log");
      },
      socks_port);
}

}  // namespace velora::e2e
