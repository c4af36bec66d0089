// Rows for how the running engine's relay ends connections: a half-closed relay left silent, the
// REJECT-DROP hold, and connections closed from the controller while both their directions wait
// for bytes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

// A loopback TCP server that takes connections and then neither reads, writes nor closes them
// until it is destroyed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent server: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  size_t Held() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> held_;
};

// Waits until the peer ends the connection (end of stream or reset); the seconds it took, or -1
// when it did not end within limit. Bytes that arrive meanwhile are skipped.
double SecondsUntilEnd(int fd, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  auto until = start + limit;
  char b[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

// The number of connections the core lists.
size_t Listed(Fixture& f) {
  auto v = f.Result("getConnections");
  if (!v.is_object() || !v.as_object().contains("connections")) return SIZE_MAX;
  return v.as_object().at("connections").as_array().size();
}

bool ListedBecomes(Fixture& f, size_t n, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Listed(f) == n; }, limit, 50ms);
}

// A client that ends its side towards an upstream that never answers: the relay waits 10 s for a
// byte from the upstream, then ends the connection, which leaves the list.
SEAM_ROW(HalfClosedRelayToASilentUpstreamEndsAfterItsIdleTime) {
  SilentServer upstream;
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nrules: ['MATCH,DIRECT']\n"), "");
  int fd = Socks5Connect(f.mixed, "127.0.0.1", upstream.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(ListedBecomes(f, 1, 5s));
  ::shutdown(fd, SHUT_WR);
  double took = SecondsUntilEnd(fd, 25s);
  ::close(fd);
  EXPECT_GE(took, 9.0) << "ended before the idle time";
  EXPECT_GT(took, 0) << "the half-closed relay never ended";
  EXPECT_LT(took, 15.0);
  EXPECT_TRUE(ListedBecomes(f, 0, 5s));
}

// REJECT-DROP takes a request that the relay copies and keeps the connection open (60 s, which
// the engine's unit tests measure on a manual clock); REJECT ends it at once.
SEAM_ROW(RejectDropHoldsTheConnectionWhereRejectEndsIt) {
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\n"
                    "rules: ['DOMAIN,drop.test,REJECT-DROP', 'DOMAIN,reject.test,REJECT', "
                    "'MATCH,DIRECT']\n"),
            "");
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  int rejected = Socks5Connect(f.mixed, "reject.test", 80);
  ASSERT_GE(rejected, 0);
  (void)::send(rejected, request.data(), request.size(), MSG_NOSIGNAL);
  double ended = SecondsUntilEnd(rejected, 5s);
  ::close(rejected);
  EXPECT_GE(ended, 0) << "REJECT did not end the connection";
  EXPECT_LT(ended, 1.0);

  // The request comes at once, as curl sends it (before the relay runs), or once the relay runs
  // (after the engine's short wait for first bytes).
  for (auto wait : {0ms, 500ms}) {
    SCOPED_TRACE(wait.count());
    int dropped = Socks5Connect(f.mixed, "drop.test", 80);
    ASSERT_GE(dropped, 0);
    std::this_thread::sleep_for(wait);
    ASSERT_EQ(::send(dropped, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(SecondsUntilEnd(dropped, 2s), -1) << "REJECT-DROP ended the connection";
    ::close(dropped);
  }
  EXPECT_TRUE(f.WaitLog("match Domain(drop.test) using REJECT-DROP"));
}

// Connections closed from the controller while both directions of each wait for bytes (the
// client and the upstream are silent), several rounds in a row: every client sees its connection
// end, the list empties and the core goes on serving.
SEAM_ROW(ClosingConnectionsWithReadsPendingLeavesTheCoreServing) {
  SilentServer upstream;
  RecordingServer web(RecordingServer::Http("still here"));
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nrules: ['MATCH,DIRECT']\n"), "");
  constexpr int kPerRound = 100;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(f.Call("getConnections").contains("result")) << "the core stopped answering";
    std::vector<int> fds;
    for (int i = 0; i < kPerRound; ++i) {
      int fd = Socks5Connect(f.mixed, "127.0.0.1", upstream.port());
      ASSERT_GE(fd, 0) << "round " << round << ", connection " << i << ": " << std::strerror(errno);
      fds.push_back(fd);
    }
    ASSERT_TRUE(ListedBecomes(f, kPerRound, 10s));
    ASSERT_TRUE(f.Call("closeConnections").contains("result"));
    int ended = 0;
    for (int fd : fds) {
      if (SecondsUntilEnd(fd, 5s) >= 0) ++ended;
      ::close(fd);
    }
    EXPECT_EQ(ended, kPerRound);
    EXPECT_TRUE(ListedBecomes(f, 0, 5s));
  }
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "still here");
}

}  // namespace
}  // namespace velora::seams
