// Batched datagram I/O: where a send batch ends, what a segmented send and a coalesced receive
// look like on loopback, and the paths taken when the kernel has no offload or a segmented send
// fails.
#include "transport/quic/io/batch_socket.h"

#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>

namespace orvane::transport::quic::io {
namespace {

std::vector<uint8_t> Datagram(size_t n, uint8_t tag) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(tag + i);
  return d;
}

// Gathers the sizes into batches as a sender does: a datagram that does not fit sends the batch.
std::vector<std::vector<size_t>> Batches(const std::vector<size_t>& sizes, size_t max_segments) {
  std::vector<std::vector<size_t>> out;
  SendBatch b(max_segments);
  auto flush = [&] {
    std::vector<size_t> got;
    for (size_t i = 0; i < b.Count(); ++i) got.push_back(b.Datagram(i).size());
    if (!got.empty()) out.push_back(got);
    b.Clear();
  };
  for (size_t n : sizes) {
    if (!b.Fits(n)) flush();
    b.Append(Datagram(n, 0));
  }
  flush();
  return out;
}

TEST(SendBatch, EndsAtAShorterDatagramALongerOneAndTheLimits) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t max_segments;
    std::vector<std::vector<size_t>> want;
  };
  std::vector<size_t> many(70, 1000);
  std::vector<size_t> big(46, 1452);  // 45 of them would pass 65000 bytes
  const std::vector<Case> cases = {
      {"equal, then a shorter last", {1200, 1200, 1200, 500}, 64, {{1200, 1200, 1200, 500}}},
      {"after a shorter one a new batch", {1200, 500, 1200}, 64, {{1200, 500}, {1200}}},
      {"a longer one starts a batch", {1200, 1200, 1452, 1452}, 64, {{1200, 1200}, {1452, 1452}}},
      {"segment limit", many, 64, {std::vector<size_t>(64, 1000), std::vector<size_t>(6, 1000)}},
      {"a smaller segment limit", {1000, 1000, 1000}, 2, {{1000, 1000}, {1000}}},
      {"byte limit", big, 64, {std::vector<size_t>(44, 1452), std::vector<size_t>(2, 1452)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Batches(c.sizes, c.max_segments), c.want) << c.name;
  }
}

TEST(SendBatch, DropFrontKeepsTheRest) {
  SendBatch b;
  b.Append(Datagram(100, 1));
  b.Append(Datagram(100, 2));
  b.Append(Datagram(40, 3));
  b.DropFront(2);
  ASSERT_EQ(b.Count(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(b.Datagram(0).begin(), b.Datagram(0).end()), Datagram(40, 3));
}

TEST(ForEachSegment, SplitsByTheSegmentSize) {
  std::vector<uint8_t> data(2500);
  struct Case {
    size_t segment;
    std::vector<size_t> want;
  };
  for (const auto& c : std::vector<Case>{{1000, {1000, 1000, 500}},
                                         {0, {2500}},
                                         {2500, {2500}},
                                         {4000, {2500}},
                                         {1250, {1250, 1250}}}) {
    std::vector<size_t> got;
    ForEachSegment(std::span(data), c.segment, [&](std::span<uint8_t> d) { got.push_back(d.size()); });
    EXPECT_EQ(got, c.want) << c.segment;
  }
}

// Two UDP sockets on 127.0.0.1, non-blocking.
struct Pair {
  int a = -1, b = -1;
  SocketAddress to_b;
  Pair() {
    a = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    b = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : {a, b}) EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    int rcvbuf = 4 << 20;
    setsockopt(b, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    to_b.len = sizeof(sockaddr_in);
    EXPECT_EQ(getsockname(b, reinterpret_cast<sockaddr*>(&to_b.storage), &to_b.len), 0);
  }
  ~Pair() {
    close(a);
    close(b);
  }
};

// Reads from s until want datagrams came (or two seconds without any).
std::vector<std::vector<uint8_t>> ReadAll(int fd, BatchSocket& s, size_t want) {
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    int err = 0;
    s.Receive([&](std::span<uint8_t> d, const SocketAddress&) { got.emplace_back(d.begin(), d.end()); },
              &err);
  }
  return got;
}

std::vector<std::vector<uint8_t>> Sample() {
  return {Datagram(1200, 1), Datagram(1200, 2), Datagram(1200, 3), Datagram(333, 4)};
}

void Load(SendBatch& b, const std::vector<std::vector<uint8_t>>& ds) {
  for (const auto& d : ds) {
    ASSERT_TRUE(b.Fits(d.size()));
    b.Append(d);
  }
}

// A segmented send arrives as separate datagrams at a plain reader, and as one coalesced read
// (split again on the segment boundaries) at a reader with coalescing on.
TEST(BatchSocket, SegmentedSendArrivesWithItsBoundaries) {
  for (bool coalescing_reader : {false, true}) {
    Pair p;
    BatchSocket sender(p.a, Offload{true, false});
    BatchSocket reader(p.b, Offload{false, coalescing_reader});
    if (!sender.Offloads().gso || (coalescing_reader && !reader.Offloads().gro)) {
      GTEST_SKIP() << "kernel without UDP segmentation offload or receive coalescing";
    }
    SendBatch b;
    Load(b, Sample());
    int err = 0;
    ASSERT_EQ(sender.Send(b, p.to_b, &err), BatchSocket::Outcome::kDone) << err;
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(sender.SendCalls(), 1u);
    EXPECT_EQ(ReadAll(p.b, reader, 4), Sample()) << coalescing_reader;
    // Coalesced, the four came in one read; plain, recvmmsg took them together as well.
    EXPECT_EQ(reader.ReceiveCalls(), 1u) << coalescing_reader;
  }
}

// A kernel without the offloads: the options are refused, sends go one message per datagram in
// one sendmmsg, receives through recvmmsg, and the datagrams are the same.
TEST(BatchSocket, WithoutOffloadEveryDatagramIsItsOwnMessage) {
  SystemCalls old_kernel = SystemCalls::Kernel();
  old_kernel.getsockopt = [](int, int level, int name, void*, socklen_t*) {
    errno = level == SOL_UDP && name == UDP_SEGMENT ? ENOPROTOOPT : EINVAL;
    return -1;
  };
  old_kernel.setsockopt = [](int, int, int, const void*, socklen_t) {
    errno = ENOPROTOOPT;
    return -1;
  };
  int segmented_sends = 0;
  old_kernel.sendmsg = [&](int fd, const msghdr* m, int flags) {
    if (m->msg_controllen) ++segmented_sends;
    return ::sendmsg(fd, m, flags);
  };
  Pair p;
  BatchSocket sender(p.a, Offload{true, true}, old_kernel);
  BatchSocket reader(p.b, Offload{true, true}, old_kernel);
  EXPECT_FALSE(sender.Offloads().gso);
  EXPECT_FALSE(reader.Offloads().gro);
  SendBatch b;
  Load(b, Sample());
  int err = 0;
  ASSERT_EQ(sender.Send(b, p.to_b, &err), BatchSocket::Outcome::kDone) << err;
  EXPECT_EQ(segmented_sends, 0);
  EXPECT_EQ(sender.SendCalls(), 1u);
  EXPECT_EQ(ReadAll(p.b, reader, 4), Sample());
}

// A device that cannot segment fails the send with EIO: the batch goes again datagram by
// datagram, and so do later batches.
TEST(BatchSocket, SegmentedSendThatFailsFallsBackForGood) {
  SystemCalls no_device_offload = SystemCalls::Kernel();
  int segmented_attempts = 0;
  no_device_offload.sendmsg = [&](int fd, const msghdr* m, int flags) -> ssize_t {
    if (m->msg_controllen) {
      ++segmented_attempts;
      errno = EIO;
      return -1;
    }
    return ::sendmsg(fd, m, flags);
  };
  Pair p;
  BatchSocket sender(p.a, Offload{true, false}, no_device_offload);
  BatchSocket reader(p.b, Offload{false, false});
  if (!sender.Offloads().gso) GTEST_SKIP() << "kernel without UDP segmentation offload";
  for (int round = 0; round < 2; ++round) {
    SendBatch b;
    Load(b, Sample());
    int err = 0;
    ASSERT_EQ(sender.Send(b, p.to_b, &err), BatchSocket::Outcome::kDone) << err;
    EXPECT_EQ(ReadAll(p.b, reader, 4), Sample()) << round;
  }
  EXPECT_EQ(segmented_attempts, 1);
  EXPECT_FALSE(sender.Offloads().gso);
}

// A full socket buffer: the send says it would block and keeps what it could not send.
TEST(BatchSocket, FullSocketKeepsTheUnsentDatagrams) {
  SystemCalls full = SystemCalls::Kernel();
  full.sendmmsg = [](int, mmsghdr*, unsigned, int) {
    errno = EAGAIN;
    return -1;
  };
  Pair p;
  BatchSocket sender(p.a, Offload{false, false}, full);
  SendBatch b;
  Load(b, Sample());
  int err = 0;
  EXPECT_EQ(sender.Send(b, p.to_b, &err), BatchSocket::Outcome::kWouldBlock);
  EXPECT_EQ(b.Count(), 4u);
}

}  // namespace
}  // namespace orvane::transport::quic::io

namespace orvane::transport::quic::io {
namespace {

// Addresses compare by family, address and port: the form a read gives and the form a send is
// built from are the same peer.
TEST(SocketAddress, ComparesThePeerNotTheStructure) {
  const auto ap = netip::MustParseAddrPort("127.0.0.1:4433");
  SocketAddress built = SocketAddress::From(ap, false);
  SocketAddress read = built;
  reinterpret_cast<sockaddr_in&>(read.storage).sin_zero[3] = 7;  // bytes a kernel may leave
  EXPECT_TRUE(built == read);
  EXPECT_FALSE(built == SocketAddress::From(netip::MustParseAddrPort("127.0.0.1:4434"), false));
  EXPECT_FALSE(built == SocketAddress::From(netip::MustParseAddrPort("127.0.0.2:4433"), false));
  // On an IPv6 socket an IPv4 peer is its mapped form, and reads back as that.
  SocketAddress mapped = SocketAddress::From(ap, true);
  EXPECT_EQ(mapped.storage.ss_family, AF_INET6);
  EXPECT_FALSE(mapped == built);
  EXPECT_EQ(mapped.ToAddrPort().String(), "[::ffff:127.0.0.1]:4433");
  EXPECT_TRUE(SocketAddress::From(mapped.ToAddrPort(), true) == mapped);
}

}  // namespace
}  // namespace orvane::transport::quic::io
