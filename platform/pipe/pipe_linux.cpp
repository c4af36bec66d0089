#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/pipe/pipe.h"

#include "common/clock/block.h"

namespace velora::platform {

const Error& ErrPipeEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrPipeTimeout() {
  static const Error e = Error::New("i/o timeout", Error::kTimeout);
  return e;
}
const Error& ErrPipeClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}
const Error& ErrPipeBusy() {
  static const Error e = Error::New("All pipe instances are busy.");
  return e;
}

namespace {

Error SysError(int err) { return Error::FromCode(std::error_code(err, std::generic_category())); }

// sockaddr_un for an abstract name; returns the address length.
socklen_t AbstractAddr(std::string_view name, sockaddr_un& sa, Error& err) {
  std::memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(sa.sun_path)) {
    err = Error::New("pipe path too long");
    return 0;
  }
  sa.sun_path[0] = '\0';
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

class FdPipeConn final : public PipeConn {
  using TimePoint = orvane::clock::TimePoint;
  using Duration = orvane::clock::Duration;

 public:
  FdPipeConn(ClockPtr clock, int fd)
      : clock_(orvane::clock::Require(std::move(clock), "pipe connection")), fd_(fd) {}
  ~FdPipeConn() override {
    Close();
    ::close(fd_);
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_.load()) return orvane::Fail(ErrPipeClosed());
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        if (closed_.load()) return orvane::Fail(ErrPipeClosed());
        return buf.empty() ? Result<size_t>(0) : orvane::Fail(ErrPipeEOF());
      }
      if (errno == EINTR) continue;
      if (closed_.load()) return orvane::Fail(ErrPipeClosed());
      if (errno == ECONNRESET) return orvane::Fail(ErrPipeEOF());
      return orvane::Fail(SysError(errno));
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    for (;;) {
      if (closed_.load()) return orvane::Fail(ErrPipeClosed());
      auto deadline = deadline_.load();
      int timeout_ms = -1;
      if (deadline != 0) {
        auto left = TimePoint(Duration(deadline)) - clock_->Now();
        if (left <= Duration::zero()) return orvane::Fail(ErrPipeTimeout());
        // Wake at least every 100 ms so that a moved deadline, a close or a clock that moved
        // faster than real time is seen.
        timeout_ms = static_cast<int>(std::min<int64_t>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      } else {
        timeout_ms = 100;
      }
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return orvane::Fail(SysError(errno));
      }
      if (r == 0) continue;
      ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (closed_.load()) return orvane::Fail(ErrPipeClosed());
      return orvane::Fail(SysError(errno));
    }
  }

  Status SetWriteDeadline(TimePoint t) override {
    if (closed_.load()) return orvane::Fail(ErrPipeClosed());
    deadline_.store(t.time_since_epoch().count());
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const ClockPtr clock_;
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Duration::rep> deadline_{0};
};

class UnixPipeListener final : public PipeListener {
 public:
  UnixPipeListener(ClockPtr clock, int fd) : clock_(std::move(clock)), fd_(fd) {}
  ~UnixPipeListener() override {
    Close();
    ::close(fd_);
  }
  Result<PipeConnPtr> Accept() override {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return AdoptPipeFd(clock_, c);
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_.load()) return orvane::Fail(ErrPipeClosed());
      return orvane::Fail(SysError(errno));
    }
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const ClockPtr clock_;
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string PipeSocketName(std::string_view pipe_path) { return std::string(pipe_path); }

PipeConnPtr AdoptPipeFd(ClockPtr clock, int fd) {
  if (!clock) ::close(fd);
  return std::make_shared<FdPipeConn>(std::move(clock), fd);
}

Result<PipeConnPtr> DialPipe(ClockPtr clock, std::string_view pipe_path,
                             std::chrono::milliseconds busy_wait, std::chrono::milliseconds retry) {
  clock = orvane::clock::Require(std::move(clock), "pipe dial");
  sockaddr_un sa;
  Error err;
  socklen_t len = AbstractAddr(PipeSocketName(pipe_path), sa, err);
  if (err) return orvane::Fail(err);
  const auto give_up = clock->Now() + busy_wait;
  for (;;) {
    // Non-blocking connect: a full backlog answers EAGAIN at once, which is the busy pipe.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return orvane::Fail(SysError(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return AdoptPipeFd(clock, fd);
    }
    int e = errno;
    ::close(fd);
    if (e != EAGAIN) {
      if (e == ECONNREFUSED || e == ENOENT)
        return orvane::Fail(Error::FromCode(std::error_code(ENOENT, std::generic_category()),
                                            "open " + std::string(pipe_path) +
                                                ": The system cannot find the file specified."));
      return orvane::Fail(SysError(e));
    }
    if (clock->Now() + retry > give_up)
      return orvane::Fail(orvane::Errorf("open %s: %w", pipe_path, ErrPipeBusy()));
    orvane::clock::BlockFor(*clock, retry);
  }
}

Result<int> ListenPipeSocket(std::string_view pipe_path, int backlog) {
  sockaddr_un sa;
  Error err;
  socklen_t len = AbstractAddr(PipeSocketName(pipe_path), sa, err);
  if (err) return orvane::Fail(err);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return orvane::Fail(SysError(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return orvane::Fail(SysError(e));
  }
  return fd;
}

Result<PipeListenerPtr> ListenPipe(ClockPtr clock, std::string_view pipe_path, int backlog) {
  clock = orvane::clock::Require(std::move(clock), "pipe listener");
  auto fd = ListenPipeSocket(pipe_path, backlog);
  if (!fd) return orvane::Fail(fd.error());
  return PipeListenerPtr(std::make_unique<UnixPipeListener>(std::move(clock), *fd));
}

std::pair<PipeConnPtr, PipeConnPtr> PipePair(ClockPtr clock, int buffer_bytes) {
  clock = orvane::clock::Require(std::move(clock), "pipe pair");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  if (buffer_bytes > 0) {
    for (int fd : sv) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    }
  }
  return {AdoptPipeFd(clock, sv[0]), AdoptPipeFd(clock, sv[1])};
}

}  // namespace velora::platform
