// The real helper and the real core with two real users of the machine: the user the helper
// serves and a second one. The second user attacks the way any local account could: it serves a
// pipe of its own, asks the helper for a core on it and hands that core a home whose `link` points
// at /root and a rule provider whose file lies behind the link. The helper must refuse a caller it
// does not serve and a pipe its caller does not own, and the core it starts runs as its caller
// with only the network capability, so every file it writes is the caller's. Needs root (to make
// the users and run the helper as a service would); skipped otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helper/src/service/hub/test_client.h"
#include "platform/pipe/pipe.h"
#include "tests/e2e/peers.h"

extern char** environ;

namespace velora::helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using helper_test::Call;
using helper_test::Reply;

constexpr char kPipePrefix[] = "\\\\.\\pipe\\PondelCore_";

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Makes a system account of its own for the test; removed when the object goes.
class TestUser {
 public:
  explicit TestUser(const std::string& name) {
    user.name = name;
    const std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    made_ = true;
    if (passwd* pw = ::getpwnam(name.c_str())) {
      user.uid = pw->pw_uid;
      user.gid = pw->pw_gid;
    }
  }
  ~TestUser() {
    if (made_) (void)std::system(("userdel " + user.name + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return made_ && user.uid != 0; }
  User user;

 private:
  bool made_ = false;
};

std::string Hex32(unsigned salt) {
  static unsigned n = 0;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", static_cast<unsigned>(::getpid()), salt, ++n,
                     static_cast<unsigned>(std::random_device{}()));
}

// The uid lines of a process's status: real, effective, saved, file system.
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      auto v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

std::optional<pid_t> ChildOf(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (state != 'Z' && ppid == parent) return std::stoi(name);
  }
  return std::nullopt;
}

template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit = 20s) {
  return orvane::testsupport::WaitUntil(f, limit, 20ms);
}

// Serves one text over HTTP on a loopback port the kernel picks, to every request.
class TextServer {
 public:
  explicit TextServer(std::string body) : body_(std::move(body)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        asio::streambuf head;
        asio::read_until(s, head, "\r\n\r\n", ec);
        if (ec) continue;
        const std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
            "close\r\n\r\n{}",
            body_.size(), body_);
        asio::write(s, asio::buffer(reply), ec);
      }
    });
  }
  ~TextServer() {
    boost::system::error_code ec;
    acceptor_.cancel(ec);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port = 0;

 private:
  std::string body_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// The application's end of the core's pipe, served by a listener that `owner` made.
class PipeEnd {
 public:
  PipeEnd(const User& owner, std::string address) : address(std::move(address)) {
    listener_ = helper_test::MakeFdAs(owner.uid, owner.gid, [a = this->address] {
      auto fd = platform::ListenPipeSocket(a);
      return fd ? *fd : -1;
    });
  }
  ~PipeEnd() {
    if (conn_ >= 0) ::close(conn_);
    if (listener_ >= 0) ::close(listener_);
  }
  bool listening() const { return listener_ >= 0; }
  // Waits for the core to connect.
  bool Accept(std::chrono::milliseconds limit = 20s) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // One call, answered within the limit; the event frames that come meanwhile are kept.
  std::optional<json::object> Invoke(const std::string& method, json::value arguments) {
    const std::string id = "c" + std::to_string(++next_);
    json::object call{{"id", id}, {"method", method}};
    if (!arguments.is_null()) call["arguments"] = arguments;
    const std::string payload = json::serialize(call);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    frame += payload;
    if (::send(conn_, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
      return std::nullopt;
    }
    std::optional<json::object> answer;
    WaitFor([&] {
      ReadSome(100ms);
      for (const auto& f : frames) {
        if (f.is_object() && f.as_object().contains("id") && f.as_object().at("id") == id.c_str()) {
          answer = f.as_object();
        }
      }
      return answer.has_value();
    });
    return answer;
  }
  // Reads what has come within `limit` and splits it into frames.
  void ReadSome(std::chrono::milliseconds limit) {
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
    char buf[65536];
    ssize_t got = ::recv(conn_, buf, sizeof(buf), 0);
    if (got <= 0) return;
    pending_.append(buf, static_cast<size_t>(got));
    while (pending_.size() >= 4) {
      const auto* b = reinterpret_cast<const uint8_t*>(pending_.data());
      const uint32_t len = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
      if (pending_.size() < 4 + size_t{len}) break;
      boost::system::error_code ec;
      json::value v = json::parse(pending_.substr(4, len), ec);
      if (!ec) frames.push_back(std::move(v));
      pending_.erase(0, 4 + size_t{len});
    }
  }
  // Whether some event of this type came whose text holds `needle`.
  bool HasEvent(const std::string& type, const std::string& needle) const {
    for (const auto& f : frames) {
      const auto* o = f.if_object();
      if (!o || !o->contains("arguments") || !o->at("arguments").is_array()) continue;
      for (const auto& e : o->at("arguments").as_array()) {
        if (!e.is_object() || e.as_object().if_contains("type") == nullptr ||
            e.as_object().at("type") != type.c_str()) {
          continue;
        }
        if (json::serialize(e).find(needle) != std::string::npos) return true;
      }
    }
    return false;
  }

  std::string address;
  std::vector<json::value> frames;

 private:
  int listener_ = -1;
  int conn_ = -1;
  int next_ = 0;
  std::string pending_;
};

class HelperUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users and run the helper";
    const std::string tag = std::to_string(::getpid() % 100000);
    served_.emplace("vhserv" + tag);
    second_.emplace("vhsec" + tag);
    if (!served_->ok() || !second_->ok()) GTEST_SKIP() << "useradd could not make the users";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = helper_test::make_temp_dir("helper-users-");
    ASSERT_FALSE(dir_.empty());
    // An installation as root keeps it: root's, readable by everyone.
    fs::permissions(dir_, fs::perms(0755));
    for (const char* f : {"VeloraHelper", "VeloraCore"}) {
      fs::copy_file(f == std::string("VeloraHelper") ? HELPER_BIN : VELORA_CORE_BIN, dir_ / f);
      fs::permissions(dir_ / f, fs::perms(0755));
    }
    // The application beside the helper is this program, so every caller here would pass a check
    // of the calling program's file, as a program running the real application would: only the
    // user tells the callers apart.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir_ / "Velora");
    victim_ = fs::path("/root") / ("pwned-by-" + second_->user.name + ".txt");
    fs::remove(victim_);
  }
  void TearDown() override {
    if (helper_ > 0) {
      ::kill(helper_, SIGTERM);
      int status = 0;
      if (!WaitFor([&] { return ::waitpid(helper_, &status, WNOHANG) == helper_; }, 5s)) {
        ::kill(helper_, SIGKILL);
        ::waitpid(helper_, nullptr, 0);
      }
    }
    if (notify_ >= 0) ::close(notify_);
    if (home_ns_ >= 0) {
      (void)::setns(home_ns_, CLONE_NEWNET);
      ::close(home_ns_);
    }
    if (home_mnt_ >= 0) {
      (void)::setns(home_mnt_, CLONE_NEWNS);
      ::close(home_mnt_);
    }
    if (!ns_.empty()) (void)std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
    std::error_code ec;
    if (!victim_.empty()) fs::remove(victim_, ec);
    for (const auto& h : homes_) fs::remove_all(h, ec);
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Starts the helper as a service that serves `users` (as the install records them).
  void Launch(const std::vector<const User*>& users) {
    port_ = static_cast<uint16_t>(e2e::FreePort());
    ASSERT_NE(port_, 0);
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string notify_path = (dir_ / "notify").string();
    std::strncpy(sa.sun_path, notify_path.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    std::string served;
    for (const User* u : users) served += (served.empty() ? "" : ",") + std::to_string(u->uid);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("VELORA_HELPER_")) continue;
      env_text.emplace_back(v);
    }
    env_text.push_back("NOTIFY_SOCKET=" + notify_path);
    env_text.push_back("VELORA_HELPER_PORT=" + std::to_string(port_));
    env_text.push_back("VELORA_HELPER_USERS=" + served);
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::string exe = (dir_ / "VeloraHelper").string();
    char* argv[] = {exe.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&helper_, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
    // Running once READY=1 came.
    pollfd p{notify_, POLLIN, 0};
    for (int i = 0; i < 2; ++i) {
      ASSERT_GT(::poll(&p, 1, 10000), 0) << "no status report from the helper";
      char buf[512];
      const ssize_t n = ::recv(notify_, buf, sizeof(buf), 0);
      if (n > 0 && std::string(buf, n).find("READY=1") != std::string::npos) return;
    }
    FAIL() << "the helper did not report Running";
  }

  Reply As(const User& u, Call call) {
    int fd = helper_test::TcpSocketAs(u.uid, u.gid);
    EXPECT_GE(fd, 0);
    return helper_test::Send(port_, call, fd);
  }
  Reply StartAs(const User& u, const std::string& address, const std::string& session) {
    json::object o{{"address", address}, {"sessionId", session}};
    return As(u, Call{http::verb::post, "/start", json::serialize(o)});
  }
  static std::string SessionOf(const std::string& address) {
    return address.substr(sizeof(kPipePrefix) - 1);
  }

  // Has the core on the pipe take its settings and open its listeners, each answered as done.
  static void ConfigureAndListen(PipeEnd& pipe) {
    auto setup = pipe.Invoke("setupConfig", json::object{});
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->at("result"), json::value("")) << json::serialize(*setup);
    auto listen = pipe.Invoke("startListener", nullptr);
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->at("result"), json::value(true)) << json::serialize(*listen);
  }

  // A home of `owner`'s (removed at the end) whose config.yaml is `config`.
  fs::path OwnedHome(const User& owner, const std::string& prefix, const std::string& config) {
    fs::path home = helper_test::make_temp_dir(prefix);
    homes_.push_back(home);
    std::ofstream(home / "config.yaml") << config;
    ::chown((home / "config.yaml").c_str(), owner.uid, owner.gid);
    ::chown(home.c_str(), owner.uid, owner.gid);
    return home;
  }

  // A core's settings that open the adapter `device` with auto-route, with `addresses` (the
  // adapter's address lines and route options) and every connection DIRECT.
  static std::string TunConfig(const std::string& device, const std::string& addresses) {
    return "mixed-port: 0\nlog-level: info\nmode: rule\ntun:\n  enable: true\n  device: " +
           device + "\n  stack: system\n  mtu: 1500\n  dns-hijack: []\n  auto-route: true\n" +
           "  auto-detect-interface: true\n" + addresses + "rules:\n  - MATCH,DIRECT\n";
  }

  // The home the attack hands the core: `owner`'s, with `link` pointing at /root and two rule
  // providers, one whose file goes behind the link and one whose file stays in the home.
  fs::path AttackHome(const User& owner, uint16_t rules_port) {
    fs::path home = helper_test::make_temp_dir("helper-users-home-");
    homes_.push_back(home);
    fs::create_symlink("/root", home / "link");
    const std::string url = fmt::format("http://127.0.0.1:{}/rules.yaml", rules_port);
    std::ofstream(home / "config.yaml")
        << "log-level: info\n"
        << "rule-providers:\n"
        << "  ownrules:\n    type: http\n    behavior: domain\n    url: " << url
        << "\n    path: ./own-rules.yaml\n"
        << "  victimrules:\n    type: http\n    behavior: domain\n    url: " << url
        << "\n    path: ./link/" << victim_.filename().string() << "\n"
        << "rules:\n  - RULE-SET,ownrules,DIRECT\n  - RULE-SET,victimrules,DIRECT\n"
        << "  - MATCH,DIRECT\n";
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      ::lchown(e.path().c_str(), owner.uid, owner.gid);
    }
    ::chown(home.c_str(), owner.uid, owner.gid);
    return home;
  }

  // Brings the core on the pipe up on the home and waits until both providers have ended their
  // first load, one way or the other.
  void DriveAttack(PipeEnd& pipe, const fs::path& home) {
    ASSERT_TRUE(pipe.Accept()) << "the core never dialled the pipe";
    ASSERT_TRUE(pipe.Invoke("startLog", nullptr));
    auto init = pipe.Invoke("initBrannoc", json::object{{"home-dir", home.string()}});
    ASSERT_TRUE(init) << "no answer to initBrannoc";
    auto setup = pipe.Invoke("setupConfig", json::object{});
    ASSERT_TRUE(setup) << "no answer to setupConfig";
    EXPECT_TRUE(WaitFor([&] {
      pipe.ReadSome(100ms);
      const bool own = pipe.HasEvent("loaded", "ownrules");
      const bool victim = pipe.HasEvent("loaded", "victimrules") ||
                          pipe.HasEvent("log", "initial rule provider victimrules error");
      return own && victim;
    })) << "the providers did not finish loading";
  }

  // Moves this thread, and so the helper and the core it starts later, into a network namespace
  // of the test's own with a default route over a link.
  void EnterNamespace() {
    ns_ = "vhu-" + std::to_string(::getpid());
    for (const std::string& c :
         {"ip netns add " + ns_, "ip -n " + ns_ + " link set lo up",
          "ip -n " + ns_ + " link add d0 type veth peer name d1",
          "ip -n " + ns_ + " addr add 10.209.0.1/24 dev d0", "ip -n " + ns_ + " link set d1 up",
          "ip -n " + ns_ + " link set d0 up",
          "ip -n " + ns_ + " route add default via 10.209.0.2 dev d0",
          "ip -n " + ns_ + " addr add fd00:209::1/64 dev d0 nodad",
          "ip -n " + ns_ + " -6 route add default via fd00:209::2 dev d0"}) {
      ASSERT_EQ(std::system((c + " >/dev/null 2>&1").c_str()), 0) << c;
    }
    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }

  // Systems with udev give /dev/net/tun mode 0666 (the core opens it as its user; the capability
  // is for the adapter's settings and routes). Where the machine has no such rule (a container),
  // this thread, and so the helper and its core, gets a mount namespace of its own in which a node
  // of the same device with that mode stands in for it; the machine's node is left alone.
  void TunNodeForUsers() {
    struct stat st {};
    ASSERT_EQ(::stat("/dev/net/tun", &st), 0);
    if ((st.st_mode & 0666) == 0666) return;
    home_mnt_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_mnt_, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const fs::path node = dir_ / "tun";
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, st.st_rdev), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
    ASSERT_EQ(::mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }

  std::optional<TestUser> served_, second_;
  std::string ns_;
  int home_ns_ = -1, home_mnt_ = -1;
  fs::path dir_, victim_;
  std::vector<fs::path> homes_;
  uint16_t port_ = 0;
  int notify_ = -1;
  pid_t helper_ = 0;
};

// The second user is no one the helper serves: whatever it asks is refused, so its pipe, its
// home and its link never reach a core, and /root stays as it was.
TEST_F(HelperUsers, AUserTheHelperDoesNotServeIsRefusedAndRootStaysUntouched) {
  ASSERT_NO_FATAL_FAILURE(Launch({&served_->user}));
  const User& second = second_->user;
  PipeEnd pipe(second, kPipePrefix + Hex32(1));
  ASSERT_TRUE(pipe.listening());
  TextServer rules("payload:\n  - '+.example.com'\n");
  const fs::path home = AttackHome(second, rules.port);

  const std::string refused = R"({"code":"forbidden","message":"Helper caller not allowed"})";
  auto ping = As(second, Call{http::verb::get, "/ping?coreSha256=0"});
  EXPECT_EQ(ping.status, 403) << ping.body;
  EXPECT_EQ(ping.body, refused);
  EXPECT_EQ(As(second, Call{http::verb::get, "/logs"}).status, 403);
  auto start = StartAs(second, pipe.address, SessionOf(pipe.address));
  EXPECT_EQ(start.status, 403) << start.body;
  EXPECT_EQ(start.body, refused);
  if (start.status == 200) DriveAttack(pipe, home);
  EXPECT_FALSE(ChildOf(helper_)) << "the helper started a core for a user it does not serve";
  EXPECT_FALSE(fs::exists(victim_)) << "the core wrote into /root for " << second.name;
  // An IPv6 socket that reaches the IPv4 listener belongs to its user just the same.
  int v6 = helper_test::TcpSocketAs(second.uid, second.gid, true);
  ASSERT_GE(v6, 0);
  EXPECT_EQ(helper_test::Send(port_, Call{http::verb::get, "/logs"}, v6, true).status, 403);
  // The user the helper serves is answered.
  EXPECT_EQ(As(served_->user, Call{http::verb::get, "/logs"}).status, 200);
}

// Another user who opens connection after connection to the helper and sends nothing holds
// none of them: each is answered 403 and closed at once, and the user the helper serves is
// answered all the while.
TEST_F(HelperUsers, ConnectionsOfAUserTheHelperDoesNotServeAreClosedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Launch({&served_->user}));
  constexpr int kFlood = 100;
  std::vector<int> held;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = helper_test::TcpSocketAs(second_->user.uid, second_->user.gid);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    held.push_back(fd);
  }
  EXPECT_EQ(As(served_->user, Call{http::verb::get, "/logs"}).status, 200);
  // Each stranger's connection gets its refusal and its end well before the helper's own first
  // byte limit (5 s) could have ended it; a connection left open would still be waiting then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int ended = 0;
  for (int fd : held) {
    std::string got;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ended += got.starts_with("HTTP/1.1 403") ? 1 : 0;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  EXPECT_EQ(ended, kFlood) << "connections of a stranger were held open or not refused";
  EXPECT_EQ(As(served_->user, Call{http::verb::get, "/logs"}).status, 200);
}

// The served user's start is refused when the pipe it names is served by someone else: the core
// would have taken its orders from that other user.
TEST_F(HelperUsers, AStartOnAPipeOfAnotherUserIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Launch({&served_->user}));
  PipeEnd foreign(second_->user, kPipePrefix + Hex32(2));
  ASSERT_TRUE(foreign.listening());
  auto start = StartAs(served_->user, foreign.address, SessionOf(foreign.address));
  EXPECT_EQ(start.status, 403) << start.body;
  EXPECT_EQ(start.body, R"({"code":"forbidden","message":"Core pipe is served by another user"})");
  EXPECT_FALSE(foreign.Accept(300ms)) << "a core dialled the other user's pipe";
  EXPECT_FALSE(ChildOf(helper_));
  // Nobody serves this one at all.
  const std::string nobody = kPipePrefix + Hex32(3);
  auto missing = StartAs(served_->user, nobody, SessionOf(nobody));
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(missing.body, R"({"code":"invalidRequest","message":"Core pipe is not being served"})");
}

// The served user's own core runs as that user with only the network capability: the same home
// and link now leave /root untouched, and the file the core does write is the user's. A second
// served user can neither stop that core, nor replace it, nor read its log lines.
TEST_F(HelperUsers, TheCoreRunsAsItsCallerAndOnlyItsCallerControlsIt) {
  const User& owner = served_->user;
  const User& other = second_->user;
  ASSERT_NO_FATAL_FAILURE(Launch({&owner, &other}));
  PipeEnd pipe(owner, kPipePrefix + Hex32(4));
  ASSERT_TRUE(pipe.listening());
  TextServer rules("payload:\n  - '+.example.com'\n");
  const fs::path home = AttackHome(owner, rules.port);
  const std::string session = SessionOf(pipe.address);

  auto start = StartAs(owner, pipe.address, session);
  ASSERT_EQ(start.status, 200) << start.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.body, m, std::regex(R"("pid":([0-9]+))")));
  const pid_t core = std::stoi(m[1].str());
  const std::string ids = fmt::format("{0}\t{0}\t{0}\t{0}", owner.uid);
  EXPECT_EQ(StatusField(core, "Uid"), ids);
  EXPECT_EQ(StatusField(core, "Gid"), fmt::format("{0}\t{0}\t{0}\t{0}", owner.gid));
  // CAP_NET_ADMIN (12) alone, effective and ambient, and nothing to gain by a program it runs.
  EXPECT_EQ(StatusField(core, "CapEff"), "0000000000001000");
  EXPECT_EQ(StatusField(core, "CapPrm"), "0000000000001000");
  EXPECT_EQ(StatusField(core, "CapAmb"), "0000000000001000");
  EXPECT_EQ(StatusField(core, "NoNewPrivs"), "1");

  ASSERT_NO_FATAL_FAILURE(DriveAttack(pipe, home));
  EXPECT_FALSE(fs::exists(victim_)) << "the core wrote into /root";
  EXPECT_TRUE(pipe.HasEvent("log", "initial rule provider victimrules error"));
  struct stat st {};
  ASSERT_EQ(::stat((home / "own-rules.yaml").c_str(), &st), 0) << "the core wrote no file";
  EXPECT_EQ(st.st_uid, owner.uid);
  EXPECT_EQ(st.st_gid, owner.gid);

  // The other served user: its stop, its start and its log read leave the core alone.
  const std::string stop_body = json::serialize(json::object{{"sessionId", session}});
  auto stop = As(other, Call{http::verb::post, "/stop", stop_body});
  EXPECT_EQ(stop.status, 403) << stop.body;
  EXPECT_EQ(stop.body, R"({"code":"forbidden","message":"Helper Core belongs to another user"})");
  PipeEnd other_pipe(other, kPipePrefix + Hex32(5));
  auto replace = StartAs(other, other_pipe.address, SessionOf(other_pipe.address));
  EXPECT_EQ(replace.status, 403) << replace.body;
  EXPECT_EQ(ChildOf(helper_), core) << "the core was replaced";
  EXPECT_EQ(As(other, Call{http::verb::get, "/logs"}).body, "");

  // Its owner stops it.
  stop = As(owner, Call{http::verb::post, "/stop", stop_body});
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.body, fmt::format(R"({{"sessionId":"{}","stopped":true}})", session));
  EXPECT_FALSE(ChildOf(helper_));
}

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The adapter and its routes are what the core keeps root's network capability for: the core of a
// served user, running as that user, opens the adapter with auto-route in the test's namespace,
// and turning it off leaves the routing as it was.
TEST_F(HelperUsers, TheUsersCoreOpensTheAdapterWithItsRoutes) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  ASSERT_NO_FATAL_FAILURE(EnterNamespace());
  ASSERT_NO_FATAL_FAILURE(TunNodeForUsers());
  const User& owner = served_->user;
  ASSERT_NO_FATAL_FAILURE(Launch({&owner}));
  PipeEnd pipe(owner, kPipePrefix + Hex32(6));
  ASSERT_TRUE(pipe.listening());
  const std::string device = ("vhu" + std::to_string(::getpid())).substr(0, 15);
  const fs::path home =
      OwnedHome(owner, "helper-users-tun-", TunConfig(device, "  inet4-address: [198.18.0.1/30]\n"));
  auto routing = [] {
    return Shell(
        "ip rule show; ip -6 rule show; ip route show table 2022 2>/dev/null; "
        "ip -6 route show table 2022 2>/dev/null");
  };
  const std::string before = routing();

  auto start = StartAs(owner, pipe.address, SessionOf(pipe.address));
  ASSERT_EQ(start.status, 200) << start.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.body, m, std::regex(R"("pid":([0-9]+))")));
  EXPECT_EQ(StatusField(std::stoi(m[1].str()), "Uid"),
            fmt::format("{0}\t{0}\t{0}\t{0}", owner.uid));
  ASSERT_TRUE(pipe.Accept()) << "the core never dialled the pipe";
  ASSERT_TRUE(pipe.Invoke("startLog", nullptr));
  ASSERT_TRUE(pipe.Invoke("initBrannoc", json::object{{"home-dir", home.string()}}));
  ASSERT_NO_FATAL_FAILURE(ConfigureAndListen(pipe));
  EXPECT_TRUE(WaitFor([&] {
    pipe.ReadSome(50ms);
    return Shell("ip route show table 2022 2>/dev/null").find("dev " + device) !=
               std::string::npos &&
           Shell("ip rule show").find("lookup 2022") != std::string::npos;
  })) << "no adapter routes:\n"
      << routing() << "\n"
      << As(owner, Call{http::verb::get, "/logs"}).body;
  EXPECT_NE(Shell("ip -o route get 10.209.0.7").find("dev " + device), std::string::npos)
      << Shell("ip -o route get 10.209.0.7");

  auto stopped = pipe.Invoke("stopListener", nullptr);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(WaitFor([&] { return routing() == before; })) << "before:\n"
                                                            << before << "\nafter:\n"
                                                            << routing();
}

// The served user's core proxies for every local user on its mixed port (local authentication is
// off by default) and dials as the served user. The second user, whom the helper does not serve,
// asks that proxy for the helper's /stop with the session that the core's command line shows: the
// core refuses to dial the helper in every form of its address, and a relay that does reach the
// helper as the served user (a socket of that user's, without the user's token) is refused there.
TEST_F(HelperUsers, TheServedUsersProxyCannotRelayAnotherUsersRequestToTheHelper) {
  const User& owner = served_->user;
  const User& second = second_->user;
  ASSERT_NO_FATAL_FAILURE(Launch({&owner}));
  PipeEnd pipe(owner, kPipePrefix + Hex32(7));
  ASSERT_TRUE(pipe.listening());
  const std::string session = SessionOf(pipe.address);
  const uint16_t mixed = static_cast<uint16_t>(e2e::FreePort());
  ASSERT_NE(mixed, 0);
  const fs::path home =
      OwnedHome(owner, "helper-users-relay-",
                "mixed-port: " + std::to_string(mixed) +
                    "\nallow-lan: false\nlog-level: info\nmode: rule\nrules:\n  - MATCH,DIRECT\n");

  auto start = StartAs(owner, pipe.address, session);
  ASSERT_EQ(start.status, 200) << start.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.body, m, std::regex(R"("pid":([0-9]+))")));
  const pid_t core = std::stoi(m[1].str());
  ASSERT_TRUE(pipe.Accept()) << "the core never dialled the pipe";
  ASSERT_TRUE(pipe.Invoke("initBrannoc", json::object{{"home-dir", home.string()}}));
  ASSERT_TRUE(pipe.Invoke("setupConfig", json::object{}));
  ASSERT_TRUE(pipe.Invoke("startListener", nullptr));
  // What the second user sends to the mixed port, and what comes back.
  auto through_proxy = [&](const std::string& request) {
    const int fd = helper_test::TcpSocketAs(second.uid, second.gid);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(mixed);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      // Everything the proxy answers within the limit, up to its close.
      WaitFor([&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return n <= 0;
      }, 10s);
    }
    ::close(fd);
    return got;
  };
  ASSERT_TRUE(WaitFor([&] {
    return !through_proxy("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")
                .empty();
  })) << "the mixed port does not answer";

  const std::string body = json::serialize(json::object{{"sessionId", session}});
  auto relayed_stop = [&](const std::string& host) {
    return fmt::format(
        "POST http://{0}/stop HTTP/1.1\r\nHost: {0}\r\nContent-Type: application/json\r\n"
        "Content-Length: {1}\r\n\r\n{2}",
        host, body.size(), body);
  };
  // The proxy answers a tunnel at once and dials when the first bytes come: the stop follows.
  auto tunnel = [&](const std::string& host) {
    return fmt::format(
        "CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\nPOST /stop HTTP/1.1\r\nHost: 127.0.0.1:{1}\r\n"
        "Content-Type: application/json\r\nContent-Length: {2}\r\n\r\n{3}",
        host, port_, body.size(), body);
  };
  const std::string port = std::to_string(port_);
  struct Row {
    const char* name;
    std::string request;
  } rows[] = {
      {"a plain proxied request", relayed_stop("127.0.0.1:" + port)},
      {"a plain proxied request to localhost", relayed_stop("localhost:" + port)},
      {"a tunnel", tunnel("127.0.0.1:" + port)},
      {"a tunnel to the unspecified address", tunnel("0.0.0.0:" + port)},
      {"a tunnel to the IPv4-mapped address", tunnel("[::ffff:127.0.0.1]:" + port)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Nothing of the helper's comes back: the core never reached it.
    const std::string answer = through_proxy(row.request);
    EXPECT_EQ(answer.find("\"stopped\""), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"code\""), std::string::npos) << answer;
    EXPECT_EQ(ChildOf(helper_), core) << "the relayed stop ended the served user's core";
  }
  // A relay that the core would not refuse: a socket of the served user's, without its token.
  Call relayed{http::verb::post, "/stop", body};
  relayed.token = "";
  auto refused = As(owner, relayed);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(ChildOf(helper_), core);
  // The served user's own stop, with its token.
  auto stop = As(owner, Call{http::verb::post, "/stop", body});
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_TRUE(WaitFor([&] { return !ChildOf(helper_); }));
}

// A TUN core with strict routing that is stopped through the helper (the application does so on
// every restart) leaves both families routing as before: the core shuts down and takes its routes
// and rules with it, IPv6's refusal included. And what a killed core left at the same table and
// priorities goes when the next one starts, instead of staying as someone else's.
TEST_F(HelperUsers, AStopThroughTheHelperLeavesTheRoutingAsItWas) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  ASSERT_NO_FATAL_FAILURE(EnterNamespace());
  ASSERT_NO_FATAL_FAILURE(TunNodeForUsers());
  const User& owner = served_->user;
  ASSERT_NO_FATAL_FAILURE(Launch({&owner}));
  const std::string device = ("vhs" + std::to_string(::getpid())).substr(0, 15);
  const fs::path home = OwnedHome(
      owner, "helper-users-strict-",
      TunConfig(device,
                "  strict-route: true\n  inet4-address: [198.18.0.1/30]\n  inet6-address: []\n"));
  auto routing = [] {
    return Shell(
        "ip rule show; ip -6 rule show; ip route show table 2022 2>/dev/null; "
        "ip -6 route show table 2022 2>/dev/null; ip -o route get 10.209.0.7 2>&1; "
        "ip -o -6 route get fd00:209::7 2>&1");
  };
  const std::string before = routing();
  ASSERT_NE(before.find("fd00:209::7 from :: dev d0"), std::string::npos) << before;
  // What a core killed with strict routing on left behind.
  for (const char* c : {"ip -6 rule add pref 9001 unreachable", "ip rule add pref 9001 lookup 2022",
                        "ip route add unreachable 0.0.0.0/0 table 2022 metric 4294967295"}) {
    ASSERT_EQ(std::system(c), 0) << c;
  }
  ASSERT_NE(Shell("ip -o -6 route get fd00:209::7 2>&1").find("unreachable"), std::string::npos);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after a killed core" : "after a stopped core");
    PipeEnd pipe(owner, kPipePrefix + Hex32(8 + round));
    ASSERT_TRUE(pipe.listening());
    const std::string session = SessionOf(pipe.address);
    auto start = StartAs(owner, pipe.address, session);
    ASSERT_EQ(start.status, 200) << start.body;
    ASSERT_TRUE(pipe.Accept()) << "the core never dialled the pipe";
    ASSERT_TRUE(pipe.Invoke("initBrannoc", json::object{{"home-dir", home.string()}}));
    ASSERT_NO_FATAL_FAILURE(ConfigureAndListen(pipe));
    ASSERT_TRUE(WaitFor([&] {
      pipe.ReadSome(50ms);
      return Shell("ip -o route get 10.209.0.7").find("dev " + device) != std::string::npos;
    })) << "no adapter routes:\n"
        << routing() << "\n"
        << As(owner, Call{http::verb::get, "/logs"}).body;
    // Strict routing: IPv6, for which the adapter has no address, is refused meanwhile.
    EXPECT_NE(Shell("ip -o -6 route get fd00:209::7 2>&1").find("unreachable"), std::string::npos);

    auto stop = As(owner, Call{http::verb::post, "/stop",
                               json::serialize(json::object{{"sessionId", session}})});
    EXPECT_EQ(stop.status, 200) << stop.body;
    EXPECT_EQ(routing(), before) << "as the stop left it:\n" << routing();
  }
}

}  // namespace
}  // namespace velora::helper
