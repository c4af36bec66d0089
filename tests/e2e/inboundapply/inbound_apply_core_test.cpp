// The real core, applying profiles whose server inbounds cannot run: a listener whose settings no
// server can run with, or whose address cannot be opened, is the answer of setupConfig (and of
// startListener), never a profile reported applied with the listener missing. The listeners that
// did open keep serving, and a later apply opens what failed once it can.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e::inboundapply {
namespace {

namespace json = boost::json;

// A running core on a fresh home, for one test.
struct Core {
  TempDir home;
  testing::CoreDriver core;

  // Writes the profile and brings the engine up; "" when every step succeeded.
  std::string Start(const std::string& profile) {
    WriteFile(home / "config.yaml", profile);
    return core.StartHome(home.path.string());
  }
  // Writes the profile and applies it: setupConfig's answer, "" when it was applied.
  std::string Apply(const std::string& profile) {
    WriteFile(home / "config.yaml", profile);
    auto answer = core.Invoke("setupConfig", json::object{});
    const auto* result = answer.if_contains("result");
    if (!result) return "no result: " + json::serialize(answer);
    return result->is_string() ? std::string(result->as_string()) : json::serialize(*result);
  }
};

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A listening TCP socket on 127.0.0.1 that holds the port; its port.
int HoldPort(int* fd) {
  // Not handed down to the core this test starts afterwards.
  *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*fd, 4) != 0) {
    return 0;
  }
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Each row is one listener entry the server cannot run with, and a part of the answer it must
// give: refused with the entry when the settings alone tell, else when the server starts.
TEST(CoreInboundApply, SettingsNoServerCanRunWithAreTheAnswerOfTheApply) {
  Core c;
  const std::string base = "mode: rule\nrules: ['MATCH,DIRECT']\n";
  ASSERT_EQ(c.Start(base), "");
  const std::string at = "{name: in, listen: 127.0.0.1, port: 0, ";
  const std::string uuid = "00000000-0000-0000-0000-000000000001";
  const std::string cert = "certificate: not-a-pem, private-key: not-a-pem";
  const struct Row {
    const char* name;
    std::string entry;  // one item of `listeners`
    const char* error;  // a part of setupConfig's answer
  } rows[] = {
      {"vmess mekya over mkcp",
       at + "type: vmess, users: [], mekya-config: {enable: true}, mkcp-config: {enable: true}}",
       "mkcp-config is unavailable in mekya"},
      {"vmess two security layers",
       at + "type: vmess, users: [], " + cert + ", shadow-tls: {enable: true}}",
       "security modes are mutually exclusive: certificate, shadow-tls"},
      {"vmess client auth without certificate",
       at + "type: vmess, users: [], client-auth-type: require-and-verify}",
       "client-auth requires certificate"},
      {"vmess bad certificate", at + "type: vmess, users: [], " + cert + "}", "in 127.0.0.1:0: "},
      {"vless nothing in front", at + "type: vless, users: [{username: u, uuid: " + uuid + "}]}",
       "disallow using Vless without any certificates"},
      {"vless unknown xhttp mode",
       at + "type: vless, users: [], allow-insecure: true, xhttp-config: {mode: bogus}}",
       "unsupported xhttp mode"},
      {"vless bad decryption", at + "type: vless, users: [], decryption: bogus}",
       "invaild vless decryption value: bogus"},
      {"trojan nothing in front", at + "type: trojan, users: [{username: u, password: p}]}",
       "disallow using Trojan without any certificates"},
      {"trojan bad ss cipher",
       at + "type: trojan, users: [], ss-option: {enabled: true, method: bogus, password: p}}",
       "cipher not supported"},
      {"trojan bad certificate", at + "type: trojan, users: [], " + cert + "}", "in 127.0.0.1:0: "},
      {"tuic user not a uuid", at + "type: tuic, users: {not-a-uuid: p}, " + cert + "}",
       "is not a UUID"},
      {"tuic bad certificate", at + "type: tuic, users: {" + uuid + ": p}, " + cert + "}",
       "in 127.0.0.1:0: "},
      {"shadowquic no upstream",
       at + "type: shadowquic, users: [{username: u, password: p}], jls-upstream: {addr: ' '}}",
       "shadowquic: jls-upstream.addr is required"},
      {"shadowquic bad quic version",
       at + "type: shadowquic, users: [{username: u, password: p}], "
            "jls-upstream: {addr: 'a.test:443'}, quic-versions: [bogus]}",
       "bogus"},
      {"trusttunnel no certificate",
       at + "type: trusttunnel, users: [{username: u, password: p}], certificate: '', "
            "private-key: ''}",
       "disallow using TrustTunnel without certificates config"},
      {"trusttunnel no known network",
       at + "type: trusttunnel, users: [{username: u, password: p}], " + cert +
           ", network: [sctp]}",
       "trusttunnel: network has neither tcp nor udp: sctp"},
      {"trusttunnel bad certificate",
       at + "type: trusttunnel, users: [{username: u, password: p}], " + cert + "}",
       "in 127.0.0.1:0: "},
      {"mieru lower-case transport", at + "type: mieru, transport: tcp, users: {u: p}}",
       "transport must be TCP or UDP"},
      {"mieru no users", at + "type: mieru, transport: TCP, users: {}}", "users is empty"},
      {"mieru empty password", at + "type: mieru, transport: TCP, users: {u: ''}}",
       "password is empty"},
      {"mieru no port", "{name: in, listen: 127.0.0.1, type: mieru, transport: TCP, users: {u: p}}",
       "port is not set"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string answer = c.Apply(base + "listeners:\n  - " + r.entry + "\n");
    EXPECT_NE(answer.find(r.error), std::string::npos) << answer;
  }
  // The core is still there and takes a good profile.
  EXPECT_EQ(c.Apply(base), "");
}

// A listener and a forward whose port another program holds: every setupConfig (and
// startListener) names them with their address and the reason; the other listeners of the profile
// serve; once the port is free, the next apply opens it and reports success.
TEST(CoreInboundApply, AListenerThatCannotOpenIsTheAnswerOfTheApply) {
  int holder = -1;
  const int held = HoldPort(&holder);
  ASSERT_GT(held, 0);
  const int free_port = FreePort(), forward = FreePort();
  auto n = [](int p) { return std::to_string(p); };
  const std::string profile =
      "mode: rule\nrules: ['MATCH,DIRECT']\n"
      "listeners:\n"
      "  - {name: held, type: socks, listen: 127.0.0.1, port: " + n(held) + "}\n"
      "  - {name: open, type: http, listen: 127.0.0.1, port: " + n(free_port) + "}\n"
      "tunnels:\n"
      "  - {network: [tcp], address: '127.0.0.1:" + n(held) + "', target: '127.0.0.1:9'}\n"
      "  - {network: [tcp], address: '127.0.0.1:" + n(forward) + "', target: '127.0.0.1:9'}\n";
  Core c;
  ASSERT_EQ(c.Start("mode: rule\nrules: ['MATCH,DIRECT']\n"), "");
  // Applied twice: each apply tries the listener again and answers with its failure; what did
  // open keeps running.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string answer = c.Apply(profile);
    EXPECT_EQ(answer.find("listeners not started: "), 0u) << answer;
    EXPECT_NE(answer.find("held 127.0.0.1:" + n(held) + ": "), std::string::npos) << answer;
    EXPECT_NE(answer.find("address already in use"), std::string::npos) << answer;
    EXPECT_NE(answer.find("tunnel tcp/127.0.0.1:9 127.0.0.1:" + n(held) + ": "),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("open "), std::string::npos) << answer;
    EXPECT_TRUE(Accepts(free_port));
    EXPECT_TRUE(Accepts(forward));
  }
  // startListener answers the same way.
  auto listened = c.core.Invoke("startListener");
  EXPECT_NE(json::serialize(listened).find("held 127.0.0.1:" + n(held) + ": "), std::string::npos)
      << json::serialize(listened);

  ::close(holder);
  // Freed, and without the forward that wanted the same address: the listener takes it.
  const std::string freed = c.Apply(
      "mode: rule\nrules: ['MATCH,DIRECT']\n"
      "listeners:\n"
      "  - {name: held, type: socks, listen: 127.0.0.1, port: " + n(held) + "}\n"
      "  - {name: open, type: http, listen: 127.0.0.1, port: " + n(free_port) + "}\n");
  EXPECT_EQ(freed, "");
  EXPECT_TRUE(Accepts(held));
  EXPECT_TRUE(Accepts(free_port));
}

// updateConfig moving the mixed port onto a port another program holds: the answer names the port
// and the reason, the other listeners keep serving, and each later updateConfig tries it again
// until the port is free. A TUN adapter that cannot be made is the answer too.
TEST(CoreInboundApply, AListenerThatCannotOpenIsTheAnswerOfUpdateConfig) {
  int holder = -1;
  const int held = HoldPort(&holder);
  ASSERT_GT(held, 0);
  const int first = FreePort(), other = FreePort();
  auto n = [](int p) { return std::to_string(p); };
  Core c;
  ASSERT_EQ(c.Start("mode: rule\nrules: ['MATCH,DIRECT']\nmixed-port: " + n(first) +
                    "\nlisteners:\n  - {name: open, type: http, listen: 127.0.0.1, port: " +
                    n(other) + "}\n"),
            "");
  ASSERT_TRUE(Accepts(first));
  auto update = [&](json::object args) {
    auto answer = c.core.Invoke("updateConfig", json::value(std::move(args)));
    const auto* result = answer.if_contains("result");
    if (!result || !result->is_string()) return "no text result: " + json::serialize(answer);
    return std::string(result->as_string());
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string answer = update({{"mixed-port", held}});
    EXPECT_EQ(answer.find("listeners not started: mixed-port "), 0u) << answer;
    EXPECT_NE(answer.find(":" + n(held) + ": "), std::string::npos) << answer;
    EXPECT_NE(answer.find("address already in use"), std::string::npos) << answer;
    EXPECT_TRUE(Accepts(other));
  }
  // A device name no kernel takes: the adapter is not made, and the answer says so.
  const std::string tun = update({{"mixed-port", first},
                                  {"tun", json::object{{"enable", true},
                                                       {"device", "a-device-name-far-too-long"}}}});
  EXPECT_EQ(tun.find("listeners not started: tun "), 0u) << tun;
  EXPECT_EQ(tun.find("mixed-port"), std::string::npos) << tun;
  EXPECT_TRUE(Accepts(first));
  EXPECT_EQ(update({{"tun", json::object{{"enable", false}}}}), "");

  ::close(holder);
  EXPECT_EQ(update({{"mixed-port", held}}), "");
  EXPECT_TRUE(Accepts(held));
  EXPECT_TRUE(Accepts(other));
}

// One profile with an entry of each kind whose settings its server cannot run with, beside a
// good http listener, the mixed port and a proxy: only the bad entries go without a listener,
// each named with its reason in the apply's answer; the rest of the profile applies and serves.
TEST(CoreInboundApply, BadServerEntriesFailOnlyThemselves) {
  if (!HaveProgram("python3") || !HaveProgram("curl")) GTEST_SKIP() << "python3 or curl missing";
  TempDir web;
  WriteFile(web / "page.txt", "served through the good listener\n");
  int web_port = 0;
  Child site = StartWebServer(web.path, &web_port);
  ASSERT_GT(web_port, 0);
  const int good = FreePort(), mixed = FreePort();
  auto n = [](int p) { return std::to_string(p); };
  const std::string at = "listen: 127.0.0.1, port: 0, ";
  const struct Bad {
    const char* name;
    std::string entry;  // after name
    const char* error;
  } bad[] = {
      {"sudoku-padding", "type: sudoku, " + at + "key: k, padding-min: 40, padding-max: 20",
       "padding"},
      {"sudoku-aead", "type: sudoku, " + at + "key: k, aead-method: bogus", "aead"},
      {"sudoku-table", "type: sudoku, " + at + "key: k, table-type: bogus", "table-type must be"},
      {"snell-psk", "type: snell, " + at + "psk: ''", "snell inbound requires psk"},
      {"snell-obfs", "type: snell, " + at + "psk: p, obfs-opts: {mode: bogus}",
       "snell inbound obfs mode error: bogus"},
      {"shadowquic-upstream",
       "type: shadowquic, " + at + "users: [{username: u, password: p}], jls-upstream: {addr: ' '}",
       "shadowquic: jls-upstream.addr is required"},
      {"trojan-cipher",
       "type: trojan, " + at + "users: [], ss-option: {enabled: true, method: bogus, password: p}",
       "cipher not supported"},
  };
  std::string profile = "mode: rule\nrules: ['MATCH,DIRECT']\nmixed-port: " + n(mixed) +
                        "\nproxies:\n  - {name: P, type: http, server: 127.0.0.1, port: " +
                        n(good) + "}\nlisteners:\n  - {name: good, type: http, listen: 127.0.0.1, port: " +
                        n(good) + "}\n";
  for (const auto& b : bad) profile += "  - {name: " + std::string(b.name) + ", " + b.entry + "}\n";
  Core c;
  ASSERT_EQ(c.Start("mode: rule\nrules: ['MATCH,DIRECT']\n"), "");
  const std::string answer = c.Apply(profile);
  EXPECT_EQ(answer.find("listeners not started: "), 0u) << answer;
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    const std::string named = std::string(b.name) + " 127.0.0.1:0: ";
    const auto where = answer.find(named);
    ASSERT_NE(where, std::string::npos) << answer;
    EXPECT_NE(answer.find(b.error, where), std::string::npos) << answer;
  }
  EXPECT_EQ(answer.find("good "), std::string::npos) << answer;
  // The good listener and the mixed port serve, and the profile's proxy is there: the delay test
  // through P (the good listener itself) reaches the web server.
  EXPECT_TRUE(Accepts(mixed));
  const std::string url = "http://127.0.0.1:" + n(web_port) + "/page.txt";
  EXPECT_EQ(ShellOutput("curl -sS --max-time 10 -x http://127.0.0.1:" + n(good) + " " + url),
            "served through the good listener\n");
  auto delay = c.core.Invoke("asyncTestDelay", json::object{{"proxy-name", "P"},
                                                            {"test-url", url},
                                                            {"timeout", 5000}});
  ASSERT_TRUE(delay.contains("result")) << json::serialize(delay);
  const auto& value = delay.at("result").as_object().at("value");
  EXPECT_TRUE(value.is_int64() && value.as_int64() > 0) << json::serialize(delay);
}

}  // namespace
}  // namespace velora::e2e::inboundapply
