// Pieces of the loopback relay benchmarks: a peer program run in the background, a free port,
// waiting for a peer to listen, a sink that counts what arrives, and a client that pushes
// kRelayBytes through a SOCKS5 CONNECT (or plainly) and waits until the sink has them all.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchrelay {

namespace asio = boost::asio;

inline constexpr size_t kRelayBytes = 64u << 20;
inline const asio::ip::address kLo = asio::ip::make_address("127.0.0.1");

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {kLo, 0});
  return a.local_endpoint().port();
}

inline bool WaitTcp(uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({kLo, port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A sink that counts what arrives and reports each finished connection's byte count.
struct Sink {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {kLo, 0}};
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::thread th;
  Sink() {
    th = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        acc.accept(s, ec);
        if (ec || stop) return;
        std::vector<uint8_t> buf(65536);
        size_t total = 0;
        for (;;) {
          size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          total += n;
        }
        done += total;
      }
    });
  }
  ~Sink() {
    // A blocking accept is not woken by close(): wake it with one last connection.
    stop = true;
    asio::io_context wake;
    asio::ip::tcp::socket s(wake);
    boost::system::error_code ec;
    s.connect(acc.local_endpoint(), ec);
    th.join();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
};

// Sends kRelayBytes through a SOCKS5 CONNECT (or plain when socks is false) and waits for the
// sink to have them all.
inline void Push(uint16_t port, bool socks, Sink& sink) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({kLo, port});
  s.set_option(asio::ip::tcp::no_delay(true));
  if (socks) {
    uint8_t hello[] = {5, 1, 0};
    asio::write(s, asio::buffer(hello));
    uint8_t rep[2];
    asio::read(s, asio::buffer(rep));
    uint16_t p = sink.port();
    uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(p >> 8), uint8_t(p)};
    asio::write(s, asio::buffer(req));
    uint8_t rep2[10];
    asio::read(s, asio::buffer(rep2));
  }
  size_t before = sink.done.load();
  std::vector<uint8_t> buf(65536, 0x61);
  for (size_t sent = 0; sent < kRelayBytes; sent += buf.size()) asio::write(s, asio::buffer(buf));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  while (sink.done.load() < before + kRelayBytes)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace benchrelay
