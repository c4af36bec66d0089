// Shared pieces of the local-listener end-to-end tests: an engine-side fixture (workers, inbound
// settings, a direct test tunnel), a small HTTP/WebSocket origin on loopback, blocking loopback
// clients and a command runner.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/net/wrap/websocket.h"
#include "common/runtime/runtime.h"
#include "listener/listener_testing.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/socks.h"
#include "listener/stream/stream.h"
#include "tests/e2e/peers.h"

namespace velora::e2e::listen {

using namespace orvane;

// Runs a shell command; its exit status and standard output.
struct CmdResult {
  int status = -1;
  std::string out;
};
inline CmdResult Shell(const std::string& cmd) {
  CmdResult r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  r.status = pclose(f);
  return r;
}

// An HTTP/1.1 origin on 127.0.0.1: /ok answers "hello", /redirect a 302 to /ok, /headers echoes
// the request head as body, /ws upgrades to WebSocket and then echoes raw bytes. /upload reads the
// body and answers "got N" (with a 100 Continue first when the request expects one),
// /upload-silent does the same but never sends 100 Continue, /refuse answers 417 before any body
// and /hints sends a 103 before "hello". It keeps connections alive and records every request
// head.
class Origin {
 public:
  explicit Origin(runtime::WorkerPool& workers) : ex_(workers.Next()) {
    auto l = net::TCPListener::Listen(ex_, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    EXPECT_TRUE(l.has_value());
    listener_ = std::shared_ptr<net::TCPListener>(std::move(*l));
    runtime::Spawn(ex_, Loop(listener_, state_), "origin");
  }
  ~Origin() { (void)listener_->Close(); }
  int Port() const { return listener_->AddrPort().port(); }
  std::vector<std::string> Heads() const {
    std::lock_guard lk(state_->mu);
    return state_->heads;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> heads;
  };

  static net::Task<void> Loop(std::shared_ptr<net::TCPListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(co_await net::asio::this_coro::executor, Serve(*c, st), "origin conn");
    }
  }

  static net::Task<void> Serve(net::ConnPtr c, std::shared_ptr<State> st) {
    std::string buf;
    std::array<uint8_t, 4096> b;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto n = co_await c->Read(b);
        if (!n) {
          (void)c->Close();
          co_return;
        }
        buf.append(reinterpret_cast<char*>(b.data()), *n);
      }
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      {
        std::lock_guard lk(st->mu);
        st->heads.push_back(head);
      }
      auto path_start = head.find(' ') + 1;
      auto path = head.substr(path_start, head.find(' ', path_start) - path_start);
      std::string resp;
      if (path == "/ws") {
        auto k = head.find("Sec-WebSocket-Key: ");
        auto key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
        resp =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            net::wrap::GetWebSocketSecAccept(key) + "\r\n\r\n";
        co_await c->Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
        if (!buf.empty()) {
          co_await c->Write({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
        }
        for (;;) {
          auto n = co_await c->Read(b);
          if (!n) break;
          if (!co_await c->Write({b.data(), *n})) break;
        }
        (void)c->Close();
        co_return;
      }
      const bool expects = head.find("Expect: 100-continue\r\n") != std::string::npos;
      if (path == "/upload" || path == "/upload-silent") {
        // Answers with the size of the body it read; /upload honours an expectation.
        if (expects && path == "/upload") {
          std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await c->Write({reinterpret_cast<const uint8_t*>(go.data()), go.size()})) {
            co_return;
          }
        }
        auto l = head.find("Content-Length: ");
        size_t want = l == std::string::npos ? 0 : std::stoul(head.substr(l + 16));
        while (buf.size() < want) {
          auto n = co_await c->Read(b);
          if (!n) {
            (void)c->Close();
            co_return;
          }
          buf.append(reinterpret_cast<char*>(b.data()), *n);
        }
        std::string got = "got " + std::to_string(want);
        buf.erase(0, want);
        resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(got.size()) + "\r\n\r\n" +
               got;
      } else if (path == "/refuse") {
        // A final answer before any body.
        resp = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno";
      } else if (path == "/hints") {
        resp =
            "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\n"
            "Content-Length: 5\r\n\r\nhello";
      } else if (path == "/ok") {
        resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Origin: yes\r\n\r\nhello";
      } else if (path == "/redirect") {
        resp = "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n";
      } else if (path == "/headers") {
        resp =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\n\r\n" + head;
      } else {
        resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      if (!co_await c->Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()})) {
        co_return;
      }
    }
  }

  net::Executor ex_;
  std::shared_ptr<net::TCPListener> listener_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A blocking loopback TCP client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  bool Send(const std::vector<uint8_t>& v) {
    return Send(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the text contains `until` (or n bytes when n > 0); stops at end of stream.
  std::string ReadUntil(std::string_view until, size_t n = 0) {
    while ((until.empty() || buf_.find(until) == std::string::npos) &&
           (n == 0 || buf_.size() < n)) {
      if (!Fill()) break;
    }
    std::string out;
    if (!until.empty() && buf_.find(until) != std::string::npos) {
      size_t end = buf_.find(until) + until.size();
      out = buf_.substr(0, end);
      buf_.erase(0, end);
    } else if (n > 0) {
      out = buf_.substr(0, std::min(n, buf_.size()));
      buf_.erase(0, out.size());
    } else {
      out = std::move(buf_);
      buf_.clear();
    }
    return out;
  }
  // Everything until the peer closes.
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::exchange(buf_, {});
  }
  // Whether the peer closed the connection (reading reaches the end of stream).
  bool Closed() {
    while (Fill()) {
    }
    return eof_;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;  // a hang guard, not a timing check
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// A blocking loopback UDP socket.
class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { ::close(fd_); }
  int Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool SendTo(int port, const std::vector<uint8_t>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(d.size());
  }
  // The next datagram, waiting (empty after a generous hang guard).
  std::vector<uint8_t> Recv(int timeout_ms = 20000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  // The next datagram and the sender's address, waiting (empty after the timeout).
  std::vector<uint8_t> RecvFrom(int timeout_ms, sockaddr_in* from) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    std::vector<uint8_t> b(65536);
    socklen_t len = sizeof *from;
    ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  // Whether a datagram is waiting right now.
  bool Pending() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
};

// Workers, open LAN settings, the shared authenticator store and a direct tunnel.
struct Engine {
  runtime::WorkerPool workers{2};
  std::shared_ptr<adapter::inbound::Settings> settings =
      std::make_shared<adapter::inbound::Settings>();
  listener::auth::AuthStorePtr default_store = listener::auth::NewStore();
  std::shared_ptr<listener::testing::DirectTunnel> tunnel =
      std::make_shared<listener::testing::DirectTunnel>(workers);
  // The engine's clock: deadlines and the wall time certificates are checked at.
  clock::ClockPtr clock = clock::System();
  adapter::inbound::ListenConfig lc{settings, clock};

  Engine() {
    settings->SetLanAllowedIPs(
        {netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")});
  }
  ~Engine() { workers.Stop(); }
  // The trust pool the HTTP proxy checks https targets with.
  component::ca::TrustStorePtr trust = std::make_shared<component::ca::TrustStore>();
  listener::Env Env() {
    return {.workers = &workers,
            .settings = settings,
            .default_auth_store = default_store,
            .clock = clock,
            .trust = trust};
  }
};

inline int PortOf(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A socat UDP echo on a free loopback port, counted as started once socat holds the port.
inline Child StartUdpEcho(int* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int p = FreePort(Listen::kTcpAndUdp);
    Child c({"socat", "UDP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,fork", "EXEC:cat"});
    for (int i = 0; i < 500 && c.Running(); ++i) {
      if (HoldsPort(c.pid(), p, true)) {
        *port = p;
        return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls another process
    }
  }
  return Child();
}

struct MixedPort {
  Engine engine;
  listener::socks::AssociationsPtr assoc = std::make_shared<listener::socks::Associations>();
  listener::stream::ListenerPtr tcp;
  listener::socks::UDPListenerPtr udp;
  int port = 0;

  explicit MixedPort(listener::auth::AuthStorePtr store = nullptr, std::string cert = {},
                     std::string key = {})
      : MixedPort(listener::AuthServer{.enable = true,
                                       .listen = "127.0.0.1:0",
                                       .auth_store = std::move(store),
                                       .certificate = std::move(cert),
                                       .private_key = std::move(key)}) {}
  // The UDP side takes the port number the TCP side was given, which another program may hold
  // for UDP: then both start again on another port.
  explicit MixedPort(listener::AuthServer cfg, clock::ClockPtr clock = nullptr) {
    if (clock) {
      engine.clock = clock;
      engine.lc = adapter::inbound::ListenConfig{engine.settings, clock};
    }
    const std::string wanted = cfg.listen;
    std::string failure;
    for (int attempt = 0; attempt < 5; ++attempt) {
      cfg.listen = wanted;
      auto l = listener::mixed::New(engine.Env(), engine.lc, cfg, engine.tunnel, {}, assoc);
      EXPECT_TRUE(l.has_value()) << l.error().Text();
      if (!l) return;
      tcp = *l;
      port = PortOf(tcp->Address());
      cfg.listen = tcp->Address();
      auto u =
          listener::socks::UDPListener::New(engine.Env(), engine.lc, cfg, engine.tunnel, {}, assoc);
      if (u) {
        udp = *u;
        return;
      }
      failure = u.error().Text();
      (void)tcp->Close();
      tcp = nullptr;
    }
    ADD_FAILURE() << failure;
  }
  ~MixedPort() {
    if (tcp) (void)tcp->Close();
    if (udp) (void)udp->Close();
  }
};

}  // namespace velora::e2e::listen
