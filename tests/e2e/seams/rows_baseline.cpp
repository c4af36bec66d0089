// Rows for the plain paths every other row builds on: the mixed port, DIRECT and an upstream
// proxy chosen by a rule.
#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

SEAM_ROW(MixedPortDialsDirect) {
  RecordingServer web(RecordingServer::Http("direct"));
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nrules: ['MATCH,DIRECT']\n"), "");
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/x")), "direct");
  ASSERT_EQ(web.Connections(), 1);
  EXPECT_EQ(web.Received()[0].rfind("GET /x HTTP/1.1\r\n", 0), 0u) << web.Received()[0];
}

SEAM_ROW(RuleSendsSocksClientThroughHttpProxy) {
  RecordingServer echo;
  FakeConnectProxy upstream;
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\n"
                    "proxies: [{name: up, type: http, server: 127.0.0.1, port: " +
                    std::to_string(upstream.port()) +
                    "}]\n"
                    "rules: ['DST-PORT," +
                    std::to_string(echo.port()) + ",up', 'MATCH,REJECT']\n"),
            "");
  int fd = Socks5Connect(f.mixed, "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, "ping", 4), "ping");
  ::close(fd);
  ASSERT_EQ(upstream.Targets().size(), 1u);
  EXPECT_EQ(upstream.Targets()[0], "127.0.0.1:" + std::to_string(echo.port()));
}

}  // namespace
}  // namespace velora::seams
