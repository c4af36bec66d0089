// The Linux socket-owner lookup over a /proc tree made by the test (tables, descriptors, program
// links), and the parsers of the tables and descriptor links.
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>

namespace velora::platform {
namespace {

namespace fs = std::filesystem;
using orvane::netip::MustParseAddr;

// The kernel prints each 32-bit word of an address in the machine's byte order.
std::string Word(uint32_t network_order_value) {
  uint32_t v = network_order_value;
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  char b[9];
  std::snprintf(b, sizeof(b), "%08X", v);
  return b;
}
std::string V4(uint32_t a, uint16_t port) {
  char p[5];
  std::snprintf(p, sizeof(p), "%04X", port);
  return Word(a) + ":" + p;
}
std::string V6Mapped(uint32_t a, uint16_t port) {
  char p[5];
  std::snprintf(p, sizeof(p), "%04X", port);
  return Word(0) + Word(0) + Word(0x0000ffff) + Word(a) + ":" + p;
}
std::string Row(int sl, const std::string& local, int st, int uid, uint64_t inode,
                const std::string& remote = "00000000:0000") {
  char b[256];
  std::snprintf(b, sizeof(b),
                "%4d: %s %s %02X 00000000:00000000 00:00000000 00000000 %5d        0 "
                "%llu 1 0000000000000000 100 0 0 10 0\n",
                sl, local.c_str(), remote.c_str(), st, uid, static_cast<unsigned long long>(inode));
  return b;
}
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

constexpr uint32_t kLoopback = 0x7f000001, kAny = 0;

struct FakeProc {
  fs::path root = fs::temp_directory_path() / ("velora-proc-" + std::to_string(getpid()));
  FakeProc() {
    fs::remove_all(root);
    fs::create_directories(root / "net");
  }
  ~FakeProc() { fs::remove_all(root); }
  void Table(const std::string& name, const std::string& rows) {
    std::ofstream(root / "net" / name) << kHeader << rows;
  }
  void Process(int pid, const std::string& exe, std::initializer_list<uint64_t> inodes) {
    fs::path d = root / std::to_string(pid);
    fs::create_directories(d / "fd");
    fs::create_symlink(exe, d / "exe");
    int fd = 3;
    for (uint64_t i : inodes)
      fs::create_symlink("socket:[" + std::to_string(i) + "]", d / "fd" / std::to_string(fd++));
    fs::create_symlink("/dev/null", d / "fd" / "0");
  }
};

TEST(ProcessFinder, FindsTheOwnerOfTheMatchingRow) {
  FakeProc p;
  p.Table("tcp",
          Row(0, V4(kAny, 7890), 0x0A, 0, 100) +  // the proxy's listener
              Row(1, V4(kLoopback, 7890), 0x01, 0, 101, V4(kLoopback, 40000)) +  // accepted side
              // Another program's connection from the same local port to another server.
              Row(2, V4(kLoopback, 40000), 0x01, 1004, 107, V4(kLoopback, 9999)) +
              Row(3, V4(kLoopback, 40000), 0x01, 1000, 102, V4(kLoopback, 7890)) +  // the client
              Row(4, V4(kLoopback, 40001), 0x06, 1000, 103));  // a closing socket
  p.Table("tcp6", Row(0, V6Mapped(kLoopback, 40002), 0x01, 1001, 104));
  p.Table("udp",
          Row(0, V4(kAny, 5353), 0x07, 1002, 105) + Row(1, V4(kLoopback, 6000), 0x01, 1003, 106));
  p.Table("udp6", "");
  p.Process(10, "/usr/bin/proxy", {100, 101});
  p.Process(20, "/usr/bin/client", {102, 103});
  p.Process(30, "/usr/bin/dualstack", {104});
  p.Process(40, "/usr/bin/resolver", {105, 106});
  p.Process(50, "/usr/bin/other", {107});
  auto f = NewLinuxProcessFinder(p.root.string());
  struct Case {
    const char* name;
    std::string network;
    const char* ip;
    uint16_t port;
    std::string want;  // path and uid, or the error text
    const char* remote = "";
  };
  const Case cases[] = {
      {"the client's row, told by its remote end", "tcp", "127.0.0.1", 40000,
       "/usr/bin/client 1000", "127.0.0.1:7890"},
      {"the same as a mapped address", "tcp", "::ffff:127.0.0.1", 40000, "/usr/bin/client 1000",
       "127.0.0.1:7890"},
      {"without the remote end, the first row of the port", "tcp", "127.0.0.1", 40000,
       "/usr/bin/other 1004"},
      {"a remote end no row has", "tcp", "127.0.0.1", 40000, "process not found", "127.0.0.1:1"},
      {"a dual-stack socket's mapped row", "tcp", "127.0.0.1", 40002, "/usr/bin/dualstack 1001"},
      {"never the listener", "tcp", "10.0.0.1", 7890, "process not found"},
      {"not established", "tcp", "127.0.0.1", 40001, "process not found"},
      {"another address", "tcp", "127.0.0.2", 40000, "process not found"},
      {"UDP bound to any address", "udp", "192.0.2.7", 5353, "/usr/bin/resolver 1002"},
      {"UDP bound to loopback", "udp", "127.0.0.1", 6000, "/usr/bin/resolver 1003"},
      {"UDP on another address", "udp", "127.0.0.2", 6000, "process not found"},
      {"other network", "all", "127.0.0.1", 40000, "invalid network"},
  };
  for (const auto& c : cases) {
    orvane::netip::AddrPort remote;
    if (*c.remote) remote = orvane::netip::MustParseAddrPort(c.remote);
    auto r = f->FindProcessName(c.network, MustParseAddr(c.ip), c.port, remote);
    std::string got = r ? r->path + " " + std::to_string(r->uid) : r.error().Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A row whose socket no process holds any more.
  p.Table("tcp", Row(0, V4(kLoopback, 41000), 0x01, 0, 999));
  auto r = f->FindProcessName("tcp", MustParseAddr("127.0.0.1"), 41000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(orvane::Is(r.error(), ErrProcessNotFound()));
}

TEST(ProcessFinder, TableAndLinkParsers) {
  auto rows = ParseProcNet(kHeader + Row(0, V4(kLoopback, 80), 1, 33, 4242) + "garbage line\n" +
                           "  1: 0100007G:0050 00000000:0000 01 0 0 0 0 0 1\n" +
                           Row(2, V6Mapped(0x0a000001, 443), 7, 0, 7));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local, MustParseAddr("127.0.0.1"));
  EXPECT_EQ(rows[0].port, 80);
  EXPECT_EQ(rows[0].state, 1);
  EXPECT_EQ(rows[0].uid, 33u);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[1].local, MustParseAddr("::ffff:10.0.0.1"));
  EXPECT_EQ(rows[1].port, 443);
  EXPECT_TRUE(ParseProcNet("").empty());

  EXPECT_EQ(SocketInode("socket:[12345]"), 12345u);
  EXPECT_EQ(SocketInode("socket:[]"), 0u);
  EXPECT_EQ(SocketInode("pipe:[12345]"), 0u);
  EXPECT_EQ(SocketInode("socket:[12x]"), 0u);
  EXPECT_EQ(SocketInode("socket:[99999999999999999999]"), 0u);
}

}  // namespace
}  // namespace velora::platform
