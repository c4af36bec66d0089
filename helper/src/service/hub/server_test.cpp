#include "helper/src/service/hub/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "helper/src/service/hub/test_client.h"
#include "helper/src/service/hub/validate.h"
#include "platform/pipe/pipe.h"
#include "common/testsupport/wait_testing.h"

namespace velora::helper {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velora::helper::helper_test::Call;
using velora::helper::helper_test::Reply;
using velora::helper::helper_test::Send;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

// The sessions' pipes are abstract socket names, which all processes share: each test process
// names its own.
const std::string kSession =
    fmt::format("{:08x}89abcdef0123456789abcdef", static_cast<unsigned>(::getpid()));
const std::string kOtherSession =
    fmt::format("{:08x}76543210fedcba9876543210", static_cast<unsigned>(::getpid()));

std::string Address(std::string_view session) {
  return std::string(kCorePipePrefix) + std::string(session);
}
// The JSON body of a start request, built with the serializer so the backslashes are escaped.
std::string StartJson(std::string_view session) {
  boost::json::object o;
  o["address"] = Address(session);
  o["sessionId"] = session;
  return boost::json::serialize(o);
}

// A core that records its pid, writes 150 lines to stderr and then waits.
constexpr char kChattyCore[] = R"(#!/bin/sh
printf '%s %s\n' "$$" "$1" > started
i=1
while [ $i -le 150 ]; do echo "core line $i" >&2; i=$((i+1)); done
exec sleep 600
)";

// A core that ignores the termination request.
constexpr char kStubbornCore[] = R"(#!/bin/sh
trap '' TERM
echo "$$" > started
while :; do sleep 0.05; done
)";

bool Alive(pid_t pid) {
  // A zombie counts as gone.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return false;
  auto p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] != 'Z';
}

template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit = 5s) {
  return orvane::testsupport::WaitUntil(f, limit, 10ms);
}

class HelperServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = helper_test::make_temp_dir("helper-test-");
    ASSERT_FALSE(dir_.empty());
    core_ = dir_ / "VeloraCore";
    // The application's pipes of both sessions, served by this (root's) process.
    for (const std::string& session : {kSession, kOtherSession}) {
      auto fd = platform::ListenPipeSocket(Address(session));
      ASSERT_TRUE(fd) << fd.error().Text();
      pipes_.push_back(*fd);
    }
  }
  void TearDown() override {
    server_.reset();
    for (int fd : pipes_) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Installs a core script and starts a helper that accepts exactly it.
  void StartHelper(const std::string& core_text, int terminate_signal = SIGKILL,
                   std::vector<uint32_t> served_users = {},
                   orvane::clock::ClockPtr clock = orvane::clock::System()) {
    helper_test::write_executable(core_, core_text);
    int fd = ::open(core_.c_str(), O_RDONLY);
    auto digest = hash_and_copy(fd, -1);
    ::close(fd);
    ASSERT_TRUE(digest);
    digest_ = *digest;
    HelperConfig config;
    config.port = 0;
    config.io_threads = 2;
    config.core.expected_sha256 = digest_;
    config.core.core_path = core_;
    config.core.terminate_signal = terminate_signal;
    config.core.clock = std::move(clock);
    config.served_users = std::move(served_users);
    server_ = std::make_unique<HelperServer>(config);
    ASSERT_TRUE(server_->bind());
    server_->start();
  }

  Reply Post(std::string target, std::string body) {
    return Send(server_->port(), Call{http::verb::post, std::move(target), std::move(body)});
  }
  Reply Get(std::string target) { return Send(server_->port(), Call{http::verb::get, target}); }

  pid_t StartedPid() {
    std::string s;
    WaitFor([&] {
      s = helper_test::read_file(dir_ / "started");
      return !s.empty() && s.back() == '\n';
    });
    return s.empty() ? 0 : std::stoi(s.substr(0, s.find_first_of(" \n")));
  }

  fs::path dir_, core_;
  std::vector<int> pipes_;
  std::string digest_;
  std::unique_ptr<HelperServer> server_;
};

TEST_F(HelperServerTest, StartsTheVerifiedCoreWithThePidItReports) {
  StartHelper(kChattyCore);
  auto r = Post("/start", StartJson(kSession));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-pondel-helper-protocol"), "");
  pid_t pid = StartedPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(r.body, fmt::format(R"({{"sessionId":"{}","pid":{}}})", kSession, pid));
  // The core got the pipe address as its one argument and runs in its own process group.
  EXPECT_EQ(helper_test::read_file(dir_ / "started"),
            fmt::format("{} {}\n", pid, Address(kSession)));
  EXPECT_EQ(::getpgid(pid), pid);

  auto stop = Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession));
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, fmt::format(R"({{"sessionId":"{}","stopped":true}})", kSession));
  EXPECT_FALSE(Alive(pid));
  // Nothing is managed any more.
  stop = Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession));
  EXPECT_EQ(stop.body,
            fmt::format(R"({{"sessionId":"{}","stopped":false,"reason":"notRunning"}})", kSession));
}

TEST_F(HelperServerTest, OneChangedByteFailsVerificationAndStartsNothing) {
  StartHelper(kChattyCore);
  std::string text = kChattyCore;
  text[text.size() - 2] = '1';  // sleep 601
  helper_test::write_executable(core_, text);
  auto r = Post("/start", StartJson(kSession));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})");
  // The refusal is decided before anything would start: this process has no child at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a process was started";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists(dir_ / "started"));
  EXPECT_THAT(Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession)).body,
              HasSubstr("notRunning"));
  // Verification failures write no log line.
  EXPECT_EQ(Get("/logs").body, "");
}

TEST_F(HelperServerTest, MissingCoreFailsVerificationWithTheSystemError) {
  StartHelper(kChattyCore);
  fs::remove(core_);
  auto r = Post("/start", StartJson(kSession));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(
      r.body,
      R"j({"code":"coreVerificationFailed","message":"No such file or directory (os error 2)"})j");
}

TEST_F(HelperServerTest, LogsKeepTheLast100StderrLines) {
  StartHelper(kChattyCore);
  ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
  Reply logs;
  ASSERT_TRUE(WaitFor([&] {
    logs = Get("/logs");
    return logs.body.ends_with("core line 150");
  }));
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(logs.Header("cache-control"), "no-store");
  std::string want;
  for (int i = 51; i <= 150; ++i) want += fmt::format("{}core line {}", i == 51 ? "" : "\n", i);
  EXPECT_EQ(logs.body, want);
}

TEST_F(HelperServerTest, StopForAnotherSessionLeavesTheCoreRunning) {
  StartHelper(kChattyCore);
  ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
  pid_t pid = StartedPid();
  auto r = Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kOtherSession));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            fmt::format(R"({{"sessionId":"{}","stopped":false,"reason":"sessionMismatch"}})",
                        kOtherSession));
  EXPECT_TRUE(Alive(pid));
}

TEST_F(HelperServerTest, StartEndsThePreviousSessionsCoreFirst) {
  StartHelper(kChattyCore);
  ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
  pid_t first = StartedPid();
  fs::remove(dir_ / "started");
  ASSERT_EQ(Post("/start", StartJson(kOtherSession)).status, 200);
  pid_t second = StartedPid();
  EXPECT_FALSE(Alive(first));
  EXPECT_TRUE(Alive(second));
  EXPECT_THAT(Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession)).body,
              HasSubstr("sessionMismatch"));
  EXPECT_TRUE(Alive(second));
}

// The stop waits for the core on the helper's clock: on a manual clock a core that ignores the
// termination request holds the stop however long it takes in real time, until the clock reaches
// the 1500 ms stop wait.
TEST_F(HelperServerTest, CoreThatIgnoresTerminationFailsTheStopAndStaysManaged) {
  auto clock = std::make_shared<orvane::clock::ManualClock>();
  StartHelper(kStubbornCore, SIGTERM, {}, clock);
  ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
  pid_t pid = StartedPid();
  std::atomic<bool> answered{false};
  Reply r;
  std::thread stop([&] {
    r = Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession));
    answered = true;
  });
  // The stop's deadline is the one wait on the clock.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 1; }));
  clock->Advance(1499ms);
  // Short of its time the wait is still pending, and nothing else can end the stop.
  EXPECT_EQ(clock->Sleepers(), 1u) << "the stop gave up before the clock reached its wait";
  EXPECT_FALSE(answered) << "the stop gave up before the clock reached its wait";
  clock->Advance(1ms);
  stop.join();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"code":"coreStopFailed","message":"Core did not exit after termination"})");
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Get("/logs").body,
            "Helper could not stop the managed Core: Core did not exit after termination");
  // Still in the slot: the same session is still told apart from another one.
  EXPECT_THAT(Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kOtherSession)).body,
              HasSubstr("sessionMismatch"));
  server_.reset();  // the slot's owner goes away: nothing of the core survives it
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
}

TEST_F(HelperServerTest, CoreThatAlreadyExitedIsReleasedByTheNextStop) {
  StartHelper("#!/bin/sh\necho \"$$\" > started\nexit 0\n");
  ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
  const pid_t pid = StartedPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([&] { return !Alive(pid); })) << "the core did not exit";
  auto r = Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("stopped":true)"));
}

TEST_F(HelperServerTest, PingAnswersWithTheHelperPathOrTheMismatch) {
  StartHelper(kChattyCore);
  auto ok = Get("/ping?coreSha256=" + digest_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(ok.Header("x-pondel-helper-protocol"), "6");
  EXPECT_EQ(ok.Header("content-type"), "text/plain; charset=utf-8");

  std::string upper = digest_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto bad = Get("/ping?coreSha256=" + upper);
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.body, R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})");
  EXPECT_EQ(bad.Header("x-pondel-helper-protocol"), "6");

  fs::remove(core_);
  auto missing = Get("/ping?coreSha256=" + digest_);
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
  EXPECT_EQ(missing.Header("x-pondel-helper-protocol"), "6");
  EXPECT_EQ(Get("/logs").body,
            "Helper ping rejected a Core SHA256 mismatch\n"
            "Helper ping failed: No such file or directory (os error 2)");
}

struct Rejection {
  std::string name;
  Call call;
  int status;
  std::string body;
  bool protocol_header = false;
};

TEST_F(HelperServerTest, RejectsEveryMalformedOrForeignRequest) {
  StartHelper(kChattyCore);
  const std::string addr = boost::json::serialize(boost::json::value(Address(kSession)));
  const std::string invalid_body =
      R"({"code":"invalidRequest","message":"invalid JSON request body"})";
  const std::string invalid_address =
      R"({"code":"invalidRequest","message":"invalid Core address"})";
  const std::string upper_addr = boost::json::serialize(
      boost::json::value(std::string(kCorePipePrefix) + "0123456789ABCDEF0123456789abcdef"));
  const std::string prefix_case = boost::json::serialize(
      boost::json::value("\\\\.\\pipe\\pondelCore_" + std::string(kSession)));
  auto start = [](std::string body) { return Call{http::verb::post, "/start", std::move(body)}; };
  std::vector<Rejection> rows = {
      {"duplicate member",
       start(R"({"address":)" + addr + R"(,"sessionId":")" + kSession + R"(","sessionId":")" +
             kSession + R"("})"),
       400, invalid_body},
      {"extra member",
       start(R"({"address":)" + addr + R"(,"sessionId":")" + kSession + R"(","x":"y"})"), 400,
       invalid_body},
      {"member that is not a text", start(R"({"address":)" + addr + R"(,"sessionId":1})"), 400,
       invalid_body},
      {"trailing characters",
       start(R"({"address":)" + addr + R"(,"sessionId":")" + kSession + R"("} x)"), 400,
       invalid_body},
      {"upper-case hex in the address",
       start(R"({"address":)" + upper_addr + R"(,"sessionId":")" + kSession + R"("})"), 400,
       invalid_address},
      {"prefix in another case",
       start(R"({"address":)" + prefix_case + R"(,"sessionId":")" + kSession + R"("})"), 400,
       invalid_address},
      {"session with a letter after f",
       start(R"({"address":)" + addr + R"(,"sessionId":"0123456789abcdef0123456789abcdeg"})"), 400,
       R"({"code":"invalidRequest","message":"invalid Core session ID"})"},
      {"upper-case session on stop",
       Call{http::verb::post, "/stop", R"({"sessionId":"0123456789ABCDEF0123456789abcdef"})"}, 400,
       R"({"code":"invalidRequest","message":"invalid Core session ID"})"},
      {"unknown route", Call{http::verb::get, "/status"}, 404,
       R"({"code":"notFound","message":"Helper endpoint not found"})"},
      {"route with a further segment", Call{http::verb::get, "/ping/x"}, 404,
       R"({"code":"notFound","message":"Helper endpoint not found"})"},
      {"wrong method on start", Call{http::verb::delete_, "/start"}, 405,
       R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})"},
      {"wrong method on ping", Call{http::verb::post, "/ping?coreSha256=x"}, 405,
       R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})"},
      {"missing content type", Call{http::verb::post, "/start", StartJson(kSession), ""}, 500,
       R"({"code":"internalError","message":"unhandled Helper request rejection"})"},
      {"other content type",
       Call{http::verb::post, "/stop", R"({"sessionId":"0123456789abcdef0123456789abcdef"})",
            "text/plain"},
       500, R"({"code":"internalError","message":"unhandled Helper request rejection"})"},
      {"ping without query", Call{http::verb::get, "/ping"}, 400,
       R"({"code":"invalidRequest","message":"invalid ping query"})", true},
      {"ping with the digest twice", Call{http::verb::get, "/ping?coreSha256=a&coreSha256=a"}, 400,
       R"({"code":"invalidRequest","message":"invalid ping query"})", true},
      {"ping with another parameter", Call{http::verb::get, "/ping?coreSha256=a&x=1"}, 400,
       R"({"code":"invalidRequest","message":"invalid ping query"})", true},
      {"foreign Host", Call{http::verb::get, "/logs", "", "", "localhost:47890"}, 403,
       R"({"code":"forbidden","message":"Helper request host not allowed"})"},
  };
  for (const auto& row : rows) {
    auto r = Send(server_->port(), row.call);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    EXPECT_EQ(r.Header("x-pondel-helper-protocol"), row.protocol_header ? "6" : "") << row.name;
  }
  // None of them started anything.
  EXPECT_FALSE(fs::exists(dir_ / "started"));
}

// Users without an account of their own: a socket can be made as any user id.
constexpr uint32_t kServedUser = 54321;
constexpr uint32_t kStranger = 54322;

// A caller is the user that owns its end of the connection, found for IPv4 sockets and for IPv6
// sockets that reached the IPv4 listener; only root and the served users get past the door.
TEST_F(HelperServerTest, OnlyRootAndTheServedUsersAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
  StartHelper(kChattyCore, SIGKILL, {kServedUser});
  struct Row {
    const char* name;
    uint32_t uid;
    bool v6;
    int status;
  } rows[] = {
      {"the served user", kServedUser, false, 200},
      {"the served user over IPv6", kServedUser, true, 200},
      {"a stranger", kStranger, false, 403},
      {"a stranger over IPv6", kStranger, true, 403},
      {"root", 0, false, 200},
  };
  const std::string ping = "/ping?coreSha256=" + digest_;
  for (const auto& r : rows) {
    for (const Call& call : {Call{http::verb::get, ping}, Call{http::verb::get, "/logs"},
                             Call{http::verb::post, "/start", StartJson(kSession)}}) {
      int fd = helper_test::TcpSocketAs(r.uid, r.uid, r.v6);
      ASSERT_GE(fd, 0) << r.name;
      auto reply = Send(server_->port(), call, fd, r.v6);
      if (r.status == 403) {
        EXPECT_EQ(reply.status, 403) << r.name << " " << call.target;
        EXPECT_EQ(reply.body, R"({"code":"forbidden","message":"Helper caller not allowed"})")
            << r.name;
      } else if (call.target == "/start" && r.uid != 0) {
        // Past the door, the served user's start still fails: root serves the pipe.
        EXPECT_EQ(reply.status, 403) << r.name;
        EXPECT_EQ(reply.body,
                  R"({"code":"forbidden","message":"Core pipe is served by another user"})")
            << r.name;
      } else {
        EXPECT_EQ(reply.status, 200) << r.name << " " << call.target << " " << reply.body;
      }
    }
  }
  // Root's start was the only one.
  pid_t pid = StartedPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(helper_test::read_file(dir_ / "started"),
            fmt::format("{} {}\n", pid, Address(kSession)));
}

// The core is its starter's: a stop from another served user is refused whatever session it
// names, and that user reads none of the core's lines.
TEST_F(HelperServerTest, AnotherUsersStopAndLogsDoNotReachTheCore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
  StartHelper(kChattyCore, SIGKILL, {kServedUser});
  ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
  pid_t pid = StartedPid();
  ASSERT_TRUE(WaitFor([&] { return Get("/logs").body.ends_with("core line 150"); }));
  auto as_user = [&](Call call) {
    return Send(server_->port(), call, helper_test::TcpSocketAs(kServedUser, kServedUser));
  };
  auto stop =
      as_user(Call{http::verb::post, "/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession)});
  EXPECT_EQ(stop.status, 403);
  EXPECT_EQ(stop.body, R"({"code":"forbidden","message":"Helper Core belongs to another user"})");
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(as_user(Call{http::verb::get, "/logs"}).body, "");
  EXPECT_EQ(Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession)).status, 200);
  EXPECT_FALSE(Alive(pid));
}

TEST_F(HelperServerTest, StartOnAPipeThatNobodyServesIsRefused) {
  StartHelper(kChattyCore);
  const std::string lonely = "00000000000000000000000000000000";
  auto r = Post("/start", StartJson(lonely));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":"invalidRequest","message":"Core pipe is not being served"})");
  // Refused before any process was made.
  EXPECT_FALSE(fs::exists(dir_ / "started"));
}

TEST_F(HelperServerTest, ShutdownClosesIdleConnectionsAndLetsAStartedRequestFinish) {
  StartHelper(kChattyCore);
  namespace asio = boost::asio;
  asio::io_context io;
  // An idle keep-alive connection.
  asio::ip::tcp::socket idle(io);
  idle.connect({asio::ip::make_address_v4("127.0.0.1"), server_->port()});
  // A connection that has sent half of its start request.
  asio::ip::tcp::socket busy(io);
  busy.connect({asio::ip::make_address_v4("127.0.0.1"), server_->port()});
  // A ping answered on the busy connection proves the server has accepted it and serves it.
  {
    asio::write(busy, asio::buffer(fmt::format(
                          "GET /ping?coreSha256={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                          digest_, server_->port())));
    boost::beast::flat_buffer pbuf;
    http::response<http::string_body> pres;
    http::read(busy, pbuf, pres);
    ASSERT_EQ(pres.result_int(), 200u) << pres.body();
  }
  std::string body = StartJson(kSession);
  std::string head = fmt::format(
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      server_->port(), body.size());
  asio::write(busy, asio::buffer(head + body.substr(0, 10)));

  std::thread shutdown([&] { server_->shutdown(); });
  // The idle connection is closed without waiting.
  char c;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // The started request still gets its answer.
  asio::write(busy, asio::buffer(body.substr(10)));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(busy, buf, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_FALSE(res.keep_alive());
  shutdown.join();
  pid_t pid = StartedPid();
  server_->stop_core();
  EXPECT_FALSE(Alive(pid));
}

}  // namespace
}  // namespace velora::helper
