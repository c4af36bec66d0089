// Loopback ports for tests that must name a port before something binds it (a peer program, a
// listener built from a profile). Prefer port 0 on a socket the test keeps wherever that is
// possible: a port named in advance is only safe when no other test can be handed it meanwhile.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace orvane::testsupport {

// What a peer listens on at one port (the port is picked free for both protocols whenever UDP is
// named).
enum class Listen { kTcp, kTcpAndUdp, kUdp };

// Takes the lock of `port` for the life of this process (the kernel drops it when the process
// ends, however it ends). False when another living process holds it. Every test process shares
// one folder of lock files, so a port one test holds is never handed to another.
inline bool HoldPort(int port) {
  static const std::string locks = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/velora-test-ports-" +
                      std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
  }();
  const std::string path = locks + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no shared folder: fall back to the bind check alone
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // the descriptor stays open on purpose
  ::close(fd);
  return false;
}

// A loopback port that is free right now for TCP and UDP alike and that this process now holds
// (HoldPort); 0 when none was found. Ports are drawn at random below the kernel's ephemeral range
// (32768 and up on Linux), so the sockets that other tests open without a port, and connect,
// cannot be handed the port between this check and the moment the test binds it.
inline int FreePort(Listen kind = Listen::kTcp) {
  static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
  const auto bindable = [](int type, int port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = below_ephemeral(pick);
    if (!bindable(SOCK_STREAM, port)) continue;
    // Free for UDP as well whatever the kind: a port picked for TCP often ends up with a UDP
    // socket too (the mixed and SOCKS ports), and it costs nothing to ask.
    (void)kind;
    if (!bindable(SOCK_DGRAM, port)) continue;
    if (!HoldPort(port)) continue;
    return port;
  }
  return 0;
}

}  // namespace orvane::testsupport
