#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/bytes/hex.h"
#include "platform/process/process.h"

namespace velora::platform {

using orvane::Error;
using orvane::Fail;
using orvane::Result;
namespace netip = orvane::netip;

const Error& ErrInvalidNetwork() {
  static const Error e = Error::New("invalid network");
  return e;
}
const Error& ErrProcessNotFound() {
  static const Error e = Error::New("process not found");
  return e;
}

namespace {

bool Hex(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    const int d = orvane::bytes::HexValue(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// "0100007F:1F90": the address as 32-bit words in machine order, the port big-endian.
bool ParseEndpoint(std::string_view s, netip::Addr& addr, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon);
  uint64_t p = 0;
  if (!Hex(s.substr(colon + 1), p) || p > 0xffff) return false;
  if (a.size() != 8 && a.size() != 32) return false;
  uint8_t bytes[16];
  for (size_t w = 0; w < a.size() / 8; ++w) {
    uint64_t v = 0;
    if (!Hex(a.substr(w * 8, 8), v)) return false;
    uint32_t word = static_cast<uint32_t>(v);
    std::memcpy(bytes + w * 4, &word, 4);  // back to the machine order the kernel printed
  }
  addr = a.size() == 8 ? netip::AddrFrom4({bytes[0], bytes[1], bytes[2], bytes[3]})
                       : netip::AddrFrom16([&] {
                           std::array<uint8_t, 16> b;
                           std::memcpy(b.data(), bytes, 16);
                           return b;
                         }());
  port = static_cast<uint16_t>(p);
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LinuxProcessFinder final : public ProcessFinder {
 public:
  explicit LinuxProcessFinder(std::string root) : root_(std::move(root)) {}

  Result<SocketOwner> FindProcessName(std::string_view network, const netip::Addr& ip,
                                      uint16_t port, const netip::AddrPort& remote) override {
    const bool tcp = network == "tcp";
    if (!tcp && network != "udp") return Fail(ErrInvalidNetwork());
    const netip::Addr want = ip.Unmap();
    const ProcNetRow* found = nullptr;
    std::vector<ProcNetRow> rows;
    // Dual-stack sockets list IPv4 peers as mapped addresses in the IPv6 tables.
    static constexpr const char* kTcp[] = {"tcp", "tcp6"};
    static constexpr const char* kUdp[] = {"udp", "udp6"};
    for (const char* table : tcp ? kTcp : kUdp) {
      rows = ParseProcNet(ReadFile(root_ + "/net/" + table));
      for (const auto& r : rows) {
        if (r.port != port || r.inode == 0) continue;
        if (tcp && r.state != 1) continue;
        if (remote.IsValid() && r.remote_port != 0 &&
            (r.remote_port != remote.port() || r.remote.Unmap() != remote.addr().Unmap())) {
          continue;
        }
        const netip::Addr local = r.local.Unmap();
        if (local == want || (!tcp && local.IsUnspecified())) {
          found = &r;
          break;
        }
      }
      if (found) break;
    }
    if (!found) return Fail(ErrProcessNotFound());
    const uint32_t uid = found->uid;
    auto path = OwnerOf(found->inode);
    if (!path) return Fail(path.error());
    return SocketOwner{uid, std::move(*path)};
  }

 private:
  Result<std::string> OwnerOf(uint64_t inode) {
    DIR* procs = opendir(root_.c_str());
    if (!procs) return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
    std::string result;
    while (dirent* p = readdir(procs)) {
      std::string_view pid(p->d_name);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
      const std::string dir = root_ + "/" + std::string(pid);
      DIR* fds = opendir((dir + "/fd").c_str());
      if (!fds) continue;  // gone, or not ours to read
      bool hit = false;
      while (dirent* f = readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        char link[64];
        ssize_t n = readlinkat(dirfd(fds), f->d_name, link, sizeof(link));
        if (n > 0 && SocketInode({link, static_cast<size_t>(n)}) == inode) {
          hit = true;
          break;
        }
      }
      closedir(fds);
      if (!hit) continue;
      char exe[4096];
      ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof(exe));
      if (n > 0) {
        result.assign(exe, static_cast<size_t>(n));
        break;
      }
    }
    closedir(procs);
    if (result.empty()) return Fail(ErrProcessNotFound());
    return result;
  }

  std::string root_;
};

}  // namespace

std::vector<ProcNetRow> ParseProcNet(std::string_view text) {
  std::vector<ProcNetRow> out;
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (header) {  // the column names
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10) continue;
    ProcNetRow r;
    uint64_t st = 0, uid = 0, inode = 0;
    if (!ParseEndpoint(f[1], r.local, r.port) || !ParseEndpoint(f[2], r.remote, r.remote_port) ||
        !Hex(f[3], st) || st > 0xff) {
      continue;
    }
    bool ok = !f[7].empty() && !f[9].empty();
    for (char c : f[7]) ok = ok && c >= '0' && c <= '9';
    for (char c : f[9]) ok = ok && c >= '0' && c <= '9';
    if (!ok || f[7].size() > 10 || f[9].size() > 19) continue;
    uid = std::stoull(std::string(f[7]));
    inode = std::stoull(std::string(f[9]));
    if (uid > 0xffffffffu) continue;
    r.state = static_cast<uint8_t>(st);
    r.uid = static_cast<uint32_t>(uid);
    r.inode = inode;
    out.push_back(r);
  }
  return out;
}

uint64_t SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with("]")) return 0;
  std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  if (digits.empty() || digits.size() > 19) return 0;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::unique_ptr<ProcessFinder> NewLinuxProcessFinder(std::string root) {
  return std::make_unique<LinuxProcessFinder>(std::move(root));
}

}  // namespace velora::platform
