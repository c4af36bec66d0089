// Hysteria 2 over a Shadowsocks dialer-proxy in the running core: the QUIC datagrams go through
// the ss proxy's UDP relay (ss-server, a black box) to the core's own hysteria2 listener. The
// QUIC endpoint batches its socket calls on the relay's socket: strace (a black box) attached to
// the core sees every send and read on that socket made with the batched calls (sendmmsg, sendmsg
// of a segmented run, recvmmsg) and none with the one-datagram calls a wrapper's WriteTo and
// ReadFrom make (sendto, recvfrom); the download arrives whole.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/load/load_e2e.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

// Bytes read through the mixed port from the source at 127.0.0.1:source, up to total.
size_t Download(int mixed, int source, size_t total) {
  const int fd = load::SocksDial(mixed, source);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  while (got < total) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

std::string ReadAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Per system call, the calls strace logged on the UDP sockets that sent to 127.0.0.1:port.
std::map<std::string, size_t> CallsTowards(const std::string& trace, int port) {
  // "12345 sendmmsg(17<UDP:[127.0.0.1:40001]>, ..." or "(17<UDPv6:[[::]:40001]>, ...": the
  // thread's id, the call and its socket.
  const std::regex call(R"(^\d+\s+(\w+)\((\d+<UDP(?:v6)?:[^>]*>))");
  const std::string towards = "_port=htons(" + std::to_string(port) + ")";  // sin_ or sin6_
  std::vector<std::pair<std::string, std::string>> calls;  // name, local address
  std::map<std::string, bool> relay_socket;                // local address -> sent to port
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    calls.emplace_back(m[1], m[2]);
    if (line.find(towards) != std::string::npos) relay_socket[m[2]] = true;
  }
  std::map<std::string, size_t> out;
  for (const auto& [name, local] : calls) {
    if (relay_socket.count(local)) ++out[name];
  }
  return out;
}

TEST(Hysteria2CoreDialerProxy, BatchesOnTheShadowsocksRelaySocket) {
  for (const char* p : {"openssl", "ss-server", "strace"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  ASSERT_TRUE(MakeCerts(home));
  std::vector<int> ss_ports;
  Child ss = StartPeer(
      {Listen::kTcpAndUdp},
      [](const std::vector<int>& p) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p[0]), "-k",
                      "relay-secret", "-m", "aes-128-gcm", "-u"});
      },
      &ss_ports);
  ASSERT_GT(ss.pid(), 0);
  const int ss_port = ss_ports[0];
  load::FastSource source;
  const int mixed = FreePort(Listen::kTcpAndUdp);
  const int hy = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: warning\nipv6: false\n"
                "listeners:\n"
                "  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: " +
                std::to_string(hy) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {alice: pw}}\n"
                "proxies:\n"
                "  - {name: SS, type: ss, server: 127.0.0.1, port: " +
                std::to_string(ss_port) +
                ", cipher: aes-128-gcm, password: relay-secret, udp: true}\n"
                "  - {name: HY, type: hysteria2, server: 127.0.0.1, port: " +
                std::to_string(hy) +
                ", password: pw, sni: localhost, skip-cert-verify: true, dialer-proxy: SS}\n"
                "rules: ['IN-NAME,hy-in,DIRECT', 'DST-PORT," +
                std::to_string(source.Port()) + ",HY', 'MATCH,REJECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  // Traced from before the QUIC connection is dialled: its handshake goes the same way.
  const auto trace = home / "trace.txt", trace_log = home / "strace.log";
  Child strace({"strace", "-f", "-yy", "-s", "1", "-o", trace, "-e",
                "trace=sendto,sendmsg,sendmmsg,recvfrom,recvmsg,recvmmsg", "-p",
                std::to_string(core.pid())},
               trace_log);
  ASSERT_GT(strace.pid(), 0);
  // Polls another process until strace says it is attached (or has ended).
  (void)WaitUntil(
      [&] { return ReadAll(trace_log).find("attached") != std::string::npos || !strace.Running(); },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  ASSERT_NE(ReadAll(trace_log).find("attached"), std::string::npos) << ReadAll(trace_log);

  constexpr size_t kTotal = 8u << 20;
  EXPECT_GE(Download(mixed, source.Port(), kTotal), kTotal);
  strace.Stop();
  core.Invoke("shutdown");

  const auto calls = CallsTowards(ReadAll(trace), ss_port);
  auto count = [&](const char* name) {
    auto it = calls.find(name);
    return it == calls.end() ? size_t{0} : it->second;
  };
  for (const auto& [name, n] : calls) std::cerr << name << " " << n << "\n";
  // One-datagram calls on the relay's socket: none.
  EXPECT_EQ(count("sendto") + count("recvfrom"), 0u);
  // Batched sends and reads carried the connection.
  EXPECT_GT(count("sendmmsg") + count("sendmsg"), 10u);
  EXPECT_GT(count("recvmmsg"), 10u);
}

}  // namespace
}  // namespace velora::e2e
