// The controller's log stream through the real VeloraCore with a reader that stops reading: the
// events that find its queue full are dropped, the engine is not held up by it, and the stream
// goes on with later events once the reader reads again. The events are the debug lines of a
// provider health check over thousands of proxies whose test URL refuses at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSecret = "log-secret";

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Reads what the socket has until `needle` is in *got or `limit` passes; true when it came.
bool ReadUntil(int fd, std::string* got, const std::string& needle, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (got->find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    got->append(b, static_cast<size_t>(n));
  }
  return true;
}

TEST(ControllerLogStream, ASlowReaderLosesEventsButNotTheStream) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  // A long test URL makes long events: together they pass what the socket buffers of the two
  // ends and the stream's queue of 1,024 events can hold.
  constexpr int kProxies = 4000;
  const std::string long_url = "http://127.0.0.1:9/" + std::string(4000, 'x');
  TempDir home;
  std::string big = "proxies:\n";
  for (int i = 0; i < kProxies; ++i) big += "  - {name: big-" + std::to_string(i) + ", type: direct}\n";
  WriteFile(home / "big.yaml", big);
  WriteFile(home / "mark1.yaml", "proxies:\n  - {name: marker-1, type: direct}\n");
  WriteFile(home / "mark2.yaml", "proxies:\n  - {name: marker-2, type: direct}\n");
  const int api = FreePort();
  auto provider = [](const std::string& name, const std::string& url) {
    return "  " + name + ": {type: file, path: " + name +
           ".yaml, health-check: {enable: false, url: '" + url + "'}}\n";
  };
  WriteFile(home / "config.yaml", "external-controller: 127.0.0.1:" + std::to_string(api) +
                                      "\nsecret: " + kSecret +
                                      "\nmode: rule\nlog-level: warning\nproxy-providers:\n" +
                                      provider("big", long_url) + provider("mark1", "http://127.0.0.1:9/") +
                                      provider("mark2", "http://127.0.0.1:9/") +
                                      "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  auto call = [&](const std::string& path) {
    return ShellTrimmed("curl -s -m 120 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                        kSecret + "' 'http://127.0.0.1:" + std::to_string(api) + path + "'");
  };
  ASSERT_TRUE(WaitUntil([&] { return call("/") == "200"; }, 10s, 20ms));
  // The providers load their files in the background.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ShellOutput("curl -s -m 30 -H 'Authorization: Bearer " + kSecret +
                           "' http://127.0.0.1:" + std::to_string(api) + "/providers/proxies/big")
                   .find("big-" + std::to_string(kProxies - 1)) != std::string::npos;
      },
      60s, 100ms));

  // The slow reader: it reads only when this test asks it to.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(api));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /logs?level=debug HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          kSecret + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, &got, "\r\n\r\n", 10s));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  // The stream is subscribed once a first health check's lines reach it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        (void)call("/providers/proxies/mark1/healthcheck");
        return ReadUntil(fd, &got, "marker-1", 1s);
      },
      20s, 10ms));

  // Now the reader stops reading while the engine logs thousands of events (no check ran
  // before: a provider whose health check is not enabled has no loop).
  ASSERT_EQ(Count(got, "proxy: big-"), 0);
  ASSERT_EQ(call("/providers/proxies/big/healthcheck"), "204") << "the engine was held up";
  const size_t before = got.size();
  // The reader reads again: a health check logged from now on reaches it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        (void)call("/providers/proxies/mark2/healthcheck");
        return ReadUntil(fd, &got, "marker-2", 2s);
      },
      60s, 10ms))
      << "the stream did not go on";
  const std::string after = got.substr(before);
  const int delivered = Count(after, "Health Checked, proxy: big-");
  EXPECT_GT(delivered, 0);
  EXPECT_LT(delivered, kProxies) << "nothing was dropped for the slow reader";
  // The health check of the big provider did end, and its end came before the marker's lines.
  EXPECT_LT(after.rfind("Health Checked, proxy: big-"), after.find("marker-2"));
  ::close(fd);
}

}  // namespace
}  // namespace velora::e2e
