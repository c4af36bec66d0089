// The real helper program under a fake service manager: the test plays systemd's part, listening
// on the notify socket for the status reports and sending SIGTERM as the stop control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "helper/src/service/hub/test_client.h"
#include "platform/pipe/helper_token.h"
#include "platform/pipe/pipe.h"

extern char** environ;

namespace velora::helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using helper_test::read_file;

// The port an installed helper listens on; the tests run theirs elsewhere.
constexpr uint16_t kProductionPort = 47890;
// The session's pipe is an abstract socket name, which all processes share: each test process
// names its own.
const std::string kSession =
    fmt::format("{:08x}445566778899aabbccddeeff", static_cast<unsigned>(::getpid()));

std::string StartJson() {
  boost::json::object o;
  o["address"] = std::string("\\\\.\\pipe\\PondelCore_") + kSession;
  o["sessionId"] = kSession;
  return boost::json::serialize(o);
}

bool Gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return true;
  auto p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
}

class FakeServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case runs the helper on a port of its own, while the production port is held as an
    // installed helper would hold it (or already is held, when one runs on this machine).
    production_.open(asio::ip::tcp::v4());
    boost::system::error_code ec;
    production_.bind({asio::ip::make_address_v4("127.0.0.1"), kProductionPort}, ec);
    if (!ec) production_.listen(asio::socket_base::max_listen_connections, ec);
    {
      asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
      port_ = probe.local_endpoint().port();
    }
    // Orphaned cores come to this process, so that their end can be observed.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = helper_test::make_temp_dir("helper-e2e-");
    ASSERT_FALSE(dir_.empty());
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    notify_path_ = (dir_ / "notify").string();
    std::strncpy(sa.sun_path, notify_path_.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // The application's pipe, which a start needs served by its caller.
    auto pipe = platform::ListenPipeSocket(std::string("\\\\.\\pipe\\PondelCore_") + kSession);
    ASSERT_TRUE(pipe) << pipe.error().Text();
    pipe_ = *pipe;
  }
  void TearDown() override {
    if (pipe_ >= 0) ::close(pipe_);
    if (helper_ > 0) {
      ::kill(helper_, SIGKILL);
      ::waitpid(helper_, nullptr, 0);
    }
    ::close(notify_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Installs `program` as VeloraHelper beside the test core and starts it as a service; its
  // standard error goes to the file "stderr".
  void Launch(const std::string& program) {
    fs::copy_file(program, dir_ / "VeloraHelper");
    fs::copy_file(CORE_SCRIPT, dir_ / "VeloraCore");
    fs::permissions(dir_ / "VeloraHelper", fs::perms(0755));
    fs::permissions(dir_ / "VeloraCore", fs::perms(0755));
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("NOTIFY_SOCKET=") ||
          std::string_view(*e).starts_with("VELORA_HELPER_PORT="))
        continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back("NOTIFY_SOCKET=" + notify_path_);
    env_text.push_back("VELORA_HELPER_PORT=" + std::to_string(port_));
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::string exe = (dir_ / "VeloraHelper").string();
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawn(&helper_, exe.c_str(), &files, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&files);
  }

  // The next status report within the limit ("" when none came).
  std::string NextReport(std::chrono::milliseconds limit = 5s) {
    pollfd p{notify_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[1024];
    ssize_t n = ::recv(notify_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // The text of the STATUS line: the state's name, and after ": " why it stopped, if it says.
  static std::string Status(const std::string& report) {
    auto p = report.find("STATUS=");
    if (p == std::string::npos) return "";
    auto e = report.find('\n', p);
    return report.substr(p + 7, e == std::string::npos ? e : e - p - 7);
  }
  static std::string State(const std::string& report) {
    const std::string status = Status(report);
    return status.substr(0, status.find(':'));
  }
  int WaitExit() {
    int status = 0;
    ::waitpid(helper_, &status, 0);
    helper_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t CorePid() {
    std::string s;
    for (int i = 0; i < 1000 && (s = read_file(dir_ / "started")).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return s.empty() ? 0 : std::stoi(s);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor production_{io_};
  uint16_t port_ = 0;
  fs::path dir_;
  int notify_ = -1;
  int pipe_ = -1;
  std::string notify_path_;
  pid_t helper_ = 0;
};

TEST_F(FakeServiceManager, RunsUntilStopAndFinishesAnInFlightStartFirst) {
  Launch(HELPER_E2E_BIN);
  EXPECT_EQ(State(NextReport()), "StartPending");
  auto running = NextReport();
  EXPECT_EQ(State(running), "Running");
  EXPECT_NE(running.find("READY=1"), std::string::npos);

  auto ping = helper_test::Send(port_, {http::verb::get, "/ping?coreSha256=" CORE_SHA256});
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_EQ(ping.body, (dir_ / "VeloraHelper").string());

  // A start request that has begun when the stop control arrives.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  // A ping answered on this connection proves the helper has accepted it and serves it.
  const std::string token = fmt::format("{}: {}\r\n", platform::kHelperTokenHeader,
                                        platform::ReadHelperToken(port_, 0));
  asio::write(sock, asio::buffer(fmt::format("GET /ping?coreSha256=" CORE_SHA256
                                             " HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n",
                                             port_, token)));
  {
    boost::beast::flat_buffer pbuf;
    http::response<http::string_body> pres;
    boost::system::error_code pec;
    http::read(sock, pbuf, pres, pec);
    ASSERT_FALSE(pec) << "ping on the held connection: " << pec.message();
    ASSERT_EQ(pres.result_int(), 200u) << pres.body();
    ASSERT_TRUE(pres.keep_alive());
  }
  std::string body = StartJson();
  asio::write(
      sock, asio::buffer(fmt::format("POST /start HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: "
                                     "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                     port_, token, body.size(), body.substr(0, 20))));
  // The stop must find the begun request at the helper: wait until the helper's kernel has
  // acknowledged every byte written (on loopback they can still be in flight right after write).
  for (int i = 0, unacked = 1; unacked > 0 && i < 2000; ++i) {
    if (::ioctl(sock.native_handle(), TIOCOUTQ, &unacked) != 0) break;
    if (unacked > 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(::kill(helper_, SIGTERM), 0);
  auto stopping = NextReport();
  EXPECT_EQ(State(stopping), "StopPending");
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos);

  asio::write(sock, asio::buffer(body.substr(20)));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code rec;
  http::read(sock, buf, res, rec);
  ASSERT_FALSE(rec) << "the begun start request: " << rec.message();
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  // The service stops right after this reply, and the core with it: the test core may be ended
  // before it has recorded its pid, so the pid is read from the reply and checked against the
  // record only when there is one.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(res.body(), m, std::regex(R"re(\{"sessionId":"([^"]*)","pid":([0-9]+)\})re")))
      << res.body();
  EXPECT_EQ(m[1].str(), kSession);
  const pid_t core = std::stoi(m[2].str());
  ASSERT_GT(core, 0);
  // Nothing was reported between StopPending and the reply.
  auto stopped = NextReport();
  EXPECT_EQ(State(stopped), "Stopped");
  EXPECT_NE(stopped.find("EXIT_STATUS=0"), std::string::npos);
  EXPECT_EQ(WaitExit(), 0);
  // The core that the last start launched was stopped with the service.
  EXPECT_TRUE(Gone(core));
  const std::string recorded = read_file(dir_ / "started");
  if (!recorded.empty()) { EXPECT_EQ(std::stoi(recorded), core); }
}

TEST_F(FakeServiceManager, TakenPortEndsStoppedWithCode1) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io);
  taken.open(asio::ip::tcp::v4());
  taken.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  taken.bind({asio::ip::make_address_v4("127.0.0.1"), port_});
  taken.listen();
  Launch(HELPER_BIN);
  EXPECT_EQ(State(NextReport()), "StartPending");
  auto stopped = NextReport();
  EXPECT_EQ(State(stopped), "Stopped");
  EXPECT_NE(stopped.find("EXIT_STATUS=1"), std::string::npos);
  EXPECT_EQ(WaitExit(), 1);
  EXPECT_EQ(NextReport(100ms), "");
  // Why it stopped shows where an administrator looks: beside the state (systemctl status) and
  // on standard error (the journal).
  const std::string why =
      "bind helper server: error creating server listener: Address already in use (os error 98)";
  EXPECT_EQ(Status(stopped), "Stopped: run helper service: " + why);
  EXPECT_EQ(read_file(dir_ / "stderr"),
            "Error: run helper service\n\nCaused by:\n"
            "    0: " + why + "\n"
            "    1: error creating server listener: Address already in use (os error 98)\n"
            "    2: Address already in use (os error 98)\n");
}

TEST_F(FakeServiceManager, CoreDiesWithAKilledHelper) {
  Launch(HELPER_E2E_BIN);
  EXPECT_EQ(State(NextReport()), "StartPending");
  EXPECT_EQ(State(NextReport()), "Running");
  auto r = helper_test::Send(port_, {http::verb::post, "/start", StartJson()});
  ASSERT_EQ(r.status, 200) << r.body;
  pid_t core = CorePid();
  ASSERT_GT(core, 0);
  EXPECT_FALSE(Gone(core));
  ASSERT_EQ(::kill(helper_, SIGKILL), 0);
  WaitExit();
  // The orphaned core comes to this process; it must have been killed with the helper.
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 300 && got == 0; ++i) {
    got = ::waitpid(core, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(got, core);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace velora::helper
