// Proxy groups through the running core, seen as a caller of its controller sees them. The nodes
// are HTTP proxies on loopback that this test runs: a live node answers CONNECT and then answers
// the tunnelled request itself (after its own latency) with its name as the body; a dead node
// closes every connection at once. Each node records what it was asked for (the tunnel's target
// and the request's path), so the test sees which URL a health check or a delay test used.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/curl_answer.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/thread_server.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kSecret = "groups-secret";

// A loopback HTTP proxy node. The kernel picks its port on the socket kept here.
class Node {
 public:
  Node(std::string name, int latency_ms) : name_(std::move(name)), latency_ms_(latency_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = BindLoopbackAnyPort(fd_);
    (void)::listen(fd_, 128);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~Node() {
    stop_ = true;
    accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  void SetAlive(bool alive) { alive_ = alive; }
  // "target path" of every request tunnelled through this node so far.
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  bool WasAsked(const std::string& path) {
    for (const auto& a : Asked()) {
      if (a.ends_with(" " + path)) return true;
    }
    return false;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (!alive_) {
        ::close(c);
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Reads up to the end of a request head; false on close, error or stop.
  bool ReadHead(int c, std::string* head) {
    head->clear();
    while (head->find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop_) return false;
      int r = ::poll(&p, 1, 100);
      if (r == 0) continue;
      char b[2048];
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) return false;
      head->append(b, static_cast<size_t>(n));
    }
    return true;
  }
  static std::string Word(const std::string& head, int i) {
    std::string line = head.substr(0, head.find("\r\n"));
    size_t s = 0;
    for (int k = 0; k < i; ++k) s = line.find(' ', s) + 1;
    return line.substr(s, line.find(' ', s) - s);
  }
  static void SendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void Serve(int c) {
    std::string head;
    if (ReadHead(c, &head) && Word(head, 0) == "CONNECT") {
      const std::string target = Word(head, 1);
      SendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
      std::string inner;
      if (ReadHead(c, &inner)) {
        {
          std::lock_guard lk(mu_);
          asked_.push_back(target + " " + Word(inner, 1));
        }
        // The node's own latency: what the delay tests measure.
        if (latency_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms_));
        SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name_.size()) +
                       "\r\nConnection: close\r\n\r\n" + name_);
      }
    }
    ::shutdown(c, SHUT_WR);
    char b[512];
    pollfd p{c, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 100) >= 0) {
      if (p.revents == 0) continue;
      if (::recv(c, b, sizeof b, 0) <= 0) break;
    }
    ::close(c);
  }

  const std::string name_;
  const int latency_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, alive_{true};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> asked_;
  std::thread accept_;
};

using Answer = CurlAnswer;
Answer Curl(const std::string& args) { return CurlWithStatus(args, 20); }

// The members of a group's JSON form, its "all".
std::vector<std::string> All(const json::value& g) {
  std::vector<std::string> out;
  if (!g.is_object() || !g.as_object().contains("all")) return out;
  for (const auto& v : g.at("all").as_array()) out.emplace_back(v.as_string());
  return out;
}

std::string Text(const json::value& g, const char* key) {
  if (!g.is_object() || !g.as_object().contains(key) || !g.at(key).is_string()) return "<none>";
  return std::string(g.at(key).as_string());
}

class GroupsCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
    api = FreePort();
    mixed = FreePort();
    auto node = [&](const std::string& name, Node& n) {
      return "  - {name: " + name + ", type: http, server: 127.0.0.1, port: " +
             std::to_string(n.Port()) + "}\n";
    };
    // The provider's file: its proxies are the nodes a, dead and b under other names.
    WriteFile(home / "pp.yaml", "proxies:\n" + node("p-1", a) + node("p-2", dead) + node("p-x", b));
    WriteFile(home / "rules.yaml", "payload:\n  - '+.one.test'\n");
    const std::string url = "http://127.0.0.1:9";
    const std::string profile =
        "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
        std::to_string(api) + "\nsecret: " + kSecret +
        "\nmode: rule\nlog-level: info\n"
        "proxies:\n" +
        node("n-a", a) + node("n-b", b) + node("n-c", c) + node("n-slow", slow) +
        node("n-dead", dead) +
        "proxy-providers:\n"
        "  pp: {type: file, path: pp.yaml, health-check: {enable: true, url: '" +
        url + "/pp', interval: 3600}}\n"
        "rule-providers:\n"
        "  rp: {type: file, behavior: domain, format: yaml, path: rules.yaml}\n"
        "proxy-groups:\n"
        "  - {name: F, type: fallback, proxies: [n-dead, n-b, n-c], url: '" + url + "/f', interval: 3600}\n"
        "  - {name: AllDead, type: fallback, proxies: [n-dead], url: '" + url + "/d', interval: 3600}\n"
        "  - {name: U, type: url-test, proxies: [n-slow, n-a, n-dead], tolerance: 100, url: '" + url +
        "/u', interval: 3600}\n"
        "  - {name: UT, type: url-test, proxies: [n-slow, n-a], tolerance: 5000, url: '" + url +
        "/ut', interval: 3600}\n"
        "  - {name: LR, type: load-balance, strategy: round-robin, proxies: [n-a, n-dead, n-b], "
        "url: '" + url + "/lb', interval: 3600}\n"
        "  - {name: LC, type: load-balance, proxies: [n-a, n-b, n-c], url: '" + url +
        "/lc', interval: 3600}\n"
        "  - {name: LS, type: load-balance, strategy: sticky-sessions, proxies: [n-a, n-b, n-c], "
        "url: '" + url + "/ls', interval: 3600}\n"
        "  - {name: FI, type: select, include-all-proxies: true, filter: '^n-(a|b)$`^n-c', "
        "exclude-filter: 'b'}\n"
        "  - {name: FN, type: select, include-all-proxies: true, filter: '^zzz'}\n"
        "  - {name: FU, type: select, use: [pp], filter: 'x`^p-'}\n"
        "  - {name: FT, type: select, proxies: [n-a, LC, DIRECT], exclude-type: 'loadbalance|HTTP'}\n"
        "  - {name: FX, type: fallback, use: [pp], filter: '^p-x$', url: '" + url + "/fx'}\n"
        "rules:\n"
        "  - DOMAIN,rr.test,LR\n"
        "  - DOMAIN,ch.test,LC\n"
        "  - DOMAIN,st.test,LS\n"
        "  - MATCH,DIRECT\n";
    WriteFile(home / "config.yaml", profile);
    dead.SetAlive(false);
    ASSERT_EQ(core.StartHome(home.path.string()), "");
    ASSERT_TRUE(WaitUntil([&] { return Api("/").status == 200; }, 10s, 20ms));
  }
  Answer Api(const std::string& path, const std::string& extra = "") {
    return Curl("-H 'Authorization: Bearer " + kSecret + "' " + extra + " 'http://127.0.0.1:" +
                std::to_string(api) + path + "'");
  }
  json::value Group(const std::string& name) { return Api("/proxies/" + name).Json(); }
  // A delay test of one proxy of a provider for `url`; records the outcome for that URL.
  int Check(const std::string& provider, const std::string& proxy, const std::string& path) {
    return Api("/providers/proxies/" + provider + "/" + proxy +
               "/healthcheck?timeout=5000&url=http://127.0.0.1:9" + path)
        .status;
  }
  // A request through the mixed port to http://host/; the body is the name of the node used.
  std::string Through(const std::string& host) {
    return Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " http://" + host + "/").body;
  }

  Node a{"a", 0}, b{"b", 0}, c{"c", 0}, slow{"slow", 400}, dead{"dead", 0};
  TempDir home;
  int api = 0, mixed = 0;
  testing::CoreDriver core;
};

// The fallback group uses the first live member, prefers a fixed live member, drops a fixed member
// found dead, and a group delay test releases the fixed member even when its query is refused.
TEST_F(GroupsCore, FallbackUsesTheFirstLiveMemberAndDropsADeadFixedOne) {
  ASSERT_EQ(Check("F", "n-dead", "/f"), 503);
  EXPECT_EQ(Text(Group("F"), "now"), "n-b");
  EXPECT_EQ(Text(Group("F"), "type"), "Fallback");
  EXPECT_EQ(Text(Group("F"), "fixed"), "");

  ASSERT_EQ(Api("/proxies/F", "-X PUT -d '{\"name\":\"n-c\"}'").status, 204);
  EXPECT_EQ(Text(Group("F"), "now"), "n-c");
  EXPECT_EQ(Text(Group("F"), "fixed"), "n-c");

  c.SetAlive(false);
  ASSERT_EQ(Check("F", "n-c", "/f"), 503);
  auto g = Group("F");
  EXPECT_EQ(Text(g, "now"), "n-b");
  EXPECT_EQ(Text(g, "fixed"), "");

  c.SetAlive(true);
  ASSERT_EQ(Check("F", "n-c", "/f"), 200);
  ASSERT_EQ(Api("/proxies/F", "-X PUT -d '{\"name\":\"n-c\"}'").status, 204);
  ASSERT_EQ(Text(Group("F"), "fixed"), "n-c");
  Answer bad = Api("/group/F/delay?timeout=nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Body invalid"), std::string::npos) << bad.body;
  EXPECT_EQ(Text(Group("F"), "fixed"), "");
  EXPECT_EQ(Text(Group("F"), "now"), "n-b");
}

// The url-test group takes the fastest live member, keeps its member within the tolerance, uses a
// fixed live member however slow, and skips (but keeps) a fixed dead one.
TEST_F(GroupsCore, UrlTestPicksTheFastestWithinItsTolerance) {
  for (const auto& [group, path] : {std::pair{"U", "/u"}, std::pair{"UT", "/ut"}}) {
    ASSERT_EQ(Check(group, "n-slow", path), 200);
    ASSERT_EQ(Check(group, "n-a", path), 200);
  }
  ASSERT_EQ(Check("U", "n-dead", "/u"), 503);
  // Choices are computed afresh after a fix or a release (each resets the shared choice).
  struct Case {
    std::string group;
    std::string after_release;  // the member in use once the slow fixed member is released
  };
  for (const Case& k : {Case{"U", "n-a"}, Case{"UT", "n-slow"}}) {
    SCOPED_TRACE(k.group);
    ASSERT_EQ(Api("/proxies/" + k.group, "-X PUT -d '{\"name\":\"n-slow\"}'").status, 204);
    auto g = Group(k.group);
    EXPECT_EQ(Text(g, "now"), "n-slow");
    EXPECT_EQ(Text(g, "fixed"), "n-slow");
    EXPECT_EQ(Text(g, "type"), "URLTest");
    ASSERT_EQ(Api("/proxies/" + k.group, "-X DELETE").status, 204);
    g = Group(k.group);
    EXPECT_EQ(Text(g, "fixed"), "");
    EXPECT_EQ(Text(g, "now"), k.after_release);
  }
  // A fixed dead member stays fixed while the fastest live member is used.
  ASSERT_EQ(Api("/proxies/U", "-X PUT -d '{\"name\":\"n-dead\"}'").status, 204);
  auto g = Group("U");
  EXPECT_EQ(Text(g, "fixed"), "n-dead");
  EXPECT_EQ(Text(g, "now"), "n-a");
}

// A group delay test: fallback groups test with the caller's URL, url-test groups with their own;
// the answer maps every member that answered to its delay; none answering is a 504.
TEST_F(GroupsCore, GroupDelayTestsEveryMember) {
  struct Case {
    std::string group;
    std::string tested_path;  // the path the members were asked for
    std::set<std::string> answered;
  };
  for (const Case& k : {Case{"F", "/asked-f", {"n-b", "n-c"}},
                        Case{"U", "/u", {"n-slow", "n-a"}}}) {
    SCOPED_TRACE(k.group);
    Answer r = Api("/group/" + k.group + "/delay?timeout=5000&url=http://127.0.0.1:9/asked-" +
                   (k.group == "F" ? "f" : "u"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto m = r.Json();
    ASSERT_TRUE(m.is_object()) << r.body;
    std::set<std::string> names;
    for (const auto& [name, delay] : m.as_object()) {
      names.insert(std::string(name));
      EXPECT_TRUE(delay.is_int64() && delay.as_int64() > 0) << r.body;
    }
    EXPECT_EQ(names, k.answered);
  }
  EXPECT_TRUE(b.WasAsked("/asked-f"));
  EXPECT_TRUE(c.WasAsked("/asked-f"));
  EXPECT_TRUE(a.WasAsked("/u"));
  EXPECT_FALSE(a.WasAsked("/asked-u"));
  EXPECT_FALSE(slow.WasAsked("/asked-u"));
  // The slow member's delay shows its latency.
  Answer u = Api("/group/U/delay?timeout=5000");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_GE(u.Json().at("n-slow").as_int64(), 400) << u.body;

  Answer none = Api("/group/AllDead/delay?timeout=3000&url=http://127.0.0.1:9/d");
  EXPECT_EQ(none.status, 504);
  EXPECT_NE(none.body.find("get delay: all proxies timeout"), std::string::npos) << none.body;
  EXPECT_EQ(Api("/group/n-a/delay?timeout=3000").status, 404);
  EXPECT_EQ(Api("/group/nope/delay?timeout=3000").status, 404);
  // A time-out past the 16-bit range of a single proxy's test runs for a group.
  EXPECT_EQ(Api("/group/F/delay?timeout=40000&url=http://127.0.0.1:9/f").status, 200);
}

// Load-balance groups: round robin takes the live members in turn and skips a dead one; consistent
// hashing and sticky sessions keep one destination (and source) on one member; none reports "now"
// nor can be chosen.
TEST_F(GroupsCore, LoadBalanceSpreadsOverLiveMembers) {
  ASSERT_EQ(Check("LR", "n-dead", "/lb"), 503);
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(Through("rr.test"));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] == "a" || seen[i] == "b") << seen[i];
    if (i > 0) {
      EXPECT_NE(seen[i], seen[i - 1]) << "not in turn";
    }
  }
  // Consistent hashing by destination, sticky sessions by source and destination: every request
  // of this test comes from 127.0.0.1 to one host, so each group keeps one live member.
  for (const char* host : {"ch.test", "st.test"}) {
    SCOPED_TRACE(host);
    std::set<std::string> used;
    for (int i = 0; i < 4; ++i) used.insert(Through(host));
    EXPECT_EQ(used.size(), 1u);
    EXPECT_EQ(used.count("a") + used.count("b") + used.count("c"), 1u);
  }
  for (const char* name : {"LR", "LC", "LS"}) {
    auto g = Group(name);
    EXPECT_EQ(Text(g, "type"), "LoadBalance");
    EXPECT_EQ(Text(g, "now"), "<none>");
    EXPECT_EQ(Text(g, "fixed"), "<none>");
    Answer put = Api(std::string("/proxies/") + name, "-X PUT -d '{\"name\":\"n-a\"}'");
    EXPECT_EQ(put.status, 400);
    EXPECT_NE(put.body.find("Must be a Selector"), std::string::npos) << put.body;
  }
}

// The member lists that filters, exclusions and include-all make, and the test URL a group takes
// from its provider.
TEST_F(GroupsCore, FiltersShapeTheMemberLists) {
  struct Case {
    std::string group;
    std::vector<std::string> all;
  };
  for (const Case& k : std::vector<Case>{
           {"FI", {"n-a", "n-c"}},
           {"FN", {"COMPATIBLE"}},
           {"FU", {"p-x", "p-1", "p-2"}},
           {"FT", {"DIRECT"}},
           {"FX", {"p-x"}},
       }) {
    SCOPED_TRACE(k.group);
    EXPECT_EQ(All(Group(k.group)), k.all);
  }
  EXPECT_EQ(Text(Group("FU"), "testUrl"), "http://127.0.0.1:9/pp");
  EXPECT_EQ(Text(Group("FX"), "testUrl"), "http://127.0.0.1:9/fx");
}

// The provider routes: the provider's health check tests its own URL on every proxy and a URL a
// group registered only on the proxies that group's filter takes; a provider's proxy is found only
// among that provider's proxies, and its health check is a delay test.
TEST_F(GroupsCore, ProviderRoutesAndHealthChecks) {
  EXPECT_EQ(Api("/providers/proxies/pp/healthcheck").status, 204);
  // The first check may have been the one the provider ran when it started.
  ASSERT_TRUE(WaitUntil([&] { return b.WasAsked("/fx") && a.WasAsked("/pp"); }, 20s, 50ms));
  EXPECT_EQ(Api("/providers/proxies/pp/healthcheck").status, 204);
  EXPECT_TRUE(b.WasAsked("/pp"));
  EXPECT_FALSE(a.WasAsked("/fx")) << "p-1 is outside the filter of the group that asked for /fx";
  auto pp = Api("/providers/proxies/pp").Json();
  ASSERT_TRUE(pp.is_object());
  EXPECT_EQ(Text(pp, "vehicleType"), "File");
  EXPECT_EQ(Text(pp, "testUrl"), "http://127.0.0.1:9/pp");

  struct Row {
    std::string what, path;
    int status;
    std::string body_has;
  };
  for (const auto& r : std::vector<Row>{
           {"a provider's proxy", "/providers/proxies/pp/p-1", 200, "\"name\":\"p-1\""},
           {"a proxy of another provider", "/providers/proxies/pp/n-a", 404, "Resource not found"},
           {"a group", "/providers/proxies/pp/FU", 404, "Resource not found"},
           {"no such provider", "/providers/proxies/nope/p-1", 404, "Resource not found"},
           {"no such provider's check", "/providers/proxies/nope/healthcheck", 404,
            "Resource not found"},
           {"a live proxy's check",
            "/providers/proxies/pp/p-1/healthcheck?timeout=5000&url=http://127.0.0.1:9/one", 200,
            "{\"delay\":"},
           {"a dead proxy's check",
            "/providers/proxies/pp/p-2/healthcheck?timeout=5000&url=http://127.0.0.1:9/one", 503,
            "An error occurred in the delay test"},
           {"a check with a bad time-out", "/providers/proxies/pp/p-1/healthcheck?timeout=x", 400,
            "Body invalid"},
           {"a check of another provider's proxy",
            "/providers/proxies/pp/n-b/healthcheck?timeout=5000", 404, "Resource not found"},
       }) {
    SCOPED_TRACE(r.what);
    Answer got = Api(r.path);
    EXPECT_EQ(got.status, r.status) << got.body;
    EXPECT_NE(got.body.find(r.body_has), std::string::npos) << got.body;
  }
  EXPECT_TRUE(a.WasAsked("/one"));
  // The delay test recorded p-2 dead for that URL in the provider's listing.
  auto p2 = Api("/providers/proxies/pp/p-2").Json();
  ASSERT_TRUE(p2.is_object());
  EXPECT_FALSE(p2.at("alive").as_bool());
}

// Refreshing a rule provider reads its file again; an unknown one is a 404.
TEST_F(GroupsCore, RuleProviderRefreshReadsItsFileAgain) {
  auto count = [&] {
    auto v = Api("/providers/rules").Json();
    if (!v.is_object()) return int64_t{-1};
    return v.at("providers").at("rp").at("ruleCount").as_int64();
  };
  EXPECT_EQ(count(), 1);
  WriteFile(home / "rules.yaml", "payload:\n  - '+.one.test'\n  - '+.two.test'\n  - three.test\n");
  Answer put = Api("/providers/rules/rp", "-X PUT");
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(Api("/providers/rules/nope", "-X PUT").status, 404);
}

}  // namespace
}  // namespace velora::e2e
