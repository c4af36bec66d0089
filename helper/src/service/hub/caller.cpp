#include "helper/src/service/hub/caller.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace velora::helper {

std::optional<uint64_t> find_tcp_socket_inode(uint32_t peer_ip, uint16_t peer_port,
                                              uint32_t local_ip, uint16_t local_port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // header
  // The kernel prints each address as the raw 32-bit value of its network-order bytes.
  const uint32_t want_src = htonl(peer_ip), want_dst = htonl(local_ip);
  while (std::getline(f, line)) {
    unsigned src = 0, src_port = 0, dst = 0, dst_port = 0, state = 0;
    unsigned long long inode = 0;
    int sl = 0;
    char rest[8];
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %d: %8X:%4X %8X:%4X %2X %*s %*s %*s %*u %*u %llu %1s", &sl,
                    &src, &src_port, &dst, &dst_port, &state, &inode, rest) < 7) {
      continue;
    }
    if (src == want_src && src_port == peer_port && dst == want_dst && dst_port == local_port &&
        inode != 0) {
      return inode;
    }
  }
  return std::nullopt;
}

std::vector<pid_t> processes_holding_socket(uint64_t inode) {
  std::vector<pid_t> pids;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  char path[64], target[64];
  while (dirent* pe = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(pe->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::snprintf(path, sizeof(path), "/proc/%ld/fd", pid);
    DIR* fds = ::opendir(path);
    if (!fds) continue;
    int dfd = ::dirfd(fds);
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, fe->d_name, target, sizeof(target) - 1);
      if (n <= 0) continue;
      if (static_cast<size_t>(n) == want.size() && std::memcmp(target, want.data(), n) == 0) {
        pids.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return pids;
}

orvane::Status check_caller(uint32_t peer_ip, uint16_t peer_port, uint32_t local_ip,
                            uint16_t local_port, const std::filesystem::path& expected) {
  auto inode = find_tcp_socket_inode(peer_ip, peer_port, local_ip, local_port);
  if (!inode) return orvane::Fail("caller socket not found");
  auto pids = processes_holding_socket(*inode);
  if (pids.empty()) return orvane::Fail("caller process not found");
  struct stat want;
  if (::stat(expected.c_str(), &want) != 0) return orvane::Fail("expected caller is missing");
  for (pid_t pid : pids) {
    struct stat got;
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(exe.c_str(), &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
      return orvane::Fail("caller is not the Velora application");
    }
  }
  return orvane::Ok();
}

}  // namespace velora::helper
