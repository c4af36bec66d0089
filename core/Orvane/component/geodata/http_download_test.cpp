// Geo-data downloads through the engine's own HTTP client, against a loopback server.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "component/geodata/geodata.h"
#include "component/dialer/dialer_testing.h"

namespace orvane::component::geodata {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers each connection with one canned response chosen by the request path.
class TinyServer {
 public:
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The acceptor is
  // already listening when the thread starts, so a client may connect before the loop first
  // reaches accept.
  TinyServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // The flag is looked at only after accept returns, so the destructor must set it before
        // making its own connection; otherwise the loop would serve that connection and block
        // again.
        if (ec || stop_) return;
        std::string req;
        char buf[1024];
        // A request can arrive in pieces, so reading goes on until the blank line that ends the
        // headers. A read error leaves only this inner loop.
        while (req.find("\r\n\r\n") == std::string::npos) {
          size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          req.append(buf, n);
        }
        // The trailing space ends the path, so "/ok" matches while "/okay" would get the 404.
        std::string body = req.rfind("GET /ok ", 0) == 0 ? "geo-bytes" : "missing";
        std::string status = req.rfind("GET /ok ", 0) == 0 ? "200 OK" : "404 Not Found";
        if (req.rfind("GET /worded ", 0) == 0) status = "404 Nothing here";
        // Content-Length follows the body, 9 for "geo-bytes" and 7 for "missing". The socket
        // closes at the end of the iteration, as the Connection header announces.
        std::string resp = "HTTP/1.1 " + status + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        asio::write(s, asio::buffer(resp), ec);
      }
    });
  }
  ~TinyServer() {
    // A blocking accept is not woken by close: wake it with one last connection.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  // Reads the port back from the acceptor, because the system chose it.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EngineHttpDownload, StoresOnlySuccessfulBodies) {
  TinyServer server;
  runtime::Runtime rt({.workers = 1, .blocking = 1});
  auto client = std::make_shared<const http::Client>(
      std::make_shared<dialer::Dialer>(dialer::NewDialer(dialer::testing::WithTestParts(
          {dialer::WithResolver(dialer::NewSystemResolver(rt.Blocking().GetExecutor()))}))),
      std::make_shared<http::Settings>(), std::make_shared<component::ca::TrustStore>());
  auto settings = std::make_shared<Settings>();
  settings->SetDownloader(HttpDownloader(client, rt.Workers().Next()));
  // The process id keeps the directories of concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("geodl-" + std::to_string(::getpid()));
  GeoData geo(settings, std::make_shared<constant::path::Record>(constant::path::HostRules(),
                                                                 dir.string(), false,
                                                                 std::vector<std::string>{}));
  std::filesystem::create_directories(dir);
  auto path = (dir / "GeoSite.dat").string();

  ASSERT_TRUE(geo.DownloadToPath(server.Url("/ok"), path));
  EXPECT_EQ(ReadAll(path), "geo-bytes");

  // Uses the same target path as the successful download, so the read below shows whether the
  // earlier contents survived the 404.
  auto missing = geo.DownloadToPath(server.Url("/gone"), path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "404 Not Found");
  EXPECT_EQ(ReadAll(path), "geo-bytes") << "an error body never replaces the file";
  // The error is the answer's own status line, in the server's words.
  auto worded = geo.DownloadToPath(server.Url("/worded"), path);
  ASSERT_FALSE(worded);
  EXPECT_EQ(worded.error().Text(), "404 Nothing here");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::component::geodata
