/*
 * Listens on unix stream sockets, bound either to a file path or to a Linux abstract name, and
 * hands out accepted sockets through the net::Listener and net::Conn interfaces. The two listen
 * functions differ in how access is limited: a path relies on the mode of its file, an abstract
 * name on a check of the peer's uid in Accept. Both build the same listener, which passes its
 * clock and path on to each connection. In listener and connection alike an atomic closed flag is
 * set before the socket is closed, so that a pending operation can tell a local close from another
 * error.
 */
#include "hub/route/unix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <cstring>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/netip/netaddr.h"

namespace orvane::hub::route {
namespace asio = boost::asio;

namespace {

using local = asio::local::stream_protocol;
// Errors come back as a value beside the result instead of being thrown, so each call site can
// weigh them against the deadline and the closed flag.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class UnixAddr final : public netip::NetAddr {
 public:
  explicit UnixAddr(std::string p) : path_(std::move(p)) {}
  std::string Network() const override { return "unix"; }
  std::string String() const override { return path_; }

 private:
  std::string path_;
};

class UnixConn final : public net::Conn, public std::enable_shared_from_this<UnixConn> {
 public:
  // ex_ is copied from s before s is moved into sock_, and the two deadlines are built on ex_;
  // this relies on the declaration order of the members.
  UnixConn(local::socket s, clock::ClockPtr clock, std::string path)
      : ex_(s.get_executor()),
        sock_(std::move(s)),
        rd_(ex_, clock),
        wr_(ex_, clock),
        addr_(std::make_shared<UnixAddr>(std::move(path))) {}

  net::Executor GetExecutor() const override { return ex_; }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Keeps the connection alive while the coroutine is suspended; it must therefore be owned by a
    // shared_ptr.
    auto self = shared_from_this();
    if (closed_.load()) co_return Fail(net::ErrClosed());
    if (rd_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    // The operation gets the deadline's slot bound to it, so the coroutine's own cancellation slot
    // is handed to Begin.
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    // Completes with whatever has arrived: with 10 bytes waiting and room for 4096, n is 10.
    auto [ec, n] = co_await sock_.async_read_some(
        asio::buffer(b.data(), b.size()), asio::bind_cancellation_slot(rd_.Begin(outer), kTuple));
    auto why = rd_.End();
    // Success is tested before the reason, so bytes that were read are returned even if the
    // deadline passed meanwhile.
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return Fail(net::ErrEOF());
    if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
    if (closed_.load()) co_return Fail(net::ErrClosed());
    co_return Fail(Error::New("read unix: " + ec.message()));
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto self = shared_from_this();
    if (closed_.load()) co_return Fail(net::ErrClosed());
    if (wr_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    // Unlike a read, this completes only when all of b is written or an error occurs; on an error
    // the count of bytes already written is not reported.
    auto [ec, n] = co_await asio::async_write(
        sock_, asio::buffer(b.data(), b.size()),
        asio::bind_cancellation_slot(wr_.Begin(outer), kTuple));
    auto why = wr_.End();
    if (!ec) co_return n;
    if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
    if (closed_.load()) co_return Fail(net::ErrClosed());
    co_return Fail(Error::New("write unix: " + ec.message()));
  }
  Status Close() override {
    // The exchange lets one caller close the socket; later calls get ErrClosed.
    if (closed_.exchange(true)) return Fail(net::ErrClosed());
    net::CloseSocketOn(shared_from_this(), &UnixConn::sock_);
    return Ok();
  }
  // Both ends report the listener's path, so the address does not tell clients apart.
  net::NetAddrPtr LocalAddr() const override { return addr_; }
  net::NetAddrPtr RemoteAddr() const override { return addr_; }
  Status SetReadDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &UnixConn::rd_, t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &UnixConn::wr_, t);
  }

 private:
  net::Executor ex_;
  local::socket sock_;
  net::OpDeadline rd_, wr_;
  net::NetAddrPtr addr_;
  std::atomic<bool> closed_{false};
};

class UnixListener final : public net::Listener,
                           public std::enable_shared_from_this<UnixListener> {
 public:
  UnixListener(local::acceptor a, std::string path, clock::ClockPtr clock, bool abstract = false)
      : a_(std::move(a)), path_(std::move(path)), clock_(std::move(clock)),
        addr_(std::make_shared<UnixAddr>(path_)), abstract_(abstract) {}
  ~UnixListener() override {
    if (!closed_.exchange(true) && !abstract_) ::unlink(path_.c_str());
  }

  net::Task<Result<net::ConnPtr>> Accept(const net::Executor& target) override {
    for (;;) {
      // Created on target, so the connection's I/O runs there while the acceptor stays on its own
      // executor.
      local::socket s(target);
      auto [ec] = co_await a_.async_accept(s, kTuple);
      if (ec) {
        if (closed_.load() || ec == asio::error::operation_aborted) {
          co_return Fail(net::ErrClosed());
        }
        co_return Fail(Error::New("accept unix: " + ec.message()));
      }
      if (abstract_) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // An abstract name has no file mode to restrict it, so the kernel's record of the peer
        // decides. With the server at euid 1000, a peer with uid 1001, or even 0, is dropped and
        // the loop waits for the next one.
        if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::geteuid()) {
          boost::system::error_code ignored;
          s.close(ignored);
          continue;
        }
      }
      co_return net::ConnPtr(std::make_shared<UnixConn>(std::move(s), clock_, path_));
    }
  }
  net::NetAddrPtr Addr() const override { return addr_; }
  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    // The acceptor is closed on its own executor, not on the caller's thread, as it must not be
    // used from two threads at once; self keeps the listener alive until then.
    asio::dispatch(a_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->a_.close(ec);
    });
    ::unlink(path_.c_str());
    return Ok();
  }

 private:
  local::acceptor a_;
  std::string path_;
  clock::ClockPtr clock_;
  net::NetAddrPtr addr_;
  std::atomic<bool> closed_{false};
  bool abstract_ = false;
};

}  // namespace

Result<net::ListenerPtr> ListenAbstract(const net::Executor& ex, const std::string& name,
                                        clock::ClockPtr clock) {
  local::acceptor a(ex);
  boost::system::error_code ec;
  a.open(local(), ec);
  // The leading zero byte marks the name as abstract: "ab" is bound as three bytes and no file
  // appears.
  if (!ec) a.bind(local::endpoint(std::string(1, '\0') + name), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::New("listen " + name + ": " + ec.message()));
  return net::ListenerPtr(
      std::make_shared<UnixListener>(std::move(a), name, std::move(clock), true));
}

Result<net::ListenerPtr> ListenUnix(const net::Executor& ex, const std::string& path,
                                    unsigned mode, clock::ClockPtr clock) {
  ::unlink(path.c_str());
  local::acceptor a(ex);
  boost::system::error_code ec;
  a.open(local(), ec);
  if (!ec) a.bind(local::endpoint(path), ec);
  if (ec) return Fail(Error::New("listen unix " + path + ": " + ec.message()));
  // Set between bind and listen: until listen, connects are refused, so no client gets in under
  // the mode that bind gave the file.
  if (::chmod(path.c_str(), mode) != 0) {
    ::unlink(path.c_str());
    return Fail(Error::New("chmod " + path + ": " + std::strerror(errno)));
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return Fail(Error::New("listen unix " + path + ": " + ec.message()));
  }
  return net::ListenerPtr(std::make_shared<UnixListener>(std::move(a), path, std::move(clock)));
}

}  // namespace orvane::hub::route
