// Nodes as a provider ships them, through the running core and its controller:
// - every outbound that dials by itself reaches a server given by a host name that only the
//   engine's hosts table knows (the dial resolves through the proxy-server resolver);
// - a node that accepts TCP (or takes UDP) and never answers: a request through the node fails
//   within the dial budget, a delay test with a 2000 ms time-out answers 504 "Timeout" about then,
//   and the core closes its sockets to the node afterwards;
// - the profile's custom CA (`tls.custom-certifactes`) is trusted from the apply that adds it and
//   no longer from the apply that removes it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/thread_server.h"

namespace velora::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSecret = "nodes-secret";

struct Answer {
  int status = 0;
  std::string body;
  double seconds = 0;
};

// A request to the core's controller; the time it took.
Answer Api(int api, const std::string& path, int max_seconds = 30) {
  const auto t0 = Clock::now();
  std::string out = ShellOutput("curl -s -m " + std::to_string(max_seconds) +
                                " -H 'Authorization: Bearer " + kSecret + "' -w '\\n%{http_code}' " +
                                "'http://127.0.0.1:" + std::to_string(api) + path + "'");
  Answer a;
  a.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  size_t nl = out.rfind('\n');
  if (nl != std::string::npos) {
    a.status = std::atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
  }
  return a;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return WaitUntil(done, limit, 20ms);  // polls the core, another process
}

// A loopback node that takes connections (TCP) or datagrams (UDP) and never answers. The kernel
// picks the port on the socket kept here. Accepted connections stay open on this side; Open()
// counts those whose other end (the core) has not closed them.
class BlackHole {
 public:
  explicit BlackHole(bool udp) : udp_(udp) {
    fd_ = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    port_ = BindLoopbackAnyPort(fd_);
    if (!udp) (void)::listen(fd_, 64);
    thread_ = std::thread([this] { Run(); });
  }
  ~BlackHole() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  int Port() const { return port_; }
  int Accepted() {
    std::lock_guard lk(mu_);
    return static_cast<int>(conns_.size());
  }
  // Connections not closed by the core yet.
  int Open() {
    std::lock_guard lk(mu_);
    int open = 0;
    for (int c : conns_) {
      pollfd p{c, POLLIN | POLLRDHUP, 0};
      char b[4096];
      bool closed = false;
      while (::poll(&p, 1, 0) == 1) {
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          closed = true;
          break;
        }
        if (::recv(c, b, sizeof b, MSG_DONTWAIT) <= 0) {
          closed = true;
          break;
        }
      }
      if (!closed) ++open;
    }
    return open;
  }
  int Datagrams() const { return datagrams_.load(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      if (udp_) {
        char b[2048];
        if (::recv(fd_, b, sizeof b, MSG_DONTWAIT) > 0) ++datagrams_;
        continue;
      }
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
    }
  }
  const bool udp_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> datagrams_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

std::string ApiHead(int api, int mixed) {
  return "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
         std::to_string(api) + "\nsecret: " + kSecret + "\nmode: rule\nlog-level: info\n";
}

// Every outbound that dials by itself, to a server that only the engine's hosts table knows: the
// core's own listeners behind `node.test`. Each proxy passes a delay test through its listener.
TEST(NodesCore, ServersByHostNameResolveThroughTheEngine) {
  for (const char* p : {"curl", "python3", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home;
  ASSERT_TRUE(MakeCerts(home));
  WriteFile(web / "index.html", "<html>a page</html>\n");
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  const int api = FreePort(), mixed = FreePort(Listen::kTcpAndUdp);
  const int hy2 = FreePort(Listen::kTcpAndUdp), tuic = FreePort(Listen::kTcpAndUdp),
            sq = FreePort(Listen::kTcpAndUdp), mi = FreePort(), tj = FreePort();
  const std::string p = ", listen: 127.0.0.1, port: ";
  const std::string tls = ", certificate: leaf.chain.pem, private-key: leaf.key";
  const std::string uuid = "00000000-0000-0000-0000-000000000001";
  struct Case {
    const char* name;
    std::string listener;  // the core's server for it
    std::string proxy;     // the proxy entry, server node.test
  } cases[] = {
      {"hysteria2", "{name: hy2-in, type: hysteria2" + p + std::to_string(hy2) + tls +
                        ", users: {a: pw}}",
       "{name: hysteria2, type: hysteria2, server: node.test, port: " + std::to_string(hy2) +
           ", password: pw, sni: localhost, skip-cert-verify: true}"},
      {"tuic", "{name: tuic-in, type: tuic" + p + std::to_string(tuic) + tls + ", users: {" + uuid +
                   ": pw}}",
       "{name: tuic, type: tuic, server: node.test, port: " + std::to_string(tuic) + ", uuid: " +
           uuid + ", password: pw, sni: localhost, skip-cert-verify: true}"},
      {"shadowquic", "{name: sq-in, type: shadowquic" + p + std::to_string(sq) +
                         ", users: [{username: a, password: pw}], jls-upstream: {addr: '127.0.0.1:" +
                         std::to_string(web_port) + "'}}",
       "{name: shadowquic, type: shadowquic, server: node.test, port: " + std::to_string(sq) +
           ", username: a, password: pw, sni: www.example.org}"},
      {"mieru", "{name: mi-in, type: mieru" + p + std::to_string(mi) +
                    ", transport: TCP, users: {a: pw}}",
       "{name: mieru, type: mieru, server: node.test, port: " + std::to_string(mi) +
           ", transport: TCP, username: a, password: pw}"},
      {"trojan", "{name: tj-in, type: trojan" + p + std::to_string(tj) + tls +
                     ", users: [{username: a, password: pw}]}",
       "{name: trojan, type: trojan, server: node.test, port: " + std::to_string(tj) +
           ", password: pw, sni: localhost, skip-cert-verify: true}"},
  };
  std::string listeners = "listeners:\n", proxies = "proxies:\n", rules = "rules: [";
  for (const auto& c : cases) {
    listeners += "  - " + c.listener + "\n";
    proxies += "  - " + c.proxy + "\n";
    std::string in = c.listener.substr(7, c.listener.find(',') - 7);
    rules += "'IN-NAME," + in + ",DIRECT', ";
  }
  rules += "'MATCH,DIRECT']\n";
  WriteFile(home / "config.yaml", ApiHead(api, mixed) + "hosts: {'node.test': 127.0.0.1}\n" +
                                      listeners + proxies + rules);
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  ASSERT_TRUE(WaitFor([&] { return Api(api, "/").status == 200; }, 10s));

  const std::string url = "http://127.0.0.1:" + std::to_string(web_port) + "/index.html";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Api(api, std::string("/proxies/") + c.name + "/delay?timeout=5000&url=" + url);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\"delay\""), std::string::npos) << a.body;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text as one YAML double-quoted scalar.
std::string YamlQuoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Every kind of TLS client an outbound makes, to a server whose certificate comes from the
// profile's CA, checked (no skip-cert-verify): the first apply with the CA trusts it, the next
// apply without it refuses it, and adding it back trusts it again. The core's own listeners, and
// ss-server behind ss-v2ray-plugin in TLS mode for the websocket plugin.
TEST(NodesCore, CustomCaFollowsEachApply) {
  for (const char* p : {"curl", "python3", "openssl", "ss-server", "ss-v2ray-plugin"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home;
  ASSERT_TRUE(MakeCerts(home));
  WriteFile(web / "index.html", "<html>a page</html>\n");
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  int ss_port = 0, wss_port = 0;
  Child ss = StartPeer(
      [](int port) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "ss-pw",
                      "-m", "aes-256-gcm"});
      },
      &ss_port);
  ASSERT_GT(ss.pid(), 0);
  Child plugin = StartPeer(
      [&](int port) {
        return Child({"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
                      std::to_string(port), "-remoteAddr", "127.0.0.1", "-remotePort",
                      std::to_string(ss_port), "-path", "/ws", "-loglevel", "none", "-tls",
                      "-host", "localhost", "-cert", home / "leaf.chain.pem", "-key",
                      home / "leaf.key"});
      },
      &wss_port);
  ASSERT_GT(plugin.pid(), 0);

  const int api = FreePort(), mixed = FreePort(Listen::kTcpAndUdp), tj = FreePort(),
            vl = FreePort(), at = FreePort(), hy2 = FreePort(Listen::kTcpAndUdp),
            tuic = FreePort(Listen::kTcpAndUdp);
  const std::string uuid = "00000000-0000-0000-0000-000000000001";
  const std::string tls = ", certificate: leaf.chain.pem, private-key: leaf.key";
  auto in = [](const char* name, const std::string& rest) {
    return std::string("  - {name: ") + name + ", listen: 127.0.0.1, " + rest + "}\n";
  };
  const std::string listeners =
      "listeners:\n" +
      in("tj-in", "type: trojan, port: " + std::to_string(tj) + tls +
                      ", users: [{username: a, password: pw}]") +
      in("vl-in", "type: vless, port: " + std::to_string(vl) + tls + ", users: [{username: a, uuid: " +
                      uuid + "}]") +
      in("at-in", "type: anytls, port: " + std::to_string(at) + tls + ", users: {a: pw}") +
      in("hy2-in", "type: hysteria2, port: " + std::to_string(hy2) + tls + ", users: {a: pw}") +
      in("tuic-in", "type: tuic, port: " + std::to_string(tuic) + tls + ", users: {" + uuid + ": pw}");
  const std::string ws = ", cipher: aes-256-gcm, password: ss-pw, plugin-opts: {mode: websocket, "
                         "tls: true, host: localhost, path: /ws, mux: true}";
  const struct Node {
    const char* name;
    std::string entry;  // the proxy entry after its name
  } nodes[] = {
      {"trojan", "type: trojan, server: 127.0.0.1, port: " + std::to_string(tj) +
                     ", password: pw, sni: localhost"},
      {"vless", "type: vless, server: 127.0.0.1, port: " + std::to_string(vl) + ", uuid: " + uuid +
                    ", tls: true, servername: localhost"},
      {"anytls", "type: anytls, server: 127.0.0.1, port: " + std::to_string(at) +
                     ", password: pw, sni: localhost"},
      {"hysteria2", "type: hysteria2, server: 127.0.0.1, port: " + std::to_string(hy2) +
                        ", password: pw, sni: localhost"},
      {"tuic", "type: tuic, server: 127.0.0.1, port: " + std::to_string(tuic) + ", uuid: " + uuid +
                   ", password: pw, sni: localhost"},
      {"v2ray-plugin", "type: ss, server: 127.0.0.1, port: " + std::to_string(wss_port) +
                           ", plugin: v2ray-plugin" + ws},
  };
  std::string proxies = "proxies:\n";
  for (const auto& n : nodes) proxies += std::string("  - {name: ") + n.name + ", " + n.entry + "}\n";
  const std::string ca = YamlQuoted(ReadAll(home / "ca.pem"));
  auto profile = [&](bool with_ca) {
    return ApiHead(api, mixed) + (with_ca ? "tls: {custom-certifactes: [" + ca + "]}\n" : "") +
           listeners + proxies +
           "rules: ['IN-NAME,tj-in,DIRECT', 'IN-NAME,vl-in,DIRECT', 'IN-NAME,at-in,DIRECT', "
           "'IN-NAME,hy2-in,DIRECT', 'IN-NAME,tuic-in,DIRECT', 'MATCH,DIRECT']\n";
  };
  WriteFile(home / "config.yaml", profile(true));
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  const std::string url = "http://127.0.0.1:" + std::to_string(web_port) + "/index.html";
  const struct Step {
    const char* name;
    bool with_ca;
  } steps[] = {{"first apply, CA given", true}, {"CA removed", false}, {"CA given again", true}};
  bool first = true;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    if (!first) {
      WriteFile(home / "config.yaml", profile(st.with_ca));
      auto a = core.Invoke("setupConfig", boost::json::object{});
      ASSERT_FALSE(a.contains("error")) << boost::json::serialize(a);
    }
    first = false;
    for (const auto& n : nodes) {
      SCOPED_TRACE(n.name);
      // The application's delay test over the pipe: a measured delay, or -1 when the node failed.
      auto a = core.Invoke("asyncTestDelay", boost::json::object{{"proxy-name", n.name},
                                                                 {"test-url", url},
                                                                 {"timeout", 5000}});
      ASSERT_TRUE(a.contains("result")) << boost::json::serialize(a);
      const auto& value = a.at("result").as_object().at("value");
      const int64_t ms = value.is_int64() ? value.as_int64() : -1;
      if (st.with_ca) {
        EXPECT_GT(ms, 0) << boost::json::serialize(a);
      } else {
        EXPECT_EQ(ms, -1) << boost::json::serialize(a);
      }
    }
  }
}

// A node that takes the connection (or the datagrams) and never answers, for every outbound: a
// request through it fails within the 5 s dial budget, the controller's delay test with a
// 2000 ms time-out answers 504 "Timeout" about then, and the core closes every connection it
// opened to the node.
TEST(NodesCore, BlackHoleNodesFailWithinTheBudgetAndAreReleased) {
  for (const char* p : {"curl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const std::string uuid = "00000000-0000-0000-0000-000000000001";
  const std::string wg_key = "aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8tMTI=";
  const struct Node {
    const char* name;
    bool udp;           // the node's protocol runs over UDP
    std::string entry;  // the proxy entry after its server and port
    // The dial ends at the TCP connect: the protocol's first answer comes with the first data, so
    // the request waits for the client's own time-out; its connection must still be freed then.
    bool lazy = false;
    // How long the core may keep its connection to the node: a connect shared by later dials
    // runs under its own limit (the AnyTLS session's carrier 10 s, SSH 30 s), the others end
    // with the dial.
    std::chrono::seconds release = 5s;
  } nodes[] = {
      {"http", false, "type: http"},
      {"http-tls", false, "type: http, tls: true, skip-cert-verify: true"},
      {"socks5", false, "type: socks5"},
      {"ss", false, "type: ss, cipher: aes-128-gcm, password: pw", true},
      {"ss-v2ray-plugin", false,
       "type: ss, cipher: aes-128-gcm, password: pw, plugin: v2ray-plugin, "
       "plugin-opts: {mode: websocket}"},
      {"ssr", false, "type: ssr, cipher: aes-128-cfb, password: pw, obfs: plain, protocol: origin", true},
      {"snell", false, "type: snell, psk: pw, version: 3", true},
      {"vmess", false, "type: vmess, uuid: " + uuid + ", alterId: 0, cipher: auto", true},
      {"vmess-tls", false,
       "type: vmess, uuid: " + uuid + ", alterId: 0, cipher: auto, tls: true, skip-cert-verify: true"},
      {"vmess-ws", false, "type: vmess, uuid: " + uuid + ", alterId: 0, cipher: auto, network: ws"},
      {"vless-tls", false, "type: vless, uuid: " + uuid + ", tls: true, skip-cert-verify: true"},
      {"trojan", false, "type: trojan, password: pw, skip-cert-verify: true"},
      {"anytls", false, "type: anytls, password: pw, skip-cert-verify: true", false, 15s},
      {"ssh", false, "type: ssh, username: u, password: pw", false, 40s},
      {"sudoku", false, "type: sudoku, key: nodes-shared-key"},
      {"mieru", false, "type: mieru, transport: TCP, username: u, password: pw"},
      {"hysteria2", true, "type: hysteria2, password: pw, skip-cert-verify: true"},
      {"tuic", true, "type: tuic, uuid: " + uuid + ", password: pw, skip-cert-verify: true"},
      {"shadowquic", true, "type: shadowquic, username: u, password: pw"},
      {"hysteria", true,
       "type: hysteria, auth-str: pw, up: 10 Mbps, down: 10 Mbps, skip-cert-verify: true"},
      {"wireguard", true,
       "type: wireguard, ip: 10.0.0.2, private-key: " + wg_key + ", public-key: " + wg_key},
  };
  std::vector<std::unique_ptr<BlackHole>> holes;
  std::vector<int> via;
  const int api = FreePort(), mixed = FreePort(Listen::kTcpAndUdp);
  std::string listeners = "listeners:\n", proxies = "proxies:\n", rules = "rules: [";
  for (const auto& n : nodes) {
    holes.push_back(std::make_unique<BlackHole>(n.udp));
    via.push_back(FreePort());
    listeners += std::string("  - {name: via-") + n.name +
                 ", type: mixed, listen: 127.0.0.1, port: " + std::to_string(via.back()) + "}\n";
    proxies += std::string("  - {name: ") + n.name + ", server: 127.0.0.1, port: " +
               std::to_string(holes.back()->Port()) + ", " + n.entry + "}\n";
    rules += std::string("'IN-NAME,via-") + n.name + "," + n.name + "', ";
  }
  rules += "'MATCH,DIRECT']\n";
  TempDir home;
  WriteFile(home / "config.yaml", ApiHead(api, mixed) + listeners + proxies + rules);
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  ASSERT_TRUE(WaitFor([&] { return Api(api, "/").status == 200; }, 10s));

  for (size_t i = 0; i < std::size(nodes); ++i) {
    const auto& n = nodes[i];
    BlackHole& hole = *holes[i];
    SCOPED_TRACE(n.name);
    // A request through the node: the client would wait 30 s; the core gives up first.
    const auto t0 = Clock::now();
    const int client_limit = n.lazy ? 8 : 20;
    const std::string got =
        ShellOutput("curl -s -m " + std::to_string(client_limit) +
                    " -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                    std::to_string(via[i]) + " http://127.0.0.1:9/");
    const double request = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!n.lazy) {
      EXPECT_LT(request, 8.0) << "answer " << got;
    }
    EXPECT_NE(got, "200");

    Answer a = Api(api, std::string("/proxies/") + n.name +
                            "/delay?timeout=2000&url=http://127.0.0.1:9/");
    EXPECT_EQ(a.status, 504) << a.body;
    EXPECT_EQ(a.body, "{\"message\":\"Timeout\"}\n") << a.body;
    EXPECT_LT(a.seconds, 3.5);

    if (n.udp) {
      EXPECT_GT(hole.Datagrams(), 0) << "the node was never tried";
    } else {
      EXPECT_GT(hole.Accepted(), 0) << "the node was never tried";
      EXPECT_TRUE(WaitFor([&] { return hole.Open() == 0; }, n.release))
          << hole.Open() << " of " << hole.Accepted() << " connections still open";
    }
  }
}

}  // namespace
}  // namespace velora::e2e
