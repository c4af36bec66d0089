// Rows for the provider seams of the root: proxy providers with the cache file (subscription
// usage, entity tags) and the connection closer, rule providers matched by RULE-SET rules, by the
// DNS policy and by the sniffer, the bundle archive, the entity-tag switch, the geo updater's
// conditional request, provider update failures, and the provider methods' name check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

// A loopback HTTP/1.1 server with one scripted answer per path. An answer with an entity tag is
// answered "304 Not Modified" when the request's If-None-Match names that tag. Every request
// head is recorded.
class HttpFake {
 public:
  struct Answer {
    std::string status = "200 OK";
    std::string body;
    std::string etag;
    std::string extra_headers;           // "Name: value\r\n" lines
    std::chrono::milliseconds delay{0};  // before the answer is sent
  };

  HttpFake() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~HttpFake() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  void Set(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The If-None-Match of each request for the path, in order ("" when it had none).
  std::vector<std::string> IfNoneMatch(const std::string& path) {
    std::lock_guard lk(mu_);
    return conditional_[path];
  }
  size_t Requests(const std::string& path) { return IfNoneMatch(path).size(); }

 private:
  void Accept() {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  static std::string Header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t start = at + 3 + name.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  void Serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    std::string inm = Header(head, "if-none-match");
    Answer a;
    {
      std::lock_guard lk(mu_);
      conditional_[path].push_back(inm);
      auto it = answers_.find(path);
      if (it != answers_.end()) {
        a = it->second;
      } else {
        a.status = "404 Not Found";
      }
    }
    std::this_thread::sleep_for(a.delay);
    std::string out;
    if (!a.etag.empty() && inm == a.etag) {
      out = "HTTP/1.1 304 Not Modified\r\nETag: " + a.etag + "\r\n" + a.extra_headers +
            "Connection: close\r\n\r\n";
    } else {
      out = "HTTP/1.1 " + a.status + "\r\nContent-Length: " + std::to_string(a.body.size()) +
            "\r\n" + (a.etag.empty() ? "" : "ETag: " + a.etag + "\r\n") + a.extra_headers +
            "Connection: close\r\n\r\n" + a.body;
    }
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::vector<std::string>> conditional_;
  std::vector<std::thread> workers_;
};

// The provider's record from getExternalProvider (null while it has none).
json::value Provider(Fixture& f, const std::string& name) {
  return f.Result("getExternalProvider", json::value(name));
}

int64_t Count(Fixture& f, const std::string& name) {
  auto p = Provider(f, name);
  return p.is_object() ? p.as_object().at("count").to_number<int64_t>() : -1;
}

// The applied profile again (the application's reload).
void Reapply(Fixture& f) {
  EXPECT_EQ(f.Result("setupConfig", json::object{}), json::value("")) << "reapply";
}

std::string Port(int p) { return std::to_string(p); }

// A profile whose proxy "up" is the CONNECT proxy, which sees the connections no rule rejects.
std::string UpProxy(const FakeConnectProxy& up) {
  return "mixed-port: {mixed}\nmode: rule\n"
         "proxies: [{name: up, type: http, server: 127.0.0.1, port: " +
         Port(up.port()) + "}]\n";
}

// Whether a SOCKS5 connection to host:port through the mixed port reached the upstream proxy.
bool ReachesUpstream(Fixture& f, FakeConnectProxy& up, const std::string& host, int port) {
  const std::string target = host + ":" + Port(port);
  int fd = Socks5Connect(f.mixed, host, port);
  if (fd >= 0) {
    (void)Exchange(fd, "x", 1, 1s);
    ::close(fd);
  }
  auto seen = [&] {
    auto t = up.Targets();
    return std::find(t.begin(), t.end(), target) != t.end();
  };
  // A rejected connection never shows up; an accepted one shows up at once.
  WaitUntil(seen, 1s);
  return seen();
}

const std::string kSubscription =
    "proxies:\n  - {name: s1, type: http, server: 127.0.0.1, port: 9}\n";

// Proxy providers keep their subscription usage and entity tags in the cache file: after a
// reload (which makes a new provider over the still fresh downloaded file, so nothing is
// downloaded) the usage is restored, and the next update asks conditionally.
SEAM_ROW(ProxyProviderKeepsUsageAndEntityTagInTheCacheFile) {
  HttpFake web;
  web.Set("/sub", {.body = kSubscription,
                   .etag = "\"s-1\"",
                   .extra_headers = "subscription-userinfo: upload=11; download=22; total=33; "
                                    "expire=44\r\n"});
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nproxy-providers:\n  sub: {type: http, url: " +
                    web.Url("/sub") + ", interval: 3600}\nrules: ['MATCH,DIRECT']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "sub") == 1; }));
  const std::string usage = R"({"Upload":11,"Download":22,"Total":33,"Expire":44})";
  EXPECT_EQ(json::serialize(Provider(f, "sub").at("subscription-info")), usage);

  web.Set("/sub", {.body = kSubscription, .etag = "\"s-1\""});  // no usage header any more
  Reapply(f);
  EXPECT_TRUE(WaitUntil([&] {
    return json::serialize(Provider(f, "sub").at("subscription-info")) == usage;
  })) << json::serialize(Provider(f, "sub"));
  EXPECT_EQ(f.Result("updateExternalProvider", json::value("sub")), json::value(""));
  EXPECT_EQ(web.IfNoneMatch("/sub"), (std::vector<std::string>{"", "\"s-1\""}));
}

// A proxy provider's first load closes the connections running through proxies of its name: a
// reload replaces the provider, and the client's connection through it ends.
SEAM_ROW(ProxyProviderFirstLoadClosesItsConnections) {
  RecordingServer echo;
  FakeConnectProxy upstream;
  e2e::WriteFile((f.home.path / "sub.yaml").string(),
                 "proxies:\n  - {name: p, type: http, server: 127.0.0.1, port: " +
                     Port(upstream.port()) + "}\n");
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\n"
                    "proxy-providers:\n  sub: {type: file, path: ./sub.yaml}\n"
                    "proxy-groups: [{name: G, type: select, use: [sub]}]\n"
                    "rules: ['MATCH,G']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "sub") == 1; }));
  int fd = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Exchange(fd, "ping", 4), "ping");
  ASSERT_EQ(upstream.Targets().size(), 1u);
  Reapply(f);
  pollfd p{fd, POLLIN, 0};
  char b;
  const bool ended = ::poll(&p, 1, 5000) == 1 && ::read(fd, &b, 1) <= 0;
  EXPECT_TRUE(ended) << "the connection through the replaced provider stays open";
  ::close(fd);
}

// RULE-SET rules match through the providers the tunnel holds: an HTTP domain set and an inline
// address set reject what they list; everything else reaches the upstream.
SEAM_ROW(RuleSetRulesMatchTheirProviders) {
  FakeConnectProxy up;
  HttpFake web;
  web.Set("/ads.txt", {.body = "+.ads.test\n"});
  ASSERT_EQ(f.Apply(UpProxy(up) +
                    "rule-providers:\n"
                    "  ads: {type: http, behavior: domain, format: text, url: " +
                    web.Url("/ads.txt") +
                    "}\n"
                    "  nets: {type: inline, behavior: ipcidr, payload: [192.0.2.0/24]}\n"
                    "rules: ['RULE-SET,ads,REJECT', 'RULE-SET,nets,REJECT,no-resolve', "
                    "'MATCH,up']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "ads") == 1; }));
  EXPECT_FALSE(ReachesUpstream(f, up, "x.ads.test", 80));
  EXPECT_FALSE(ReachesUpstream(f, up, "192.0.2.7", 80));
  EXPECT_TRUE(ReachesUpstream(f, up, "other.test", 80));
}

// A rule list longer than its `size-limit` is cut there and what was kept loads: the first
// entry rejects, the cut one does not.
SEAM_ROW(RuleProviderSizeLimitCutsTheList) {
  FakeConnectProxy up;
  HttpFake web;
  const std::string first = "+.ads.test\n";
  web.Set("/ads.txt", {.body = first + "+.cut.test\n"});
  ASSERT_EQ(f.Apply(UpProxy(up) +
                    "rule-providers:\n"
                    "  ads: {type: http, behavior: domain, format: text, size-limit: " +
                    std::to_string(first.size()) + ", url: " + web.Url("/ads.txt") +
                    "}\n"
                    "rules: ['RULE-SET,ads,REJECT', 'MATCH,up']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "ads") == 1; }));
  EXPECT_FALSE(ReachesUpstream(f, up, "x.ads.test", 80));
  EXPECT_TRUE(ReachesUpstream(f, up, "x.cut.test", 80));
}

// Rule providers keep their entity tags in the cache file too: after a reload the update of an
// unchanged list is a conditional request.
SEAM_ROW(RuleProviderEntityTagSurvivesAReload) {
  HttpFake web;
  web.Set("/ads.txt", {.body = "+.ads.test\n", .etag = "\"r-1\""});
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nrule-providers:\n"
                    "  ads: {type: http, behavior: domain, format: text, interval: 3600, url: " +
                    web.Url("/ads.txt") + "}\nrules: ['RULE-SET,ads,REJECT', 'MATCH,DIRECT']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "ads") == 1; }));
  Reapply(f);
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "ads") == 1; }));
  EXPECT_EQ(f.Result("updateExternalProvider", json::value("ads")), json::value(""));
  EXPECT_EQ(web.IfNoneMatch("/ads.txt"), (std::vector<std::string>{"", "\"r-1\""}));
}

// A file provider whose file is missing takes its first content from the bundle archive in the
// home directory (`path-in-bundle`), keeps it in its file, and its rules match.
SEAM_ROW(RuleProviderFirstLoadFromTheBundle) {
  FakeConnectProxy up;
  std::filesystem::create_directories(f.home.path / "src" / "rules");
  e2e::WriteFile((f.home.path / "src" / "rules" / "set.yaml").string(),
                 "payload:\n  - '+.bundled.test'\n");
  ASSERT_EQ(
      std::system(("cd '" + (f.home.path / "src").string() + "' && bsdtar --format 7zip -cf '" +
                   (f.home.path / "BundleVBX.7z").string() + "' rules/set.yaml")
                      .c_str()),
      0);
  ASSERT_EQ(f.Apply(UpProxy(up) + "rule-providers:\n"
                                  "  kept: {type: file, behavior: domain, path: ./kept.yaml, "
                                  "path-in-bundle: rules/set.yaml}\n"
                                  "rules: ['RULE-SET,kept,REJECT', 'MATCH,up']\n"),
            "");
  EXPECT_TRUE(f.WaitLog("[Provider] kept extract successful from bundle file"));
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "kept") == 1; }));
  EXPECT_TRUE(std::filesystem::exists(f.home.path / "kept.yaml"));
  EXPECT_FALSE(ReachesUpstream(f, up, "a.bundled.test", 80));
  EXPECT_TRUE(ReachesUpstream(f, up, "other.test", 80));
}

// A `rule-set:` entry of nameserver-policy sends the names of the set to its own server.
SEAM_ROW(NameserverPolicyRuleSetChoosesTheServer) {
  FakeDns main_dns("127.0.0.1"), policy_dns("127.0.0.2");
  HttpFake web;
  web.Set("/ads.txt", {.body = "+.ads.test\n"});
  const int dns_port = e2e::FreePort(e2e::Listen::kUdp);
  ASSERT_EQ(
      f.Apply("mixed-port: {mixed}\n"
              "rule-providers:\n"
              "  ads: {type: http, behavior: domain, format: text, url: " +
              web.Url("/ads.txt") +
              "}\n"
              "dns:\n  enable: true\n  listen: 127.0.0.1:" +
              Port(dns_port) + "\n  default-nameserver: [" + main_dns.Udp() + "]\n  nameserver: [" +
              main_dns.Udp() + "]\n  nameserver-policy: {'rule-set:ads': " + policy_dns.Udp() +
              "}\nrules: ['MATCH,DIRECT']\n"),
      "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "ads") == 1; }));
  auto dig = [&](const std::string& name) {
    std::string cmd = "dig +short +time=2 +tries=1 @127.0.0.1 -p " + Port(dns_port) + " " + name +
                      " A > /dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  EXPECT_EQ(dig("x.ads.test"), 0);
  EXPECT_EQ(dig("plain.test"), 0);
  EXPECT_TRUE(policy_dns.Asked("x.ads.test"));
  EXPECT_FALSE(main_dns.Asked("x.ads.test"));
  EXPECT_TRUE(main_dns.Asked("plain.test"));
  EXPECT_FALSE(policy_dns.Asked("plain.test"));
}

// A `rule-set:` entry of the sniffer's skip-domain keeps the sniffed name of the set from
// replacing the destination; other sniffed names replace it.
SEAM_ROW(SnifferSkipDomainRuleSet) {
  FakeConnectProxy up;
  RecordingServer echo;
  HttpFake web;
  web.Set("/ads.txt", {.body = "+.ads.test\n"});
  const int port = echo.port();
  ASSERT_EQ(f.Apply(UpProxy(up) +
                    "rule-providers:\n"
                    "  ads: {type: http, behavior: domain, format: text, url: " +
                    web.Url("/ads.txt") +
                    "}\n"
                    "sniffer: {enable: true, override-destination: true, "
                    "sniff: {HTTP: {ports: [" +
                    Port(port) +
                    "]}}, skip-domain: ['rule-set:ads']}\n"
                    "rules: ['MATCH,up']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "ads") == 1; }));
  for (const std::string host : {"x.ads.test", "kept.test"}) {
    int fd = Socks5Connect(f.mixed, "127.0.0.1", port);
    ASSERT_GE(fd, 0);
    (void)Exchange(fd, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 1, 1s);
    ::close(fd);
  }
  // The dial of an unknown name is retried: each target to the probed port counts once (the
  // provider's own download goes through the upstream too).
  auto targets = [&] {
    std::set<std::string> out;
    for (const auto& t : up.Targets()) {
      if (t.ends_with(":" + Port(port))) out.insert(t);
    }
    return out;
  };
  const std::string kept = "kept.test:" + Port(port);
  ASSERT_TRUE(WaitUntil([&] { return targets().count(kept) == 1; }, 3s));
  EXPECT_EQ(targets(), (std::set<std::string>{"127.0.0.1:" + Port(port), kept}));
}

// `etag-support: false` turns conditional requests off: the second download of an unchanged
// subscription is a plain GET.
SEAM_ROW(EtagSupportFalseSendsNoConditionalRequest) {
  HttpFake web;
  web.Set("/sub", {.body = kSubscription, .etag = "\"s-1\""});
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\netag-support: false\nproxy-providers:\n"
                    "  sub: {type: http, url: " +
                    web.Url("/sub") + "}\nrules: ['MATCH,DIRECT']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "sub") == 1; }));
  EXPECT_EQ(f.Result("updateExternalProvider", json::value("sub")), json::value(""));
  EXPECT_EQ(web.IfNoneMatch("/sub"), (std::vector<std::string>{"", ""}));
}

// The geo updater keeps the entity tag of what it downloaded: the next update of an unchanged
// database is a conditional request.
SEAM_ROW(GeoUpdateSendsAConditionalRequest) {
  HttpFake web;
  const std::string db = "geo database bytes";
  web.Set("/country.mmdb", {.body = db, .etag = "\"g-1\""});
  e2e::WriteFile((f.home.path / "Country.mmdb").string(),
                 db);  // the same content: nothing to install
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\ngeox-url: {mmdb: '" + web.Url("/country.mmdb") +
                    "'}\nrules: ['MATCH,DIRECT']\n"),
            "");
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(WaitUntil([&] {
      return f.Result("updateGeoData", json::value("MMDB")) == json::value("");
    })) << "the kind stays claimed";
    ASSERT_TRUE(WaitUntil([&] { return web.Requests("/country.mmdb") >= n; }));
  }
  auto seen = web.IfNoneMatch("/country.mmdb");
  EXPECT_EQ(seen.back(), "\"g-1\"") << seen.size() << " requests";
}

// Writing a provider's file where its folder is a file fails as provider_update_error, and the
// message names the step, the file and the cause.
SEAM_ROW(ProviderFileWriteFailureSaysWhy) {
  HttpFake web;
  web.Set("/sub", {.body = kSubscription});
  e2e::WriteFile((f.home.path / "blocker").string(), "a file where the folder should be");
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nproxy-providers:\n  sub: {type: http, url: " +
                    web.Url("/sub") + ", path: ./blocker/sub.yaml}\nrules: ['MATCH,DIRECT']\n"),
            "");
  auto answer = f.Call("updateExternalProvider", json::value("sub"));
  ASSERT_TRUE(answer.contains("error")) << json::serialize(answer);
  const auto& err = answer.at("error").as_object();
  EXPECT_EQ(err.at("code"), json::value("provider_update_error"));
  const std::string message(err.at("message").as_string());
  EXPECT_EQ(message.rfind("open " + (f.home.path / "blocker" / "sub.yaml").string() + ".tmp-", 0),
            0u)
      << message;
  EXPECT_NE(message.find(": not a directory"), std::string::npos) << message;
}

// A rule provider body of garbage keeps the rules in force: the update fails with a count, no
// line is logged per refused entry, and the set still rejects what it listed.
SEAM_ROW(GarbageRuleProviderBodyKeepsTheRules) {
  FakeConnectProxy up;
  HttpFake web;
  web.Set("/ads.txt", {.body = "+.ads.test\n"});
  ASSERT_EQ(f.Apply(UpProxy(up) +
                    "rule-providers:\n"
                    "  ads: {type: http, behavior: domain, format: text, url: " +
                    web.Url("/ads.txt") +
                    "}\n"
                    "rules: ['RULE-SET,ads,REJECT', 'MATCH,up']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "ads") == 1; }));
  std::string garbage;
  for (int i = 0; i < 200; ++i) garbage += std::string("\x89PNG/\x01\xfe", 7) + Port(i) + "\n";
  web.Set("/ads.txt", {.body = garbage});
  auto answer = f.Call("updateExternalProvider", json::value("ads"));
  ASSERT_TRUE(answer.contains("error")) << json::serialize(answer);
  EXPECT_EQ(answer.at("error").at("code"), json::value("provider_update_error"));
  EXPECT_EQ(answer.at("error").at("message"),
            json::value("no usable entry in the content, 200 entries refused"));
  EXPECT_EQ(Count(f, "ads"), 1);
  EXPECT_EQ(f.CountLog("invalid domain"), 0u);
  EXPECT_FALSE(ReachesUpstream(f, up, "x.ads.test", 80));
}

// A provider the reload dropped is no provider, also while an update of the old one still runs:
// the update of that name answers provider_not_found, not provider_updating.
SEAM_ROW(DroppedProviderIsNotFoundWhileItsOldUpdateRuns) {
  HttpFake web;
  web.Set("/sub", {.body = kSubscription});
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nproxy-providers:\n  sub: {type: http, url: " +
                    web.Url("/sub") + "}\nrules: ['MATCH,DIRECT']\n"),
            "");
  ASSERT_TRUE(WaitUntil([&] { return Count(f, "sub") == 1; }));
  web.Set("/sub", {.body = kSubscription, .delay = 3s});
  const std::string slow = f.core.Call("updateExternalProvider", json::value("sub"));
  ASSERT_TRUE(WaitUntil([&] { return web.Requests("/sub") == 2; }));
  e2e::WriteFile((f.home.path / "config.yaml").string(),
                 "mixed-port: " + Port(f.mixed) + "\nrules: ['MATCH,DIRECT']\n");
  Reapply(f);
  auto answer = f.Call("updateExternalProvider", json::value("sub"));
  ASSERT_TRUE(answer.contains("error")) << json::serialize(answer);
  EXPECT_EQ(answer.at("error").at("code"), json::value("provider_not_found"));
  EXPECT_EQ(web.Requests("/sub"), 2u);
  EXPECT_TRUE(f.core.Answer(slow)) << "the old update ends";
}

}  // namespace
}  // namespace velora::seams
