// The QUIC sniffer over client Initial packets: the published packets of versions 1 and 2 and of
// draft 29, ClientHellos spread over packets and datagrams in any order, the packets that end or
// do not end a sniff, and the wait of a flow's dial step on manual time.
#include "component/sniffer/quic.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/crypto/crypto_testing.h"
#include "component/sniffer/sniffer_testing.h"
#include "transport/quic/protect/keys.h"
#include "transport/quic/protect/protection.h"
#include "transport/quic/protect/vectors_testing.h"
#include "transport/quic/wire/packet.h"
#include "transport/quic/wire/varint.h"

namespace orvane::component::sniffer {
namespace {

namespace protect = transport::quic::protect;
namespace wire = transport::quic::wire;
using crypto::testutil::Hex;
using Bytes = std::vector<uint8_t>;

// Draft 29's published client Initial (tests/fixtures/quic/draft29_initial.py rebuilds it with an
// independent key schedule): the same ClientHello for "example.com".
const std::string kClientInitialDraft29 =
    "cdff00001d088394c8f03e5157080000449e9cdb990bfb66bc6a93032b50dd8973972d149421874d3849e3708d7135"
    "4ea33bcdc356f3ea6e2a1a1bd7c3d140038d3e784d04c30a2cdb40c32523aba2dafe1c1bf3d27a6be38fe38ae033fb"
    "b0713c1c73661bb6639795b42b97f77068ead51f11fbf9489af2501d09481e6c64d4b8551cd3cea70d830ce2aeeec7"
    "89ef551a7fbe36b3f7e1549a9f8d8e153b3fac3fb7b7812c9ed7c20b4be190ebd8995626e7f0fc887925ec6f0606c5"
    "d36aa81bebb7aacdc4a31bb5f23d55faef5c51905783384f37a5df235b5c742c78ab1bae0a188b75efbde6b3774ed6"
    "1282f9670a9dea19e1566103ce675ab4e21081fb5860340a1e88e4f10e39eae25cd685b10929636d4f02e7fad2a5a4"
    "58249f5c0298a6d53acbe41a7fc83fa7cc01973f7a74d1237a51974e097636b6203997f921d07bc1940a6f2d0de9f5"
    "a11432946159ed6cc21df65c4ddd1115f86427259a196c7148b25b6478b0dc7766e1c4d1b1f5159f90eabc61636226"
    "244642ee148b464c9e619ee50a5e3ddc836227cad938987c4ea3c1fa7c75bbf88d89e9ada642b2b88fe8107b7ea375"
    "b1b64889a4e9e5c38a1c896ce275a5658d250e2d76e1ed3a34ce7e3a3f383d0c996d0bed106c2899ca6fc263ef0455"
    "e74bb6ac1640ea7bfedc59f03fee0e1725ea150ff4d69a7660c5542119c71de270ae7c3ecfd1af2c4ce551986949cc"
    "34a66b3e216bfe18b347e6c05fd050f85912db303a8f054ec23e38f44d1c725ab641ae929fecc8e3cefa5619df4231"
    "f5b4c009fa0c0bbc60bc75f76d06ef154fc8577077d9d6a1d2bd9bf081dc783ece60111bea7da9e5a9748069d078b2"
    "bef48de04cabe3755b197d52b32046949ecaa310274b4aac0d008b1948c1082cdfe2083e386d4fd84c0ed0666d3ee2"
    "6c4515c4fee73433ac703b690a9f7bf278a77486ace44c489a0c7ac8dfe4d1a58fb3a730b993ff0f0d61b4d8955783"
    "1eb4c752ffd39c10f6b9f46d8db278da624fd800e4af85548a294c1518893a8778c4f6d6d73c93df200960104e062b"
    "388ea97dcf4016bced7f62b4f062cb6c04c20693d9a0e3b74ba8fe74cc01237884f40d765ae56a51688d985cf0ceae"
    "f43045ed8c3f0c33bced08537f6882613acd3b08d665fce9dd8aa73171e2d3771a61dba2790e491d413d93d987e274"
    "5af29418e428be34941485c93447520ffe231da2304d6a0fd5d07d0837220236966159bef3cf904d722324dd852513"
    "df39ae030d8173908da6364786d3c1bfcb19ea77a63b25f1e7fc661def480c5d00d44456269ebd84efd8e3a8b2c257"
    "eec76060682848cbf5194bc99e49ee75e4d0d254bad4bfd74970c30e44b65511d4ad0e6ec7398e08e01307eeeea14e"
    "46ccd87cf36b285221254d8fc6a6765c524ded0085dca5bd688ddf722e2c0faf9d0fb2ce7a0c3f2cee19ca0ffba461"
    "ca8dc5d2c8178b0762cf67135558494d2a96f1a139f0edb42d2af89a9c9122b07acbc29e5e722df8615c3437024910"
    "98478a389c9872a10b0c9875125e257c7bfdf27eef4060bd3d00f4c14fd3e3496c38d3c5d1a5668c39350effbc2d16"
    "ca17be4ce29f02ed969504dda2a8c6b9ff919e693ee79e09089316e7d1d89ec099db3b2b268725d888536a4b8bf9ae"
    "e8fb43e82a4d919d487b8e5feb469d358e629f0496c0c6859e";

// The draft 29 packet above carries this same eight-byte destination connection ID. Initial keys
// are derived from it, so a packet built with it can be opened from its own header alone.
const Bytes kDcid = Hex("8394c8f03e515708");

// Records what reaches the wrapped sender.
class RecordingSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { ++closes; }
  // The count shows that the wrapping sender still runs the wrapped sender's own step, whether or
  // not a name was found.
  constant::Task<Status> DoSniff(constant::Metadata&) override {
    ++do_sniffs;
    co_return Ok();
  }
  constant::Task<void> Process(net::PacketConnPtr, constant::WriteBackProxyPtr) override {
    co_return;
  }
  netip::Addr RestoreReadFrom(const netip::Addr& a) override { return a; }
  void Send(constant::PacketAdapterPtr p) override {
    // The bytes are copied because Data() is only a view into the packet, while the tests compare
    // them after Send has returned.
    sent.emplace_back(p->Data().begin(), p->Data().end());
  }
  std::vector<Bytes> sent;
  int closes = 0, do_sniffs = 0;
};

// A client packet that owns its bytes. It has no local address and reports zero bytes written
// back, as these tests only look at the client's direction.
class Datagram final : public constant::UDPPacket {
 public:
  explicit Datagram(Bytes b) : b_(std::move(b)) {}
  std::span<const uint8_t> Data() const override { return b_; }
  void Drop() override {}
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  constant::Task<Result<size_t>> WriteBack(std::span<const uint8_t>,
                                           const net::NetAddrPtr&) override {
    co_return size_t{0};
  }

 private:
  Bytes b_;
};

Bytes CryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
  Bytes f;
  wire::Writer w(f);
  // 0x06 is the CRYPTO frame type. Offset and length follow as varints, then the data, so a
  // fragment can be placed in the stream whatever packet brings it.
  w.U8(0x06);
  w.Varint(offset);
  w.Varint(data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// One protected client Initial packet carrying frames (padded to min_plain bytes).
Bytes Initial(uint32_t version, std::span<const uint8_t> dcid, uint64_t pn, Bytes frames,
              size_t min_plain = 1162) {
  // Zero bytes are PADDING frames in QUIC, so the fill is valid content. Padding comes before the
  // header is written because the header's length must count it. With an eight-byte connection ID
  // and a two-byte length field, the default gives 22 + 1162 + 16 = 1200 bytes, the smallest
  // datagram QUIC allows for a client Initial. A min_plain of 0 leaves the frames as they are,
  // which keeps coalesced packets short.
  if (frames.size() < min_plain) frames.resize(min_plain, 0);
  Bytes pkt;
  size_t pn_offset = wire::AppendLongHeader(pkt, version, wire::PacketType::kInitial, dcid, {}, {},
                                            pn, 4, frames.size() + protect::kTagLength);
  // The header ends after the four-byte packet number, so this is where the payload starts.
  // pn_offset is kept apart because header protection also masks the packet number.
  size_t header_len = pkt.size();
  pkt.insert(pkt.end(), frames.begin(), frames.end());
  // Seal works in place: the plaintext already sits behind the header, and this leaves room for
  // the authentication tag after it.
  pkt.resize(pkt.size() + protect::kTagLength);
  // The version and connection ID are the only inputs to the secrets, so a packet sealed with
  // another ID needs other keys. The client secret is used because the client sends these packets.
  auto secrets = protect::DeriveInitialSecrets(version, dcid);
  auto keys = protect::DeriveKeys(version, protect::CipherSuite::kAes128Gcm, secrets->client);
  auto p = protect::Protector::New(protect::CipherSuite::kAes128Gcm, *keys);
  EXPECT_TRUE((*p)->Seal(pkt, pn_offset, header_len, frames.size(), pn).has_value());
  return pkt;
}

// An unprotected long-header packet of another type (its payload is never read).
Bytes OtherLong(uint32_t version, wire::PacketType type, size_t payload = 40) {
  Bytes pkt;
  // A Retry has neither a length field nor a packet number and ends in an integrity tag, so it
  // takes a path of its own. It runs to the end of its datagram, so it can only be the last part
  // passed to Concat.
  if (type == wire::PacketType::kRetry) {
    wire::AppendRetryWithoutTag(pkt, version, kDcid, {}, Hex("746f6b656e"));
    pkt.resize(pkt.size() + wire::kRetryTagLength, 0x5a);
    return pkt;
  }
  // The payload size must match the filler added below, since a reader uses the length field to
  // step over this packet to the next one in the datagram.
  wire::AppendLongHeader(pkt, version, type, kDcid, {}, {}, 0, 1, payload);
  pkt.resize(pkt.size() + payload, 0x5a);
  return pkt;
}

// Joins packets without any separator, which is how QUIC coalesces several packets in one
// datagram.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A ClientHello too large for one Initial packet (a large key share, say).
Bytes BigHello(std::string_view name) {
  // Padding goes before the server name, which pushes the name to the end of the message. For
  // "split.example.test" the hello is 1912 bytes and the name starts at byte 1894.
  return testing::ClientHello({testing::Padding(1800), testing::Sni(name)});
}

// One flow with its recorder, manual clock and list of applied names. The replace callback
// captures this, so a Fixture must stay where it was built and not be copied or moved. The sender
// is declared last because its initializer uses inner and clock.
struct Fixture {
  std::shared_ptr<RecordingSender> inner = std::make_shared<RecordingSender>();
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::vector<std::string> replaced;
  std::shared_ptr<QUICPacketSender> s = NewQUICPacketSender(
      inner, [this](constant::Metadata&, const std::string& h) { replaced.push_back(h); }, clock);
  void Send(Bytes b) {
    s->Send(constant::NewPacketAdapter(std::make_shared<Datagram>(std::move(b)),
                                       std::make_shared<constant::Metadata>()));
  }
};

TEST(QUICSniffer, PublishedInitialsOfEachVersion) {
  const std::pair<const char*, std::string> cases[] = {
      {"version 1", protect::testvec::kClientInitialV1},
      {"version 2", protect::testvec::kClientInitialV2},
      {"draft 29", kClientInitialDraft29},
  };
  for (const auto& [name, hex] : cases) {
    // Each case needs a new flow, because a sniff that has found its name is closed and reads no
    // further packets.
    Fixture f;
    Bytes d = Hex(hex);
    f.Send(d);
    EXPECT_EQ(f.s->ServerName(), "example.com") << name;
    EXPECT_TRUE(f.s->Closed()) << name;
    // This must be an ASSERT: with nothing recorded, the next check would index an empty vector.
    ASSERT_EQ(f.inner->sent.size(), 1u);
    EXPECT_EQ(f.inner->sent[0], d) << name << ": the packet passes on unchanged";
  }
}

// A datagram sequence and what the sniff knows after each datagram.
struct Step {
  Bytes datagram;
  std::string name;  // server name after this datagram
  bool closed;
};

TEST(QUICSniffer, HellosOverSeveralPacketsAndWhatEndsASniff) {
  const Bytes hello = BigHello("split.example.test");
  // The 1912-byte hello is cut into 1000 and 912 bytes, so the whole name lies in the second part.
  // That part alone still gives no name, because the message can only be read from its start.
  const size_t cut = 1000;
  auto part = [&](uint64_t off, size_t n) {
    return CryptoFrame(off, std::span<const uint8_t>(hello).subspan(off, n));
  };
  const Bytes first = part(0, cut), second = part(cut, hello.size() - cut);
  const Bytes other_dcid = Hex("0011223344556677");
  const uint32_t v1 = wire::kVersion1, v2 = wire::kVersion2;
  // The clear top bit of 0x40 marks a short header, which has no version or connection ID length
  // to read.
  Bytes short_header = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes corrupted = Initial(v1, kDcid, 1, second);
  // The last 16 bytes are the tag, so this flips a bit in the encrypted padding just before it.
  // The header stays readable, but authentication covers the padding too and the packet fails to
  // open.
  corrupted[corrupted.size() - 30] ^= 1;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A packet that cannot be opened is skipped, while one that opens and holds unusable content
  // ends the sniff. The version 1 packet in a version 2 session is of the first kind, so its flow
  // stays open without a name. Of the second kind are the CRYPTO frame that reaches 65000 + 1000 =
  // 66000, past the limit of 65536, and frame type 0x08, a STREAM frame, which QUIC does not
  // permit in Initial packets.
  const Case cases[] = {
      {"two datagrams",
       {{Initial(v1, kDcid, 0, first), "", false},
        {Initial(v1, kDcid, 1, second), "split.example.test", true}}},
      {"second half first",
       {{Initial(v1, kDcid, 0, second), "", false},
        {Initial(v1, kDcid, 1, first), "split.example.test", true}}},
      {"both halves coalesced in one datagram, out of order",
       {{Concat({Initial(v1, kDcid, 1, second, 0), Initial(v1, kDcid, 0, first)}),
         "split.example.test", true}}},
      {"version 2",
       {{Initial(v2, kDcid, 0, first), "", false},
        {Initial(v2, kDcid, 1, second), "split.example.test", true}}},
      {"new connection ID for the second packet",
       {{Initial(v1, kDcid, 0, first), "", false},
        {Initial(v1, other_dcid, 1, second), "split.example.test", true}}},
      {"a packet that does not open is skipped",
       {{Initial(v1, kDcid, 0, first), "", false},
        {corrupted, "", false},
        {Initial(v1, kDcid, 2, second), "split.example.test", true}}},
      {"short header first ends the sniff",
       {{short_header, "", true}, {Initial(v1, kDcid, 0, first), "", true}}},
      {"short header behind an Initial is skipped",
       {{Concat({Initial(v1, kDcid, 0, first, 0), short_header}), "", false},
        {Initial(v1, kDcid, 1, second), "split.example.test", true}}},
      {"Handshake and Retry beside Initials do not end it",
       {{Concat({OtherLong(v1, wire::PacketType::kHandshake), Initial(v1, kDcid, 0, first, 0)}), "",
         false},
        {Concat({Initial(v1, kDcid, 1, second, 0), OtherLong(v1, wire::PacketType::kRetry)}),
         "split.example.test", true}}},
      {"a version 1 packet in a version 2 session is read as version 2",
       {{Initial(v2, kDcid, 0, first), "", false}, {Initial(v1, kDcid, 1, second), "", false}}},
      {"CRYPTO beyond 64 KiB ends it",
       {{Initial(v1, kDcid, 0, CryptoFrame(65000, Bytes(1000, 1))), "", true}}},
      {"unknown version ends it", {{Bytes{0xc0, 0xba, 0xba, 0xba, 0xba, 8}, "", true}}},
      {"unknown frame ends it", {{Initial(v1, kDcid, 0, Bytes{0x08, 0, 0}), "", true}}},
      {"a hello without a server name ends it",
       {{Initial(v1, kDcid, 0, CryptoFrame(0, testing::ClientHello({testing::Padding(4)}))), "",
         true}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Name and state are checked after each datagram, not just at the end, so a name found too
    // early or a sniff ended too early fails at its own step.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      f.Send(c.steps[i].datagram);
      EXPECT_EQ(f.s->ServerName(), c.steps[i].name) << c.name << ", datagram " << i;
      EXPECT_EQ(f.s->Closed(), c.steps[i].closed) << c.name << ", datagram " << i;
    }
    EXPECT_EQ(f.inner->sent.size(), c.steps.size()) << c.name << ": every datagram passes on";
  }
}

// An Initial that does not fit the 16 KiB working buffer is not opened, and the sniff goes on.
TEST(QUICSniffer, OversizedInitialIsSkipped) {
  const Bytes hello = testing::ClientHello({testing::Sni("big.example.test")});
  Fixture f;
  // 16400 bytes of plaintext exceed the 16384-byte buffer even before the header and tag are
  // counted.
  f.Send(Initial(wire::kVersion1, kDcid, 0, CryptoFrame(0, hello), 16400));
  EXPECT_EQ(f.s->ServerName(), "");
  EXPECT_FALSE(f.s->Closed());
  // The same hello is sent again at offset 0 in a packet of normal size, which shows that the
  // skipped one neither closed the flow nor disturbed its stream.
  f.Send(Initial(wire::kVersion1, kDcid, 1, CryptoFrame(0, hello)));
  EXPECT_EQ(f.s->ServerName(), "big.example.test");
}

TEST(QUICSniffer, DoSniffAppliesTheNameOrGivesUpAfterThreeSeconds) {
  // The three blocks share this context. run() leaves it stopped once it is out of work, so
  // restart() must come before the next block uses it.
  boost::asio::io_context io;
  {  // The name is known: DoSniff returns at once with it applied.
    Fixture f;
    f.Send(Hex(protect::testvec::kClientInitialV1));
    constant::Metadata m;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> constant::Task<void> {
          EXPECT_TRUE((co_await f.s->DoSniff(m)).has_value());
          done = true;
        },
        boost::asio::detached);
    io.run();
    io.restart();
    EXPECT_TRUE(done);
    EXPECT_EQ(f.replaced, std::vector<std::string>{"example.com"});
    EXPECT_EQ(f.inner->do_sniffs, 1);
  }
  {  // Nothing arrives: DoSniff waits on the clock, then gives up without a name.
    Fixture f;
    constant::Metadata m;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> constant::Task<void> {
          co_await f.s->DoSniff(m);
          done = true;
        },
        boost::asio::detached);
    // poll() runs only what is ready, which takes the coroutine as far as its wait and then
    // returns here.
    io.poll();
    EXPECT_FALSE(done);
    // 2999 ms is one short of kQUICSniffWait, and the single millisecond added next reaches
    // exactly 3000, so both sides of the limit are tested.
    f.clock->Advance(std::chrono::milliseconds(2999));
    io.poll();
    EXPECT_FALSE(done);
    f.clock->Advance(std::chrono::milliseconds(1));
    io.run();
    io.restart();
    EXPECT_TRUE(done);
    // Giving up closes the sniff without calling the replace callback, and the wrapped sender's
    // DoSniff still runs.
    EXPECT_TRUE(f.s->Closed());
    EXPECT_TRUE(f.replaced.empty());
    EXPECT_EQ(f.inner->do_sniffs, 1);
    // Later packets are no longer examined, but still pass on.
    f.Send(Hex(protect::testvec::kClientInitialV1));
    // The packet does hold "example.com"; the name stays empty because a closed sniff does not
    // examine it.
    EXPECT_EQ(f.s->ServerName(), "");
    EXPECT_EQ(f.inner->sent.size(), 1u);
  }
  {  // The name arrives while DoSniff waits.
    Fixture f;
    constant::Metadata m;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> constant::Task<void> {
          co_await f.s->DoSniff(m);
          done = true;
        },
        boost::asio::detached);
    // The coroutine must already be waiting before the packet is sent, or this would repeat the
    // first block, where the name is known beforehand.
    io.poll();
    EXPECT_FALSE(done);
    // The clock is not advanced in this block, so only the packet's arrival can end the wait.
    f.Send(Hex(protect::testvec::kClientInitialV2));
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(f.replaced, std::vector<std::string>{"example.com"});
  }
}

}  // namespace
}  // namespace orvane::component::sniffer
