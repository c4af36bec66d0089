/*
 * Carries pipes over abstract Unix stream sockets: one side listens, the other dials, and both end
 * up with an FdPipeConn made by AdoptPipeFd. Closing is split in two steps throughout: Close sets
 * a flag and shuts the socket down, which wakes blocked calls, and the destructor frees the
 * descriptor. The woken call reads the flag to tell its own side's close from the peer's.
 * PipeServerOwner stands apart and asks the kernel's socket table over netlink, without opening a
 * pipe.
 */
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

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

const Error& ErrPipeForeign() {
  static const Error e = Error::New("the pipe is served by another user");
  return e;
}

namespace {

Error SysError(int err) { return Error::FromCode(std::error_code(err, std::generic_category())); }

// sockaddr_un for an abstract name; returns the address length.
socklen_t AbstractAddr(std::string_view name, sockaddr_un& sa, Error& err) {
  std::memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  // The leading NUL takes one byte of sun_path, so with its 108 bytes on Linux a name may have at
  // most 107.
  if (name.size() + 1 > sizeof(sa.sun_path)) {
    err = Error::New("pipe path too long");
    return 0;
  }
  sa.sun_path[0] = '\0';
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  // The length ends right after the name. In an abstract address each byte within the length
  // belongs to the name, so passing the full structure size would name a different socket.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

class FdPipeConn final : public PipeConn {
  using TimePoint = orvane::clock::TimePoint;
  using Duration = orvane::clock::Duration;

 public:
  FdPipeConn(ClockPtr clock, int fd)
      : clock_(orvane::clock::Require(std::move(clock), "pipe connection")), fd_(fd) {}
  // The descriptor is freed here and not in Close, so that its number cannot be reused while
  // another thread is still in a call on it. Callers must keep the connection alive during their
  // calls.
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
        // Our own shutdown also makes recv return 0, so the flag decides between a local close and
        // the end of the stream.
        if (closed_.load()) return orvane::Fail(ErrPipeClosed());
        // Reading into an empty buffer returns 0 as well, which says nothing about the peer.
        return buf.empty() ? Result<size_t>(0) : orvane::Fail(ErrPipeEOF());
      }
      if (errno == EINTR) continue;
      if (closed_.load()) return orvane::Fail(ErrPipeClosed());
      // A reset by the peer is reported like an ordinary end of the stream.
      if (errno == ECONNRESET) return orvane::Fail(ErrPipeEOF());
      return orvane::Fail(SysError(errno));
    }
  }

  // Waits with poll and then sends without blocking, so that the deadline and the closed flag are
  // looked at again on each round. It may write less than the whole buffer; the caller sends the
  // rest.
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    for (;;) {
      if (closed_.load()) return orvane::Fail(ErrPipeClosed());
      auto deadline = deadline_.load();
      int timeout_ms = -1;
      if (deadline != 0) {
        // The stored ticks are turned back into a time point of the same clock that Now reads.
        auto left = TimePoint(Duration(deadline)) - clock_->Now();
        if (left <= Duration::zero()) return orvane::Fail(ErrPipeTimeout());
        // Wake at least every 100 ms so that a moved deadline, a close or a clock that moved
        // faster than real time is seen.
        timeout_ms = static_cast<int>(std::min<int64_t>(
            100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      } else {
        // Without a deadline the wait is bounded too, so that one set during the wait takes
        // effect.
        timeout_ms = 100;
      }
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return orvane::Fail(SysError(errno));
      }
      // The wait ran out, not necessarily the deadline; the next round decides that. With 250 ms
      // left the first wait is 100 ms, and with 30 ms left it is 31, the extra one making up for
      // the rounding down.
      if (r == 0) continue;
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT
      // is needed because the descriptor itself is blocking, and a send that waited would overrun
      // the deadline.
      ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (closed_.load()) return orvane::Fail(ErrPipeClosed());
      return orvane::Fail(SysError(errno));
    }
  }

  Status SetWriteDeadline(TimePoint t) override {
    if (closed_.load()) return orvane::Fail(ErrPipeClosed());
    // Zero ticks stand for no deadline, which is why a zero time point clears it.
    deadline_.store(t.time_since_epoch().count());
    return {};
  }

  void Close() override {
    // The exchange lets just one caller do the shutdown, even when several threads close at once.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const ClockPtr clock_;
  int fd_;
  std::atomic<bool> closed_{false};
  // In ticks since the clock's epoch. Atomic, because it can be set while another thread is inside
  // Write.
  std::atomic<Duration::rep> deadline_{0};
};

// Accepts clients on a listening socket that it owns, and gives its clock to each connection.
// Close wakes a blocked Accept, which then returns ErrPipeClosed.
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
      // An aborted connection concerns that one client, so the listener goes on to the next.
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
  // The budget is fixed once, before the first try, and covers all tries together.
  const auto give_up = clock->Now() + busy_wait;
  for (;;) {
    // Non-blocking connect: a full backlog answers EAGAIN at once, which is the busy pipe.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return orvane::Fail(SysError(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      // The peer credentials of a connected client are those the server had when it listened.
      ucred peer{};
      socklen_t peer_len = sizeof(peer);
      // Credentials that cannot be read count as foreign. The user ids must be equal, so a server
      // run by root is refused too unless the caller is root.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
          peer.uid != ::geteuid()) {
        ::close(fd);
        return orvane::Fail(orvane::Errorf("open %s: %w", pipe_path, ErrPipeForeign()));
      }
      // The socket was made non-blocking for the connect alone. FdPipeConn::Read counts on recv
      // waiting for data, so the flag is taken off again.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return AdoptPipeFd(clock, fd);
    }
    int e = errno;
    ::close(fd);
    // Only a full backlog is worth another try, and each try uses a new socket.
    if (e != EAGAIN) {
      // An abstract name that nobody listens on answers ECONNREFUSED. It is reported as ENOENT, so
      // callers see a missing pipe.
      if (e == ECONNREFUSED || e == ENOENT)
        return orvane::Fail(Error::FromCode(std::error_code(ENOENT, std::generic_category()),
                                            "open " + std::string(pipe_path) +
                                                ": The system cannot find the file specified."));
      return orvane::Fail(SysError(e));
    }
    // Gives up when the next try would fall after the limit. With the defaults of 2 s and 10 ms, a
    // failure at 1990 ms still gets one more try, and one at 1995 ms does not.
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
  // A name in use makes bind fail. There is no stale file to remove first, since an abstract name
  // goes away with its socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return orvane::Fail(SysError(e));
  }
  return fd;
}

Result<PipeListenerPtr> ListenPipe(ClockPtr clock, std::string_view pipe_path, int backlog) {
  // The clock is checked before the socket is opened, so no descriptor is at stake at this point.
  clock = orvane::clock::Require(std::move(clock), "pipe listener");
  auto fd = ListenPipeSocket(pipe_path, backlog);
  if (!fd) return orvane::Fail(fd.error());
  return PipeListenerPtr(std::make_unique<UnixPipeListener>(std::move(clock), *fd));
}

Result<uint32_t> PipeServerOwner(std::string_view pipe_path) {
  // The kernel reports an abstract name with its leading NUL, so the name to compare gets one too.
  const std::string name = std::string(1, '\0') + PipeSocketName(pipe_path);
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return orvane::Fail(SysError(errno));
  struct Request {
    nlmsghdr head;
    unix_diag_req req;
  } request{};
  request.head.nlmsg_len = sizeof(request);
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns all matching sockets, possibly over several datagrams, and ends with
  // NLMSG_DONE.
  request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.req.sdiag_family = AF_UNIX;
  // The field is a bit mask of states. This one bit leaves out connected sockets, since accepted
  // ones carry the same name as their listener.
  request.req.udiag_states = 1u << TCP_LISTEN;
  request.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
    int e = errno;
    ::close(fd);
    return orvane::Fail(SysError(e));
  }
  std::optional<uint32_t> owner;
  bool done = false;
  alignas(nlmsghdr) char buf[32768];
  while (!done) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An empty read sets no errno, so it is reported as EPROTO.
      int e = n < 0 ? errno : EPROTO;
      ::close(fd);
      return orvane::Fail(SysError(e));
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        ::close(fd);
        // The kernel sends error numbers negated. A zero would be a plain acknowledgement, which
        // does not answer a dump.
        return orvane::Fail(SysError(err->error ? -err->error : EPROTO));
      }
      // A message too short for the fixed part is passed over; otherwise attrs_len would come out
      // negative.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      int attrs_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*msg)));
      // Attributes are gathered first and judged after the loop, so their order does not matter.
      // The name points into buf and is valid until the next recv.
      std::optional<std::string_view> found_name;
      std::optional<uint32_t> uid;
      for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attrs_len);
           a = RTA_NEXT(a, attrs_len)) {
        const size_t payload = RTA_PAYLOAD(a);
        if (a->rta_type == UNIX_DIAG_NAME) {
          found_name = std::string_view(static_cast<const char*>(RTA_DATA(a)), payload);
        } else if (a->rta_type == UNIX_DIAG_UID && payload >= sizeof(uint32_t)) {
          uint32_t v;
          std::memcpy(&v, RTA_DATA(a), sizeof(v));
          uid = v;
        }
      }
      // The comparison covers the length and the NUL, so a longer name with the same beginning
      // does not match.
      if (found_name && *found_name == name && uid) owner = *uid;
    }
  }
  ::close(fd);
  if (!owner) {
    return orvane::Fail(Error::FromCode(std::error_code(ENOENT, std::generic_category()),
                                        "nothing serves " + std::string(pipe_path)));
  }
  return *owner;
}

std::pair<PipeConnPtr, PipeConnPtr> PipePair(ClockPtr clock, int buffer_bytes) {
  clock = orvane::clock::Require(std::move(clock), "pipe pair");
  int sv[2];
  // On failure both pointers of the pair are null.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  // Both ends get both limits, so a writer on either side stalls early. The kernel takes the size
  // as a request: it doubles the value and enforces a minimum.
  if (buffer_bytes > 0) {
    for (int fd : sv) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    }
  }
  return {AdoptPipeFd(clock, sv[0]), AdoptPipeFd(clock, sv[1])};
}

}  // namespace velora::platform
