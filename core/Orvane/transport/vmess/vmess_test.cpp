#include "transport/vmess/vmess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/crypto/aead/aead.h"
#include "common/net/io.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/utils/uuid.h"
#include "transport/vmess/vmess_internal.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::vmess {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;

std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(k[x >> 4]);
    s.push_back(k[x & 15]);
  }
  return s;
}
std::vector<std::string> Split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The vectors of tests/fixtures/vmess/vectors.txt (made by gen_vectors.py there): first the
// derivations, then one block per case.
struct Vectors {
  std::map<std::string, std::string> derivations;
  std::vector<std::map<std::string, std::string>> cases;
};
const Vectors& Load() {
  static const Vectors v = [] {
    Vectors v;
    const char* root = std::getenv("VELORA_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/vmess/vectors.txt");
    std::map<std::string, std::string>* at = &v.derivations;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const auto sp = line.find(' ');
      std::string k = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (k == "case") {
        v.cases.emplace_back();
        at = &v.cases.back();
      }
      (*at)[k] = val;
    }
    return v;
  }();
  return v;
}

TEST(VmessKeys, DerivationsMatchTheOracle) {
  const auto& d = Load().derivations;
  ASSERT_FALSE(d.empty()) << "fixture tests/fixtures/vmess/vectors.txt";
  auto ex = Split(d.at("uuid"));
  EXPECT_EQ(Hex(utils::UUIDMap(ex[0]).bytes), ex[1]);
  const Id id = utils::UUIDMap("b831381d-6324-4d53-ad4f-8cda48b30811").bytes;
  const Id ck = CmdKey(id);
  EXPECT_EQ(Hex(ck), d.at("cmdkey"));
  std::vector<uint8_t> bb(80, 'b'), seq(16);
  for (size_t i = 0; i < 16; ++i) seq[i] = uint8_t(i);
  EXPECT_EQ(Hex(Kdf(ck, {AsBytes("a"), bb, seq})), d.at("kdf"));
  const uint8_t r4[4] = {9, 8, 7, 6};
  EXPECT_EQ(Hex(AuthId(ck, 1700000000, r4)), d.at("authid"));
  auto alters = AlterIds(id, 3);
  std::string joined;
  for (const auto& a : alters) joined += (joined.empty() ? "" : " ") + Hex(a);
  EXPECT_EQ(joined, d.at("alterids"));
  Shake128 shake(seq);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 200; ++i) {
    const uint16_t x = shake.Next16();
    stream.push_back(uint8_t(x >> 8));
    stream.push_back(uint8_t(x));
  }
  EXPECT_EQ(Hex(stream), d.at("shake"));  // 400 bytes: past two SHAKE128 blocks
  EXPECT_EQ(Fnv1a(AsBytes("vmess")), uint32_t(std::stoul(d.at("fnv"), nullptr, 16)));
}

TEST(VmessSecurity, Names) {
  for (auto n : {"auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"})
    EXPECT_TRUE(ParseSecurity(n).has_value()) << n;
  auto bad = ParseSecurity("rc4");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "vmess: unsupported security type rc4");
  auto a = ParseSecurity("auto");
  EXPECT_TRUE(*a == Security::kAes128Gcm || *a == Security::kChaCha20Poly1305);
}

// A client whose random bytes are 0, 1, 2, ... and whose clock stands still, as the oracle's.
std::shared_ptr<Client> CountingClient(const std::map<std::string, std::string>& c) {
  auto counter = std::make_shared<uint8_t>(0);
  ClientOptions o;
  o.global_padding = c.at("padding") == "1";
  o.authenticated_length = c.at("authlen") == "1";
  o.now = [t = std::stoll(c.at("time"))] { return clock::WallTime(std::chrono::seconds(t)); };
  o.rand = [counter](std::span<uint8_t> b) {
    for (auto& x : b) x = (*counter)++;
  };
  auto client = Client::New(c.at("user"), c.at("security"), std::stoul(c.at("alter")), o);
  EXPECT_TRUE(client.has_value());
  return *client;
}

TEST(VmessWire, RequestAndResponseMatchTheOracle) {
  const auto& cases = Load().cases;
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("case"));
    RunCo([&]() -> Task<void> {
      // Real sockets: the end chunk is followed by a half-close while the reply still comes in.
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto a = pair.client, b = pair.server;
      auto client = CountingClient(c);
      const bool udp = c.at("command") == "2";
      const auto dst = netip::SocksAddr::Parse(c.at("dest"));
      Result<net::ConnPtr> conn = Fail(Error::New("not dialled"));
      if (udp) {
        conn = co_await client->StreamPacketConn(a, dst);
      } else {
        conn = co_await client->StreamConn(a, dst);
      }
      CO_ASSERT(conn.has_value());
      const auto writes = Split(c.at("writes"));
      for (const auto& w : writes) {
        if (w == "-") {
          CO_ASSERT(co_await static_cast<Conn&>(**conn).CloseWrite());
        } else {
          CO_ASSERT(co_await (*conn)->Write(Unhex(w)));
        }
      }
      const auto want = Unhex(c.at("request"));
      std::vector<uint8_t> got(want.size());
      CO_ASSERT(co_await net::ReadFull(*b, got));
      EXPECT_EQ(Hex(got), Hex(want));

      CO_ASSERT(co_await b->Write(Unhex(c.at("response"))));
      b->Close();
      std::vector<std::string> replies;
      std::string stream;
      std::vector<uint8_t> buf(udp ? 65536 : 1000);
      Error end;
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) {
          end = n.error();
          break;
        }
        if (udp) replies.push_back(Hex(std::span(buf).first(*n)));
        stream += Hex(std::span(buf).first(*n));
      }
      EXPECT_TRUE(Is(end, net::ErrEOF())) << end.Text();
      std::string want_stream;
      std::vector<std::string> want_replies;
      const auto want_chunks = Split(c.at("replies"));
      for (const auto& r : want_chunks) {
        if (r == "-") continue;
        want_stream += r;
        want_replies.push_back(r);
      }
      EXPECT_EQ(stream, want_stream);
      if (udp) { EXPECT_EQ(replies, want_replies); }
    });
  }
}

// After a response whose check byte is not the request's, the stream is over: no later read
// takes the bytes that follow for a header or a chunk.
TEST(VmessWire, UnexpectedResponseVersionEndsTheStream) {
  const auto& cases = Load().cases;
  ASSERT_FALSE(cases.empty());
  const auto& c = cases.front();
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    auto conn = co_await CountingClient(c)->StreamConn(a, netip::SocksAddr::Parse(c.at("dest")));
    CO_ASSERT(conn.has_value());
    auto bad = Unhex(c.at("badversion"));
    auto good = Unhex(c.at("response"));
    bad.insert(bad.end(), good.begin(), good.end());  // a valid response behind it
    CO_ASSERT(co_await b->Write(bad));
    std::vector<uint8_t> buf(100);
    for (int i = 0; i < 3; ++i) {
      auto n = co_await (*conn)->Read(buf);
      CO_ASSERT(!n.has_value());
      EXPECT_EQ(n.error().Text(), "unexpected response version");
    }
    // The lower connection was closed: the server side sees the end.
    std::vector<uint8_t> drain(1 << 16);
    Result<size_t> r = 0;
    while ((r = co_await b->Read(drain))) {
    }
    EXPECT_FALSE(r.has_value());
  });
}

TEST(VmessWire, DamagedChunkFailsAndStaysFailed) {
  const auto& c = Load().cases.front();
  auto resp = Unhex(c.at("response"));
  // The first chunk starts after the 18 + 4 + 16 header bytes; flip a byte of its ciphertext.
  resp[38 + 2 + 1] ^= 0x40;
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    auto conn = co_await CountingClient(c)->StreamConn(a, netip::SocksAddr::Parse(c.at("dest")));
    CO_ASSERT(conn.has_value());
    CO_ASSERT(co_await b->Write(resp));
    std::vector<uint8_t> buf(100);
    for (int i = 0; i < 2; ++i) {
      auto n = co_await (*conn)->Read(buf);
      CO_ASSERT(!n.has_value());
      EXPECT_EQ(n.error().Text(), "vmess: invalid chunk");
    }
  });
}

// The chunks a server sent together come out of one read (as much as the buffer holds), and the
// end chunk behind them ends the stream on the read after.
TEST(VmessWire, BufferedChunksComeOutOfOneRead) {
  const std::map<std::string, std::string>* pick = nullptr;
  for (const auto& c : Load().cases) {
    size_t chunks = 0;
    for (const auto& r : Split(c.at("replies"))) chunks += r != "-";
    if (c.at("command") == "1" && chunks >= 2) {
      pick = &c;
      break;
    }
  }
  ASSERT_NE(pick, nullptr) << "no oracle case with several reply chunks";
  const auto& c = *pick;
  std::string want;
  for (const auto& r : Split(c.at("replies"))) {
    if (r != "-") want += r;
  }
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    auto conn = co_await CountingClient(c)->StreamConn(a, netip::SocksAddr::Parse(c.at("dest")));
    CO_ASSERT(conn.has_value());
    CO_ASSERT(co_await b->Write(Unhex(c.at("response"))));
    std::vector<uint8_t> buf(1 << 16);
    auto n = co_await (*conn)->Read(buf);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(Hex(std::span(buf).first(*n)), want);
    // A one-byte buffer after them still reads the stream's end, not a byte of a new chunk.
    auto end = co_await (*conn)->Read(std::span(buf).first(1));
    EXPECT_FALSE(end.has_value());
    if (!end) {
      EXPECT_TRUE(Is(end.error(), net::ErrEOF())) << end.error().Text();
    }
  });
  // Reads of every size around the chunks' own: a chunk opened straight into the reader's buffer
  // (it fits) or in the read-ahead (it does not) gives the same bytes, in order.
  const size_t first = Unhex(Split(c.at("replies")).front()).size();
  for (size_t size : {size_t(1), size_t(3), first - 1, first, first + 1, 2 * first + 1}) {
    if (size == 0) continue;
    SCOPED_TRACE("read size " + std::to_string(size));
    RunCo([&]() -> Task<void> {
      auto [a, b] =
          net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
      auto conn = co_await CountingClient(c)->StreamConn(a, netip::SocksAddr::Parse(c.at("dest")));
      CO_ASSERT(conn.has_value());
      CO_ASSERT(co_await b->Write(Unhex(c.at("response"))));
      std::vector<uint8_t> buf(size), got;
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) {
          EXPECT_TRUE(Is(n.error(), net::ErrEOF())) << n.error().Text();
          break;
        }
        EXPECT_LE(*n, size);
        got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
      }
      EXPECT_EQ(Hex(got), want);
    });
  }
}

// A relay waits for a quiet stream's bytes without a buffer (ReadWaiter): chunks already read
// ahead answer the wait at once, though the socket beneath has nothing more, and the wait of a
// stream with nothing read ahead ends when the socket's next bytes come.
TEST(VmessWire, WaitReadableAnswersFromTheReadAheadFirst) {
  const std::map<std::string, std::string>* pick = nullptr;
  for (const auto& c : Load().cases) {
    size_t chunks = 0;
    for (const auto& r : Split(c.at("replies"))) chunks += r != "-";
    if (c.at("command") == "1" && chunks >= 2) {
      pick = &c;
      break;
    }
  }
  ASSERT_NE(pick, nullptr) << "no oracle case with several reply chunks";
  const auto& c = *pick;
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto pair = co_await net::nettest::LoopbackTcpPair();
    auto conn = co_await CountingClient(c)->StreamConn(pair.client, netip::SocksAddr::Parse(c.at("dest")));
    CO_ASSERT(conn.has_value());
    auto* waiter = dynamic_cast<net::ReadWaiter*>(conn->get());
    CO_ASSERT(waiter != nullptr);
    const auto response = Unhex(c.at("response"));
    // Nothing has come: the wait goes on until the server's bytes do.
    bool woke = false;
    net::asio::co_spawn(ex, [&]() -> Task<void> {
      co_await waiter->WaitReadable();
      woke = true;
    }, net::asio::detached);
    co_await net::nettest::Settle();
    EXPECT_FALSE(woke);
    CO_ASSERT(co_await pair.server->Write(response));
    // The loop's own turns run the socket's readiness (a bound against a hang, not a time).
    for (int i = 0; i < 1000 && !woke; ++i) co_await net::nettest::Settle();
    EXPECT_TRUE(woke);
    // One byte read takes every chunk into the read-ahead; the rest answers the next wait.
    uint8_t one = 0;
    auto n = co_await (*conn)->Read(std::span(&one, 1));
    CO_ASSERT(n.has_value());
    bool again = false;
    net::asio::co_spawn(ex, [&]() -> Task<void> {
      co_await waiter->WaitReadable();
      again = true;
    }, net::asio::detached);
    co_await net::nettest::Settle();
    EXPECT_TRUE(again) << "a wait on the socket while chunks are read ahead";
    (void)pair.server->Close();
    for (int i = 0; i < 1000 && !again; ++i) co_await net::nettest::Settle();
  });
}

TEST(VmessWire, EarlyConnSendsTheRequestWithTheFirstWrite) {
  const auto& c = Load().cases.front();
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    auto conn = co_await CountingClient(c)->StreamConn(a, netip::SocksAddr::Parse(c.at("dest")),
                                                       /*early=*/true);
    CO_ASSERT(conn.has_value());
    b->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(50));
    std::vector<uint8_t> one(1);
    auto none = co_await b->Read(one);
    EXPECT_FALSE(none.has_value());  // nothing went out before the write
    b->SetReadDeadline({});
    CO_ASSERT(co_await (*conn)->Write(AsBytes("hello")));
    const auto want = Unhex(c.at("request"));
    // The request vector ends with the end chunk (18 bytes here); the rest is header and chunk.
    std::vector<uint8_t> got(want.size() - 18);
    CO_ASSERT(co_await net::ReadFull(*b, got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  });
}

// The AEAD response header a server sends for a request whose IV and key are 0..15 and 16..31
// and whose check byte is 32 (a counting client's first draws).
std::vector<uint8_t> CountingResponseHeader() {
  uint8_t iv[16], key[16], d[32];
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(i), key[i] = uint8_t(16 + i);
  unsigned len = 0;
  Id rk, riv;
  EVP_Digest(key, 16, d, &len, EVP_sha256(), nullptr);
  std::copy_n(d, 16, rk.begin());
  EVP_Digest(iv, 16, d, &len, EVP_sha256(), nullptr);
  std::copy_n(d, 16, riv.begin());
  std::vector<uint8_t> out(18 + 4 + 16);
  const uint8_t n[2] = {0, 4}, h[4] = {32, 0, 0, 0};
  auto la = crypto::aead::NewAesGcm(Kdf16(rk, {AsBytes("AEAD Resp Header Len Key")}));
  (void)(*la)->Seal(Kdf(riv, {AsBytes("AEAD Resp Header Len IV")}).data(), n, out.data());
  auto ha = crypto::aead::NewAesGcm(Kdf16(rk, {AsBytes("AEAD Resp Header Key")}));
  (void)(*ha)->Seal(Kdf(riv, {AsBytes("AEAD Resp Header IV")}).data(), h, out.data() + 18);
  return out;
}

// XUDP over security zero, so the frames are on the wire as they are: the client's New frame
// with the global id and Keep frames with each datagram's destination; the server's Keep
// frames with and without a source address, keep-alives in between, End to finish.
TEST(VmessXudp, FramesBothWays) {
  std::map<std::string, std::string> c = {
      {"user", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"security", "zero"}, {"alter", "0"},
      {"padding", "0"}, {"authlen", "0"}, {"time", "1700000000"}};
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    const std::array<uint8_t, 8> gid = {1, 2, 3, 4, 5, 6, 7, 8};
    auto pc =
        co_await CountingClient(c)->StreamXudpConn(a, gid, netip::SocksAddr::Parse("8.8.8.8:53"));
    CO_ASSERT(pc.has_value());
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("8.8.8.8:53"));
    auto to2 = netip::UDPAddrFrom(netip::MustParseAddrPort("[2001:db8::1]:123"));
    CO_ASSERT(co_await (*pc)->WriteTo(AsBytes("q1"), *to));
    CO_ASSERT(co_await (*pc)->WriteTo(AsBytes("q2"), *to2));
    std::vector<uint8_t> f1 = {0, 20, 0, 0, 1, 1, 2, 0, 53, 1, 8, 8, 8, 8,
                               1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 'q', '1'};
    std::vector<uint8_t> f2 = {0, 24, 0, 0, 2, 1, 2, 0, 123, 3, 0x20, 1, 0xd, 0xb8};
    f2.insert(f2.end(), 11, 0);
    f2.push_back(1);
    f2.insert(f2.end(), {0, 2, 'q', '2'});
    // Header: auth id, sealed length, nonce, sealed instruction of 38 + 1 padding + 4 bytes.
    std::vector<uint8_t> wire(16 + 18 + 8 + 43 + 16 + f1.size() + f2.size());
    CO_ASSERT(co_await net::ReadFull(*b, wire));
    std::vector<uint8_t> frames(f1);
    frames.insert(frames.end(), f2.begin(), f2.end());
    EXPECT_EQ(Hex(std::span(wire).last(frames.size())), Hex(frames));

    std::vector<uint8_t> reply = CountingResponseHeader();
    const std::vector<uint8_t> keep_v4 = {0, 12, 0, 0, 2, 1, 2, 0, 53, 1, 8, 8, 4, 4, 0, 2, 'a', '1'};
    const std::vector<uint8_t> keepalive = {0, 4, 0, 0, 4, 1, 0, 3, 'x', 'y', 'z'};
    const std::vector<uint8_t> keep_bare = {0, 4, 0, 0, 2, 1, 0, 2, 'a', '2'};
    const std::vector<uint8_t> end = {0, 4, 0, 0, 3, 0};
    const std::vector<const std::vector<uint8_t>*> parts = {&keep_v4, &keepalive, &keep_bare, &end};
    for (const auto* f : parts) reply.insert(reply.end(), f->begin(), f->end());
    CO_ASSERT(co_await b->Write(reply));
    std::vector<uint8_t> buf(64);
    auto r1 = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT(r1.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r1->n)), "a1");
    EXPECT_EQ(r1->addr->String(), "8.8.4.4:53");
    auto r2 = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT(r2.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r2->n)), "a2");
    EXPECT_EQ(r2->addr->String(), "8.8.8.8:53");
    auto r3 = co_await (*pc)->ReadFrom(buf);
    EXPECT_FALSE(r3.has_value());
  });
}

// packet-addr over any datagram-per-read stream (a VMess UDP stream in use): type, address and
// port in front of each datagram; names and unknown types refused.
TEST(VmessPacketAddr, AddressesInFrontOfEachDatagram) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    auto pc = NewPacketAddrConn(a);
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("1.2.3.4:5353"));
    CO_ASSERT(co_await pc->WriteTo(AsBytes("dgram"), *to));
    std::vector<uint8_t> got(12);
    CO_ASSERT(co_await net::ReadFull(*b, got));
    EXPECT_EQ(Hex(got), "010102030414e9" + Hex(AsBytes("dgram")));
    std::vector<uint8_t> v6 = {2, 0x20, 1, 0xd, 0xb8};
    v6.insert(v6.end(), 11, 0);
    v6.insert(v6.end(), {9, 0, 53, 'o', 'k'});
    CO_ASSERT(co_await b->Write(v6));
    std::vector<uint8_t> buf(100);
    auto r = co_await pc->ReadFrom(buf);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->addr->String(), "[2001:db8::9]:53");
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r->n)), "ok");
    const std::vector<uint8_t> name = {3, 4, 'h', 'o', 's', 't', 0, 53, 'x'};
    CO_ASSERT(co_await b->Write(name));
    EXPECT_FALSE((co_await pc->ReadFrom(buf)).has_value());
  });
}

}  // namespace
}  // namespace orvane::transport::vmess
