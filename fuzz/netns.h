// A fuzz target alone in a new user and network namespace (as its root) whose only interface is
// loopback, brought up: nothing the target dials leaves the process's own namespace, and its
// sockets (ports, TIME_WAIT pairs) are its own, not the machine's. Call before any thread starts
// (LLVMFuzzerInitialize).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzing {

inline bool& Isolated() {
  static bool isolated = false;
  return isolated;
}

// For what must only ever run isolated: aborts unless Isolate ran.
inline void RequireIsolated(const char* target) {
  if (!Isolated()) {
    std::fprintf(stderr, "%s: not in a network namespace of its own\n", target);
    std::abort();
  }
}

inline void WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "cannot write %s: %s\n", path, std::strerror(errno));
    std::abort();
  }
  close(fd);
}

// Aborts (naming the target) where the namespace cannot be made: the target must not run
// against the machine's network.
inline void Isolate(const char* target) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::fprintf(stderr,
                 "%s: cannot make a network namespace of its own (%s); the target would reach "
                 "the machine's network, so it does not run\n",
                 target, std::strerror(errno));
    std::abort();
  }
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) std::abort();
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) std::abort();
  close(s);
  Isolated() = true;
}

}  // namespace fuzzing
