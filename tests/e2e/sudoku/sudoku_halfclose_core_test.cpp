// The ends of a connection through the sudoku outbound and the core's own sudoku listener, for each
// downlink form: pure over a table whose two directions are the same, pure over a directional
// table, and packed. A client that half-closes still gets all of an answer the origin sends only
// after it read the end; an origin that answers and closes at once ends the client's connection
// at once, not after the relay's wait for a silent half-closed side.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/net/wrap/relay.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/thread_server.h"

namespace velora::e2e::sudoku {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + 3) & 0xff);
  return s;
}

// A loopback origin: reads a line "<n> <when>\n"; with "after-eof" it reads on to the client's
// end and only then answers n bytes, with "at-once" it answers n bytes at once; then it closes.
class LateOrigin : public ThreadPerConnectionServer {
 public:
  LateOrigin() : ThreadPerConnectionServer(Serve) {}

 private:
  static void Serve(int c) {
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos && ::recv(c, &ch, 1, 0) == 1) line += ch;
    const size_t n = std::strtoul(line.c_str(), nullptr, 10);
    if (line.find("after-eof") != std::string::npos) {
      char b[4096];
      while (::recv(c, b, sizeof b, 0) > 0) {
      }
    }
    const std::string out = Pattern(n);
    for (size_t off = 0; off < out.size();) {
      ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(c);
  }
};

TEST(CoreSudoku, HalfClosedConnectionsKeepTheAnswerAndEndPromptly) {
  struct Form {
    const char* name;
    const char* options;  // the same on the listener and the outbound
  };
  const std::vector<Form> forms = {
      {"pure, one table both ways", ", table-type: prefer_ascii"},
      {"pure, directional table", ", table-type: up_ascii_down_entropy"},
      {"packed", ", enable-pure-downlink: false"},
      {"packed, directional table", ", enable-pure-downlink: false, table-type: up_entropy_down_ascii"},
  };
  const std::vector<size_t> sizes = {1, 2, 3, 75, 76, 77, 5000};

  TempDir home;
  const int mixed = FreePort();
  const std::string key = "e2e-half-close-key";
  std::vector<std::unique_ptr<LateOrigin>> origins;
  std::string listeners = "listeners:\n", proxies = "proxies:\n", rules = "rules:\n";
  for (size_t i = 0; i < forms.size(); ++i) {
    origins.push_back(std::make_unique<LateOrigin>());
    const std::string name = "f" + std::to_string(i);
    const int port = FreePort();
    listeners += "  - {name: in-" + name + ", type: sudoku, listen: 127.0.0.1, port: " +
                 std::to_string(port) + ", key: " + key + forms[i].options + "}\n";
    proxies += "  - {name: " + name + ", type: sudoku, server: 127.0.0.1, port: " +
               std::to_string(port) + ", key: " + key + forms[i].options + "}\n";
    rules += "  - IN-NAME,in-" + name + ",DIRECT\n";
    rules += "  - DST-PORT," + std::to_string(origins.back()->Port()) + "," + name + "\n";
  }
  WriteFile(home / "config.yaml", "log-level: debug\nmode: rule\nmixed-port: " +
                                      std::to_string(mixed) + "\n" + listeners + proxies + rules +
                                      "  - MATCH,REJECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  // Well inside the relay's wait for a silent half-closed side, which is what ends such a
  // connection when the end is not passed on.
  const auto prompt = orvane::net::wrap::kHalfCloseIdle / 2;
  for (size_t i = 0; i < forms.size(); ++i) {
    for (const char* when : {"after-eof", "at-once"}) {
      for (size_t n : sizes) {
        SCOPED_TRACE(std::string(forms[i].name) + ", " + when + ", " + std::to_string(n) + " bytes");
        listen::Client c(mixed);
        ASSERT_TRUE(servers::SocksConnect(c, origins[i]->Port()));
        ASSERT_TRUE(c.Send(std::to_string(n) + " " + when + "\n"));
        const bool half_close = std::string(when) == "after-eof";
        if (half_close) c.ShutdownWrite();
        const auto start = std::chrono::steady_clock::now();
        const std::string got = c.ReadAll();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got.size(), n);
        EXPECT_TRUE(got == Pattern(n)) << "the answer's bytes differ";
        EXPECT_TRUE(c.Closed()) << "no end of stream";
        EXPECT_LT(took, prompt) << "the end came only after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
      }
    }
  }
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::sudoku
