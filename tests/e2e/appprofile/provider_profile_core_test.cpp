// A provider's profile that asks for the controller on every interface (plain and TLS, with its
// own secret and certificate), a resolver, an open proxy and a port forward on every interface,
// read by the real core, built by the application's builder and applied: the running core listens
// on nothing beyond the loopback address, and the controller is not open at all.
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/config/builder.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e::appprofile {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

struct Socket {
  bool udp = false;
  std::string local;  // the kernel's form: address words, ":", port in hex
  int port = 0;
  bool loopback = false;
};

// The listening TCP sockets and bound, unconnected UDP sockets of the process, from its socket
// descriptors and the socket tables of its network namespace.
std::vector<Socket> ListeningSockets(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    if (!lec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<Socket> out;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    const bool udp = table[0] == 'u';
    const bool v6 = std::string_view(table).ends_with('6');
    std::ifstream f(proc + "/net/" + table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (!inodes.count(inode) || state != (udp ? "07" : "0A")) continue;
      const auto colon = local.rfind(':');
      Socket s{udp, local, std::stoi(local.substr(colon + 1), nullptr, 16), false};
      const std::string addr = local.substr(0, colon);
      // 127.0.0.0/8 (first byte 0x7F, printed last on this little-endian machine), ::1 and
      // ::ffff:127.x.
      if (!v6) {
        s.loopback = addr.size() == 8 && addr.substr(6) == "7F";
      } else {
        s.loopback = addr == "00000000000000000000000001000000" ||
                     (addr.rfind("0000000000000000FFFF0000", 0) == 0 && addr.substr(30) == "7F");
      }
      out.push_back(s);
    }
  }
  return out;
}

TEST(ProviderProfileThroughTheCore, OpensNothingBeyondLoopbackAndNoController) {
  TempDir home, certs;
  ASSERT_TRUE(MakeCerts(certs));
  testing::CoreDriver core;
  ASSERT_EQ(core.Invoke("initBrannoc", json::object{{"home-dir", home.path.string()}})
                .at("result"),
            json::value(true));
  const int controller = FreePort(), controllerTls = FreePort(), open = FreePort(),
            forward = FreePort(Listen::kTcpAndUdp), resolver = FreePort(Listen::kUdp),
            mixed = FreePort();
  ASSERT_TRUE(controller && controllerTls && open && forward && resolver && mixed);
  const std::string any = "0.0.0.0:";
  std::ostringstream profile;
  profile << "secret: provider-knows-this\n"
          << "external-controller: " << any << controller << "\n"
          << "external-controller-tls: " << any << controllerTls << "\n"
          << "external-doh-server: /dns-query\n"
          << "tls:\n  certificate: " << certs / "leaf.chain.pem"
          << "\n  private-key: " << certs / "leaf.key" << "\n"
          << "listeners:\n  - {name: open, type: mixed, listen: 0.0.0.0, port: " << open
          << ", users: []}\n"
          << "tunnels:\n  - {network: [tcp, udp], address: '" << any << forward
          << "', target: '127.0.0.1:9'}\n"
          << "dns:\n  enable: true\n  listen: '" << any << resolver
          << "'\n  nameserver: ['127.0.0.1:9']\n"
          << "proxies: []\nrules: ['MATCH,DIRECT']\n";
  const std::string provided = home / "provided.yaml";
  WriteFile(provided, profile.str());
  // The profile as the core reads it, handed to the builder as the application hands it.
  json::object raw = core.Invoke("getConfig", json::value(provided)).at("result").as_object();
  if (auto* rule = raw.if_contains("rule")) {
    raw["rules"] = *rule;
    raw.erase("rule");
  }
  manager::MakeRealProfileState s;
  s.profilesPath = home / "profiles";
  s.profileId = 1;
  s.rawConfig = std::move(raw);
  s.realPatchConfig.mixedPort = mixed;
  s.defaultUA = "Velora/test";
  s.haveGeoIp = s.haveGeoSite = false;
  auto yaml = manager::makeRealProfile(s);
  ASSERT_TRUE(yaml) << yaml.error().Text();
  WriteFile(home / "config.yaml", *yaml);
  ASSERT_EQ(core.Invoke("setupConfig", json::object{}).at("result"), json::value(""));
  ASSERT_EQ(core.Invoke("startListener").at("result"), json::value(true));

  std::vector<Socket> sockets;
  // Every server is open once the apply has answered; the wait only bounds a slow machine.
  ASSERT_TRUE(WaitUntil(
      [&] {
        sockets = ListeningSockets(core.pid());
        std::set<std::pair<int, bool>> seen;
        for (const auto& k : sockets) seen.insert({k.port, k.udp});
        return seen.count({open, false}) && seen.count({forward, false}) &&
               seen.count({forward, true}) && seen.count({resolver, true}) &&
               seen.count({mixed, false});
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20)));
  for (const auto& k : sockets) {
    EXPECT_TRUE(k.loopback) << (k.udp ? "udp " : "tcp ") << k.local << " (port " << k.port << ")";
    EXPECT_NE(k.port, controller);
    EXPECT_NE(k.port, controllerTls);
  }
}

// Whether a process of another user (nobody) can bind 127.0.0.1:port for UDP beside the socket
// there, asking for every kind of sharing the system knows.
bool AnotherUserCanBindUdp(int port) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::_exit(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "could not become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The user's own servers, each with a UDP side, on the loopback address: no other user on the
// machine can bind a share of any of their UDP ports (and so read what the user's programs send
// there, or answer in the core's name).
TEST(CoreUdpPorts, NoOtherUserCanShareThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir home;
  ASSERT_TRUE(MakeCerts(home));
  testing::CoreDriver core;
  ASSERT_EQ(core.Invoke("initBrannoc", json::object{{"home-dir", home.path.string()}})
                .at("result"),
            json::value(true));
  struct Server {
    const char* name;
    int port;
  } servers[] = {
      {"mixed port", FreePort(Listen::kTcpAndUdp)},   {"socks", FreePort(Listen::kTcpAndUdp)},
      {"shadowsocks", FreePort(Listen::kTcpAndUdp)}, {"hysteria2", FreePort(Listen::kUdp)},
      {"tuic", FreePort(Listen::kUdp)},              {"port forward", FreePort(Listen::kUdp)},
      {"dns", FreePort(Listen::kUdp)},
  };
  for (const auto& k : servers) ASSERT_TRUE(k.port) << k.name;
  const std::string tls = "certificate: leaf.chain.pem, private-key: leaf.key";
  std::ostringstream config;
  config << "mixed-port: " << servers[0].port << "\n"
         << "listeners:\n"
         << "  - {name: s, type: socks, listen: 127.0.0.1, port: " << servers[1].port
         << ", udp: true}\n"
         << "  - {name: ss, type: shadowsocks, listen: 127.0.0.1, port: " << servers[2].port
         << ", cipher: aes-128-gcm, password: pw, udp: true}\n"
         << "  - {name: h, type: hysteria2, listen: 127.0.0.1, port: " << servers[3].port << ", "
         << tls << ", users: {u: pw}}\n"
         << "  - {name: t, type: tuic, listen: 127.0.0.1, port: " << servers[4].port << ", " << tls
         << ", users: {00000000-0000-4000-8000-000000000001: pw}}\n"
         << "tunnels:\n  - {network: [udp], address: '127.0.0.1:" << servers[5].port
         << "', target: '127.0.0.1:9'}\n"
         << "dns:\n  enable: true\n  listen: '127.0.0.1:" << servers[6].port
         << "'\n  nameserver: ['127.0.0.1:9']\n"
         << "proxies: []\nrules: ['MATCH,DIRECT']\n";
  WriteFile(home / "config.yaml", config.str());
  ASSERT_EQ(core.Invoke("setupConfig", json::object{}).at("result"), json::value(""));
  ASSERT_EQ(core.Invoke("startListener").at("result"), json::value(true));
  // Every server is open once the apply has answered; the wait only bounds a slow machine.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::set<int> udp;
        for (const auto& k : ListeningSockets(core.pid()))
          if (k.udp) udp.insert(k.port);
        for (const auto& k : servers)
          if (!udp.count(k.port)) return false;
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20)));
  for (const auto& k : servers) {
    EXPECT_FALSE(AnotherUserCanBindUdp(k.port)) << k.name << " on port " << k.port;
  }
}

}  // namespace
}  // namespace velora::e2e::appprofile
