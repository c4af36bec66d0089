#include "common/sockopt/sockopt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

namespace orvane::sockopt {
namespace {

namespace asio = boost::asio;

int GetInt(int fd, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, opt, &v, &len), 0) << "getsockopt " << opt;
  return v;
}

std::shared_ptr<net::UDPConn> ListenUDP(asio::io_context& io) {
  auto c = net::UDPConn::Listen(io.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  EXPECT_TRUE(c.has_value());
  return *c;
}

// A packet connection that only wraps another: it does not expose a hook.
class Wrapped final : public net::ForwardingPacketConn {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
};

// A packet connection that exposes a hook through SyscallConn, or fails to.
class Exposing final : public net::ForwardingPacketConn, public SyscallConner {
 public:
  Exposing(std::shared_ptr<net::UDPConn> c, Error fail)
      : ForwardingPacketConn(c), udp_(std::move(c)), fail_(std::move(fail)) {}
  Result<RawConnPtr> SyscallConn() override {
    if (fail_) return Fail(fail_);
    return RawConnOf(udp_);
  }

 private:
  std::shared_ptr<net::UDPConn> udp_;
  Error fail_;
};

TEST(UDPReuseaddr, SetsOptionOnSocketsThatExposeTheirHook) {
  asio::io_context io;
  auto plain = ListenUDP(io);
  auto inner = ListenUDP(io);
  ASSERT_EQ(GetInt(plain->Socket().native_handle(), SO_REUSEPORT), 0);

  ASSERT_TRUE(UDPReuseaddr(*plain).has_value());
  EXPECT_EQ(GetInt(plain->Socket().native_handle(), SO_REUSEPORT), 1);

  Exposing exposing(inner, Error());
  ASSERT_TRUE(UDPReuseaddr(exposing).has_value());
  EXPECT_EQ(GetInt(inner->Socket().native_handle(), SO_REUSEPORT), 1);
  // Never the sharing that any local user could join.
  EXPECT_EQ(GetInt(plain->Socket().native_handle(), SO_REUSEADDR), 0);
  EXPECT_EQ(GetInt(inner->Socket().native_handle(), SO_REUSEADDR), 0);
}

TEST(UDPReuseaddr, LeavesOtherPacketConnectionsAlone) {
  asio::io_context io;
  auto inner = ListenUDP(io);
  Wrapped wrapped(inner);
  ASSERT_TRUE(UDPReuseaddr(wrapped).has_value());
  EXPECT_EQ(GetInt(inner->Socket().native_handle(), SO_REUSEPORT), 0);
}

TEST(UDPReuseaddr, ReturnsErrorOfHookRequest) {
  asio::io_context io;
  auto inner = ListenUDP(io);
  Error no_hook = Error::New("no hook");
  Exposing exposing(inner, no_hook);
  auto s = UDPReuseaddr(exposing);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), no_hook);
  EXPECT_EQ(GetInt(inner->Socket().native_handle(), SO_REUSEPORT), 0);
}

TEST(UDPReuseaddr, ClosedSocketFailsInTheHook) {
  asio::io_context io;
  auto c = ListenUDP(io);
  std::string laddr = c->LocalAddr()->String();
  ASSERT_TRUE(c->Close().has_value());
  io.poll();  // Close hops onto the connection's executor.
  auto s = UDPReuseaddr(*c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "raw-control udp " + laddr + ": use of closed network connection");
  EXPECT_TRUE(Is(s.error(), net::ErrClosed()));

  auto m = RawConnMark(*RawConnOf(c), 7);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), net::ErrClosed()));
}

TEST(RawConnReuseaddr, TCPConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  auto server = acc.accept();
  // The dialing side: an accepted socket inherits the acceptor's address reuse.
  auto conn = net::TCPConn::New(std::move(client), orvane::clock::System());
  int fd = conn->Socket().native_handle();
  ASSERT_EQ(GetInt(fd, SO_REUSEADDR), 0);
  ASSERT_TRUE(RawConnReuseaddr(*RawConnOf(conn)).has_value());
  EXPECT_EQ(GetInt(fd, SO_REUSEADDR), 1);
}

// A hook that hands fn a chosen descriptor (or does not run it) and returns a chosen error.
class FakeRawConn final : public RawConn {
 public:
  FakeRawConn(bool run, int fd, Error err) : run_(run), fd_(fd), err_(std::move(err)) {}
  Status Control(const std::function<void(int fd)>& fn) override {
    if (run_) fn(fd_);
    if (err_) return Fail(err_);
    return Ok();
  }

 private:
  bool run_;
  int fd_;
  Error err_;
};

TEST(RawConnReuseaddr, OptionErrorComesBeforeHookError) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    const char* name;
    bool run;
    int fd;
    const char* hook_err;  // null: none
    const char* want;      // null: success
  } cases[] = {
      {"bad descriptor", true, -1, nullptr, "bad file descriptor"},
      {"not a socket", true, pipe_fds[0], nullptr, "socket operation on non-socket"},
      {"option error wins", true, -1, "hook failed", "bad file descriptor"},
      {"hook did not run", false, -1, "hook failed", "hook failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRawConn rc(c.run, c.fd, c.hook_err ? Error::New(c.hook_err) : Error());
    auto s = RawConnReuseaddr(rc);
    if (!c.want) {
      EXPECT_TRUE(s.has_value());
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(RawConnMark, OpenSocketSetsNothing) {
  asio::io_context io;
  auto c = ListenUDP(io);
  int fd = c->Socket().native_handle();
  ASSERT_TRUE(RawConnMark(*RawConnOf(c), 42).has_value());
  EXPECT_EQ(GetInt(fd, SO_MARK), 0);

  Error hook_err = Error::New("hook failed");
  FakeRawConn failing(true, fd, hook_err);
  auto s = RawConnMark(failing, 42);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), hook_err);
}

}  // namespace
}  // namespace orvane::sockopt
