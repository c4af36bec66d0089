// Two of our devices joined by an in-memory link on the manual clock: the first packet starts a
// handshake and is delivered after it; a session this side started is renewed past 120 s; an
// unanswered handshake is retried every 5 s and given up after 90 s; a side that got data and
// sent nothing sends a keep-alive after 10 s; a persistent keep-alive runs on its interval; the
// responder follows the initiator to a new source address.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

#include "common/bytes/endian.h"
#include "common/runtime/runtime.h"
#include "transport/wireguard/device.h"

namespace orvane::transport::wireguard {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Link;

// One end of the link: what it sends lands in the other end's queue unless the link drops it.
class FakeBind final : public Bind {
 public:
  FakeBind(Link* l, int side, const Executor& ex) : link_(l), side_(side), ev_(ex) {}
  Task<Status> Send(std::span<const uint8_t> d, const AddrPort& endpoint) override;
  Task<Result<std::pair<size_t, AddrPort>>> Receive(std::span<uint8_t> b) override {
    while (q_.empty()) {
      if (closed_) co_return Fail(net::ErrClosed());
      co_await ev_.Wait();
    }
    auto d = std::move(q_.front());
    q_.pop_front();
    std::copy(d.begin(), d.end(), b.begin());
    co_return std::pair{d.size(), from_};
  }
  bool Closed() const override { return closed_; }
  void Close() override {
    closed_ = true;
    ev_.Notify();
  }
  void Deliver(std::vector<uint8_t> d) {
    q_.push_back(std::move(d));
    ev_.Notify();
  }
  AddrPort from_;

 private:
  Link* link_;
  int side_;
  net::Event ev_;
  std::deque<std::vector<uint8_t>> q_;
  bool closed_ = false;
};

struct Link {
  std::shared_ptr<FakeBind> end[2];
  bool drop[2] = {false, false};  // drop what side i sends
  // What each side sent: message type and size, and the datagrams themselves.
  std::vector<std::pair<uint8_t, size_t>> sent[2];
  std::vector<std::vector<uint8_t>> wire[2];
};

Task<Status> FakeBind::Send(std::span<const uint8_t> d, const AddrPort&) {
  link_->sent[side_].push_back({d[0], d.size()});
  link_->wire[side_].emplace_back(d.begin(), d.end());
  if (!link_->drop[side_]) link_->end[1 - side_]->Deliver(std::vector<uint8_t>(d.begin(), d.end()));
  co_return Ok();
}

Key Priv() { return NewPrivateKey(); }

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<clock::ManualClock>();
    auto ex = io_.get_executor();
    link_.end[0] = std::make_shared<FakeBind>(&link_, 0, ex);
    link_.end[1] = std::make_shared<FakeBind>(&link_, 1, ex);
    link_.end[0]->from_ = netip::MustParseAddrPort("10.0.0.2:51820");
    link_.end[1]->from_ = netip::MustParseAddrPort("10.0.0.1:40000");
    for (int i = 0; i < 2; ++i) {
      component::ipstack::Options so;
      so.local_prefixes = {netip::MustParsePrefix(i == 0 ? "10.9.0.1/32" : "10.9.0.2/32")};
      so.mtu = 1420;
      so.clock = clock_;
      auto st = component::ipstack::Stack::New(ex, so);
      ASSERT_TRUE(st);
      stack_[i] = *st;
      auto d = Device::New({.ex = ex, .clock = clock_, .bind = link_.end[i], .stack = *st, .engine = EngineOf()});
      ASSERT_TRUE(d);
      dev_[i] = *d;
    }
    Key a = Priv(), b = Priv();
    pub_[0] = PublicKey(a);
    pub_[1] = PublicKey(b);
    auto s0 = dev_[0]->IpcSet("private_key=" + KeyHex(a) + "\n" + Lines(0) + "public_key=" + KeyHex(pub_[1]) +
                              "\nendpoint=10.0.0.2:51820\nallowed_ip=10.9.0.2/32\n");
    ASSERT_TRUE(s0) << s0.error().Text();
    auto s1 = dev_[1]->IpcSet("private_key=" + KeyHex(b) + "\n" + Lines(1) + "public_key=" + KeyHex(pub_[0]) +
                              "\nallowed_ip=10.9.0.1/32\n");
    ASSERT_TRUE(s1) << s1.error().Text();
    dev_[0]->Up();
    dev_[1]->Up();
    auto s = stack_[1]->ListenUDP(4);
    ASSERT_TRUE(s);
    sink_ = *s;
    sink_port_ = sink_->LocalAddr()->GetAddrPort()->port();
    auto c = stack_[0]->ListenUDP(4);
    ASSERT_TRUE(c);
    src_ = *c;
    runtime::Spawn(io_.get_executor(), Drain(), "drain");
  }
  // Device lines of side i (before its peer), and the engine both sides are.
  virtual std::string Lines(int) const { return ""; }
  virtual Engine EngineOf() const { return Engine::kWireGuard; }
  void TearDown() override {
    for (auto& d : dev_)
      if (d) (void)d->Close();
    io_.poll();
  }
  Task<void> Drain() {
    std::vector<uint8_t> b(2048);
    for (;;) {
      auto r = co_await sink_->ReadFrom(b);
      if (!r) co_return;
      ++received_;
    }
  }
  void Send() {
    runtime::Spawn(io_.get_executor(), [this]() -> Task<void> {
      std::vector<uint8_t> p(100, 7);
      (void)co_await src_->WriteTo(p, *netip::UDPAddrFrom(netip::MustParseAddrPort("10.9.0.2:" + std::to_string(sink_port_))));
    }, "send");
    Run(0ms);
  }
  // Moves the clock in 100 ms steps, running everything due after each.
  void Run(clock::Duration d) {
    for (int i = 0; i < 5; ++i) io_.poll();
    for (auto t = clock::Duration(0); t < d; t += 100ms) {
      clock_->Advance(100ms);
      for (int i = 0; i < 5; ++i) io_.poll();
    }
  }
  size_t Count(int side, uint8_t type, size_t size = 0) const {
    size_t n = 0;
    for (auto [t, s] : link_.sent[side]) n += t == type && (size == 0 || s == size);
    return n;
  }
  uint64_t Handshakes(int side) { return dev_[side]->Stats(pub_[1 - side])->handshakes; }

  asio::io_context io_;
  std::shared_ptr<clock::ManualClock> clock_;
  Link link_;
  component::ipstack::StackPtr stack_[2];
  DevicePtr dev_[2];
  Key pub_[2];
  net::PacketConnPtr sink_, src_;
  uint16_t sink_port_ = 0;
  int received_ = 0;
};

TEST_F(DevicePair, FirstPacketWaitsForTheHandshakeAndSessionsRenewAfter120s) {
  Send();
  EXPECT_EQ(received_, 1) << "the staged packet goes out once the session exists";
  EXPECT_EQ(Count(0, kInitiation), 1u);
  EXPECT_EQ(Count(1, kResponse), 1u);
  EXPECT_EQ(Handshakes(0), 1u);
  EXPECT_EQ(Handshakes(1), 1u) << "the responder confirmed the session on the first data";
  EXPECT_EQ(dev_[1]->Stats(pub_[0])->endpoint->String(), "10.0.0.1:40000") << "learned from the initiation";

  Run(60s);
  Send();
  EXPECT_EQ(received_, 2);
  EXPECT_EQ(Count(0, kInitiation), 1u) << "no new handshake before 120 s";

  Run(61s);  // the session this side started is now 121 s old
  Send();
  Run(1s);
  EXPECT_EQ(received_, 3);
  EXPECT_EQ(Count(0, kInitiation), 2u);
  EXPECT_EQ(Handshakes(0), 2u);

  // Roaming: the peer's datagrams now come from another port; its authenticated data moves the
  // endpoint there.
  link_.end[1]->from_ = netip::MustParseAddrPort("10.0.0.1:40001");
  Send();
  EXPECT_EQ(received_, 4);
  EXPECT_EQ(dev_[1]->Stats(pub_[0])->endpoint->String(), "10.0.0.1:40001");
  EXPECT_EQ(Count(1, kInitiation), 0u) << "the responder never started a handshake";
}

TEST_F(DevicePair, UnansweredHandshakeRetriesEvery5sAndStopsAfter90s) {
  link_.drop[0] = true;
  Send();
  EXPECT_EQ(Count(0, kInitiation), 1u);
  Run(4900ms);
  EXPECT_EQ(Count(0, kInitiation), 1u) << "no retry before 5 s";
  Run(600ms);
  EXPECT_EQ(Count(0, kInitiation), 2u) << "a retry between 5 and 5.33 s";
  Run(95s);
  const size_t total = Count(0, kInitiation);
  EXPECT_GE(total, 16u);
  EXPECT_LE(total, 19u) << "retries every 5 to 5.33 s for 90 s";
  Run(30s);
  EXPECT_EQ(Count(0, kInitiation), total) << "given up";
  EXPECT_EQ(received_, 0);
  // A later packet starts over and, once the link works, is delivered.
  link_.drop[0] = false;
  Send();
  EXPECT_EQ(received_, 1);
}

TEST_F(DevicePair, PassiveAndPersistentKeepalives) {
  Send();
  ASSERT_EQ(received_, 1);
  const size_t ka = Count(1, kTransport, 32);
  Run(9s);
  EXPECT_EQ(Count(1, kTransport, 32), ka) << "not before 10 s";
  Run(1500ms);
  EXPECT_EQ(Count(1, kTransport, 32), ka + 1) << "the receiver of data answers with a keep-alive";

  ASSERT_TRUE(dev_[0]->IpcSet("public_key=" + KeyHex(pub_[1]) + "\npersistent_keepalive_interval=3\n"));
  const size_t before = Count(0, kTransport, 32);
  Run(10s);
  EXPECT_GE(Count(0, kTransport, 32), before + 3);
  EXPECT_LE(Count(0, kTransport, 32), before + 4);
}

// ---- AmneziaWG between two of our devices ----

uint32_t WordAt(const std::vector<uint8_t>& d, size_t at) { return d.size() >= at + 4 ? bytes::LoadLE32(d.data() + at) : 0; }

constexpr const char* kShapes =
    "jc=3\njmin=20\njmax=30\ns1=15\ns2=18\ns4=7\nh1=100-200\nh2=300\nh3=400\nh4=500-600\n"
    "i1=<b 0xc0ffee><t>\ni2=<rd 6>\n";

class AwgFirstGeneration : public DevicePair {
 protected:
  std::string Lines(int) const override { return kShapes; }
  Engine EngineOf() const override { return Engine::kAmneziaFirst; }
};

// Before the initiation: the two signatures in order, then three junk datagrams; every message
// behind its padding with a type word from its range; data delivered both ways.
TEST_F(AwgFirstGeneration, SignaturesJunkPaddingAndHeadersOnTheWire) {
  Send();
  ASSERT_EQ(received_, 1);
  const auto& out = link_.wire[0];
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(out[0].size(), 7u);
  EXPECT_EQ(out[0][0], 0xc0);
  EXPECT_EQ(out[0][2], 0xee);
  EXPECT_EQ(out[1].size(), 6u);
  for (uint8_t c : out[1]) EXPECT_TRUE(c >= '0' && c <= '9');
  for (int k = 2; k < 5; ++k) {
    EXPECT_GE(out[k].size(), 20u) << k;
    EXPECT_LE(out[k].size(), 30u) << k;
  }
  ASSERT_EQ(out[5].size(), 15 + kInitiationSize);
  EXPECT_GE(WordAt(out[5], 15), 100u);
  EXPECT_LE(WordAt(out[5], 15), 200u);
  const auto& back = link_.wire[1];
  ASSERT_GE(back.size(), 1u);
  EXPECT_EQ(back[0].size(), 18 + kResponseSize);
  EXPECT_EQ(WordAt(back[0], 18), 300u);
  size_t data = 0;
  for (size_t k = 6; k < out.size(); ++k) {
    EXPECT_GE(WordAt(out[k], 7), 500u) << k;
    EXPECT_LE(WordAt(out[k], 7), 600u) << k;
    data += out[k].size() == 7 + SealedSize(128);
  }
  EXPECT_EQ(data, 1u) << "the staged packet, behind 7 bytes of padding";
  for (int side = 0; side < 2; ++side)
    for (const auto& d : link_.wire[side])
      for (uint32_t plain : {1u, 2u, 3u, 4u}) EXPECT_NE(WordAt(d, 0), plain) << "no plain WireGuard header";
  EXPECT_EQ(Handshakes(1), 1u);
}

class AwgMismatch : public DevicePair {
 protected:
  std::string Lines(int side) const override { return side == 0 ? "s1=15\nh1=100-200\n" : "s1=15\nh1=201-300\n"; }
  Engine EngineOf() const override { return Engine::kAmneziaFirst; }
};

TEST_F(AwgMismatch, DifferentH1NeverConnects) {
  Send();
  Run(12s);
  EXPECT_EQ(received_, 0);
  size_t inits = 0;
  for (const auto& d : link_.wire[0]) inits += d.size() == 15 + kInitiationSize;
  EXPECT_GE(inits, 2u) << "the initiator kept trying";
  EXPECT_TRUE(link_.wire[1].empty()) << "the responder answered nothing";
  EXPECT_EQ(Handshakes(0), 0u);
}

class AwgCurrent : public DevicePair {
 protected:
  std::string Lines(int) const override {
    return "jc=2\njmin=40\njmax=40\ns1=16\ns2=17\ns3=18\ns4=19\nh1=1000-1999\nh2=2000\nh3=3000\nh4=4000-4999\n"
           "header_protection_key=" + std::string(64, 'e') + "\nrandom_trailers=1\n"
           "content_padding_addition=16-32\nrekey_after_time=30\ndisable_cookies=1\n";
  }
  Engine EngineOf() const override { return Engine::kAmneziaCurrent; }
};

// Header protection hides the type words; trailers follow handshake messages; data packets carry
// 16 to 32 more bytes inside the ciphertext; the session is renewed after the configured 30 s.
TEST_F(AwgCurrent, ProtectedHeadersTrailersContentPaddingAndTimers) {
  Send();
  ASSERT_EQ(received_, 1);
  const auto& out = link_.wire[0];
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0].size(), 40u);
  EXPECT_EQ(out[1].size(), 40u);
  const auto& init = out[2];
  EXPECT_GE(init.size(), 16 + kInitiationSize);
  EXPECT_LE(init.size(), 16 + kInitiationSize + kMaxTrailer);
  EXPECT_FALSE(WordAt(init, 16) >= 1000 && WordAt(init, 16) <= 1999) << "the type word is protected";
  size_t data = 0;
  for (size_t k = 3; k < out.size(); ++k) {
    const size_t n = out[k].size();
    data += n >= 19 + SealedSize(128 + 16) && n <= 19 + SealedSize(128 + 32);
  }
  EXPECT_EQ(data, 1u) << "one data packet with extra content padding";
  Run(20s);
  Send();
  EXPECT_EQ(received_, 2);
  const size_t before = link_.wire[0].size();
  Run(11s);  // 31 s into the session
  Send();
  Run(1s);
  EXPECT_EQ(received_, 3);
  EXPECT_EQ(Handshakes(0), 2u) << "renewed after rekey_after_time";
  EXPECT_GE(link_.wire[0].size(), before + 4) << "junk again before the new initiation";
}

class AwgZero : public DevicePair {
 protected:
  std::string Lines(int) const override { return "jc=0\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n"; }
  Engine EngineOf() const override { return Engine::kAmneziaCurrent; }
};

TEST_F(AwgZero, AllZeroIsPlainWireGuard) {
  Send();
  ASSERT_EQ(received_, 1);
  ASSERT_EQ(link_.wire[0].size(), 2u);
  EXPECT_EQ(link_.wire[0][0].size(), kInitiationSize);
  EXPECT_EQ(WordAt(link_.wire[0][0], 0), 1u);
  EXPECT_EQ(link_.wire[0][1].size(), SealedSize(128));
  EXPECT_EQ(WordAt(link_.wire[0][1], 0), 4u);
  ASSERT_GE(link_.wire[1].size(), 1u);
  EXPECT_EQ(link_.wire[1][0].size(), kResponseSize);
  EXPECT_EQ(WordAt(link_.wire[1][0], 0), 2u);
}

TEST(DeviceConfig, RefusedKeysAndValues) {
  asio::io_context io;
  auto clk = std::make_shared<clock::ManualClock>();
  component::ipstack::Options so;
  so.local_prefixes = {netip::MustParsePrefix("10.9.0.1/32")};
  so.clock = clk;
  auto st = component::ipstack::Stack::New(io.get_executor(), so);
  ASSERT_TRUE(st);
  Link link;
  auto bind = std::make_shared<FakeBind>(&link, 0, io.get_executor());
  auto d = Device::New({.ex = io.get_executor(), .clock = clk, .bind = bind, .stack = *st});
  ASSERT_TRUE(d);
  const std::string pub = KeyHex(PublicKey(Priv()));
  struct Case {
    std::string text, want;
  } cases[] = {
      {"jc=4\n", "invalid UAPI device key: jc"},
      {"private_key=zz\n", "failed to set private_key: invalid key \"zz\""},
      {"public_key=" + pub + "\nendpoint=nowhere\n", "failed to set endpoint nowhere: "},
      {"public_key=" + pub + "\nallowed_ip=10.0.0.0/33\n", "failed to set allowed ip: "},
      {"public_key=" + pub + "\nh1=5\n", "invalid UAPI peer key: h1"},
      {"public_key=" + pub + "\npersistent_keepalive_interval=-1\n", "failed to set persistent keepalive interval"},
      {"listen_port\n", "failed to parse line \"listen_port\""},
  };
  for (const auto& c : cases) {
    auto s = (*d)->IpcSet(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Text().substr(0, c.want.size()), c.want) << s.error().Text();
  }
  // update_only leaves an unknown peer out; a known one gets its new endpoint.
  const std::string other = KeyHex(PublicKey(Priv()));
  ASSERT_TRUE((*d)->IpcSet("public_key=" + other + "\nupdate_only=true\nendpoint=10.0.0.5:1\n"));
  Key ok;
  ASSERT_TRUE(ParseKeyHex(other));
  ok = *ParseKeyHex(other);
  EXPECT_FALSE((*d)->Stats(ok));
  Key known = *ParseKeyHex(pub);
  ASSERT_TRUE((*d)->IpcSet("public_key=" + pub + "\nupdate_only=true\nendpoint=10.0.0.6:2\n"));
  EXPECT_EQ((*d)->Stats(known)->endpoint->String(), "10.0.0.6:2");
  (void)(*d)->Close();
  io.poll();
}

}  // namespace
}  // namespace orvane::transport::wireguard
