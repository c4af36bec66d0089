// The real VeloraCore with its engine, driven over its pipe: a YAML profile applied, the mixed
// port serving curl to a loopback nginx through DIRECT and through ss-server, and the proxy,
// delay, traffic and connection methods on the traffic that flowed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "component/profile/cachefile/cachefile.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using velora::e2e::Child;
using velora::e2e::FreePort;
using velora::e2e::HaveProgram;
using velora::e2e::Listen;
using velora::e2e::StartPeer;
using velora::e2e::TempDir;
using velora::e2e::WriteFile;

constexpr const char* kPassword = "e2e-secret";

Child StartNginx(const TempDir& dir, int port) {
  std::string d = dir.path.string(), p = std::to_string(port);
  std::ofstream conf(d + "/nginx.conf");
  conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/error.log;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n access_log off;\n"
       << " client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
       << " fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
       << " scgi_temp_path " << d << "/scgi;\n"
       << " server {\n  listen 127.0.0.1:" << p << ";\n"
       << "  location = /generate_204 { return 204; }\n"
       << "  location = /hello { return 200 \"hello from nginx\"; }\n"
       << "  location = /provider.yaml { return 200 "
          "\"proxies: [{name: w1, type: http, server: 127.0.0.1, port: 3}]\"; }\n"
       << " }\n}\n";
  conf.close();
  return Child({"nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.out");
}

// curl through the local HTTP proxy; the body, or "" when curl failed.
std::string CurlVia(int proxy_port, const std::string& url) {
  std::string cmd =
      "curl -s --max-time 10 --noproxy '' -x http://127.0.0.1:" + std::to_string(proxy_port) + " " +
      url;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return pclose(f) == 0 ? out : "";
}

std::string Profile(int mixed_port, int ss_port, int web_port, int named_port) {
  return "mixed-port: " + std::to_string(mixed_port) +
         "\n"
         "log-level: info\n"
         "geox-url: {geoip: \"http://127.0.0.1:" +
         std::to_string(web_port) +
         "/missing\"}\n"
         "mode: rule\n"
         "proxies:\n"
         "  - {name: ss1, type: ss, server: 127.0.0.1, port: " +
         std::to_string(ss_port) + ", cipher: aes-256-gcm, password: " + kPassword +
         "}\n"
         "listeners:\n"
         "  - {name: in1, type: mixed, listen: 127.0.0.1, port: " +
         std::to_string(named_port) +
         ", udp: false}\n"
         "proxy-providers:\n"
         "  local: {type: file, path: ./providers/local.yaml}\n"
         "  web: {type: http, url: \"http://127.0.0.1:" +
         std::to_string(web_port) +
         "/missing\", path: ./providers/web.yaml, interval: 0}\n"
         "proxy-groups:\n"
         "  - {name: G, type: select, proxies: [DIRECT, ss1]}\n"
         "rules:\n"
         "  - MATCH,G\n";
}

int64_t Num(const json::value& v) { return v.to_number<int64_t>(); }

// An HTTP CONNECT tunnel through the mixed port, left open; -1 when it was not established.
int OpenTunnel(int proxy_port, int target_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req =
      "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  // One request through the tunnel: once its answer is back, the connection is dialed and
  // tracked.
  std::string get = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::write(fd, get.data(), get.size());
  std::string seen;
  char buf[512];
  while (seen.find("hello from nginx") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    seen.append(buf, n);
  }
  if (seen.find(" 200") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class CoreEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx"))
      GTEST_SKIP() << "nginx not installed";
    ASSERT_TRUE(HaveProgram("ss-server")) << "ss-server missing (shadowsocks-libev)";
    ASSERT_TRUE(HaveProgram("curl"));
    nginx_ = StartPeer([&](int p) { return StartNginx(peers_, p); }, &web_port_);
    ASSERT_GT(nginx_.pid(), 0) << "nginx did not start";
    std::vector<int> ports;
    ss_ = StartPeer(
        {Listen::kTcp},
        [&](const std::vector<int>& p) {
          return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p[0]), "-k", kPassword,
                        "-m", "aes-256-gcm"});
        },
        &ports);
    ASSERT_GT(ss_.pid(), 0) << "ss-server did not start";
    ss_port_ = ports[0];
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(web_port_) + path;
  }
  json::value Result(CoreDriver& d, const std::string& method,
                     const std::optional<json::value>& args = {}) {
    auto a = d.Invoke(method, args);
    EXPECT_TRUE(a.contains("result")) << method << ": " << json::serialize(a);
    return a.contains("result") ? a.at("result") : json::value();
  }
  // initBrannoc, setupConfig with the profile and startListener; the setupConfig answer.
  json::value Bring(CoreDriver& d, int mixed_port) {
    std::filesystem::create_directories(home_.path / "providers");
    WriteFile(home_ / "providers/local.yaml",
              "proxies:\n  - {name: l1, type: http, server: 127.0.0.1, port: 1}\n");
    WriteFile(home_ / "config.yaml", Profile(mixed_port, ss_port_, web_port_, named_port_));
    EXPECT_EQ(Result(d, "initBrannoc", json::object{{"home-dir", home_.path.string()}}),
              json::value(true));
    auto setup = Result(d, "setupConfig",
                        json::object{{"selected-map", json::object{{"G", "DIRECT"}}},
                                     {"test-url", Url("/generate_204")}});
    EXPECT_EQ(Result(d, "startListener"), json::value(true));
    return setup;
  }

  TempDir peers_, home_;
  Child nginx_, ss_;
  int web_port_ = 0, ss_port_ = 0, named_port_ = FreePort();
};

TEST_F(CoreEngine, ProfileServesDirectAndShadowsocksTraffic) {
  CoreDriver d;
  int mixed = FreePort(Listen::kTcpAndUdp);
  ASSERT_EQ(Bring(d, mixed), json::value(""));
  // Each provider that loads reports its first load once.
  EXPECT_TRUE(d.WaitEvents("loaded", 3, 10s)) << "G's, default's and local's; web fails";

  // DIRECT, chosen by the application's selection; the named listener serves as well.
  EXPECT_EQ(CurlVia(mixed, Url("/hello")), "hello from nginx");
  EXPECT_EQ(CurlVia(named_port_, Url("/hello")), "hello from nginx");
  auto total = Result(d, "getTotalTraffic", json::value(false)).as_object();
  EXPECT_GT(Num(total.at("up")), 0);
  EXPECT_GT(Num(total.at("down")), 0);
  EXPECT_EQ(Num(Result(d, "getTotalTraffic", json::value(true)).as_object().at("down")), 0)
      << "DIRECT traffic is not proxied traffic";

  // The group and its members as the application reads them.
  auto proxies = Result(d, "getProxies").as_object();
  EXPECT_TRUE(proxies.at("proxies").as_object().contains("ss1"));
  auto all = proxies.at("all").as_array();
  EXPECT_NE(std::find(all.begin(), all.end(), json::value("G")), all.end());
  EXPECT_EQ(proxies.at("proxies").as_object().at("G").as_object().at("now"), json::value("DIRECT"));

  // Through ss-server once the group selects it.
  struct ChangeCase {
    const char *group, *proxy, *answer;
  } changes[] = {{"G", "ss1", ""},
                 {"G", "nope", "proxy not exist"},
                 {"X", "ss1", "Not found group"},
                 {"ss1", "DIRECT", "Group is not selectable"}};
  for (const auto& c : changes) {
    EXPECT_EQ(
        Result(d, "changeProxy", json::object{{"group-name", c.group}, {"proxy-name", c.proxy}}),
        json::value(c.answer))
        << c.group << " " << c.proxy;
  }
  EXPECT_EQ(CurlVia(mixed, Url("/hello")), "hello from nginx");
  EXPECT_GT(Num(Result(d, "getTotalTraffic", json::value(true)).as_object().at("down")), 0);
  EXPECT_TRUE(d.WaitEvents("request", 2, 10s)) << "each connection is reported";

  // Delay tests: 60 at once through ss-server, every one answered with a measured delay.
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(
        d.Call("asyncTestDelay", json::object{{"proxy-name", "ss1"}, {"timeout", 10000}}));
  }
  for (const auto& id : ids) {
    auto a = d.Answer(id);
    ASSERT_TRUE(a) << "delay test " << id << " unanswered";
    auto v = a->at("result").as_object();
    EXPECT_EQ(v.at("url"), json::value(Url("/generate_204")));
    EXPECT_GT(Num(v.at("value")), 0);
  }
  EXPECT_TRUE(d.WaitEvents("delay", 60, 10s));
  auto missing = Result(d, "asyncTestDelay", json::object{{"proxy-name", "gone"}}).as_object();
  EXPECT_EQ(Num(missing.at("value")), -1);

  // An open connection is listed and closed by closeConnections.
  int fd = OpenTunnel(mixed, web_port_);
  ASSERT_GE(fd, 0);
  auto conns = Result(d, "getConnections").as_object();
  EXPECT_EQ(conns.at("connections").as_array().size(), 1u);
  EXPECT_EQ(Result(d, "closeConnections"), json::value(true));
  char b;
  EXPECT_LE(::read(fd, &b, 1), 0) << "the tunnel is closed";
  ::close(fd);
  EXPECT_EQ(Result(d, "closeConnection", json::value("no-such-id")), json::value(false));

  // updateConfig moves the mixed port.
  int moved = FreePort(Listen::kTcpAndUdp);
  EXPECT_EQ(Result(d, "updateConfig", json::object{{"mixed-port", moved}}), json::value(""));
  EXPECT_EQ(CurlVia(moved, Url("/hello")), "hello from nginx");
  EXPECT_EQ(CurlVia(mixed, Url("/hello")), "") << "the old port is closed";

  // External providers: listed by name; an update whose download gets 404 and one of an unknown
  // provider answer their codes; side-loaded content replaces the file provider's proxies.
  auto providers = Result(d, "getExternalProviders").as_array();
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].as_object().at("name"), json::value("local"));
  EXPECT_EQ(providers[0].as_object().at("type"), json::value("Proxy"));
  EXPECT_EQ(providers[0].as_object().at("vehicle-type"), json::value("File"));
  EXPECT_EQ(Num(providers[0].as_object().at("count")), 1);
  EXPECT_EQ(providers[1].as_object().at("vehicle-type"), json::value("HTTP"));
  struct UpdateCase {
    const char *name, *code;
  } updates[] = {{"web", "request_bad_response"}, {"nope", "provider_not_found"}};
  for (const auto& u : updates) {
    auto a = d.Invoke("updateExternalProvider", json::value(u.name));
    ASSERT_TRUE(a.contains("error")) << json::serialize(a);
    EXPECT_EQ(a.at("error").as_object().at("code"), json::value(u.code)) << u.name;
  }
  EXPECT_EQ(
      Result(d, "sideLoadExternalProvider",
             json::object{{"providerName", "local"},
                          {"data",
                           "proxies:\n  - {name: l1, type: http, server: 127.0.0.1, port: 1}\n"
                           "  - {name: l2, type: http, server: 127.0.0.1, port: 2}\n"}}),
      json::value(""));
  EXPECT_EQ(Num(Result(d, "getExternalProvider", json::value("local")).as_object().at("count")), 2);
  EXPECT_EQ(Result(d, "getExternalProvider", json::value("nope")), json::value(nullptr));

  // A geo-data update reports its start and its end (a failed download here) as events.
  EXPECT_EQ(Result(d, "updateGeoData", json::value("GEOIP")), json::value(""));
  ASSERT_TRUE(d.WaitEvents("geoUpdate", 2, 10s));
  std::vector<json::object> geo;
  for (const auto& b : d.Batches())
    for (const auto& e : b)
      if (e.as_object().at("type") == json::value("geoUpdate"))
        geo.push_back(e.as_object().at("data").as_object());
  ASSERT_EQ(geo.size(), 2u);
  EXPECT_EQ(geo[0].at("type"), json::value("GEOIP"));
  EXPECT_EQ(geo[0].at("updating"), json::value(true));
  EXPECT_EQ(geo[1].at("updating"), json::value(false));
  EXPECT_TRUE(geo[1].contains("error")) << json::serialize(geo[1]);

  // Wrong argument types answer the call's error, the core stays up.
  auto bad = d.Invoke("changeProxy", json::object{{"group-name", 1}});
  EXPECT_EQ(bad.at("error").as_object().at("code"), json::value("invalid_arguments"));

  // Shutdown, then the same process initialised and set up again.
  EXPECT_EQ(Result(d, "shutdown"), json::value(true));
  EXPECT_EQ(Result(d, "getIsInit"), json::value(false));
  EXPECT_EQ(CurlVia(moved, Url("/hello")), "") << "listeners stop at shutdown";
  EXPECT_EQ(Result(d, "updateConfig", json::object{{"mixed-port", moved}}),
            json::value("config is not applied"));
  int again = FreePort(Listen::kTcpAndUdp);
  ASSERT_EQ(Bring(d, again), json::value(""));
  EXPECT_EQ(CurlVia(again, Url("/hello")), "hello from nginx");
}

TEST_F(CoreEngine, InvalidProfileFallsBackToTheDefault) {
  CoreDriver d;
  int mixed = FreePort(Listen::kTcpAndUdp);
  ASSERT_EQ(Bring(d, mixed), json::value(""));
  ASSERT_TRUE(Result(d, "getProxies").as_object().at("proxies").as_object().contains("ss1"));

  WriteFile(home_ / "config.yaml", "proxies: [ {name: broken\n");
  auto answer = Result(d, "setupConfig", json::object{});
  ASSERT_TRUE(answer.is_string());
  EXPECT_NE(answer.as_string(), "") << "the load error is the answer";
  auto proxies = Result(d, "getProxies").as_object().at("proxies").as_object();
  EXPECT_FALSE(proxies.contains("ss1")) << "the built-in default runs, without proxies";
  EXPECT_TRUE(proxies.contains("DIRECT"));
  EXPECT_EQ(CurlVia(mixed, Url("/hello")), "") << "the default opens no mixed port";
}

// A choice kept in the home directory's cache file comes back with the profile; the
// application's own selection, sent with setupConfig, replaces it.
TEST_F(CoreEngine, StoredSelectionComesBackUntilTheApplicationChooses) {
  {
    namespace cachefile = orvane::component::profile::cachefile;
    cachefile::CacheFile cache(cachefile::CacheFile::Options{.path = (home_ / "cache.db"), .clock = orvane::clock::System()});
    cache.SetSelected("G", "ss1");
    ASSERT_TRUE(cache.SelectedMap().value_or(std::map<std::string, std::string>{}).contains("G"));
    ASSERT_TRUE(cache.Close());
  }
  CoreDriver d;
  std::filesystem::create_directories(home_.path / "providers");
  WriteFile(home_ / "providers/local.yaml",
            "proxies:\n  - {name: l1, type: http, server: 127.0.0.1, port: 1}\n");
  WriteFile(home_ / "config.yaml", Profile(FreePort(Listen::kTcpAndUdp), ss_port_, web_port_, named_port_));
  ASSERT_EQ(Result(d, "initBrannoc", json::object{{"home-dir", home_.path.string()}}),
            json::value(true));
  auto now = [&] {
    return Result(d, "getProxies")
        .as_object()
        .at("proxies")
        .as_object()
        .at("G")
        .as_object()
        .at("now");
  };
  ASSERT_EQ(Result(d, "setupConfig", json::object{}), json::value(""));
  EXPECT_EQ(now(), json::value("ss1"));
  ASSERT_EQ(Result(d, "setupConfig", json::object{{"selected-map", json::object{{"G", "DIRECT"}}}}),
            json::value(""));
  EXPECT_EQ(now(), json::value("DIRECT"));
}

TEST_F(CoreEngine, ProviderDownloadFollowsTheRulesThroughTheTunnel) {
  std::string w = std::to_string(web_port_);
  WriteFile(home_ / "config.yaml",
            "log-level: info\n"
            "mode: rule\n"
            "proxies:\n"
            "  - {name: ss1, type: ss, server: 127.0.0.1, port: " +
                std::to_string(ss_port_) + ", cipher: aes-256-gcm, password: " + kPassword +
                "}\n"
                "proxy-providers:\n"
                "  web: {type: http, url: \"http://127.0.0.1:" +
                w +
                "/provider.yaml\", path: ./providers/web.yaml, interval: 0}\n"
                "rules:\n"
                "  - DST-PORT," +
                w +
                ",ss1\n"
                "  - MATCH,DIRECT\n");
  CoreDriver d;
  ASSERT_EQ(Result(d, "initBrannoc", json::object{{"home-dir", home_.path.string()}}),
            json::value(true));
  ASSERT_EQ(Result(d, "setupConfig", json::object{}), json::value(""));
  ASSERT_TRUE(d.WaitEvents("loaded", 2, 20s)) << "web's and default's first loads";
  auto web = Result(d, "getExternalProvider", json::value("web")).as_object();
  EXPECT_EQ(Num(web.at("count")), 1) << "the proxy list came through ss-server";
  ASSERT_TRUE(d.WaitEvents("request", 1, 10s));
  std::vector<json::object> inner;
  for (const auto& b : d.Batches())
    for (const auto& e : b)
      if (e.as_object().at("type") == json::value("request")) {
        const auto& info = e.as_object().at("data").as_object();
        if (info.at("metadata").as_object().at("type") == json::value("Inner"))
          inner.push_back(info);
      }
  ASSERT_EQ(inner.size(), 1u) << "the download, and nothing else, is the engine's own";
  const auto& m = inner[0].at("metadata").as_object();
  EXPECT_EQ(m.at("process"), json::value("Orvane"));
  EXPECT_EQ(m.at("destinationPort"), json::value(w));
  EXPECT_EQ(inner[0].at("chains").as_array().front(), json::value("ss1"));
  EXPECT_EQ(inner[0].at("rule"), json::value("DstPort"));
  EXPECT_GT(Num(Result(d, "getTotalTraffic", json::value(true)).as_object().at("down")), 0)
      << "counted as proxied traffic";
}

TEST_F(CoreEngine, ClearEffectRemovesOneProfilesProviderFiles) {
  CoreDriver d;
  auto providers = home_.path / "profiles" / "providers";
  for (const char* id : {"42", "7"}) {
    std::filesystem::create_directories(providers / id / "sub");
    WriteFile((providers / id / "sub" / "p.yaml").string(), "proxies: []\n");
  }
  ASSERT_EQ(Result(d, "initBrannoc", json::object{{"home-dir", home_.path.string()}}),
            json::value(true));
  struct Case {
    int64_t id;
    const char* answer;
    bool providers_left;
  } cases[] = {{0, "invalid profile id", true},
               {42, "", true},
               {42, "", true},  // already gone: no failure
               {7, "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Result(d, "clearEffect", json::value(c.id)), json::value(c.answer)) << c.id;
    EXPECT_EQ(std::filesystem::exists(providers), c.providers_left) << c.id;
  }
  EXPECT_FALSE(std::filesystem::exists(providers / "42"));
}

}  // namespace
}  // namespace velora::testing
