#include "hub/route/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "common/net/tcp.h"
#include "common/netip/netip.h"
#include "common/runtime/runtime.h"

namespace orvane::hub::route {
namespace {

// Answers from the head where it can: one path is refused, every body over 16 bytes is too large.
class SmallLimits final : public Handler {
 public:
  Verdict Judge(const Request& r) const override {
    return r.path == "/refused" ? Verdict::kRefuse : Verdict::kTrusted;
  }
  size_t BodyLimit(const Request&) const override { return 16; }
  Task<void> TooLarge(Request&, Response& res) override {
    (void)co_await res.Send(413, "too large");
  }
  Task<void> Serve(Request& r, Response& res) override {
    const int status = r.path == "/refused" ? 403 : 200;
    (void)co_await res.Send(status, "done");
  }
};

// The server on a loopback port, on a manual clock that never moves: no deadline ends a wait.
struct ServerOnLoopback {
  explicit ServerOnLoopback(ServerOptions opt) {
    auto l = net::TCPListener::Listen(io.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"),
                                      clock);
    EXPECT_TRUE(l.has_value());
    port = (*l)->AddrPort().port();
    server = std::make_shared<Server>(net::ListenerPtr(std::move(*l)),
                                      std::make_shared<SmallLimits>(), clock,
                                      [ex = io.get_executor()] { return net::Executor(ex); },
                                      std::move(opt));
    runtime::Spawn(
        io.get_executor(), [s = server]() -> Task<void> { (void)co_await s->Serve(); },
        "controller server");
    loop = std::thread([this] { io.run(); });
  }
  // Closing the server ends its accept loop; the loop's thread ends once nothing is left to run.
  ~ServerOnLoopback() {
    boost::asio::post(io, [s = server] { s->Close(); });
    work.reset();
    loop.join();
  }
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      io.get_executor()};
  std::shared_ptr<Server> server;
  std::thread loop;
  uint16_t port = 0;
};

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Only a guard against a hang: every wait below ends on an event of the server's.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t sent = 0;
  while (sent < s.size()) {
    ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// An answer given before the request has been read whole is followed by a moment in which what
// the client still sends is read and dropped: a client that goes on sending after the answer is
// not reset (which would make it fail on its next send and lose the answer), and the connection
// ends with an orderly close once the client has finished.
TEST(ControllerServer, AnAnswerBeforeTheWholeRequestDoesNotResetAClientStillSending) {
  ServerOptions opt;
  opt.max_head_bytes = 1024;
  ServerOnLoopback s(opt);
  const std::string more(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string start;  // the head (or what stands for it) and the start of what follows
    const char* answer;
  } cases[] = {
      {"body over its limit",
       "PUT /k HTTP/1.1\r\nHost: a\r\nContent-Length: 400000\r\n\r\n" + more, "HTTP/1.1 413 "},
      {"refused from the head",
       "PUT /refused HTTP/1.1\r\nHost: a\r\nContent-Length: 400000\r\n\r\n" + more,
       "HTTP/1.1 403 "},
      {"head over its limit", "GET /k HTTP/1.1\r\nHost: a\r\nX-Pad: " + more, "HTTP/1.1 431 "},
      {"not a request", "\x01\x02\x03 nonsense\r\n\r\n" + more, "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.start));
    std::string got;
    char b[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      ASSERT_GT(n, 0) << "no answer: " << (n < 0 ? std::strerror(errno) : "closed");
      got.append(b, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
    // The client has not seen the answer yet as far as its sending goes: it goes on.
    EXPECT_TRUE(SendAll(fd, more)) << std::strerror(errno);
    ::shutdown(fd, SHUT_WR);
    ssize_t n = 0;
    do {
      n = ::recv(fd, b, sizeof b, 0);
    } while (n > 0);
    EXPECT_EQ(n, 0) << "the connection ended with " << std::strerror(errno);
    ::close(fd);
  }
}

}  // namespace
}  // namespace orvane::hub::route
