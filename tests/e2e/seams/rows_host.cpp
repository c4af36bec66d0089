// Rows for what the core host asks of the engine: delay tests and their default address,
// validation of a profile before it is applied, and the fixed servers of a profile.
#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

const char kDirectProfile[] = "mixed-port: {mixed}\nmode: rule\nrules: ['MATCH,DIRECT']\n";

// A delay test answered on loopback often takes less than a millisecond: it is a success (at
// least 1 ms), never the -1 of a failure.
SEAM_ROW(SubMillisecondDelayTestIsASuccess) {
  RecordingServer web(RecordingServer::Http("", "204 No Content"));
  ASSERT_EQ(f.Apply(kDirectProfile), "");
  for (int i = 0; i < 30; ++i) {
    auto v = f.Result("asyncTestDelay",
                      json::object{{"proxy-name", "DIRECT"}, {"test-url", web.Url("/fast")}});
    ASSERT_TRUE(v.is_object()) << json::serialize(v);
    EXPECT_GE(v.at("value").to_number<int64_t>(), 1) << "test " << i;
  }
  EXPECT_EQ(web.Connections(), 30);
}

// setupConfig with an empty "test-url" keeps the address in force: a delay test that names none
// still goes to the one set before.
SEAM_ROW(EmptyTestUrlKeepsTheDelayTestAddress) {
  RecordingServer web(RecordingServer::Http("", "204 No Content"));
  ASSERT_EQ(f.Apply(kDirectProfile, json::object{{"test-url", web.Url("/probe")}}), "");
  ASSERT_EQ(f.Result("setupConfig", json::object{{"test-url", ""}}), json::value(""));
  auto v = f.Result("asyncTestDelay", json::object{{"proxy-name", "DIRECT"}});
  ASSERT_TRUE(v.is_object()) << json::serialize(v);
  EXPECT_EQ(v.at("url"), json::value(web.Url("/probe")));
  EXPECT_GE(v.at("value").to_number<int64_t>(), 1);
  ASSERT_EQ(web.Connections(), 1);
  EXPECT_EQ(web.Received()[0].rfind("HEAD /probe HTTP/1.1\r\n", 0), 0u) << web.Received()[0];
}

// validateConfig refuses the profiles an apply would refuse, with the parse's error, and leaves
// the running engine as it was.
SEAM_ROW(ValidateConfigRefusesWhatTheApplyRefuses) {
  RecordingServer web(RecordingServer::Http("still"));
  ASSERT_EQ(f.Apply(kDirectProfile), "");
  struct Case {
    const char *name, *yaml, *error;  // error: a part of the answer; "" when valid
  };
  const Case cases[] = {
      {"unknown proxy type", "proxies: [{name: x, type: warp, server: 127.0.0.1, port: 1}]\n",
       "unsupport proxy type: warp"},
      {"group names a missing proxy", "proxy-groups: [{name: G, type: select, proxies: [gone]}]\n",
       "gone"},
      {"bad CIDR", "rules: ['IP-CIDR,10.0.0.300/8,DIRECT']\n", "10.0.0.300/8"},
      {"bad rule target", "rules: ['MATCH,gone']\n", "gone"},
      {"good", "mode: global\nrules: ['MATCH,REJECT']\n", ""},
      {"geo rules without the databases", "rules: ['GEOSITE,cn,DIRECT', 'MATCH,DIRECT']\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = f.home / "check.yaml";
    e2e::WriteFile(path, c.yaml);
    auto v = f.Result("validateConfig", json::value(path));
    ASSERT_TRUE(v.is_string()) << json::serialize(v);
    std::string answer(v.as_string());
    if (*c.error == '\0') {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    }
  }
  // Geo databases are neither needed nor fetched by a check.
  EXPECT_EQ(f.CountLog("start download"), 0u);
  // Nothing validated was applied: the running profile still routes DIRECT in rule mode.
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "still");
}

// Fixed servers of a profile that cannot start (a Shadowsocks method name this build does not know,
// a VMess address that is not an IP, a TUIC user key that is not a UUID) each fail with
// their start error instead of vanishing without a word: in the log, and in the apply's answer.
SEAM_ROW(FixedServersReportTheirStartError) {
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\n"), "");
  e2e::WriteFile(f.home / "config.yaml",
                 "mixed-port: " + std::to_string(f.mixed) + "\n"
                 "ss-config: ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:18388\n"
                 "vmess-config: "
                 "vmess://user:b831381d-6324-4d53-ad4f-8cda48b30811@no-such-address:18389\n"
                 "tuic-server: {enable: true, listen: 127.0.0.1:18390, users: {alice: pw}}\n");
  auto setup = f.Result("setupConfig", json::object{});
  ASSERT_TRUE(setup.is_string()) << json::serialize(setup);
  const std::string answer(setup.as_string());
  EXPECT_EQ(answer.find("listeners not started: ss-config 127.0.0.1:18388: "), 0u) << answer;
  EXPECT_NE(answer.find("; vmess-config no-such-address:18389: "), std::string::npos) << answer;
  EXPECT_NE(answer.find("; tuic-server 127.0.0.1:18390: tuic: user \"alice\" is not a UUID"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(f.WaitLog("Start ShadowSocks server error: "));
  EXPECT_TRUE(f.WaitLog("Start Vmess server error: "));
  EXPECT_TRUE(f.WaitLog("Start Tuic server error: tuic: user \"alice\" is not a UUID"));
}

}  // namespace
}  // namespace velora::seams
