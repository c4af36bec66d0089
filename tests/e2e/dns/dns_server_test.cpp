// The engine's DNS server against dig: what the chain answers over UDP and TCP, truncation,
// EDNS, reloads, malformed datagrams and a flood towards an upstream that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/runtime/runtime.h"
#include "dns/dns_testing.h"
#include "dns/server/server.h"
#include "log/log_testing.h"
#include "tests/e2e/peers.h"

namespace orvane::dns::server {
namespace {

using dns::testing::TableClient;
using netip::MustParseAddr;
using netip::MustParsePrefix;
using velora::e2e::FreePort;
using velora::e2e::HaveProgram;
using velora::e2e::Listen;

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

using dns::testing::DomainIs;

struct ServerFixture : ::testing::Test {
  runtime::WorkerPool workers{2};
  std::shared_ptr<TableClient> upstream = std::make_shared<TableClient>();
  std::shared_ptr<ResolverFront> front =
      std::make_shared<ResolverFront>(dns::testing::ResolverOver(std::make_shared<TableClient>()),
                                      dns::testing::FrontOptions());
  std::unique_ptr<Server> server;
  std::string address;
  int port = 0;

  void SetUp() override {
    upstream->answers["big.example. IN A"] = dns::testing::ManyA("big.example.", 60);
    auto hosts = std::make_shared<HostsTable>();
    ASSERT_TRUE(hosts->Insert("hosted.example", *NewHostValue({"10.0.0.1"})));
    ASSERT_TRUE(hosts->Insert("alias.example", *NewHostValue({"target.example"})));
    front->SetHosts(hosts);
  }
  void TearDown() override {
    server.reset();
    workers.Stop();
  }

  ServicePtr Service(std::shared_ptr<TableClient> up, size_t max_inflight_unused = 0) {
    EnhancerOptions o;
    o.mode = DNSMode::kFakeIP;
    o.use_hosts = true;
    o.pool = *component::fakeip::Pool::New({MustParsePrefix("198.18.0.0/16"), 1000, nullptr});
    auto sk = std::make_shared<component::fakeip::Skipper>();
    sk->Host = {std::make_shared<DomainIs>("big.example"), std::make_shared<DomainIs>("real.example"),
                std::make_shared<DomainIs>("target.example")};
    o.skipper = sk;
    o.fake_ip_ttl = 5;
    auto h = std::make_shared<Handler>(dns::testing::ResolverOver(std::move(up)),
                                       std::make_shared<ResolverEnhancer>(o), front);
    return std::make_shared<ChainService>(h);
  }

  // Starts the server on a free loopback port (another port when that one was taken meanwhile).
  void Start(Server::Options opts = {}) {
    for (auto i = 0u; i < workers.Size(); ++i) opts.executors.push_back(workers.At(i).GetExecutor());
    opts.clock = clock::System();
    server = std::make_unique<Server>(opts);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = FreePort(Listen::kTcpAndUdp);
      address = "127.0.0.1:" + std::to_string(port);
      server->ReCreateServer(address, Service(upstream));
      if (server->UDPAddr() && server->TCPAddr()) return;
    }
    FAIL() << "no port";
  }

  std::string Dig(const std::string& args) {
    return RunCommand("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=5 " + args +
               " 2>&1");
  }
};

// The records of dig's answer section as "name ttl type data".
std::vector<std::string> AnswerLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  bool in_answer = false;
  while (std::getline(in, line)) {
    if (line.rfind(";; ANSWER SECTION:", 0) == 0) {
      in_answer = true;
      continue;
    }
    if (in_answer) {
      if (line.empty()) break;
      std::istringstream f(line);
      std::string name, ttl, cls, type, data;
      f >> name >> ttl >> cls >> type;
      std::getline(f, data);
      data.erase(0, data.find_first_not_of(" \t"));
      lines.push_back(name + " " + ttl + " " + type + " " + data);
    }
  }
  return lines;
}

TEST_F(ServerFixture, DigSeesTheChainsAnswers) {
  if (!HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  Start();
  using L = std::vector<std::string>;
  struct Case {
    std::string args;
    L want;
    std::string status;
  } cases[] = {
      {"hosted.example A", {"hosted.example. 10 A 10.0.0.1"}, "NOERROR"},
      {"hosted.example AAAA", {}, "NOERROR"},
      {"alias.example A", {"alias.example. 10 CNAME target.example.", "target.example. 60 A 192.0.2.1"},
       "NOERROR"},
      {"fake.example A", {"fake.example. 5 A 198.18.0.4"}, "NOERROR"},
      {"fake.example A +tcp", {"fake.example. 5 A 198.18.0.4"}, "NOERROR"},
      {"fake.example AAAA", {}, "NOERROR"},
      {"fake.example HTTPS", {}, "NOERROR"},
      {"fake.example MX", {"fake.example. 60 MX 10 mail.example."}, "NOERROR"},
      {"real.example A", {"real.example. 60 A 192.0.2.1"}, "NOERROR"},
  };
  for (const auto& c : cases) {
    auto out = Dig(c.args);
    EXPECT_EQ(AnswerLines(out), c.want) << c.args << "\n" << out;
    EXPECT_NE(out.find("status: " + c.status), std::string::npos) << c.args << "\n" << out;
  }
  EXPECT_EQ(upstream->Seen("fake.example. IN MX"), 1);
  EXPECT_EQ(upstream->Seen("hosted.example. IN A"), 0);
  EXPECT_EQ(upstream->Seen("fake.example. IN A"), 0);
}

TEST_F(ServerFixture, EdnsAndTruncationOnUdpOnly) {
  if (!HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  Start();
  // The upstream answers without OPT; the server adds its own: 1232 bytes, DO as asked.
  auto edns = Dig("real.example A +dnssec +bufsize=4096");
  EXPECT_NE(edns.find("; EDNS: version: 0, flags: do; udp: 1232"), std::string::npos) << edns;
  auto no_do = Dig("real.example A +bufsize=4096");
  EXPECT_NE(no_do.find("; EDNS: version: 0, flags:; udp: 1232"), std::string::npos) << no_do;

  // 60 A records do not fit in 512 bytes: truncated over UDP (dig must not retry over TCP).
  auto udp = Dig("big.example A +noedns +ignore");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(udp, m, std::regex(";; flags: ([a-z ]+);"))) << udp;
  EXPECT_NE(m[1].str().find("tc"), std::string::npos) << udp;
  auto udp_lines = AnswerLines(udp);
  EXPECT_GT(udp_lines.size(), 0u);
  EXPECT_LT(udp_lines.size(), 60u);
  ASSERT_TRUE(std::regex_search(udp, m, std::regex(";; MSG SIZE  rcvd: ([0-9]+)"))) << udp;
  EXPECT_LE(std::stoi(m[1].str()), 512);
  // The request's advertised size is honoured.
  auto big_udp = Dig("big.example A +bufsize=1232 +ignore");
  EXPECT_EQ(AnswerLines(big_udp).size(), 60u) << big_udp;

  auto tcp = Dig("big.example A +noedns +tcp");
  ASSERT_TRUE(std::regex_search(tcp, m, std::regex(";; flags: ([a-z ]+);"))) << tcp;
  EXPECT_EQ(m[1].str().find("tc"), std::string::npos) << tcp;
  EXPECT_EQ(AnswerLines(tcp).size(), 60u);
}

TEST_F(ServerFixture, ReloadToTheSameAddressKeepsTheSockets) {
  if (!HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  Start();
  EXPECT_EQ(AnswerLines(Dig("fake.example A")), std::vector<std::string>{"fake.example. 5 A 198.18.0.4"});
  auto before_udp = server->UDPAddr();
  auto before_tcp = server->TCPAddr();

  // The new chain has a new pool: its first fake address goes to the first new name.
  log::testing::LogRecorder rec;
  auto second = std::make_shared<TableClient>();
  server->ReCreateServer(address, Service(second));
  auto lines = rec.Sync();
  for (const auto& l : lines) EXPECT_EQ(l.find("listening at"), std::string::npos) << l;
  EXPECT_EQ(server->UDPAddr(), before_udp);
  EXPECT_EQ(server->TCPAddr(), before_tcp);
  EXPECT_EQ(AnswerLines(Dig("other.example A")), std::vector<std::string>{"other.example. 5 A 198.18.0.4"});
  Dig("real.example A");
  EXPECT_EQ(second->Seen("real.example. IN A"), 1) << "served by the new chain";
  EXPECT_EQ(upstream->Seen("real.example. IN A"), 0);

  // An empty address stops both halves and frees the port.
  server->ReCreateServer("", Service(second));
  EXPECT_FALSE(server->UDPAddr());
  EXPECT_EQ(server->Address(), "");
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "UDP port still held";
  ::close(u);

  // Bad addresses leave it stopped, with the error line where one is due.
  log::testing::LogRecorder rec2;
  server->ReCreateServer("127.0.0.1", Service(second));
  server->ReCreateServer("127.0.0.1:0", Service(second));
  EXPECT_FALSE(server->UDPAddr());
  auto bad = rec2.Sync();
  EXPECT_TRUE(std::any_of(bad.begin(), bad.end(), [](const std::string& l) {
    return l.find("Start DNS server error: ") != std::string::npos;
  }));
}

// This process's open sockets and epoll sets (FreePort keeps a lock file open per port it gave).
size_t OpenSocketsAndPollSets() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:") || target == "anon_inode:[eventpoll]") ++n;
  }
  return n;
}

TEST_F(ServerFixture, MovingAndStoppingFreesEveryDescriptor) {
  if (!HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  Start();
  EXPECT_EQ(AnswerLines(Dig("hosted.example A")),
            std::vector<std::string>{"hosted.example. 10 A 10.0.0.1"});
  server->ReCreateServer("", Service(upstream));
  const size_t stopped = OpenSocketsAndPollSets();
  // Each move to another port stops every socket of the old one first; each stop frees them.
  for (int round = 0; round < 3; ++round) {
    Start();
    EXPECT_GT(OpenSocketsAndPollSets(), stopped) << "listening holds descriptors";
    EXPECT_EQ(AnswerLines(Dig("hosted.example A")),
              std::vector<std::string>{"hosted.example. 10 A 10.0.0.1"})
        << "round " << round;
    const int old_port = port;
    for (int attempt = 0; attempt < 5 && port == old_port; ++attempt) {
      const int next = FreePort(Listen::kTcpAndUdp);
      server->ReCreateServer("127.0.0.1:" + std::to_string(next), Service(upstream));
      if (server->UDPAddr() && server->TCPAddr()) port = next;
    }
    ASSERT_NE(port, old_port);
    EXPECT_EQ(AnswerLines(Dig("hosted.example A")),
              std::vector<std::string>{"hosted.example. 10 A 10.0.0.1"})
        << "round " << round << ", moved";
    server->ReCreateServer("", Service(upstream));
    EXPECT_EQ(OpenSocketsAndPollSets(), stopped) << "round " << round;
  }
}

// An address without a host listens on every address of both families, UDP and TCP alike.
TEST_F(ServerFixture, AnAddressWithoutHostAnswersOverBothFamilies) {
  if (!HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  if (access("/proc/net/if_inet6", F_OK) != 0) GTEST_SKIP() << "no IPv6 on this machine";
  Start();
  const int old_port = port;
  for (int attempt = 0; attempt < 5 && port == old_port; ++attempt) {
    const int next = FreePort(Listen::kTcpAndUdp);
    server->ReCreateServer(":" + std::to_string(next), Service(upstream));
    if (server->UDPAddr() && server->TCPAddr()) port = next;
  }
  ASSERT_NE(port, old_port) << "no free port for every address";
  EXPECT_TRUE(server->UDPAddr()->addr().IsUnspecified()) << server->UDPAddr()->String();
  const std::vector<std::string> want{"hosted.example. 10 A 10.0.0.1"};
  for (const std::string at : {"127.0.0.1", "::1"}) {
    for (const std::string transport : {"+notcp", "+tcp"}) {
      const std::string out = RunCommand("dig @" + at + " -p " + std::to_string(port) +
                                         " +tries=1 +time=5 " + transport +
                                         " hosted.example A 2>&1");
      EXPECT_EQ(AnswerLines(out), want) << at << " " << transport << "\n" << out;
    }
  }
}

// A UDP client socket on loopback with a receive timeout (the wait for an answer that must come;
// the test never waits for one that must not).
struct UdpClient {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  explicit UdpClient(int port) {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  ~UdpClient() { ::close(fd); }
  void SetTimeout(int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(const std::vector<uint8_t>& b) {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<Msg> Receive() {
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    auto m = Unpack(std::span<const uint8_t>(buf.data(), size_t(n)));
    if (!m) return std::nullopt;
    return *m;
  }
};

TEST_F(ServerFixture, MalformedDatagramsGetNoAnswer) {
  Start();
  UdpClient c(port);
  std::vector<uint8_t> looping = {0xab, 0xcd, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01};  // name points at itself
  std::vector<uint8_t> truncated = {0xab, 0xce, 0x01, 0x00, 0x00, 0x01};
  std::vector<uint8_t> cut_question = {0xab, 0xcf, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x03, 'w', 'w'};
  std::vector<uint8_t> oversized(65000, 0x41);
  for (const auto& b : {looping, truncated, cut_question, oversized}) c.Send(b);
  // No question: the chain refuses it, the server answers SERVFAIL.
  Msg empty;
  empty.header.id = 0x1111;
  c.Send(*Pack(empty));
  auto q = dns::testing::Query("hosted.example.", kTypeA);
  q.header.id = 0x2222;
  c.Send(*Pack(q));
  auto first = c.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.id, 0x1111) << "the malformed datagrams before it got no answer";
  EXPECT_EQ(first->header.rcode, kRcodeServerFailure);
  auto second = c.Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.id, 0x2222);
  EXPECT_EQ(second->answers.size(), 1u);
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(ServerFixture, FloodTowardsADeadUpstreamStaysBounded) {
  upstream->silent = true;  // every exchange waits for the resolver's 5 s limit
  Server::Options o;
  o.max_inflight = 256;
  Start(o);
  UdpClient c(port);
  const long rss_before = RssKiB();
  constexpr int kQueries = 20000;
  for (int i = 0; i < kQueries; ++i) {
    auto q = dns::testing::Query("n" + std::to_string(i) + ".real.example.", kTypeA);
    // real.example's subdomains are not in the filter: make them all go upstream by asking MX.
    q.questions[0].type = kTypeMX;
    c.Send(*Pack(q));
  }
  // The server reads the queue in order; the last one arriving means the flood has been read.
  auto marker = dns::testing::Query("hosted.example.", kTypeA);
  marker.header.id = 0x7777;
  std::optional<Msg> got;
  // The marker may itself be dropped while the server is full; later tries find room once the
  // first waiters reach the resolver's 5 s limit.
  c.SetTimeout(1);
  for (int i = 0; i < 30 && !got; ++i) {
    c.Send(*Pack(marker));
    for (auto m = c.Receive(); m; m = c.Receive()) {
      if (m->header.id == 0x7777) {
        got = m;
        break;
      }
    }
  }
  ASSERT_TRUE(got) << "the server still answers";
  EXPECT_LE(server->PeakInflight(), 256u);
  EXPECT_GT(server->Dropped(), 0u);
  const long grown = RssKiB() - rss_before;
  EXPECT_LT(grown, 64 * 1024) << "KiB grown during the flood";
}

}  // namespace
}  // namespace orvane::dns::server
