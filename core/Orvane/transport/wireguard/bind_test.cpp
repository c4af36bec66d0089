// The batched paths of the packet-socket binding on real loopback sockets: a burst queued before
// the binding reads comes out complete, in order, from the right source, with bytes 1..3 zeroed
// when reserved bytes are parsed; a batch of mixed sizes and addresses (runs that leave as one
// segmented send, shorter tails, acknowledgement-sized datagrams, more datagrams than one call
// takes) reaches each peer complete and in order with its reserved bytes; the kernel's calls
// are fewer than the datagrams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/udp.h"
#include "transport/wireguard/device.h"

namespace orvane::transport::wireguard {
namespace {

namespace asio = boost::asio;

// A blocking loopback UDP socket on a free port: the peer of the binding.
struct Peer {
  int fd = -1;
  AddrPort addr;
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 8 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = AddrPort(netip::MustParseAddr("127.0.0.1"), ntohs(a.sin_port));
  }
  ~Peer() { ::close(fd); }
  void SendTo(const AddrPort& to, const std::vector<uint8_t>& d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to.port());
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(d.size()));
  }
  std::optional<std::vector<uint8_t>> Receive() const {
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }
};

// Datagram i: its number in bytes 4..7 (bytes 1..3 are the reserved bytes), then a pattern.
std::vector<uint8_t> Numbered(uint32_t i, size_t size) {
  std::vector<uint8_t> d(std::max<size_t>(size, 8));
  d[0] = 4;
  std::memcpy(d.data() + 4, &i, 4);
  for (size_t k = 8; k < d.size(); ++k) d[k] = uint8_t(i * 31 + k);
  return d;
}

class BatchBind : public ::testing::Test {
 protected:
  std::shared_ptr<PacketConnBind> Make(bool connected, bool parse_reserved, std::optional<AddrPort> connect) {
    PacketConnBind::Options o;
    o.clock = clock::System();
    o.connected = connected;
    o.parse_reserved = parse_reserved;
    o.reserved = {1, 2, 3};
    o.open = [this](AddrPort) -> Task<Result<net::PacketConnPtr>> {
      auto u = net::UDPConn::Listen(io_.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
      if (!u) co_return Fail(u.error());
      local_ = (*u)->LocalAddrPort();
      co_return net::PacketConnPtr(*u);
    };
    auto b = std::make_shared<PacketConnBind>(std::move(o));
    if (connect) b->SetConnectAddr(*connect);
    return b;
  }
  template <class T>
  T RunTask(Task<T> t) {
    auto f = asio::co_spawn(io_, std::move(t), asio::use_future);
    io_.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    return f.get();
  }
  // Opens the binding's socket (a send opens it), so that a peer can send to it.
  void Open(const std::shared_ptr<PacketConnBind>& b, const Peer& to) {
    auto d = Numbered(0xffffffff, 16);
    std::vector<Bind::Datagram> one{{std::span<uint8_t>(d), to.addr}};
    ASSERT_TRUE(RunTask(b->SendBatch(one)));
    ASSERT_TRUE(to.Receive());
  }

  asio::io_context io_;
  AddrPort local_;
};

TEST_F(BatchBind, ABurstComesOutCompleteAndInOrder) {
  struct Row {
    const char* name;
    bool parse_reserved;
  } rows[] = {{"reserved bytes zeroed", true}, {"bytes kept", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Peer peer;
    auto b = Make(true, r.parse_reserved, peer.addr);
    Open(b, peer);
    // A first datagram makes the binding set up its socket; then a burst queues while nobody reads.
    peer.SendTo(local_, Numbered(1000, 60));
    auto first = RunTask(b->ReceiveBatch());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    constexpr uint32_t kBurst = 300;
    for (uint32_t i = 0; i < kBurst; ++i) peer.SendTo(local_, Numbered(i, 8 + (i * 37) % 190));
    uint32_t next = 0;
    size_t calls = 0;
    while (next < kBurst) {
      auto got = RunTask(b->ReceiveBatch());
      ASSERT_TRUE(got) << got.error().Text();
      ++calls;
      for (auto& d : *got) {
        ASSERT_EQ(d.addr, peer.addr);
        auto want = Numbered(next, 8 + (next * 37) % 190);
        if (r.parse_reserved) want[1] = want[2] = want[3] = 0;
        ASSERT_EQ(std::vector<uint8_t>(d.data.begin(), d.data.end()), want) << "datagram " << next;
        ++next;
      }
    }
    EXPECT_LT(calls, kBurst / 4) << "one call takes many datagrams";
    auto c = b->BatchCounters();
    EXPECT_EQ(c.received, kBurst + 1);
    EXPECT_LT(c.receive_calls, c.received / 4);
    b->Close();
  }
}

TEST_F(BatchBind, MixedBatchesReachEachPeerInOrder) {
  // Sizes of the datagrams of one batch: runs of full ones with a shorter tail, acknowledgement
  // sized ones, a longer one after shorter ones.
  std::vector<size_t> sizes;
  for (int i = 0; i < 10; ++i) sizes.push_back(1400);
  sizes.push_back(700);
  for (int i = 0; i < 5; ++i) sizes.push_back(1400);
  for (int i = 0; i < 3; ++i) sizes.push_back(80);
  sizes.push_back(1400);
  for (int i = 0; i < 150; ++i) sizes.push_back(i % 7 == 6 ? 300 : 1200);
  struct Row {
    const char* name;
    bool connected;
    int peers;   // datagrams alternate between the peers in runs of `run`
    size_t run;
  } rows[] = {{"connected", true, 1, 1}, {"two peers, runs of 4", false, 2, 4}, {"two peers, alternating", false, 2, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Peer peers[2];
    auto b = Make(r.connected, true, r.connected ? std::optional(peers[0].addr) : std::nullopt);
    if (!r.connected) b->SetReserved(peers[1].addr, {7, 8, 9});
    std::vector<std::vector<uint8_t>> data;
    std::vector<Bind::Datagram> batch;
    std::vector<int> to;
    for (size_t i = 0; i < sizes.size(); ++i) {
      data.push_back(Numbered(uint32_t(i), sizes[i]));
      to.push_back(int((i / r.run) % r.peers));
    }
    for (size_t i = 0; i < sizes.size(); ++i) batch.push_back({std::span<uint8_t>(data[i]), peers[to[i]].addr});
    // The device gives at most kBatch at a time; a larger batch is taken as well.
    for (size_t at = 0; at < batch.size(); at += 100) {
      auto part = std::span(batch).subspan(at, std::min<size_t>(100, batch.size() - at));
      auto s = RunTask(b->SendBatch(part));
      ASSERT_TRUE(s) << s.error().Text();
    }
    for (int p = 0; p < r.peers; ++p) {
      for (size_t i = 0; i < sizes.size(); ++i) {
        if (to[i] != p) continue;
        auto got = peers[p].Receive();
        ASSERT_TRUE(got) << "datagram " << i << " did not arrive at peer " << p;
        auto want = Numbered(uint32_t(i), sizes[i]);
        const uint8_t res = p == 1 ? 7 : 1;
        want[1] = res, want[2] = res + 1, want[3] = res + 2;
        ASSERT_EQ(*got, want) << "datagram " << i << " at peer " << p;
      }
    }
    auto c = b->BatchCounters();
    EXPECT_EQ(c.sent, sizes.size());
    EXPECT_LT(c.send_calls, sizes.size() / 8);
    if (r.run > 1 || r.connected) {
      EXPECT_GT(c.segmented, 0u) << "runs leave as segmented sends";
    }
    b->Close();
  }
}

}  // namespace
}  // namespace orvane::transport::wireguard
