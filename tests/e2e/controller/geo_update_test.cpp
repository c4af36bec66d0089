// The controller's geo-data update routes through the real VeloraCore: a profile whose rules use
// the domain list (so that list counts as loaded) and whose geo-data addresses point at a loopback
// web server this test fills. Each answer and the file left in the home are compared with what the
// update of that content must give: an error text that wraps its cause, an unchanged file kept
// as it was, a new file written and used by the routing from the next connection on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/curl_answer.h"
#include "tests/e2e/geo_wire.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "geo-secret";

using geo_wire::PutBytes;
using geo_wire::PutVarint;

// A domain list file: entry (1) = {code (1), domain (2) = {type (1) = 3 full name, value (2)}}.
std::string SiteList(const std::vector<std::pair<std::string, std::string>>& lists) {
  std::string file;
  for (const auto& [code, name] : lists) {
    std::string site, dom;
    PutBytes(site, 1, code);
    PutVarint(dom, 1 << 3);
    PutVarint(dom, 3);
    PutBytes(dom, 2, name);
    PutBytes(site, 2, dom);
    PutBytes(file, 1, site);
  }
  return file;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Answer = CurlAnswer;
Answer Curl(const std::string& args) { return CurlWithStatus(args, 120); }

TEST(GeoUpdateCore, AnswersWrapTheirCauseAndANewListIsUsed) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir served, home, site;
  WriteFile(site / "ok", "ok\n");
  int served_port = 0, site_port = 0;
  Child web = StartWebServer(served.path, &served_port);
  ASSERT_GT(web.pid(), 0);
  Child origin = StartWebServer(site.path, &site_port);
  ASSERT_GT(origin.pid(), 0);
  const std::string old_list = SiteList({{"cn", "old.test"}, {"xx", "new.test"}});
  WriteFile(home / "GeoSite.dat", old_list);
  const int api = FreePort(), mixed = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(served_port);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
                std::to_string(api) + "\nsecret: " + kSecret +
                "\nmode: rule\nlog-level: info\ngeodata-mode: true\ngeo-auto-update: false\n"
                "geox-url: {geosite: '" + url + "/GeoSite.dat', geoip: '" + url +
                "/GeoIP.dat', mmdb: '" + url + "/Country.mmdb', asn: '" + url + "/ASN.mmdb'}\n"
                "hosts: {old.test: 127.0.0.1, new.test: 127.0.0.1}\n"
                "dns: {enable: true, ipv6: false, enhanced-mode: normal, nameserver: ['127.0.0.1:9']}\n"
                "rules: ['GEOSITE,cn,REJECT', 'MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  auto api_call = [&](const std::string& path) {
    return Curl("-X POST -H 'Authorization: Bearer " + kSecret + "' 'http://127.0.0.1:" +
                std::to_string(api) + path + "'");
  };
  ASSERT_TRUE(WaitUntil([&] { return Curl("-H 'Authorization: Bearer " + kSecret +
                                          "' http://127.0.0.1:" + std::to_string(api) + "/")
                                         .status == 200; },
                        10s, 20ms));
  // Whether a request for http://host/ok through the mixed port reached the origin.
  auto reaches = [&](const std::string& host) {
    return Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " http://" + host + ":" +
                std::to_string(site_port) + "/ok")
               .body == "ok\n";
  };
  ASSERT_FALSE(reaches("old.test"));
  ASSERT_TRUE(reaches("new.test"));

  const std::string kDownload = "can't download GeoSite database file: ";
  struct Case {
    std::string what, route;
    std::optional<std::string> served;  // none: no file, the server answers 404
    int status;
    std::string message_prefix, message_has;
    std::string file_after;  // the home's list afterwards
  };
  const std::string no_cn = SiteList({{"xx", "new.test"}});
  const std::string new_list = SiteList({{"cn", "new.test"}, {"xx", "old.test"}});
  for (const auto& c : std::vector<Case>{
           // The fetch error is the answer's own status line (python's server words its 404 so).
           {"not found", "/configs/geo", std::nullopt, 500, kDownload, "404 File not found", old_list},
           {"empty body", "/upgrade/geo", "", 500, kDownload + "no data", "", old_list},
           {"no cn list", "/configs/geo", no_cn, 500, "invalid GeoSite database file: ", "cn",
            old_list},
           {"same content", "/upgrade/geo", old_list, 204, "", "", old_list},
           {"new content", "/configs/geo", new_list, 204, "", "", new_list},
       }) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(served / "GeoSite.dat");
    if (c.served) WriteFile(served / "GeoSite.dat", *c.served);
    const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (home / "GeoSite.dat").c_str(), old_times, 0), 0);
    Answer a = api_call(c.route);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 204) {
      EXPECT_EQ(a.body, "");
    } else {
      boost::system::error_code ec;
      auto v = boost::json::parse(a.body, ec);
      ASSERT_FALSE(ec) << a.body;
      const std::string msg(v.at("message").as_string());
      if (c.message_has.empty()) {
        EXPECT_EQ(msg, c.message_prefix);
      } else {
        EXPECT_TRUE(msg.starts_with(c.message_prefix)) << msg;
        EXPECT_NE(msg.find(c.message_has, c.message_prefix.size()), std::string::npos) << msg;
      }
    }
    if (c.what == "same content") {
      // Kept, with its times set to now: later than the old time given to it before.
      struct stat st {};
      ASSERT_EQ(::stat((home / "GeoSite.dat").c_str(), &st), 0);
      EXPECT_GT(st.st_mtime, 946684800);
    }
    EXPECT_EQ(ReadAll(home / "GeoSite.dat"), c.file_after);
  }
  // The routing uses the new list from the next connection on.
  EXPECT_TRUE(reaches("old.test"));
  EXPECT_FALSE(reaches("new.test"));
}

}  // namespace
}  // namespace velora::e2e
