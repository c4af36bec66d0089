/*
 * Supplies what the core link tests need around the code under test: event loop pumping, log
 * capture, temporary folders, and processes that run as another system user. The helpers release
 * what they took in their destructors, so a test only has to keep them in scope. ForeignHttpServer
 * builds on UserProcess, which forks a child and gives it the write end of a pipe; the test reads
 * the child's reports from the other end while waitUntil keeps the event loop turning.
 */
#include "app/corelink/testing/app_testing.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/pipe/helper_token.h"

namespace velora::app::testing {

void drain() {
  // Posted work may post more; a bounded number of rounds is plenty for any one test step.
  for (int i = 0; i < 200; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    // The condition is tried once more after the limit, so a result that arrived during the last
    // round still counts.
    if (t.elapsed() > limit.count()) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Captured lines are not passed on to the earlier sink. The mutex lets other threads log while the
// test reads the lines.
LogCapture::LogCapture() {
  prev_ = common::setLogSink([this](std::string_view line, common::LogLevel level) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(std::string(line), level);
  });
}

// The sink holds this, so it has to be replaced before the members go. Nested captures must end in
// reverse order, or an outer one puts back the wrong sink.
LogCapture::~LogCapture() { common::setLogSink(prev_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [l, lv] : lines_) out.push_back(l);
  return out;
}

int LogCapture::count(const std::string& text, common::LogLevel level) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& [l, lv] : lines_) {
    if (lv == level && l.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(mu_);
  for (auto& [l, lv] : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string binDir() {
  const char* d = std::getenv("VELORA_BIN_DIR");
  // A variable that is set but empty counts as unset. The fallback is relative to the working
  // directory.
  return d && *d ? d : "build/bin";
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/velora-app-core-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  // mkdtemp fills in the X characters in place. On failure the path stays empty, and the
  // destructor then removes nothing.
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

SecondUser::SecondUser() {
  if (::geteuid() != 0) {
    why_ = "needs root to make a second user of the machine";
    return;
  }
  // The process id in the name keeps test processes that run at the same time from asking for the
  // same account.
  name_ = "velora-t" + std::to_string(::getpid());
  const std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    why_ = "useradd could not make " + name_;
    return;
  }
  // Set before the lookup, so the destructor deletes the account even when getpwnam finds nothing
  // and ok() is false.
  made_ = true;
  if (passwd* pw = ::getpwnam(name_.c_str())) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  if (uid_ == 0) why_ = "the account made has no user id of its own";
}

SecondUser::~SecondUser() {
  if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
}

UserProcess::UserProcess(uid_t uid, gid_t gid, std::function<void(int)> body) {
  int fds[2];
  // After a failed pipe both members stay at -1, so nextReport gives -1 at once and the destructor
  // does nothing.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. A failed step ends the child before the body can run with too many rights.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  report_ = fds[0];
}

UserProcess::~UserProcess() {
  // A failed fork leaves -1 here, and kill with -1 would signal every process the test is allowed
  // to reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) ::close(report_);
}

int UserProcess::nextReport(std::chrono::milliseconds limit) {
  if (report_ < 0) return -1;
  unsigned char c = 0;
  bool got = false, ended = false;
  waitUntil(
      [&] {
        pollfd p{report_, POLLIN, 0};
        // poll with a zero timeout keeps the read from blocking the event loop. A closed pipe also
        // counts as ready; read then returns 0 and the wait ends early with -1.
        if (::poll(&p, 1, 0) <= 0) return false;
        const ssize_t n = ::read(report_, &c, 1);
        got = n == 1;
        ended = n <= 0;
        return true;
      },
      limit);
  (void)ended;
  return got ? c : -1;
}

long long UserProcess::nextNumber(std::chrono::milliseconds limit) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int b = nextReport(limit);
    if (b < 0) return -1;
    // The lowest byte comes first. Port 8080 arrives as 144, 31, 0, 0, and 144 + 31 * 256 is 8080.
    // The limit applies to each byte, not to the whole number.
    v |= static_cast<uint32_t>(b) << (8 * i);
  }
  return v;
}

ForeignHttpServer::ForeignHttpServer(const SecondUser& user,
                                     std::vector<std::pair<std::string, std::string>> replies)
    : replies_(std::move(replies)) {
  // The body runs in the forked child on its copy of this object, so replies_ has to be filled
  // before the fork. It keeps to stack and static buffers because allocating after a fork can
  // deadlock.
  process_ = std::make_unique<UserProcess>(user.uid(), user.gid(), [this](int report) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the address lets the kernel choose a free one, and getsockname reads back which it
    // was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(4);
    }
    const uint32_t port = ntohs(a.sin_port);
    unsigned char p[4] = {static_cast<unsigned char>(port), static_cast<unsigned char>(port >> 8),
                          0, 0};
    (void)!::write(report, p, 4);
    char head[4096];
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      size_t got = 0;
      for (;;) {
        const ssize_t n = ::read(c, head + got, sizeof(head) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        bool end = false, body = false;
        for (size_t i = 0; i + 3 < got; ++i) {
          if (head[i] == '\r' && head[i + 1] == '\n' && head[i + 2] == '\r' &&
              head[i + 3] == '\n') {
            end = true;
            // A JSON body is read to its closing brace.
            body = got > i + 4 && head[i + 4] == '{';
            for (size_t j = i + 4; body && j < got; ++j) body = head[j] != '}';
            break;
          }
        }
        if ((end && !body) || got == sizeof(head)) break;
      }
      // The 32 characters after "sessionId":" in the request, for a reply that echoes them.
      const char* session = nullptr;
      static constexpr char kKey[] = "\"sessionId\":\"";
      // The sum on the left keeps the whole key and the 32 characters after it inside the bytes
      // that were read.
      for (size_t i = 0; i + sizeof(kKey) - 1 + kSessionEcho.size() <= got && !session; ++i) {
        if (std::memcmp(head + i, kKey, sizeof(kKey) - 1) == 0) session = head + i + sizeof(kKey) - 1;
      }
      // The first matching prefix wins, so a longer prefix must stand before a shorter one that it
      // starts with. A request that matches none is closed without a reply or an 'R'.
      for (const auto& [prefix, reply] : replies_) {
        if (got >= prefix.size() && std::memcmp(head, prefix.data(), prefix.size()) == 0) {
          static char out[8192];
          const size_t n = std::min(reply.size(), sizeof(out));
          std::memcpy(out, reply.data(), n);
          // The echo has the same length as its placeholder, so a Content-Length in the reply
          // stays right.
          for (size_t i = 0; session && i + kSessionEcho.size() <= n; ++i) {
            if (std::memcmp(out + i, kSessionEcho.data(), kSessionEcho.size()) == 0) {
              std::memcpy(out + i, session, kSessionEcho.size());
            }
          }
          // A request that carried a helper token reports 'T' before its 'R'.
          if (::memmem(head, got, platform::kHelperTokenHeader.data(),
                       platform::kHelperTokenHeader.size()) != nullptr) {
            (void)!::write(report, "T", 1);
          }
          (void)!::write(c, out, n);
          (void)!::write(report, "R", 1);
          break;
        }
      }
      // Whatever else the client sends is read to its end, so the reply is never cut off.
      ::shutdown(c, SHUT_WR);
      while (::read(c, head, sizeof(head)) > 0) {
      }
      ::close(c);
    }
  });
  // If the child ended without reporting, this is -1 and port() stays 0.
  const long long port = process_->nextNumber();
  if (port > 0) port_ = static_cast<quint16>(port);
}

}  // namespace velora::app::testing
