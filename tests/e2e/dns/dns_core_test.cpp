// The engine's DNS cache and its plain and TLS upstream clients through the real core: dig asks
// the core's DNS listener, whose only nameserver is a scripted loopback server (python3-dnslib)
// that logs every question it gets, or unbound serving DNS over TLS with a test certificate.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

using namespace std::chrono_literals;

// argv: port, log path. Logs "<udp|tcp> <name as asked> <type>" for every question, then answers
// from its table (names compared without case, the question's own spelling kept in the reply).
constexpr const char* kUpstream = R"PY(
import sys, threading, time
from dnslib import A, NS, QTYPE, RR, TXT
from dnslib.server import BaseResolver, DNSServer
port, log = int(sys.argv[1]), sys.argv[2]
lock = threading.Lock()
class R(BaseResolver):
    def resolve(self, request, handler):
        q = request.q
        name, low = str(q.qname), str(q.qname).lower()
        with lock, open(log, 'a') as f:
            f.write('%s %s %s\n' % (handler.protocol, name, QTYPE[q.qtype]))
        reply = request.reply()
        def a(ttl, ip): reply.add_answer(RR(q.qname, QTYPE.A, ttl=ttl, rdata=A(ip)))
        if q.qtype == QTYPE.A:
            if low == 'ttls.test.':
                a(300, '10.0.0.1'); a(60, '10.0.0.2')
                reply.add_auth(RR('test.', QTYPE.NS, ttl=1000, rdata=NS('ns.test.')))
            elif low == 'zero.test.': a(0, '10.0.0.3')
            elif low in ('_acme-challenge.x.test.', 'case.test.', 'warm.test.'): a(300, '10.0.0.4')
            elif low == 'tc.test.':
                if handler.protocol == 'udp': reply.header.tc = 1
                else: a(300, '10.0.0.9')
        elif q.qtype == QTYPE.TXT and low == '_acme-challenge.x.test.':
            reply.add_answer(RR(q.qname, QTYPE.TXT, ttl=300, rdata=TXT('token')))
        return reply
for tcp in (False, True):
    DNSServer(R(), address='127.0.0.1', port=port, tcp=tcp).start_thread()
while True: time.sleep(3600)
)PY";

struct Record {
  std::string name, type, data;
  long ttl = -1;
};

// dig at the core's listener: the answer and authority records.
std::vector<Record> Dig(int port, const std::string& name, const std::string& type) {
  std::string out = ShellOutput("dig +tries=1 +time=5 +noall +answer +authority -p " +
                                std::to_string(port) + " @127.0.0.1 '" + name + "' " + type);
  std::vector<Record> rs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ';') continue;
    std::istringstream f(line);
    Record r;
    std::string cls;
    f >> r.name >> r.ttl >> cls >> r.type;
    std::getline(f, r.data);
    r.data.erase(0, r.data.find_first_not_of(" \t"));
    rs.push_back(r);
  }
  return rs;
}

long TtlOf(const std::vector<Record>& rs, const std::string& type, const std::string& data) {
  for (const auto& r : rs) {
    if (r.type == type && r.data == data) return r.ttl;
  }
  return -1;
}

// A core whose DNS listener asks only `nameserver`; "" when it started.
std::string StartCore(testing::CoreDriver& core, const TempDir& home, int dns_port,
                      const std::string& nameserver, const std::string& extra = "") {
  WriteFile(home / "config.yaml",
            "log-level: warning\nmode: rule\nipv6: false\n" + extra +
                "dns: {enable: true, ipv6: false, enhanced-mode: normal, listen: '127.0.0.1:" +
                std::to_string(dns_port) + "', nameserver: ['" + nameserver +
                "']}\nrules: ['MATCH,DIRECT']\n");
  return core.StartHome(home.path.string());
}

class DnsCacheCore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"dig"}) {
      if (!HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    if (std::system("/usr/bin/python3 -c 'import dnslib' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-dnslib is not installed";
    }
    WriteFile(work / "upstream.py", kUpstream);
    log = work / "asked.log";
    std::vector<int> ports;
    upstream = StartPeer(
        {Listen::kTcpAndUdp},
        [&](const std::vector<int>& p) {
          return Child({"/usr/bin/python3", work / "upstream.py", std::to_string(p[0]),
                        log});
        },
        &ports);
    ASSERT_GT(upstream.pid(), 0) << "the scripted upstream did not start";
    dns_port = FreePort(Listen::kTcpAndUdp);
    ASSERT_EQ(StartCore(core, home, dns_port, "127.0.0.1:" + std::to_string(ports[0])), "");
    // The listener and the upstream both answer before the cases run.
    ASSERT_TRUE(WaitUntil([&] { return !Dig(dns_port, "warm.test", "A").empty(); }, 20s, 100ms));
  }
  // How many times the upstream was asked `question` ("<proto> <name> <type>").
  int Asked(const std::string& question) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == question ? 1 : 0;
    return n;
  }
  int Asked(const std::string& name, const std::string& type) {
    return Asked("udp " + name + " " + type) + Asked("tcp " + name + " " + type);
  }

  TempDir work, home;
  std::string log;
  Child upstream;
  int dns_port = 0;
  testing::CoreDriver core;
};

// An answer is kept for its smallest TTL and read back counting down: each list's smallest TTL
// becomes the seconds left, the other records keep their distance to it.
TEST_F(DnsCacheCore, CachedAnswersCountDownFromTheirSmallestTtl) {
  auto first = Dig(dns_port, "ttls.test", "A");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(TtlOf(first, "A", "10.0.0.1") - TtlOf(first, "A", "10.0.0.2"), 240);
  std::vector<Record> later;
  ASSERT_TRUE(WaitUntil(
      [&] {
        later = Dig(dns_port, "ttls.test", "A");
        return later.size() == 3 && TtlOf(later, "A", "10.0.0.2") <= 58;
      },
      20s, 200ms))
      << "the TTL never counted down";
  const long left = TtlOf(later, "A", "10.0.0.2");
  EXPECT_GT(left, 0);
  EXPECT_EQ(TtlOf(later, "A", "10.0.0.1"), left + 240);
  // The authority list's smallest TTL (1000 upstream) also shows the seconds left.
  EXPECT_EQ(TtlOf(later, "NS", "ns.test."), left);
  EXPECT_EQ(Asked("ttls.test.", "A"), 1);
}

// What is never stored: TTL 0, an answer without records, a TXT for an ACME challenge (the same
// name's A is stored); names that differ in letter case are separate entries.
TEST_F(DnsCacheCore, WhatIsNeverCached) {
  struct Case {
    std::string name, type;
    size_t records;  // in dig's answer section
    int asked;       // by the core, for two questions from dig
  };
  for (const auto& c : std::vector<Case>{
           {"zero.test", "A", 1, 2},
           {"empty.test", "A", 0, 2},
           {"_acme-challenge.x.test", "TXT", 1, 2},
           {"_acme-challenge.x.test", "A", 1, 1},
       }) {
    SCOPED_TRACE(c.name + " " + c.type);
    for (int i = 0; i < 2; ++i) {
      auto rs = Dig(dns_port, c.name, c.type);
      size_t answers = 0;
      for (const auto& r : rs) answers += r.type == c.type ? 1 : 0;
      EXPECT_EQ(answers, c.records);
    }
    EXPECT_EQ(Asked(c.name + ".", c.type), c.asked);
  }
  ASSERT_EQ(Dig(dns_port, "CASE.test", "A").size(), 1u);
  ASSERT_EQ(Dig(dns_port, "case.test", "A").size(), 1u);
  ASSERT_EQ(Dig(dns_port, "case.test", "A").size(), 1u);
  EXPECT_EQ(Asked("CASE.test.", "A"), 1);
  EXPECT_EQ(Asked("case.test.", "A"), 1);
}

// A truncated UDP reply is asked again over TCP, and the TCP answer reaches dig.
TEST_F(DnsCacheCore, TruncatedUdpReplyIsAskedAgainOverTcp) {
  auto rs = Dig(dns_port, "tc.test", "A");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].data, "10.0.0.9");
  EXPECT_EQ(Asked("udp tc.test. A"), 1);
  EXPECT_EQ(Asked("tcp tc.test. A"), 1);
}

// DNS over TLS through the core against unbound (certificate for localhost and 127.0.0.1 from a
// test CA): verified with the profile's CA, refused without it or for another name, accepted
// unverified when asked; plain TCP to the same server.
TEST(DnsOverTlsCore, UnboundAnswersThroughTheCore) {
  for (const char* p : {"dig", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  if (access("/usr/sbin/unbound", X_OK) != 0) GTEST_SKIP() << "unbound is not installed";
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  std::vector<int> ports;
  Child unbound = StartPeer(
      {Listen::kTcpAndUdp, Listen::kTcp},
      [&](const std::vector<int>& p) {
        std::ofstream conf(dir / "unbound.conf");
        conf << "server:\n  interface: 127.0.0.1@" << p[0] << "\n  interface: 127.0.0.1@" << p[1]
             << "\n  tls-port: " << p[1] << "\n  tls-service-key: \"" << (dir / "leaf.key")
             << "\"\n  tls-service-pem: \"" << (dir / "leaf.chain.pem") << "\"\n"
             << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \""
             << dir.path.string() << "\"\n  pidfile: \"\"\n  use-syslog: no\n"
             << "  logfile: \"\"\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
             << "  module-config: \"iterator\"\n"
             << "  local-zone: \"velora.test.\" static\n"
             << "  local-data: \"svc.velora.test. 300 IN A 127.0.0.7\"\n"
             << "remote-control:\n  control-enable: no\n";
        conf.close();
        return Child({"/usr/sbin/unbound", "-d", "-c", dir / "unbound.conf"}, dir / "unbound.log");
      },
      &ports);
  ASSERT_GT(unbound.pid(), 0) << "unbound did not start";
  std::string ca;
  {
    std::ifstream f(dir / "ca.pem");
    std::stringstream ss;
    ss << f.rdbuf();
    ca = ss.str();
  }
  std::string ca_yaml = "\"";
  for (char ch : ca) {
    if (ch == '\n') {
      ca_yaml += "\\n";
    } else {
      ca_yaml += ch;
    }
  }
  ca_yaml += "\"";
  const std::string tls = "tls://127.0.0.1:" + std::to_string(ports[1]);
  const std::string with_ca = "tls: {custom-certifactes: [" + ca_yaml + "]}\n";
  struct Case {
    std::string what, nameserver, extra;
    bool answers;
  };
  for (const auto& c : std::vector<Case>{
           {"verified with the profile's CA", tls, with_ca, true},
           {"not trusted without the CA", tls, "", false},
           {"skip-cert-verify", tls + "#skip-cert-verify=true", "", true},
           {"name-cert-verify with the certificate's name", tls + "#name-cert-verify=localhost",
            with_ca, true},
           {"name-cert-verify with another name", tls + "#name-cert-verify=other.example", with_ca,
            false},
           {"plain TCP", "tcp://127.0.0.1:" + std::to_string(ports[0]), "", true},
       }) {
    SCOPED_TRACE(c.what);
    TempDir home;
    testing::CoreDriver core;
    const int dns_port = FreePort(Listen::kTcpAndUdp);
    ASSERT_EQ(StartCore(core, home, dns_port, c.nameserver, c.extra), "");
    // The listener answers (from the hosts-free chain) once it is up: a refused upstream still
    // gives dig a reply with no record.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ShellOutput("dig +tries=1 +time=5 -p " + std::to_string(dns_port) +
                             " @127.0.0.1 svc.velora.test A")
                     .find("status:") != std::string::npos;
        },
        20s, 100ms));
    auto rs = Dig(dns_port, "svc.velora.test", "A");
    if (c.answers) {
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].data, "127.0.0.7");
      // A second question is answered the same way (from the cache or a pooled connection).
      auto again = Dig(dns_port, "svc.velora.test", "A");
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].data, "127.0.0.7");
    } else {
      EXPECT_TRUE(rs.empty()) << rs.size();
    }
  }
}

}  // namespace
}  // namespace velora::e2e
