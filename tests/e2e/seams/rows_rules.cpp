// Rows for the rule kinds through the running core: each row applies its own rule list and makes
// one request through the mixed port, and the outbound that carried it shows in what the servers
// of the test saw (the web server reached directly, the CONNECT proxy "up" asked for the target,
// or neither for REJECT) and in the request the core reported (its rule, payload and chain).
// Also: the TLS sniffer routing an address target by its server name, and the controller closing
// every connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "component/sniffer/sniffer_testing.h"
#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

using Bytes = std::vector<uint8_t>;

void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// 127.0.0.1:port.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds fd to 127.0.0.1 on a port the kernel picks and gives it a receive limit of the seconds;
// the port, or 0 when the bind failed.
int BindWithLimit(int fd, long limit_seconds) {
  sockaddr_in a = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{limit_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ntohs(a.sin_port);
}

// A TCP socket bound to 127.0.0.1 with a port of its own, so that a row can name its source
// port in the rules before it connects.
struct BoundClient {
  int fd = -1;
  int port = 0;
  // With share_port, another socket may take the same local port (each toward its own peer).
  explicit BoundClient(bool share_port = false) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (share_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    port = BindWithLimit(fd, 10);
  }
  ~BoundClient() {
    if (fd >= 0) ::close(fd);
  }
  BoundClient(const BoundClient&) = delete;
  BoundClient& operator=(const BoundClient&) = delete;

  // A SOCKS5 CONNECT to host:port (the name left to the proxy) through the mixed port; whether
  // the proxy answered success.
  bool Socks(int mixed, const std::string& host, int port) {
    sockaddr_in a = Loopback(mixed);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    unsigned char r[10];
    if (!WriteAll(fd, {"\x05\x01\x00", 3}) || ::recv(fd, r, 2, MSG_WAITALL) != 2 || r[1] != 0)
      return false;
    std::string req = "\x05\x01";
    req.push_back('\0');
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req += host;
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xff));
    if (!WriteAll(fd, req)) return false;
    if (::recv(fd, r, 4, MSG_WAITALL) != 4 || r[1] != 0) return false;
    const size_t rest = r[3] == 1 ? 6 : r[3] == 4 ? 18 : 0;
    unsigned char skip[18];
    return rest > 0 && ::recv(fd, skip, rest, MSG_WAITALL) == static_cast<ssize_t>(rest);
  }

  // GET / of host:port over the SOCKS5 tunnel; the body, or "" when anything failed.
  std::string Get(int mixed, const std::string& host, int port) {
    if (!Socks(mixed, host, port)) return "";
    const std::string get = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (!WriteAll(fd, get)) return "";
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      in.append(buf, static_cast<size_t>(n));
    const auto body = in.find("\r\n\r\n");
    return body == std::string::npos ? "" : in.substr(body + 4);
  }
};

// An HTTP CONNECT proxy that records each target ("host:port") and relays it to 127.0.0.1 on
// the target's port, whatever the host.
class LoopbackConnectProxy {
 public:
  LoopbackConnectProxy() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_.Start(fd, [this](int c) { return [this, c] { Serve(c); }; });
  }
  int port() const { return port_; }
  // How many CONNECTs asked for the target.
  long Asked(const std::string& target) {
    std::lock_guard lock(mu_);
    return std::count(targets_.begin(), targets_.end(), target);
  }

 private:
  void Serve(int c) {
    std::string head;
    if (!ReadHttpHead(c, head)) return;
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line.rfind("CONNECT ", 0) != 0) return;
    const std::string target = line.substr(8, line.find(' ', 8) - 8);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    loop_.Adopt(up);
    sockaddr_in a = Loopback(std::stoi(target.substr(target.rfind(':') + 1)));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!WriteAll(c, ok)) return;
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (!rest.empty() && !WriteAll(up, rest)) return;
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!loop_.stopping()) {
      if (::poll(p, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::shutdown(p[1 - i].fd, SHUT_WR);
          return;
        }
        if (!WriteAll(p[1 - i].fd, {buf, static_cast<size_t>(n)})) return;
      }
    }
  }
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> targets_;
  AcceptLoop loop_;
};

// What the core reported of one connection (its "request" event).
struct Seen {
  std::string host, sniff_host, dst_ip, type, in_name, process, process_path, rule, payload,
      chain;
};

// What a "request" report says (its data and the data's metadata), the chain joined by commas.
Seen SeenOf(const json::object& d, const json::object& m) {
  return {TextOf(m, "host"),        TextOf(m, "sniffHost"),   TextOf(m, "destinationIP"),
          TextOf(m, "type"),        TextOf(m, "inboundName"), TextOf(m, "process"),
          TextOf(m, "processPath"), TextOf(d, "rule"),        TextOf(d, "rulePayload"),
          ChainOf(d)};
}

// The first "request" report the core sent that holds.
std::optional<Seen> FirstRequest(testing::CoreDriver& core,
                                 const std::function<bool(const Seen&, const json::object&)>& holds) {
  for (const auto& r : RequestReports(core)) {
    Seen s = SeenOf(r.data, r.metadata);
    if (holds(s, r.metadata)) return s;
  }
  return std::nullopt;
}

// The report whose host (or sniffed name, or destination address) is the target.
std::optional<Seen> RequestTo(testing::CoreDriver& core, const std::string& target) {
  return FirstRequest(core, [&](const Seen& s, const json::object&) {
    return s.host == target || s.sniff_host == target || (s.host.empty() && s.dst_ip == target);
  });
}

// The report of a connection to the address that carried no sniffed name.
std::optional<Seen> UnsniffedTo(testing::CoreDriver& core, const std::string& ip) {
  return FirstRequest(core, [&](const Seen& s, const json::object&) {
    return s.sniff_host.empty() && s.host.empty() && s.dst_ip == ip;
  });
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? path : p.string();
}

// --- the rule table ------------------------------------------------------------------------------

enum class Via {
  kSocks,      // the test's own SOCKS5 client (this test program is the process)
  kCurlSocks,  // curl through the SOCKS5 side of the mixed port (curl is the process)
  kCurlHttp,   // curl with the mixed port as its HTTP proxy
  kCurlSocksAlice,  // curl through SOCKS5 as the user alice
};

struct RuleRow {
  const char* what;
  std::string host;  // a name under rules.test, unique to the row
  std::vector<std::string> rules;
  std::string extra;  // more profile: sub-rules, rule-providers
  Via via;
  const char* out;  // "DIRECT", "REJECT" or "up"
  const char* rule;
  std::string payload;
};

// In the rules and the extra profile: {src} the client's source port, {other} a port that is
// not it, {web} the web server's port, {mixed} the mixed port, {exe} / {exe-name} the test
// program's path and name, {curl} curl's path, {web-url} the web server's address.
SEAM_ROW(RuleKindsChooseTheOutbound) {
  RecordingServer web(RecordingServer::Http("reached"));
  LoopbackConnectProxy up;
  const std::string exe = Canonical("/proc/self/exe");
  const std::string exe_name = std::filesystem::path(exe).filename().string();
  std::string exe_upper = exe_name;
  for (auto& ch : exe_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string curl = Canonical(e2e::ShellTrimmed("command -v curl"));
  const std::string web_port = std::to_string(web.port());
  // A classical rule set served over HTTP by the test and one in a file of the home.
  RecordingServer set_server(RecordingServer::Http(
      "payload:\n  - DOMAIN,cls-http.rules.test\n"
      "  - 'AND,((DOMAIN-KEYWORD,cls-and),(NETWORK,tcp))'\n  - DST-PORT,1\n"));
  e2e::WriteFile(f.home / "classical.txt",
                 "# a comment\nDOMAIN-SUFFIX,cls-file.rules.test\nPROCESS-NAME," + exe_name +
                     "\nSRC-IP-CIDR,10.0.0.0/8\n");
  const std::string providers =
      "rule-providers:\n"
      "  web-set: {type: http, behavior: classical, format: yaml, url: '" +
      set_server.Url("/classical.yaml") +
      "', path: ./sets/web.yaml}\n"
      "  file-set: {type: file, behavior: classical, format: text, path: ./classical.txt}\n";
  const std::string subs =
      "sub-rules:\n"
      "  s1: ['DOMAIN-KEYWORD,nomatch,REJECT', 'DOMAIN-KEYWORD,sub1,up', 'MATCH,REJECT']\n"
      "  pass: ['DOMAIN-KEYWORD,sub3,PASS-RULE', 'MATCH,PASS-RULE']\n"
      "  outer: ['DOMAIN-KEYWORD,nomatch,REJECT', 'SUB-RULE,(DOMAIN-KEYWORD,sub4),inner']\n"
      "  inner: ['NETWORK,udp,REJECT', 'MATCH,up']\n"
      "  skip: ['DOMAIN-KEYWORD,sub5,PASS-RULE', 'DOMAIN-KEYWORD,sub5,up']\n";
  const RuleRow rows[] = {
      // Domain kinds.
      {"keyword inside the name", "cdn-kw7x.rules.test", {"DOMAIN-KEYWORD,kw7x,up", "MATCH,DIRECT"},
       "", Via::kSocks, "up", "DomainKeyword", "kw7x"},
      {"keyword is lower-cased", "a-kwup.rules.test", {"DOMAIN-KEYWORD,KWUP,up", "MATCH,DIRECT"},
       "", Via::kSocks, "up", "DomainKeyword", "kwup"},
      {"keyword not in the name", "kw8.rules.test", {"DOMAIN-KEYWORD,kw8x,up", "MATCH,DIRECT"}, "",
       Via::kSocks, "DIRECT", "Match", ""},
      {"wildcard: * spans labels, ? one byte", "a.b.wc1.rules.test",
       {"DOMAIN-WILDCARD,*.wc?.rules.test,up", "MATCH,DIRECT"}, "", Via::kSocks, "up",
       "DomainWildcard", "*.wc?.rules.test"},
      {"wildcard: ? is not two bytes", "a.wc12.rules.test",
       {"DOMAIN-WILDCARD,*.wc?.rules.test,up", "MATCH,DIRECT"}, "", Via::kSocks, "DIRECT", "Match",
       ""},
      {"regex ignores case", "rx42.rules.test",
       {"DOMAIN-REGEX,^RX[0-9]+\\.rules\\.test$,up", "MATCH,DIRECT"}, "", Via::kSocks, "up",
       "DomainRegex", "^RX[0-9]+\\.rules\\.test$"},
      {"regex miss", "rx4x.rules.test",
       {"DOMAIN-REGEX,^rx[0-9]+\\.rules\\.test$,up", "MATCH,DIRECT"}, "", Via::kSocks, "DIRECT",
       "Match", ""},
      {"regex with a comma inside", "rx-aaa.rules.test",
       {"DOMAIN-REGEX,^rx-a{2,3}\\.rules,up", "MATCH,DIRECT"}, "", Via::kSocks, "up", "DomainRegex",
       "^rx-a{2,3}\\.rules"},
      // Addresses, ports and the inbound.
      {"source address", "src1.rules.test",
       {"SRC-IP-CIDR,10.0.0.0/8,REJECT", "SRC-IP-CIDR,127.0.0.0/8,up", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "SrcIPCIDR", "127.0.0.0/8"},
      {"source address suffix", "srcsuf1.rules.test",
       {"SRC-IP-SUFFIX,0.0.0.2/8,REJECT", "SRC-IP-SUFFIX,0.0.0.1/8,up", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "SrcIPSuffix", "0.0.0.1/8"},
      {"an address rule with src", "srcopt1.rules.test",
       {"IP-CIDR,10.0.0.0/8,REJECT,src", "IP-CIDR,127.0.0.0/8,up,src", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "SrcIPCIDR", "127.0.0.0/8"},
      {"the source is a LAN address", "srclan1.rules.test",
       {"SRC-GEOIP,LAN,up", "MATCH,DIRECT"}, "", Via::kSocks, "up", "SrcGeoIP", "lan"},
      {"GEOIP with src", "srclan2.rules.test", {"GEOIP,lan,up,src", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "SrcGeoIP", "lan"},
      {"the destination from hosts is a LAN address", "dstlan1.rules.test",
       {"GEOIP,lan,up,no-resolve", "MATCH,DIRECT"}, "", Via::kSocks, "up", "GeoIP", "lan"},
      {"destination address suffix", "dstsuf1.rules.test",
       {"IP-SUFFIX,0.0.0.2/8,REJECT", "IP-SUFFIX,0.0.0.1/8,up", "MATCH,DIRECT"}, "", Via::kSocks,
       "up", "IPSuffix", "0.0.0.1/8"},
      {"destination address from hosts, no-resolve", "dstcidr1.rules.test",
       {"IP-CIDR,10.0.0.0/8,REJECT", "IP-CIDR6,127.0.0.0/8,up,no-resolve", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "IPCIDR", "127.0.0.0/8"},
      {"inbound user", "inuser1.rules.test",
       {"IN-USER,Alice,REJECT", "IN-USER,bob/alice,up", "MATCH,DIRECT"},
       "authentication: ['alice:pw']\nskip-auth-prefixes: []\n", Via::kCurlSocksAlice, "up",
       "InUser", "bob/alice"},
      {"source port", "srcport1.rules.test",
       {"SRC-PORT,{other},REJECT", "SRC-PORT,{src},up", "MATCH,DIRECT"}, "", Via::kSocks, "up",
       "SrcPort", "{src}"},
      {"destination port", "dst1.rules.test", {"DST-PORT,1-2/{other},REJECT", "DST-PORT,{web},up",
       "MATCH,DIRECT"}, "", Via::kSocks, "up", "DstPort", "{web}"},
      {"inbound port", "inport1.rules.test", {"IN-PORT,{other},REJECT", "IN-PORT,{mixed},up",
       "MATCH,DIRECT"}, "", Via::kSocks, "up", "InPort", "{mixed}"},
      {"inbound type of a SOCKS5 client", "intype1.rules.test",
       {"IN-TYPE,http,REJECT", "IN-TYPE,socks/tun,up", "MATCH,DIRECT"}, "", Via::kSocks, "up",
       "InType", "SOCKS/TUN"},
      {"inbound type of an HTTP proxy client", "intype2.rules.test",
       {"IN-TYPE,SOCKS,REJECT", "IN-TYPE,HTTP,up", "MATCH,DIRECT"}, "", Via::kCurlHttp, "up",
       "InType", "HTTP"},
      {"inbound name", "inname1.rules.test",
       {"IN-NAME,default-mixed,REJECT", "IN-NAME,other/DEFAULT-MIXED,up", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "InName", "other/DEFAULT-MIXED"},
      {"network", "net1.rules.test", {"NETWORK,udp,REJECT", "NETWORK,TCP,up", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "Network", "tcp"},
      // The process behind the connection.
      {"process name of the test, any case", "proc1.rules.test",
       {"PROCESS-NAME,wget,REJECT", "PROCESS-NAME,{exe-upper},up", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "ProcessName", "{exe-upper}"},
      {"process path of the test", "proc2.rules.test",
       {"PROCESS-PATH,/usr/bin/wget,REJECT", "PROCESS-PATH,{exe},up", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "ProcessPath", "{exe}"},
      {"process name of curl", "proc3.rules.test",
       {"PROCESS-NAME,{exe-name},REJECT", "PROCESS-NAME,curl,up", "MATCH,DIRECT"}, "",
       Via::kCurlSocks, "up", "ProcessName", "curl"},
      {"process path of curl", "proc4.rules.test",
       {"PROCESS-PATH,{exe},REJECT", "PROCESS-PATH,{curl},up", "MATCH,DIRECT"}, "",
       Via::kCurlSocks, "up", "ProcessPath", "{curl}"},
      {"process name by expression", "proc5.rules.test",
       {"PROCESS-NAME-REGEX,^CUR,REJECT", "PROCESS-NAME-REGEX,seams_TEST$,up", "MATCH,DIRECT"}, "",
       Via::kSocks, "up", "ProcessNameRegex", "seams_TEST$"},
      {"process path by wildcard", "proc6.rules.test",
       {"PROCESS-PATH-WILDCARD,*/wget,REJECT", "PROCESS-PATH-WILDCARD,*/CUR?,up", "MATCH,DIRECT"},
       "", Via::kCurlSocks, "up", "ProcessPathWildcard", "*/CUR?"},
      // Logic rules.
      {"AND of two that hold", "and1.rules.test",
       {"AND,((DOMAIN-KEYWORD,and1),(NETWORK,tcp)),up", "MATCH,DIRECT"}, "", Via::kSocks, "up",
       "AND", "((DomainKeyword,and1) && (Network,tcp))"},
      {"AND with one that fails", "and2.rules.test",
       {"AND,((DOMAIN-KEYWORD,and2),(NETWORK,udp)),up", "MATCH,DIRECT"}, "", Via::kSocks, "DIRECT",
       "Match", ""},
      {"OR where the second holds", "or1.rules.test",
       {"OR,((DOMAIN,nope.rules.test),(DST-PORT,{web})),up", "MATCH,DIRECT"}, "", Via::kSocks, "up",
       "OR", "((Domain,nope.rules.test) || (DstPort,{web}))"},
      {"OR where none holds", "or2.rules.test",
       {"OR,((DOMAIN,nope.rules.test),(DST-PORT,{other})),up", "MATCH,DIRECT"}, "", Via::kSocks,
       "DIRECT", "Match", ""},
      {"NOT of one that fails", "not1.rules.test",
       {"NOT,((DOMAIN-SUFFIX,other.test)),up", "MATCH,DIRECT"}, "", Via::kSocks, "up", "NOT",
       "(!(DomainSuffix,other.test))"},
      {"NOT of one that holds", "not2.rules.test",
       {"NOT,((DOMAIN-KEYWORD,not2)),up", "MATCH,DIRECT"}, "", Via::kSocks, "DIRECT", "Match", ""},
      {"nested logic", "nest1.rules.test",
       {"AND,((OR,((DOMAIN,x.test),(DOMAIN-KEYWORD,nest1))),(NOT,((SRC-IP-CIDR,10.0.0.0/8)))),up",
        "MATCH,DIRECT"},
       "", Via::kSocks, "up", "AND",
       "((OR,((Domain,x.test) || (DomainKeyword,nest1))) && (NOT,(!(SrcIPCIDR,10.0.0.0/8))))"},
      // Sub-rules.
      {"sub-rule: the condition holds, the set decides", "sub1.rules.test",
       {"SUB-RULE,(NETWORK,tcp),s1", "MATCH,DIRECT"}, subs, Via::kSocks, "up", "SubRules",
       "(NETWORK,tcp)"},
      {"sub-rule: the condition fails", "sub1b.rules.test",
       {"SUB-RULE,(NETWORK,udp),s1", "MATCH,DIRECT"}, subs, Via::kSocks, "DIRECT", "Match", ""},
      {"sub-rule: a set of passes goes on with the next rule", "sub3.rules.test",
       {"SUB-RULE,(DOMAIN-KEYWORD,sub3),pass", "DOMAIN-KEYWORD,sub3,up", "MATCH,DIRECT"}, subs,
       Via::kSocks, "up", "DomainKeyword", "sub3"},
      {"sub-rule: a set leads into another", "sub4.rules.test",
       {"SUB-RULE,(NETWORK,tcp),outer", "MATCH,DIRECT"}, subs, Via::kSocks, "up", "SubRules",
       "(NETWORK,tcp)"},
      {"sub-rule: a pass is skipped inside the set", "sub5.rules.test",
       {"SUB-RULE,(DOMAIN-KEYWORD,sub5),skip", "MATCH,DIRECT"}, subs, Via::kSocks, "up",
       "SubRules", "(DOMAIN-KEYWORD,sub5)"},
      // Classical rule sets.
      {"classical set over HTTP: a domain line", "cls-http.rules.test",
       {"RULE-SET,web-set,up", "MATCH,DIRECT"}, providers, Via::kSocks, "up", "RuleSet", "web-set"},
      {"classical set over HTTP: a logic line", "x-cls-and.rules.test",
       {"RULE-SET,web-set,up", "MATCH,DIRECT"}, providers, Via::kSocks, "up", "RuleSet", "web-set"},
      {"classical set over HTTP: no line holds", "cls-none.rules.test",
       {"RULE-SET,web-set,up", "MATCH,DIRECT"}, providers, Via::kSocks, "DIRECT", "Match", ""},
      {"classical set in a file: a suffix line", "a.cls-file.rules.test",
       {"RULE-SET,file-set,up", "MATCH,DIRECT"}, providers, Via::kCurlSocks, "up", "RuleSet",
       "file-set"},
      {"classical set in a file: a process line", "clsproc.rules.test",
       {"RULE-SET,file-set,up", "MATCH,DIRECT"}, providers, Via::kSocks, "up", "RuleSet",
       "file-set"},
      {"classical set in a file: no line holds for curl", "clsproc2.rules.test",
       {"RULE-SET,file-set,up", "MATCH,REJECT"}, providers, Via::kCurlSocks, "REJECT", "Match",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": " + row.host);
    BoundClient client;
    ASSERT_NE(client.port, 0);
    const int other = client.port == 65535 ? 65534 : client.port + 1;
    auto fill = [&](std::string s) {
      Replace(s, "{src}", std::to_string(client.port));
      Replace(s, "{other}", std::to_string(other));
      Replace(s, "{web}", web_port);
      Replace(s, "{mixed}", std::to_string(f.mixed));
      Replace(s, "{exe-upper}", exe_upper);
      Replace(s, "{exe-name}", exe_name);
      Replace(s, "{exe}", exe);
      Replace(s, "{curl}", curl);
      return s;
    };
    std::string rules = "rules:\n";
    for (const auto& r : row.rules) rules += "  - '" + fill(r) + "'\n";
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                      "hosts: {'+.rules.test': 127.0.0.1}\n"
                      "proxies: [{name: up, type: http, server: 127.0.0.1, port: " +
                      std::to_string(up.port()) + "}]\n" + fill(row.extra) + rules),
              "");
    if (row.extra == providers) {
      ASSERT_TRUE(WaitUntil([&] {
        auto p = f.Result("getExternalProvider", json::value("web-set"));
        return p.is_object() && p.as_object().at("count").to_number<int64_t>() == 3;
      })) << "the classical set over HTTP did not load";
    }
    const std::string target = row.host + ":" + web_port;
    // The hosts entry gives the dial its address, so the proxy is asked for that address.
    const long asked_before = up.Asked("127.0.0.1:" + web_port);
    std::string body;
    if (row.via == Via::kSocks) {
      body = client.Get(f.mixed, row.host, web.port());
    } else {
      std::string how = row.via == Via::kCurlHttp
                            ? "-x http://127.0.0.1:" + std::to_string(f.mixed)
                            : "--socks5-hostname 127.0.0.1:" + std::to_string(f.mixed);
      if (row.via == Via::kCurlSocksAlice) how += " --proxy-user alice:pw";
      int rc = 0;
      body = e2e::ShellTrimmed("curl -s --max-time 10 --noproxy '' " + how + " 'http://" +
                                   target + "/'",
                               &rc);
      if (rc != 0) body = "";
    }
    const std::string out = row.out;
    EXPECT_EQ(body, out == "REJECT" ? "" : "reached");
    EXPECT_EQ(up.Asked("127.0.0.1:" + web_port) - asked_before, out == "up" ? 1 : 0)
        << "what the CONNECT proxy was asked";
    bool reached = false;
    for (const auto& got : web.Received())
      if (got.find("Host: " + target + "\r\n") != std::string::npos) reached = true;
    EXPECT_EQ(reached, out != "REJECT");
    std::optional<Seen> seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = RequestTo(f.core, row.host)).has_value(); }))
        << "no request reported";
    EXPECT_EQ(seen->chain, out);
    EXPECT_EQ(seen->rule, row.rule);
    EXPECT_EQ(seen->payload, fill(row.payload));
    EXPECT_EQ(seen->in_name, "DEFAULT-MIXED");
    EXPECT_EQ(seen->type, row.via == Via::kCurlHttp ? "HTTP" : "Socks5");
    if (std::string(row.rule).rfind("Process", 0) == 0) {
      EXPECT_EQ(seen->process_path, row.via == Via::kSocks ? exe : curl);
      EXPECT_EQ(seen->process, row.via == Via::kSocks ? exe_name : "curl");
    }
  }
  EXPECT_EQ(set_server.Connections(), 1) << "the HTTP set is fetched once, then kept in its file";
}

// argv: port, count, ready file. Holds `count` connections from 127.0.0.1:port, each to a
// listener of its own, then writes the ready file and waits to be stopped.
constexpr const char* kPortSharer = R"PY(
import socket, sys, time
port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for _ in range(count):
    l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
    c = socket.socket(); c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    c.bind(('127.0.0.1', port)); c.connect(l.getsockname())
    held += [l, c, l.accept()[0]]
open(ready, 'w').write('ready')
while True: time.sleep(60)
)PY";

// Another program holds established connections from the very local port the client connects
// from (each toward another peer): the process behind the client's connection is still the test
// program, because only the row whose other end is the mixed port is the client's.
SEAM_ROW(ProcessRuleFindsTheClientAmongProgramsSharingItsPort) {
  ASSERT_TRUE(e2e::HaveProgram("python3"));
  RecordingServer web(RecordingServer::Http("reached"));
  const std::string exe = Canonical("/proc/self/exe");
  BoundClient client(/*share_port=*/true);
  ASSERT_NE(client.port, 0);
  e2e::TempDir work;
  const std::string ready = work / "ready";
  e2e::Child sharer({"python3", "-c", kPortSharer, std::to_string(client.port), "15", ready});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }, 15s))
      << "the other program did not take the port";
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "hosts: {'+.rules.test': 127.0.0.1}\n"
                    "rules: ['PROCESS-PATH," + exe + ",DIRECT', 'MATCH,REJECT']\n"),
            "");
  EXPECT_EQ(client.Get(f.mixed, "shared.rules.test", web.port()), "reached");
  std::optional<Seen> seen;
  ASSERT_TRUE(
      WaitUntil([&] { return (seen = RequestTo(f.core, "shared.rules.test")).has_value(); }));
  EXPECT_EQ(seen->process_path, exe);
  EXPECT_EQ(seen->rule, "ProcessPath");
  EXPECT_EQ(seen->chain, "DIRECT");
}

// A named listener stamps its name on its connections and sends them through the sub-rule set
// its `rule` names instead of the main rules; the mixed port's connections keep the main rules.
SEAM_ROW(NamedListenerUsesItsOwnSubRuleSet) {
  RecordingServer web(RecordingServer::Http("reached"));
  LoopbackConnectProxy up;
  const int side = orvane::testsupport::FreePort();
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "hosts: {'+.rules.test': 127.0.0.1}\n"
                    "proxies: [{name: up, type: http, server: 127.0.0.1, port: " +
                    std::to_string(up.port()) +
                    "}]\n"
                    "listeners: [{name: side-in, type: socks, listen: 127.0.0.1, port: " +
                    std::to_string(side) +
                    ", rule: side}]\n"
                    "sub-rules: {side: ['IN-NAME,DEFAULT-MIXED,REJECT', 'IN-NAME,side-in,up']}\n"
                    "rules: ['IN-NAME,side-in,REJECT', 'MATCH,DIRECT']\n"),
            "");
  struct Case {
    const char* host;
    int port;
    const char* in_name;
    const char* chain;
    const char* rule;
    const char* payload;
  };
  const Case cases[] = {
      {"side.rules.test", side, "side-in", "up", "InName", "side-in"},
      {"main.rules.test", f.mixed, "DEFAULT-MIXED", "DIRECT", "Match", ""},
  };
  const std::string dialled = "127.0.0.1:" + std::to_string(web.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const long before = up.Asked(dialled);
    BoundClient client;
    EXPECT_EQ(client.Get(c.port, c.host, web.port()), "reached");
    EXPECT_EQ(up.Asked(dialled) - before, std::string(c.chain) == "up" ? 1 : 0);
    std::optional<Seen> seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = RequestTo(f.core, c.host)).has_value(); }));
    EXPECT_EQ(seen->in_name, c.in_name);
    EXPECT_EQ(seen->chain, c.chain);
    EXPECT_EQ(seen->rule, c.rule);
    EXPECT_EQ(seen->payload, c.payload);
  }
}

// The checks of the rules and sub-rules sections, as setupConfig answers them.
SEAM_ROW(SubRuleAndRuleChecksRefuseTheProfile) {
  struct Case {
    const char* what;
    std::string profile;
    std::string error;  // a part of setupConfig's answer
  };
  const Case cases[] = {
      {"a set that names itself",
       "sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),a']}\nrules: ['MATCH,DIRECT']\n",
       "sub-rule error: circular references [a->a]"},
      {"a target that is neither a set nor an outbound",
       "rules: ['SUB-RULE,(NETWORK,tcp),nowhere']\n",
       "rules[0] [SUB-RULE,(NETWORK,tcp),nowhere] error: sub-rule [nowhere] not found"},
      {"an outbound target in a set's own SUB-RULE",
       "sub-rules: {a: ['MATCH,DIRECT', 'SUB-RULE,(NETWORK,tcp),DIRECT']}\n"
       "rules: ['MATCH,DIRECT']\n",
       "sub-rule[1:a] error: [DIRECT] not found"},
      {"an error in the third line of a set",
       "sub-rules: {a: ['MATCH,DIRECT', 'MATCH,DIRECT', 'DOMAIN,x,nope']}\n"
       "rules: ['MATCH,DIRECT']\n",
       "sub-rules[a][2] [DOMAIN,x,nope] error: proxy [nope] not found"},
      {"NOT of two rules", "rules: ['NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT']\n",
       "not rule must contain one rule"},
      {"MATCH inside logic", "rules: ['AND,((MATCH)),DIRECT']\n",
       "unsupported rule type [MATCH] on logic rule"},
      {"a rule set nobody provides", "rules: ['RULE-SET,none,DIRECT']\n",
       "rules[0] [RULE-SET,none,DIRECT] error: rule set [none] not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = f.Apply("mixed-port: {mixed}\n" + c.profile);
    EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
  }
  // The two sets that name each other: a three-name path that starts and ends with one name.
  const std::string answer = f.Apply(
      "mixed-port: {mixed}\nsub-rules: {a: ['SUB-RULE,(NETWORK,tcp),b'], b: "
      "['SUB-RULE,(NETWORK,tcp),a']}\nrules: ['MATCH,DIRECT']\n");
  EXPECT_TRUE(answer.find("circular references [a->b->a]") != std::string::npos ||
              answer.find("circular references [b->a->b]") != std::string::npos)
      << answer;
}

// --- UDP flows ----------------------------------------------------------------------------------

// A UDP socket on 127.0.0.1 with a port of its own and a receive limit (so that a lost datagram
// ends the row instead of hanging it; no timing is checked).
struct Udp {
  int fd = -1;
  int port = 0;
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    port = BindWithLimit(fd, 5);
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
};

// One SOCKS5 UDP association through the mixed port; Send wraps a datagram for 127.0.0.1:port.
class SocksAssociation {
 public:
  explicit SocksAssociation(int mixed) {
    tcp_ = Socks5UdpAssociate(mixed, relay_);
    ok_ = tcp_ >= 0 && client_.port != 0;
  }
  ~SocksAssociation() {
    if (tcp_ >= 0) ::close(tcp_);
  }
  bool ok() const { return ok_; }
  void Send(int port, const std::string& d) {
    std::string out("\0\0\0\x01\x7f\0\0\x01", 8);
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
    out += d;
    (void)::sendto(client_.fd, out.data(), out.size(), 0,
                   reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_);
  }
  // The payload of the next datagram back (its SOCKS header cut off); "" after the limit.
  std::string Receive() {
    char buf[2048];
    ssize_t n = ::recv(client_.fd, buf, sizeof buf, 0);
    return n < 10 ? "" : std::string(buf + 10, static_cast<size_t>(n - 10));
  }

 private:
  int tcp_ = -1;
  Udp client_;
  sockaddr_in relay_{};
  bool ok_ = false;
};

// The report of the UDP flow to the port of 127.0.0.1.
std::optional<Seen> UdpFlowTo(testing::CoreDriver& core, int port) {
  return FirstRequest(core, [&](const Seen&, const json::object& m) {
    return TextOf(m, "network") == "udp" && TextOf(m, "destinationPort") == std::to_string(port);
  });
}

// Datagrams through the SOCKS5 relay are judged as UDP flows: a NETWORK rule for TCP passes them
// by, one for UDP takes them, a SUB-RULE whose condition is UDP hands them to its set, and a UDP
// rule to REJECT drops them before they leave.
SEAM_ROW(UdpFlowsAreJudgedAsUdp) {
  struct Case {
    const char* what;
    std::string rules;  // {echo} the server's port, {other} another
    std::string extra;
    bool passes;
    const char* rule;
    const char* payload;
  };
  const Case cases[] = {
      {"NETWORK takes the flow", "['NETWORK,tcp,REJECT', 'NETWORK,UDP,DIRECT', 'MATCH,REJECT']", "",
       true, "Network", "udp"},
      {"SUB-RULE on UDP hands the flow to its set",
       "['NETWORK,tcp,REJECT', 'SUB-RULE,(NETWORK,udp),u', 'MATCH,REJECT']",
       "sub-rules: {u: ['DST-PORT,{other},REJECT',\n"
       "                'AND,((NETWORK,udp),(DST-PORT,{echo})),DIRECT']}\n",
       true, "SubRules", "(NETWORK,udp)"},
      {"a UDP rule to REJECT drops the flow", "['NETWORK,udp,REJECT', 'MATCH,DIRECT']", "", false,
       "Network", "udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Udp echo;
    ASSERT_NE(echo.port, 0);
    auto fill = [&](std::string s) {
      Replace(s, "{echo}", std::to_string(echo.port));
      Replace(s, "{other}", std::to_string(echo.port == 65535 ? 65534 : echo.port + 1));
      return s;
    };
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n" + fill(c.extra) +
                      "rules: " + fill(c.rules) + "\n"),
              "");
    SocksAssociation flow(f.mixed);
    ASSERT_TRUE(flow.ok());
    const std::string datagram = std::string("datagram for ") + c.what;
    flow.Send(echo.port, datagram);
    std::optional<Seen> seen;
    ASSERT_TRUE(WaitUntil([&] { return (seen = UdpFlowTo(f.core, echo.port)).has_value(); }))
        << "no flow reported";
    EXPECT_EQ(seen->rule, c.rule);
    EXPECT_EQ(seen->payload, c.payload);
    EXPECT_EQ(seen->chain, c.passes ? "DIRECT" : "REJECT");
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(echo.fd, buf, sizeof buf, c.passes ? 0 : MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (!c.passes) {
      EXPECT_LT(n, 0) << "the rejected datagram reached the server";
      continue;
    }
    ASSERT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), datagram);
    (void)::sendto(echo.fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
    EXPECT_EQ(flow.Receive(), datagram) << "the answer comes back through the relay";
  }
}

// --- the TLS sniffer -----------------------------------------------------------------------------

namespace hello = orvane::component::sniffer::testing;

// A TLS ClientHello sent to an address through SOCKS5 is sniffed for its server name, which the
// domain rules judge: the blocked name reaches no server; the open one goes DIRECT to the address
// it was sent to (override-destination is off) with its bytes unchanged; an address with no
// sniffing port configured is judged by its address alone.
SEAM_ROW(TlsServerNameOfAnAddressTargetChoosesTheRule) {
  RecordingServer sniffed(RecordingServer::Silent()), plain(RecordingServer::Silent());
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nipv6: false\n"
                    "sniffer: {enable: true, override-destination: false, sniff: {TLS: {ports: [" +
                    std::to_string(sniffed.port()) +
                    "]}}}\n"
                    "rules: ['DOMAIN,tls.blocked.test,REJECT', 'DOMAIN-SUFFIX,open.test,DIRECT',\n"
                    "        'DST-PORT," +
                    std::to_string(plain.port()) + ",DIRECT', 'MATCH,REJECT']\n"),
            "");
  struct Case {
    const char* name;
    int port;
    const char* rule;
    const char* payload;
    bool reaches;
  };
  const std::string plain_port = std::to_string(plain.port());
  const Case cases[] = {
      {"tls.blocked.test", sniffed.port(), "Domain", "tls.blocked.test", false},
      {"www.open.test", sniffed.port(), "DomainSuffix", "open.test", true},
      {"unsniffed.open.test", plain.port(), "DstPort", plain_port.c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes rec = hello::Records(hello::ClientHello({hello::Sni(c.name)}));
    const std::string bytes(rec.begin(), rec.end());
    RecordingServer& server = c.port == sniffed.port() ? sniffed : plain;
    const int before = server.Connections();
    int fd = Socks5Connect(f.mixed, "127.0.0.1", c.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, bytes));
    std::optional<Seen> seen;
    ASSERT_TRUE(WaitUntil([&] {
      if (c.port == sniffed.port())
        seen = RequestTo(f.core, c.name);
      else
        seen = UnsniffedTo(f.core, "127.0.0.1");
      return seen.has_value();
    })) << "no request reported";
    EXPECT_EQ(seen->rule, c.rule);
    EXPECT_EQ(seen->payload, c.payload);
    EXPECT_EQ(seen->chain, c.reaches ? "DIRECT" : "REJECT");
    EXPECT_EQ(seen->dst_ip, "127.0.0.1");
    EXPECT_EQ(seen->host, "") << "the destination stays the address";
    EXPECT_EQ(seen->sniff_host, c.port == sniffed.port() ? c.name : "");
    if (c.reaches) {
      ASSERT_TRUE(server.WaitConnections(before + 1));
      ASSERT_TRUE(WaitUntil([&] { return server.Received().back() == bytes; }))
          << "the hello reaches the server unchanged";
    }
    ::close(fd);
  }
  EXPECT_EQ(sniffed.Connections(), 1) << "the blocked hello reached the server";
}

// --- the controller ------------------------------------------------------------------------------

// The controller lists an open connection with the rule and chain that carried it, and DELETE
// /connections closes it: the client sees its end and the list empties; the core goes on serving.
SEAM_ROW(ControllerListsAndClosesEveryConnection) {
  RecordingServer silent(RecordingServer::Silent()), web(RecordingServer::Http("still here"));
  const int api = orvane::testsupport::FreePort();
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nexternal-controller: 127.0.0.1:" +
                    std::to_string(api) + "\nsecret: s3cret\nrules: ['DST-PORT," +
                    std::to_string(silent.port()) + ",DIRECT', 'MATCH,REJECT']\n"),
            "");
  const std::string base = "curl -s --max-time 10 --noproxy '*' -H 'Authorization: Bearer s3cret' ";
  const std::string url = "http://127.0.0.1:" + std::to_string(api) + "/connections";
  auto list = [&] {
    json::array out;
    boost::system::error_code ec;
    auto v = json::parse(e2e::ShellTrimmed(base + "'" + url + "'"), ec);
    if (!ec && v.is_object()) {
      if (auto* c = v.as_object().if_contains("connections"); c && c->is_array())
        out = c->as_array();
    }
    return out;
  };
  int fds[2];
  for (int& fd : fds) {
    fd = Socks5Connect(f.mixed, "127.0.0.1", silent.port());
    ASSERT_GE(fd, 0);
  }
  ASSERT_TRUE(silent.WaitConnections(2));
  json::array listed;
  ASSERT_TRUE(WaitUntil([&] { return (listed = list()).size() == 2; }, 10s, 50ms));
  for (const auto& c : listed) {
    const auto& o = c.as_object();
    EXPECT_EQ(TextOf(o, "rule"), "DstPort");
    EXPECT_EQ(TextOf(o, "rulePayload"), std::to_string(silent.port()));
    EXPECT_EQ(json::serialize(o.at("chains")), "[\"DIRECT\"]");
  }
  EXPECT_EQ(e2e::ShellTrimmed(base + "-o /dev/null -w '%{http_code}' -X DELETE '" + url + "'"),
            "204");
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char b;
    EXPECT_TRUE(::poll(&p, 1, 5000) == 1 && ::recv(fd, &b, 1, 0) <= 0)
        << "the connection stayed open";
    ::close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return list().empty(); }, 10s, 50ms));
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "") << "MATCH,REJECT still decides";
  int fd = Socks5Connect(f.mixed, "127.0.0.1", silent.port());
  EXPECT_GE(fd, 0) << "the core stopped serving";
  EXPECT_TRUE(silent.WaitConnections(3));
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace velora::seams
