/*
 * Runs the Shadowsocks 2022 client and server against fixed byte vectors, against each other, and
 * against AEADs applied by hand to captured bytes. In the round trips a Method makes the client
 * side and a Service made from the matching password opens what it sent, over an in-memory pipe, a
 * loopback TCP pair or loopback UDP sockets. Both sides take their protocol time from a manual
 * clock that stands still, so timestamps and the salt pool do not depend on real time, while pipes
 * and UDP sockets run on the system clock. A Service remembers salts and packet ids, so a test
 * that sends the same bytes twice either expects a refusal or makes a new Service.
 */
#include "transport/shadowsocks/ss2022/ss2022.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "common/net/pipe.h"
#include "common/net/udp.h"
#include "common/netip/destination.h"

namespace orvane::transport::shadowsocks::ss2022 {
namespace {

using net::Task;
using net::nettest::RunCo;

// Takes two digits per byte. The bound i + 1 < size ignores a lone last digit and gives an empty
// result for empty text, where size - 1 would wrap around.
Bytes Unhex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Vectors built with Python's cryptography (AES-GCM, AES-ECB) and the b3sum tool (BLAKE3
// derive_key), independently of this code: key 00..0f, request salt 10..1f, identity key 40..4f,
// timestamp 1800000000 (the manual clock's wall start), target example.com:80 with "hello" in the
// header and "world" in the next chunk; a datagram of session 0102030405060708, packet 0, to
// 127.0.0.1:53 carrying "ping".
constexpr const char* kPsk = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kIdentityPsk = "QEFCQ0RFRkdISUpLTE1OTw==";
constexpr const char* kTcp =
    "101112131415161718191a1b1c1d1e1ff62b42ac395350c9d07a653594fece0dc15c7e90c557b40347e403e19e0c"
    "3dc0253175322489f04f23b87d6f54e5b97792b3b12edd78cdd72072ddc7b2219556ccbed015886d1e3d7eb2c2e803"
    "f93a63255a12b53920450f284130ace601e45afb7bbbd206fec50f";
// Differs from kTcp by the 16-byte identity header between the salt and the first sealed chunk.
// The chunks themselves are the same, since their subkey comes from the user key and the salt
// alone.
constexpr const char* kTcpIdentity =
    "101112131415161718191a1b1c1d1e1f613941b25519b5d9036ce9d601c5ed3ef62b42ac395350c9d07a653594fe"
    "ce0dc15c7e90c557b40347e403e19e0c3dc0253175322489f04f23b87d6f54e5b97792b3b12edd78cdd72072ddc7b2"
    "219556ccbed015886d1e3d7eb2c2e803f93a63255a12b53920450f284130ace601e45afb7bbbd206fec50f";
constexpr const char* kUdp =
    "18ba69bb4661fee5a7cc9ec1a731e2780f887748f591a0fec74035aa8ff8904119108b76e4788b89bb24a352fe2cfd"
    "d09edf8b34d4a9";
// The subkey for the session of kUdp: its salt is the 8-byte session id, not a random salt as on a
// stream.
constexpr const char* kUdpSubkey = "b8473b44792f673ee36a405dfa755cc4";

// The base must equal the timestamp sealed in the vectors, or the server would refuse them. A
// positive offset puts the clock ahead of the request: Clock(31) reads 1800000031, 31 seconds
// after it.
std::shared_ptr<clock::ManualClock> Clock(int64_t offset_s = 0) {
  return std::make_shared<clock::ManualClock>(
      clock::WallTime(std::chrono::seconds(1'800'000'000 + offset_s)));
}

// Feeds raw bytes to the server and reads everything the request carries.
Task<Result<std::pair<netip::SocksAddr, std::string>>> Serve(ServicePtr svc, Bytes wire) {
  // Write, close and handshake run one after the other in this coroutine, so the pipe has to hold
  // the whole request before anything reads it. Closing the writing end is what later ends the
  // read loop.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
  (void)co_await a->Write(wire);
  (void)a->Close();
  auto acc = co_await svc->Handshake(b);
  // A refused handshake is passed on with its own error, so that callers can tell a bad salt from
  // a bad timestamp or an unknown user.
  if (!acc) co_return Fail(acc.error());
  std::string got;
  uint8_t buf[256];
  for (;;) {
    auto n = co_await acc->conn->Read(buf);
    // Any error ends the loop, a clean end and a failed chunk alike, so a caller notices lost
    // payload by comparing the collected text and not by an error.
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return std::make_pair(acc->target, got);
}

TEST(Ss2022, KnownAnswers) {
  // The password holds a single key, so the first element of Keys() is also the user key. The salt
  // is the session id of kUdp.
  EXPECT_EQ(
      DeriveSubkey(kSessionContext,
                   *Method::New("2022-blake3-aes-128-gcm", kPsk, Clock()).value()->Keys().data(),
                   Unhex("0102030405060708")),
      Unhex(kUdpSubkey));
  RunCo([]() -> Task<void> {
    struct Case {
      const char* name;
      std::string password;
      const char* wire;
    } cases[] = {
        {"plain", kPsk, kTcp},
        {"identity header", std::string(kIdentityPsk) + ":" + kPsk, kTcpIdentity},
    };
    // Each case has its own Service because both wires carry the same salt. The expected
    // "helloworld" joins the payload inside the request header with the chunk after it, so it also
    // shows that the buffered part is delivered first.
    for (const auto& c : cases) {
      auto svc = Service::New("2022-blake3-aes-128-gcm", c.password, Clock());
      CO_ASSERT(svc);
      auto r = co_await Serve(*svc, Unhex(c.wire));
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Text());
      if (!r) continue;
      EXPECT_EQ(r->first.String(), "example.com:80") << c.name;
      EXPECT_EQ(r->second, "helloworld") << c.name;
    }
    // The identity header names a user the server does not have.
    auto other = Service::New("2022-blake3-aes-128-gcm",
                              std::string(kIdentityPsk) + ":" + kIdentityPsk, Clock());
    // This server has the right identity key, so the identity header decrypts properly, and the
    // refusal comes from looking up the user and not from a failed open.
    auto r = co_await Serve(*other, Unhex(kTcpIdentity));
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), ErrUserNotFound())) << r.error().Text();
  });

  auto svc = Service::New("2022-blake3-aes-128-gcm", kPsk, Clock());
  ASSERT_TRUE(svc);
  Bytes pkt = Unhex(kUdp);
  auto from = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:5000"));
  // OpenPacket decrypts in place. The payload is therefore read out of pkt itself, through the
  // returned offset and size, and pkt has to outlive that use.
  auto in = (*svc)->OpenPacket(pkt, from);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->target.String(), "127.0.0.1:53");
  EXPECT_EQ(Str(std::span(pkt).subspan(in->payload_offset, in->payload_size)), "ping");
  // The session id is read in big-endian order: the bytes 01 02 .. 08 give 0x0102030405060708.
  EXPECT_EQ(in->session->client_id, 0x0102030405060708u);
  EXPECT_TRUE(in->fresh);
  // The first call overwrote pkt, so the replay needs the datagram built afresh. Passing pkt again
  // would test a damaged packet and not a repeated packet id.
  Bytes again = Unhex(kUdp);
  auto replay = (*svc)->OpenPacket(again, from);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(Is(replay.error(), ErrPacketReplay())) << replay.error().Text();
}

TEST(Ss2022, RepeatedSaltAndTimestampWindowAreRefused) {
  RunCo([]() -> Task<void> {
    auto svc_r = Service::New("2022-blake3-aes-128-gcm", kPsk, Clock());
    auto svc = svc_r.value();
    auto first = co_await Serve(svc, Unhex(kTcp));
    CO_ASSERT(first);
    // The clock has not moved, so the salt is still inside its 60 seconds and the timestamp is
    // still good. That leaves the salt as the reason for the refusal.
    auto again = co_await Serve(svc, Unhex(kTcp));
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().Text(), "salt not unique");

    // The same request, checked by servers whose clocks are off by the given seconds.
    struct Case {
      // Server clock minus request timestamp, in seconds. With -30 the server reads 1799999970, a
      // distance of exactly 30, which is accepted; -31 and 31 are the first refused values on
      // either side.
      int64_t skew;
      bool ok;
    } cases[] = {{-31, false}, {-30, true}, {30, true}, {31, false}};
    for (const auto& c : cases) {
      // A new Service for each skew has an empty salt pool. With a shared one, the second accepted
      // case would fail as a repeated salt.
      auto s_r = Service::New("2022-blake3-aes-128-gcm", kPsk, Clock(c.skew));
      auto s = s_r.value();
      auto r = co_await Serve(s, Unhex(kTcp));
      EXPECT_EQ(bool(r), c.ok) << c.skew;
      // r.error() is read only when the handshake did fail, so a wrongly accepted request is
      // reported by the check above without touching an error that is not there.
      if (!c.ok && !r) {
        EXPECT_EQ(r.error().Text(), "bad timestamp") << c.skew;
      }
    }
  });
  // A datagram from outside the window.
  auto s_r = Service::New("2022-blake3-aes-128-gcm", kPsk, Clock(31));
  // This Service has seen no packet, so the refusal of packet 0 comes from the timestamp in the
  // datagram body and not from the replay window.
  auto s = s_r.value();
  Bytes pkt = Unhex(kUdp);
  auto r = s->OpenPacket(pkt, netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:5000")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bad timestamp");
}

// The prefix covers both GCM and CCM with 128-bit keys, which need 16 bytes; any other name gets
// the 32-byte key. A new method with another key size needs its own branch here, or Method::New
// refuses the key.
const char* KeyFor(std::string_view method) {
  return method.starts_with("2022-blake3-aes-128-") ? kPsk
                                                    : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
}

constexpr std::string_view kAllMethods[] = {
    "2022-blake3-aes-128-gcm",      "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
    "2022-blake3-aes-128-ccm",      "2022-blake3-aes-256-ccm"};

TEST(Ss2022, StreamRoundTripEveryMethod) {
  for (std::string_view method : kAllMethods) {
    RunCo([method]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Client and server share one clock, so the timestamps they exchange are equal and stay
      // inside the window however long the test runs.
      auto clock = Clock();
      auto m_r = Method::New(method, KeyFor(method), clock);
      auto m = m_r.value();
      auto svc_r = Service::New(method, KeyFor(method), clock);
      auto svc = svc_r.value();
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      std::string target;
      netip::Destination::FromHost("10.1.2.3", 443).AppendSocks(target);
      auto client = m->ClientConn(
          a, std::span(reinterpret_cast<const uint8_t*>(target.data()), target.size()));
      // No payload yet: the header goes out with random padding.
      auto hdr = co_await WriteRequestHeader(*client);
      CO_ASSERT(hdr);
      // The header carried no payload, so the handshake has to finish on header and padding alone,
      // without waiting for a first data chunk.
      auto acc = co_await svc->Handshake(b);
      CO_ASSERT_EQ(bool(acc), true);
      EXPECT_EQ(acc->target.String(), "10.1.2.3:443");
      // Large enough for several full chunks each way.
      const Bytes up = net::nettest::Pattern(150000, 3), down = net::nettest::Pattern(200000, 9);
      // With at most 65535 bytes in a chunk, 150000 bytes take at least three and the 200000
      // coming back at least four, so the nonce counter has to stay in step over several chunks.
      // Each write finishes before its reader starts, which is why the pipe is given 1 << 20
      // bytes.
      auto wu = co_await client->Write(up);
      CO_ASSERT(wu);
      auto got_up = co_await net::nettest::ReadFull(*acc->conn, up.size());
      CO_ASSERT_EQ(bool(got_up), true);
      EXPECT_TRUE(*got_up == up) << method;
      // The server's first write also sends its salt and response header, so the client's read
      // below has to accept those before it can return payload.
      auto wd = co_await acc->conn->Write(down);
      CO_ASSERT(wd);
      auto got_down = co_await net::nettest::ReadFull(*client, down.size());
      CO_ASSERT_EQ(bool(got_down), true);
      EXPECT_TRUE(*got_down == down) << method;
    });
  }
}

// A relay waits for a quiet stream's bytes without a buffer (ReadWaiter): a chunk opened but not
// wholly delivered answers the wait at once though the socket beneath is empty, and the wait of a
// drained stream ends only when the peer's next chunk comes, which the read-ahead taken again
// then opens whole.
TEST(Ss2022, WaitReadableAnswersFromTheOpenedChunkFirst) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clock = Clock();
    auto m = Method::New("2022-blake3-aes-128-gcm", kPsk, clock);
    auto svc = Service::New("2022-blake3-aes-128-gcm", kPsk, clock);
    CO_ASSERT(m && svc);
    auto pair = co_await net::nettest::LoopbackTcpPair();
    auto client = (*m)->ClientConn(pair.client, Bytes{1, 127, 0, 0, 1, 0, 80});
    CO_ASSERT(co_await WriteRequestHeader(*client));
    auto acc = co_await (*svc)->Handshake(pair.server);
    CO_ASSERT(acc);
    // The wait is an optional interface of the connection, found by a cast. The pointer stays good
    // for as long as acc holds the connection.
    auto* waiter = dynamic_cast<net::ReadWaiter*>(acc->conn.get());
    CO_ASSERT(waiter != nullptr);
    // The spawned wait sets this local by reference, so it must have finished before the scope
    // ends. The header brought no payload, so the stream starts drained and the flag has to stay
    // false until the client writes.
    bool woke = false;
    runtime::Spawn(ex, net::nettest::MarkWhenReadable(*waiter, woke), "readable wait");
    co_await net::nettest::Settle();
    EXPECT_FALSE(woke) << "a wait ended before the client wrote";
    const Bytes abc = {'a', 'b', 'c'};
    CO_ASSERT(co_await client->Write(abc));
    // The loop's own turns run the socket's readiness (a bound against a hang, not a time).
    for (int i = 0; i < 1000 && !woke; ++i) co_await net::nettest::Settle();
    CO_ASSERT(woke);
    // Takes one byte of three, so "bc" stays in the opened chunk while the socket has nothing more
    // to signal. A wait that asked only the socket would now hang.
    auto one = co_await net::nettest::ReadFull(*acc->conn, 1);
    CO_ASSERT(one);
    EXPECT_EQ(Str(*one), "a");
    bool again = false;
    runtime::Spawn(ex, net::nettest::MarkWhenReadable(*waiter, again), "readable wait");
    co_await net::nettest::Settle();
    EXPECT_TRUE(again) << "a wait on the socket while an opened chunk is not delivered";
    auto two = co_await net::nettest::ReadFull(*acc->conn, 2);
    CO_ASSERT(two);
    EXPECT_EQ(Str(*two), "bc");
    bool third = false;
    runtime::Spawn(ex, net::nettest::MarkWhenReadable(*waiter, third), "readable wait");
    co_await net::nettest::Settle();
    EXPECT_FALSE(third) << "a drained stream's wait ended with nothing sent";
    // 70000 bytes do not fit one chunk of 65535, so the read after the wait has to go on over a
    // chunk border.
    const Bytes more = net::nettest::Pattern(70000, 5);
    CO_ASSERT(co_await client->Write(more));
    for (int i = 0; i < 1000 && !third; ++i) co_await net::nettest::Settle();
    EXPECT_TRUE(third);
    auto got = co_await net::nettest::ReadFull(*acc->conn, more.size());
    CO_ASSERT(got);
    EXPECT_TRUE(*got == more);
    (void)pair.client->Close();
    (void)pair.server->Close();
  });
}

// A read cut short by a deadline inside a chunk leaves the stream where it was: the next read
// delivers the chunk once the rest arrives.
TEST(Ss2022, ReadResumesAfterADeadline) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clock = Clock();
    auto m_r = Method::New("2022-blake3-aes-128-gcm", kPsk, clock);
    auto svc_r = Service::New("2022-blake3-aes-128-gcm", kPsk, clock);
    CO_ASSERT(m_r && svc_r);
    // The client's bytes: header (with padding), then one chunk of 1000 bytes.
    auto [x, y] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    // Records each write of the client separately, so that the wire can be cut at a known place
    // below.
    auto rec = std::make_shared<net::nettest::RecordingConn>(x);
    auto client = (*m_r)->ClientConn(rec, Bytes{1, 127, 0, 0, 1, 0, 80});
    auto hdr = co_await WriteRequestHeader(*client);
    CO_ASSERT(hdr);
    const Bytes data = net::nettest::Pattern(1000);
    auto w = co_await client->Write(data);
    CO_ASSERT(w);
    // The cut relies on this split: written[0] is the whole header and written[1] the whole data
    // chunk.
    CO_ASSERT_EQ(rec->written.size(), 2u);
    Bytes wire = rec->written[0];
    // Past the header, the first part holds the sealed length (2 + 16 bytes) and 500 of the 1016
    // bytes of sealed payload. The deadline therefore strikes after the length has arrived but
    // before the payload's tag.
    const size_t cut = wire.size() + 2 + kTagSize + 500;
    wire.insert(wire.end(), rec->written[1].begin(), rec->written[1].end());

    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto w1 = co_await a->Write(std::span(wire).first(cut));
    CO_ASSERT(w1);
    auto acc = co_await (*svc_r)->Handshake(b);
    CO_ASSERT(acc);
    (void)b->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(30));
    uint8_t buf[2000];
    // The buffer would hold the whole chunk, but its tag has not come, so the read must time out
    // and not hand over the 500 bytes that cannot be checked yet.
    auto r = co_await acc->conn->Read(buf);
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
    (void)b->SetReadDeadline({});
    auto w2 = co_await a->Write(std::span(wire).subspan(cut));
    CO_ASSERT(w2);
    // The remaining 516 bytes complete the chunk. Had the failed read dropped bytes or lost its
    // place in the nonce counter, the chunk would not open here.
    auto got = co_await net::nettest::ReadFull(*acc->conn, data.size());
    CO_ASSERT(got);
    EXPECT_TRUE(*got == data);
  });
}

TEST(Ss2022, ClientRefusesAReplyForAnotherRequest) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clock = Clock();
    auto m_r = Method::New("2022-blake3-aes-128-gcm", kPsk, clock);
    auto m = m_r.value();
    auto svc_r = Service::New("2022-blake3-aes-128-gcm", kPsk, clock);
    auto svc = svc_r.value();
    // The server answers the known request; the client sent a different one (another salt).
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    (void)co_await a->Write(Unhex(kTcp));
    auto acc = co_await svc->Handshake(b);
    CO_ASSERT_EQ(bool(acc), true);
    auto wr = co_await acc->conn->Write(net::nettest::AsBytes("reply"));
    CO_ASSERT(wr);
    // This client has the same key and clock as the server, so the reply opens and its timestamp
    // is good. What gives it away is the request salt it repeats, which belongs to the known
    // request and not to this client.
    auto client = m->ClientConn(a, Bytes{1, 127, 0, 0, 1, 0, 80});
    uint8_t buf[16];
    auto r = co_await client->Read(buf);
    CO_ASSERT_EQ(bool(r), false);
    EXPECT_EQ(r.error().Text(), "bad request salt");
  });
}

TEST(Ss2022, DatagramRoundTripEveryMethod) {
  for (std::string_view method : kAllMethods) {
    RunCo([method]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto clock = Clock();
      auto m_r = Method::New(method, KeyFor(method), clock);
      auto m = m_r.value();
      auto svc_r = Service::New(method, KeyFor(method), clock);
      auto svc = svc_r.value();
      auto server = *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      auto sock = *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      auto client = m->ClientPacketConn(sock, server->LocalAddr());
      auto dst = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.7:53"));
      // Three rounds over one client conn stay in one session: the first datagram makes it, and
      // the later ones must be accepted as new packet ids in it.
      for (int i = 0; i < 3; ++i) {
        auto wq = co_await client->WriteTo(net::nettest::AsBytes("query"), *dst);
        CO_ASSERT(wq);
        Bytes pkt(2048);
        auto r = co_await server->ReadFrom(pkt);
        CO_ASSERT_EQ(bool(r), true);
        // The tag sits at the very end of a datagram, so the buffer is cut to the received length
        // before opening.
        pkt.resize(r->n);
        // Kept before OpenPacket overwrites pkt, so that the replay below is byte for byte what
        // was received.
        Bytes copy = pkt;
        auto in = svc->OpenPacket(pkt, r->addr);
        CO_ASSERT_EQ(bool(in), true);
        EXPECT_EQ(in->target.String(), "192.0.2.7:53");
        EXPECT_EQ(Str(std::span(pkt).subspan(in->payload_offset, in->payload_size)), "query");
        EXPECT_EQ(in->fresh, i == 0);
        // The same datagram again is a replay.
        EXPECT_FALSE(svc->OpenPacket(copy, r->addr)) << method;
        auto reply =
            svc->SealPacket(*in->session, in->target.Bytes(), net::nettest::AsBytes("answer"));
        CO_ASSERT_EQ(bool(reply), true);
        auto wa = co_await server->WriteTo(*reply, *r->addr);
        CO_ASSERT(wa);
        uint8_t buf[256];
        auto got = co_await client->ReadFrom(buf);
        CO_ASSERT_EQ(bool(got), true);
        EXPECT_EQ(Str(std::span(buf, got->n)), "answer");
        EXPECT_EQ(got->addr->String(), "192.0.2.7:53");
      }
      // Neither the later rounds nor the refused replays may leave a second session behind.
      EXPECT_EQ(svc->SessionCount(), 1u);
      (void)server->Close();
      (void)sock->Close();
    });
  }
}

// A client whose password chains an identity key to its user key reaches a multi-user server that
// holds the identity key and several user keys, over streams and datagrams; a server without that
// user refuses both.
TEST(Ss2022, IdentityHeadersPickTheUser) {
  const std::string user2 = "VVVVVVVVVVVVVVVVVVVVVQ==";
  const std::string client_pw = std::string(kIdentityPsk) + ":" + kPsk;
  // The client's user key stands after user2, so a server that took its first user key without
  // reading the identity header would fail.
  const std::string server_pw = std::string(kIdentityPsk) + ":" + user2 + ":" + kPsk;
  const std::string other_pw = std::string(kIdentityPsk) + ":" + user2;
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clock = Clock();
    auto m_r = Method::New("2022-blake3-aes-128-gcm", client_pw, clock);
    auto svc_r = Service::New("2022-blake3-aes-128-gcm", server_pw, clock);
    // Has the same identity key but lacks the client's user, so the identity header can be
    // decrypted and then matches no user.
    auto other_r = Service::New("2022-blake3-aes-128-gcm", other_pw, clock);
    CO_ASSERT(m_r && svc_r && other_r);
    // Runs the same stream and datagram exchange against both servers; known is the expected
    // outcome for each of the two.
    for (bool known : {true, false}) {
      auto svc = known ? *svc_r : *other_r;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      auto client = (*m_r)->ClientConn(a, Bytes{1, 127, 0, 0, 1, 0, 80});
      auto w = co_await client->Write(net::nettest::AsBytes("hi"));
      CO_ASSERT(w);
      auto acc = co_await svc->Handshake(b);
      EXPECT_EQ(bool(acc), known);
      if (acc) {
        auto got = co_await net::nettest::ReadFull(*acc->conn, 2);
        CO_ASSERT(got);
        EXPECT_EQ(Str(*got), "hi");
        auto r = co_await acc->conn->Write(net::nettest::AsBytes("yo"));
        CO_ASSERT(r);
        auto back = co_await net::nettest::ReadFull(*client, 2);
        CO_ASSERT(back);
        EXPECT_EQ(Str(*back), "yo");
      } else {
        EXPECT_TRUE(Is(acc.error(), ErrUserNotFound())) << acc.error().Text();
      }

      auto server = *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      auto sock = *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      auto pc = (*m_r)->ClientPacketConn(sock, server->LocalAddr());
      auto dst = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.7:53"));
      auto wq = co_await pc->WriteTo(net::nettest::AsBytes("q"), *dst);
      CO_ASSERT(wq);
      Bytes pkt(2048);
      auto rr = co_await server->ReadFrom(pkt);
      CO_ASSERT(rr);
      pkt.resize(rr->n);
      auto in = svc->OpenPacket(pkt, rr->addr);
      EXPECT_EQ(bool(in), known);
      if (in) {
        // The session has to keep the key picked by the identity header, because the reply is
        // sealed for that user and the client opens it with its own key.
        EXPECT_EQ(in->session->user_key, (*m_r)->UserKey());
        auto reply = svc->SealPacket(*in->session, in->target.Bytes(), net::nettest::AsBytes("a"));
        CO_ASSERT(reply);
        auto wa = co_await server->WriteTo(*reply, *rr->addr);
        CO_ASSERT(wa);
        uint8_t buf[64];
        auto got = co_await pc->ReadFrom(buf);
        CO_ASSERT(got);
        EXPECT_EQ(Str(std::span(buf, got->n)), "a");
      }
      (void)server->Close();
      (void)sock->Close();
    }
  });
}

// In the last case both keys have the right size, so what is refused is the chain itself: identity
// headers belong to the AES methods.
TEST(Ss2022, KeysMustMatchTheMethod) {
  struct Case {
    const char* method;
    const char* password;
    bool ok;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", kPsk, true},
      {"2022-blake3-aes-256-gcm", kPsk, false},  // 16 bytes for a 32-byte key
      {"2022-blake3-aes-128-gcm", "not base64!", false},
      {"2022-blake3-aes-128-gcm", "", false},
      {"2022-blake3-chacha20-poly1305",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:"
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(Method::New(c.method, c.password, Clock())), c.ok)
        << c.method << " " << c.password;
  }
  // The name differs from the built ChaCha methods only in its round count, and the error has to
  // give it back in full.
  auto u = Method::New("2022-blake3-chacha12-poly1305", kPsk, Clock());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "unknown method: 2022-blake3-chacha12-poly1305");
}

// Each method's wire is sealed with its own AEAD: the client's fixed request header opens with
// that AEAD under the session subkey of its salt (and not with its sibling's), and so does a
// datagram body (the separate-header body for AES, the extended-nonce ChaCha under the key itself).
TEST(Ss2022, WireIsSealedWithTheMethodsAead) {
  struct Case {
    const char* method;
    // The key size in bytes. It is also the length of the stream salt, so the offsets into the
    // wire are counted from it.
    size_t key;
    Result<crypto::aead::AeadPtr> (*stream)(std::span<const uint8_t>);
    // An AEAD with the same key, nonce and tag sizes as the method's own. When it fails to open
    // the same bytes, the cause is the cipher and not a wrong length.
    Result<crypto::aead::AeadPtr> (*sibling)(std::span<const uint8_t>);
    Result<crypto::aead::AeadPtr> (*packet)(std::span<const uint8_t>);
    Result<crypto::aead::AeadPtr> (*packet_sibling)(std::span<const uint8_t>);
  } cases[] = {
      {"2022-blake3-aes-128-ccm", 16, crypto::aead::NewAesCcm, crypto::aead::NewAesGcm,
       crypto::aead::NewAesCcm, crypto::aead::NewAesGcm},
      {"2022-blake3-aes-256-ccm", 32, crypto::aead::NewAesCcm, crypto::aead::NewAesGcm,
       crypto::aead::NewAesCcm, crypto::aead::NewAesGcm},
      {"2022-blake3-chacha8-poly1305", 32, crypto::aead::NewChaCha8Poly1305,
       crypto::aead::NewChaCha20Poly1305, crypto::aead::NewXChaCha8Poly1305,
       crypto::aead::NewXChaCha20Poly1305},
      {"2022-blake3-chacha20-poly1305", 32, crypto::aead::NewChaCha20Poly1305,
       crypto::aead::NewChaCha8Poly1305, crypto::aead::NewXChaCha20Poly1305,
       crypto::aead::NewXChaCha8Poly1305},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto m_r = Method::New(c.method, KeyFor(c.method), Clock());
    ASSERT_TRUE(m_r);
    const MethodPtr m = *m_r;
    const Bytes psk = m->UserKey();
    ASSERT_EQ(psk.size(), c.key);
    Bytes wire;
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      std::string target;
      netip::Destination::FromHost("10.1.2.3", 443).AppendSocks(target);
      auto client = m->ClientConn(
          a, std::span(reinterpret_cast<const uint8_t*>(target.data()), target.size()));
      auto w = co_await client->Write(net::nettest::AsBytes("hello"));
      CO_ASSERT(w);
      // The salt, then the first sealed chunk: 11 bytes of fixed header and a 16-byte tag. With a
      // 16-byte key that is 43 bytes, with a 32-byte key 59.
      auto got = co_await net::nettest::ReadFull(*b, c.key + 11 + 16);
      CO_ASSERT_EQ(bool(got), true);
      wire = *got;
    });
    // Checked outside the coroutine, so that a short read stops the test before the wire is sliced
    // by fixed offsets.
    ASSERT_EQ(wire.size(), c.key + 27);
    const Bytes salt(wire.begin(), wire.begin() + c.key);
    const Bytes sub = DeriveSubkey(kSessionContext, psk, salt);
    const std::span<const uint8_t> fixed(wire.data() + c.key, 27);
    // The counter nonce starts at zero for the first chunk under a new subkey.
    const uint8_t zero[12] = {};
    uint8_t plain[27];
    auto own = c.stream(sub);
    ASSERT_TRUE(own);
    auto n = (*own)->Open(zero, fixed, plain);
    ASSERT_TRUE(n);
    EXPECT_EQ(plain[0], kTypeClient);
    auto other = c.sibling(sub);
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)->Open(zero, fixed, plain));

    // One datagram, caught at a socket standing in for the server.
    Bytes pkt;
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto server =
          *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      auto sock =
          *net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      auto client = m->ClientPacketConn(sock, server->LocalAddr());
      auto dst = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.7:53"));
      auto wq = co_await client->WriteTo(net::nettest::AsBytes("query"), *dst);
      CO_ASSERT(wq);
      Bytes buf(2048);
      auto r = co_await server->ReadFrom(buf);
      CO_ASSERT_EQ(bool(r), true);
      buf.resize(r->n);
      pkt = buf;
      (void)server->Close();
      (void)sock->Close();
    });
    // The longest fixed part is that of the ChaCha methods, a 24-byte nonce and a 16-byte tag, 40
    // bytes in all. A longer datagram keeps the subtractions below from wrapping around.
    ASSERT_GT(pkt.size(), 40u);
    Bytes body(pkt.size());
    if (m->SeparateHeader()) {
      uint8_t sep[16];
      // With a single key there is no identity header: the separate header is encrypted with the
      // user key itself, and the sealed body begins right after its 16 bytes.
      ASSERT_TRUE(AesDecryptBlock(psk, pkt.data(), sep));
      // The first 8 bytes of the decrypted separate header are the session id, which salts the
      // subkey.
      const Bytes key = DeriveSubkey(kSessionContext, psk, std::span<const uint8_t>(sep, 8));
      const std::span<const uint8_t> ct(pkt.data() + 16, pkt.size() - 16);
      auto a = c.packet(key);
      ASSERT_TRUE(a);
      // The nonce is bytes 4 to 15 of the decrypted separate header: the last 4 bytes of the
      // session id and the 8 bytes of the packet id, 12 in all.
      EXPECT_TRUE((*a)->Open(sep + 4, ct, body.data()));
      auto s = c.packet_sibling(key);
      ASSERT_TRUE(s);
      EXPECT_FALSE((*s)->Open(sep + 4, ct, body.data()));
    } else {
      // The 24-byte nonce travels in the clear at the front, and everything after it is sealed.
      const std::span<const uint8_t> ct(pkt.data() + 24, pkt.size() - 24);
      // Keyed with the pre-shared key directly. There is no session subkey here, unlike in the AES
      // branch.
      auto a = c.packet(psk);
      ASSERT_TRUE(a);
      EXPECT_TRUE((*a)->Open(pkt.data(), ct, body.data()));
      auto s = c.packet_sibling(psk);
      ASSERT_TRUE(s);
      EXPECT_FALSE((*s)->Open(pkt.data(), ct, body.data()));
    }
  }
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::ss2022
