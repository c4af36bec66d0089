#include "helper/src/service/hub/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "helper/src/service/hub/test_client.h"
#include "helper/src/service/hub/validate.h"
#include "platform/pipe/helper_token.h"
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

// A core that ignores the termination request and the signal its test kills with.
constexpr char kDeafCore[] = R"(#!/bin/sh
trap '' TERM USR1
echo "$$" > started
while :; do sleep 0.05; done
)";

// A core that shuts down when asked to, leaving a trace of it.
constexpr char kTidyCore[] = R"(#!/bin/sh
trap 'echo tidied > tidied; exit 0' TERM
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
    // The helper writes its callers' tokens below /run.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper";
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
  void StartHelper(const std::string& core_text,
                   std::function<void(CoreOptions&)> core_options = {},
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
    config.core.clock = std::move(clock);
    if (core_options) core_options(config.core);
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

// Whether the clock has a wait that falls due at t.
bool WaitsFor(const orvane::clock::ManualClock& clock, orvane::clock::TimePoint t) {
  auto pending = clock.Pending();
  return std::find(pending.begin(), pending.end(), t) != pending.end();
}

// The stop waits for the core on the helper's clock: on a manual clock a core that ignores both
// the termination request and the kill holds the stop however long it takes in real time, until
// the clock reaches the 4000 ms grace and then the 1500 ms stop wait.
TEST_F(HelperServerTest, CoreThatIgnoresTerminationFailsTheStopAndStaysManaged) {
  auto clock = std::make_shared<orvane::clock::ManualClock>();
  StartHelper(kDeafCore, [](CoreOptions& o) { o.kill_signal = SIGUSR1; }, {}, clock);
  ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
  pid_t pid = StartedPid();
  std::atomic<bool> answered{false};
  Reply r;
  const auto asked = clock->Now();
  std::thread stop([&] {
    r = Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession));
    answered = true;
  });
  ASSERT_TRUE(WaitFor([&] { return WaitsFor(*clock, asked + 4000ms); }));
  clock->Advance(4000ms);
  ASSERT_TRUE(WaitFor([&] { return WaitsFor(*clock, asked + 5500ms); }));
  clock->Advance(1499ms);
  // Short of its time the wait is still pending, and nothing else can end the stop.
  EXPECT_TRUE(WaitsFor(*clock, asked + 5500ms)) << "the stop gave up before its wait";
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
  StartHelper(kChattyCore, {}, {kServedUser});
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
  StartHelper(kChattyCore, {}, {kServedUser});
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
                          "GET /ping?coreSha256={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\n\r\n",
                          digest_, server_->port(), platform::kHelperTokenHeader,
                          platform::ReadHelperToken(server_->port(), 0))));
    boost::beast::flat_buffer pbuf;
    http::response<http::string_body> pres;
    http::read(busy, pbuf, pres);
    ASSERT_EQ(pres.result_int(), 200u) << pres.body();
  }
  std::string body = StartJson(kSession);
  std::string head = fmt::format(
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "{}: {}\r\nContent-Length: {}\r\n\r\n",
      server_->port(), platform::kHelperTokenHeader,
      platform::ReadHelperToken(server_->port(), 0), body.size());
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

// A stop asks the core to shut down and gives it time (its own shutdown takes the adapter's routes
// and rules down); only a core still running after the grace on the helper's clock is killed.
TEST_F(HelperServerTest, StopAsksTheCoreToShutDownBeforeItKillsIt) {
  struct Row {
    const char* name;
    const char* core;
    bool needs_the_grace;  // true: the core only ends when the clock has passed the grace
    bool tidied;           // the core ran its own shutdown
  } rows[] = {
      {"a core that shuts down when asked", kTidyCore, false, true},
      {"a core that ignores the request", kStubbornCore, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.reset();
    fs::remove(dir_ / "started");
    fs::remove(dir_ / "tidied");
    auto clock = std::make_shared<orvane::clock::ManualClock>();
    ASSERT_NO_FATAL_FAILURE(StartHelper(row.core, {}, {}, clock));
    ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
    const pid_t pid = StartedPid();
    ASSERT_GT(pid, 0);
    std::atomic<bool> answered{false};
    Reply r;
    const auto asked = clock->Now();
    std::thread stop([&] {
      r = Post("/stop", fmt::format(R"({{"sessionId":"{}"}})", kSession));
      answered = true;
    });
    if (row.needs_the_grace) {
      ASSERT_TRUE(WaitFor([&] { return WaitsFor(*clock, asked + 4000ms); }))
          << "the stop does not wait for the core's own shutdown";
      clock->Advance(3999ms);
      EXPECT_FALSE(answered) << "the core was killed before its grace ran out";
      EXPECT_TRUE(Alive(pid));
      clock->Advance(1ms);
    }
    stop.join();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, fmt::format(R"({{"sessionId":"{}","stopped":true}})", kSession));
    EXPECT_FALSE(Alive(pid));
    EXPECT_EQ(fs::exists(dir_ / "tidied"), row.tidied);
  }
}

// A request counts as its user's only with the token that the helper wrote for that user, in a
// file only that user can read: a served user's socket without it (what a proxy of that user
// makes when it relays someone else's request) or with another user's token is refused, and the
// connection ends; nothing it asked for happens.
TEST_F(HelperServerTest, ARequestWithoutItsUsersTokenIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
  StartHelper(kChattyCore, {}, {kServedUser});
  const uint16_t port = server_->port();
  const fs::path folder = platform::HelperTokenFolder(port);
  const std::string root_token = platform::ReadHelperToken(port, 0);
  const std::string user_token = platform::ReadHelperToken(port, kServedUser);
  ASSERT_TRUE(platform::IsHelperToken(root_token));
  ASSERT_TRUE(platform::IsHelperToken(user_token));
  EXPECT_NE(root_token, user_token);
  // The folder is root's alone; each token is its user's, readable by nobody else.
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(platform::HelperTokenFile(folder, kServedUser).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kServedUser);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  const int stranger_read = helper_test::MakeFdAs(kStranger, kStranger, [&] {
    return ::open(platform::HelperTokenFile(folder, kServedUser).c_str(), O_RDONLY);
  });
  EXPECT_LT(stranger_read, 0) << "another user can read the served user's token";
  if (stranger_read >= 0) ::close(stranger_read);

  std::string upper = user_token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string stop = fmt::format(R"({{"sessionId":"{}"}})", kSession);
  struct Row {
    const char* name;
    uint32_t uid;
    std::string token;
    bool served;
  } rows[] = {
      {"the served user without a token", kServedUser, "", false},
      {"the served user with root's token", kServedUser, root_token, false},
      {"the served user with its token in upper case", kServedUser, upper, false},
      {"root without a token", 0, "", false},
      {"root with the served user's token", 0, user_token, false},
      {"the served user with its token", kServedUser, user_token, true},
      {"root with its token", 0, root_token, true},
  };
  ASSERT_EQ(Post("/start", StartJson(kSession)).status, 200);
  const pid_t pid = StartedPid();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (Call call : {Call{http::verb::get, "/logs"}, Call{http::verb::post, "/stop", stop}}) {
      if (row.served && call.target == "/stop") continue;
      call.token = row.token;
      const int fd = helper_test::TcpSocketAs(row.uid, row.uid);
      ASSERT_GE(fd, 0);
      auto reply = Send(port, call, fd);
      if (row.served) {
        EXPECT_EQ(reply.status, 200) << reply.body;
      } else {
        EXPECT_EQ(reply.status, 403) << call.target;
        EXPECT_EQ(reply.body, R"({"code":"forbidden","message":"Helper caller not allowed"})");
        EXPECT_EQ(reply.Header("connection"), "close");
      }
    }
  }
  EXPECT_TRUE(Alive(pid)) << "a refused stop reached the core";
  // The tokens go with the helper.
  server_.reset();
  EXPECT_FALSE(fs::exists(folder));
}

// Nobody holds a connection of the helper for long: a stranger's connection is answered and
// closed at once, before anything is read; a served user's connection has its deadlines on the
// helper's clock (the first byte, the rest of a request, the next request), and open connections
// are capped per user and, while they wait for a request, in all.
TEST_F(HelperServerTest, ConnectionsAreHeldOnlyWithinTheirLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make sockets of other users";
  constexpr uint32_t kSecondServed = 54323;
  auto clock = std::make_shared<orvane::clock::ManualClock>();
  StartHelper(kChattyCore, {}, {kServedUser, kSecondServed}, clock);
  namespace asio = boost::asio;
  const uint16_t port = server_->port();
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  auto token_of = [&](uint32_t uid) {
    return fmt::format("{}: {}\r\n", platform::kHelperTokenHeader,
                       platform::ReadHelperToken(port, uid));
  };
  auto connect_as = [&](uint32_t uid) {
    const int fd = helper_test::TcpSocketAs(uid, uid);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  // Whether the helper has ended the connection (everything it sent before is read first).
  auto ended = [](int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  };
  auto ends_in_time = [&](int fd) { return WaitFor([&] { return ended(fd); }); };
  auto send_text = [](int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  };

  // A stranger's connections, silent or not, are answered and closed without a wait.
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_as(kStranger);
    EXPECT_TRUE(ends_in_time(fd)) << "the helper holds a stranger's connection";
    ::close(fd);
  }

  struct Row {
    const char* name;
    std::string sent;  // what the served user sends, then nothing more
    std::chrono::seconds limit;
  } rows[] = {
      {"a new connection that sends nothing", "", kFirstByteLimit},
      {"half a head", "GET /logs HTTP/1.1\r\n" + host, kRequestLimit},
      {"half a body",
       "POST /stop HTTP/1.1\r\n" + host + token_of(kServedUser) +
           "Content-Type: application/json\r\nContent-Length: 60\r\n\r\n{\"sessionId\"",
       kRequestLimit},
      {"an idle connection after a request",
       "GET /logs HTTP/1.1\r\n" + host + token_of(kServedUser) + "\r\n", kIdleLimit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connect_as(kServedUser);
    if (!row.sent.empty()) send_text(fd, row.sent);
    // The deadline of what the connection waits for now is on the clock.
    const auto due = clock->Now() + row.limit;
    ASSERT_TRUE(WaitFor([&] { return WaitsFor(*clock, due); })) << "no deadline";
    clock->Advance(row.limit - 1ms);
    EXPECT_FALSE(ended(fd)) << "closed before its deadline";
    clock->Advance(1ms);
    EXPECT_TRUE(ends_in_time(fd)) << "still open after its deadline";
    ::close(fd);
  }

  // Each user holds at most kMaxConnectionsPerUser connections; one more is closed at once, while
  // another user is still served.
  // How many connections wait for their first byte (their deadlines all fall due at `first`).
  const auto first = clock->Now() + kFirstByteLimit;
  auto waiting = [&] {
    auto pending = clock->Pending();
    return static_cast<size_t>(std::count(pending.begin(), pending.end(), first));
  };
  std::vector<int> held;
  for (int i = 0; i < kMaxConnectionsPerUser; ++i) held.push_back(connect_as(kServedUser));
  ASSERT_TRUE(WaitFor([&] { return waiting() == size_t{kMaxConnectionsPerUser}; }));
  const int over = connect_as(kServedUser);
  EXPECT_TRUE(ends_in_time(over)) << "a connection beyond the user's cap was kept";
  ::close(over);
  for (int fd : held) EXPECT_FALSE(ended(fd));
  EXPECT_EQ(Get("/logs").status, 200);
  // At most kMaxIdleConnections wait for a request at a time: the second served user fills what
  // is left, and the next waiting connection, root's, is closed at once.
  for (int i = kMaxConnectionsPerUser; i < kMaxIdleConnections; ++i) {
    held.push_back(connect_as(kSecondServed));
  }
  ASSERT_TRUE(WaitFor([&] { return waiting() == size_t{kMaxIdleConnections}; }));
  const int idle_over = connect_as(0);
  EXPECT_TRUE(ends_in_time(idle_over)) << "a connection beyond the idle limit was kept";
  ::close(idle_over);
  for (int fd : held) ::close(fd);
  // Once they are gone, root is served again.
  EXPECT_TRUE(WaitFor([&] { return clock->Sleepers() == 0; }));
  EXPECT_EQ(Get("/logs").status, 200);
}

}  // namespace
}  // namespace velora::helper
