// The seams suite: each row applies a small profile to the real VeloraCore over its pipe, probes
// the running engine from outside (a client through the mixed port, a fake upstream that records
// what reached it) and checks what was observed. A row exists for every place where the engine's
// root plugs one part into another, so that a part that passes its own tests but is never plugged
// in shows up here.
//
// A row:
//   SEAM_ROW(DirectDialReachesTheServer) {
//     RecordingServer web(RecordingServer::Http("hi"));
//     ASSERT_EQ(f.Apply("mixed-port: {mixed}\nrules: ['MATCH,DIRECT']\n"), "");
//     EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "hi");
//     EXPECT_EQ(web.Connections(), 1);
//   }
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::seams {

namespace json = boost::json;
using namespace std::chrono_literals;

// A fresh home directory and a running core, for one row.
class Fixture {
 public:
  Fixture();
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  e2e::TempDir home;
  testing::CoreDriver core;
  int mixed = 0;  // a free loopback port, for "{mixed}" in profiles

  // Writes the profile (with "{mixed}" and "{home}" replaced) as the home's config.yaml, then
  // startLog, initBrannoc, setupConfig (with the extra arguments) and startListener. The answer of
  // setupConfig: "" when the profile was applied. With a listener expected to fail, startListener
  // must fail instead, and its error follows the answer of setupConfig (after "; ").
  enum class Listeners { kStart, kOneFails };
  std::string Apply(const std::string& profile, json::object setup_args = {},
                    Listeners listeners = Listeners::kStart);
  // One call; the whole answer object ("result" or "error").
  json::object Call(const std::string& method, const std::optional<json::value>& args = {});
  // The call's "result", or null when it failed (the failure is reported).
  json::value Result(const std::string& method, const std::optional<json::value>& args = {});

  // The log lines forwarded since Apply's startLog, in order.
  std::vector<std::string> Logs();
  // Waits for a forwarded line containing the text (the default is generous: a loaded machine
  // delays the log forwarding by seconds).
  bool WaitLog(const std::string& needle, std::chrono::milliseconds limit = 15s);
  // How many forwarded lines contain the text, once every line logged before this call has
  // arrived.
  size_t CountLog(const std::string& needle);
};

// Accepts on a listening socket (which it then owns) and runs each connection's work on a thread
// of its own. The destructor wakes the listener and every descriptor it holds, joins the threads
// and closes the descriptors; declare it as the last member, after whatever the work touches.
class AcceptLoop {
 public:
  // Runs on the accepting thread, in accept order; returns the connection's work.
  using Accepted = std::function<std::function<void()>(int fd)>;
  AcceptLoop() = default;
  ~AcceptLoop();
  void Start(int listen_fd, Accepted accepted);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  bool stopping() const { return stop_; }
  // One more descriptor (a connection the work opened) to wake and close with the rest.
  void Adopt(int fd);

 private:
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread accept_;
};

// A loopback TCP server that records what reached it. It answers each connection by the rule it
// was given: echo, a fixed reply once the first bytes arrive (then closes), or silence.
class RecordingServer {
 public:
  struct Rule {
    bool echo = false;
    std::string reply;  // sent once the first bytes arrive, when not echoing
    bool close_after_reply = true;
  };
  static Rule Echo() { return Rule{true, "", false}; }
  static Rule Silent() { return Rule{false, "", false}; }
  // An HTTP/1.1 answer with the body; the connection closes after it.
  static Rule Http(const std::string& body, const std::string& status = "200 OK",
                   const std::string& extra_headers = "");

  explicit RecordingServer(Rule rule = Echo());
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Bytes received, one entry per connection in accept order.
  std::vector<std::string> Received();
  int Connections();
  // Waits until at least n connections were accepted.
  bool WaitConnections(int n, std::chrono::milliseconds limit = 5s);

 private:
  void Serve(int fd, size_t index);
  Rule rule_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> received_;
  AcceptLoop loop_;
};

// A DNS server on loopback, UDP and TCP on one port, that answers A queries from its table (or
// with its default address) and AAAA with no answer, and records every question.
class FakeDns {
 public:
  explicit FakeDns(std::string default_a = "127.0.0.1",
                   std::map<std::string, std::string> table = {});
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  int port() const { return port_; }
  // "udp://127.0.0.1:PORT" and "tcp://127.0.0.1:PORT".
  std::string Udp() const;
  std::string Tcp() const;
  // Question names asked so far (lower case, without the final dot), with "/A", "/AAAA", ...
  std::vector<std::string> Queries();
  // Whether the name was asked (any type).
  bool Asked(const std::string& name);

 private:
  std::string Answer(const std::string& query);
  void ServeTcp(int fd);
  std::string default_a_;
  std::map<std::string, std::string> table_;
  int udp_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread udp_;
  std::mutex mu_;
  std::vector<std::string> queries_;
  AcceptLoop tcp_;
};

// An HTTP CONNECT proxy on loopback that records each target and relays to it (names are
// resolved with the system resolver; only loopback targets are reached).
class FakeConnectProxy {
 public:
  FakeConnectProxy();
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  int port() const { return port_; }
  // "host:port" of each CONNECT, in order.
  std::vector<std::string> Targets();

 private:
  void Serve(int fd);
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> targets_;
  AcceptLoop loop_;
};

// Probes through the core's mixed port.
// GET url through the HTTP proxy on the port with curl; the body, or "" when curl failed.
std::string HttpGetVia(int proxy_port, const std::string& url, int max_seconds = 10);
// curl's exit code and the seconds it took, for rows about how a connection ends.
struct CurlOutcome {
  int exit_code = -1;
  double seconds = 0;
  std::string body;
};
CurlOutcome CurlVia(int proxy_port, const std::string& url, int max_seconds = 10);
// Polls done every step until it holds (true) or the limit passes (false). The core runs on real
// time, so the suite waits on real time too.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s,
               std::chrono::milliseconds step = 20ms);

// A SOCKS5 CONNECT through the port (no authentication); the connected descriptor or -1 (also
// when the proxy answered with a failure).
int Socks5Connect(int proxy_port, const std::string& host, int port);
// Writes everything, then reads until the peer closes, the limit passes or max bytes arrived.
std::string Exchange(int fd, const std::string& out, size_t max = 1 << 20,
                     std::chrono::milliseconds limit = 5s);
// What the core reported of one connection: a "request" event's data and the data's metadata.
struct RequestReport {
  json::object data, metadata;
};
// Every "request" event the core sent so far, in order.
std::vector<RequestReport> RequestReports(testing::CoreDriver& core);
// The string at key k of o; "" when there is none or it is not a string.
std::string TextOf(const json::object& o, const char* k);
// The outbound chain of a request event's data, its names joined by commas.
std::string ChainOf(const json::object& data);
// Reads into head until it holds the blank line that ends an HTTP head; false when the peer
// closed or failed first.
bool ReadHttpHead(int fd, std::string& head);
// Sends all of data (without SIGPIPE); false when a send failed.
bool WriteAll(int fd, std::string_view data);
// Sends size patterned bytes to the echo server at echo_port through the SOCKS5 side of the mixed
// port while reading what comes back; true when all of it came back unchanged.
bool EchoesThroughSocks(int mixed, int echo_port, size_t size);
// A SOCKS5 UDP ASSOCIATE through the port (no authentication; the control connection gets a 5 s
// receive limit): the control connection's descriptor, with the relay's address in relay
// (127.0.0.1 where the proxy named 0.0.0.0), or -1 when any step failed.
int Socks5UdpAssociate(int proxy_port, sockaddr_in& relay);

class Seams : public ::testing::Test, public Fixture {
 protected:
  Fixture& f = *this;
};

// Rows are written inside namespace velora::seams.
#define SEAM_ROW(Name) TEST_F(Seams, Name)

}  // namespace velora::seams
