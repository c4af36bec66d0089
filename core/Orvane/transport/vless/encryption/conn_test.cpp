/*
 * Exercises the record layer over in-memory connections, without a handshake. MakeEnds builds a
 * writer and a reader with matching keys; a test writes, inspects or damages the captured bytes,
 * feeds them to the reader's connection and compares what comes out. Nothing moves between the two
 * ends until Feed is called, so a test controls exactly what the reader sees. Each body is a
 * coroutine driven by RunCo, some of them using ReadAll to collect a stream.
 */
#include "transport/vless/encryption/conn.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "transport/vless/encryption/encryption_testing.h"

namespace orvane::transport::vless::encryption {
namespace {

using net::nettest::Pattern;
using net::nettest::RunCo;
using testing::MemConn;

// Sized like a real united key, 64 + 32 bytes; the tests need only that both ends hold the same
// one.
const std::vector<uint8_t> kUnitedKey(96, 0x5A);

std::span<const uint8_t> Str(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One direction of a record connection: a writer on wire_out, a reader fed by hand.
struct Ends {
  std::shared_ptr<MemConn> out, in;
  std::shared_ptr<CommonConn> writer, reader;
};

// The writer's aead and the reader's peer_aead share the context "send", so they get the same keys
// and start at the same counter. The writer has no receiving AEAD, so data flows only from writer
// to reader. piece limits how many bytes one read of the incoming connection hands out.
Ends MakeEnds(net::Executor ex, bool use_aes, bool masked, size_t piece = 1 << 20) {
  Ends e;
  e.out = std::make_shared<MemConn>(ex);
  e.in = std::make_shared<MemConn>(ex, piece);
  CommonState w, r;
  w.use_aes = r.use_aes = use_aes;
  w.united_key = r.united_key = kUnitedKey;
  w.aead = *AEAD::New(Str("send"), kUnitedKey, use_aes);
  r.aead = *AEAD::New(Str("other"), kUnitedKey, use_aes);
  r.peer_aead = *AEAD::New(Str("send"), kUnitedKey, use_aes);
  std::shared_ptr<XorConn> wx, rx;
  if (masked) {
    const uint8_t iv[16] = {1, 2, 3};
    // Each end needs its own stream object with the same key and IV, because using a keystream
    // moves its position. The unused direction stays null.
    wx = std::make_shared<XorConn>(e.out, *NewCTR(kUnitedKey, iv), nullptr, 0, 0);
    rx = std::make_shared<XorConn>(e.in, nullptr, *NewCTR(kUnitedKey, iv), 0, 0);
  }
  e.writer = std::make_shared<CommonConn>(wx ? ConnPtr(wx) : e.out, wx, std::move(w));
  e.reader = std::make_shared<CommonConn>(rx ? ConnPtr(rx) : e.in, rx, std::move(r));
  return e;
}

// Stops at the first error, marks the test as failed and returns what has arrived, so a broken
// stream cannot loop forever on errors.
Task<std::vector<uint8_t>> ReadAll(net::Conn& c, size_t n, size_t piece) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(piece);
  while (got.size() < n) {
    auto r = co_await c.Read(buf);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return got;
}

TEST(RecordLayer, WritesAreCutAt8192AndReadBackWhole) {
  for (bool aes : {true, false}) {
    SCOPED_TRACE(aes);
    RunCo([&]() -> Task<void> {
      auto e = MakeEnds(co_await boost::asio::this_coro::executor, aes, false, 1000);
      const auto data = Pattern(20000);
      auto w = co_await e.writer->Write(data);
      CO_ASSERT(w && *w == 20000);
      CO_ASSERT_EQ(e.out->writes.size(), 3u);
      // 20000 = 8192 + 8192 + 3616; only the last record is short.
      const size_t plain[] = {8192, 8192, 3616};
      for (size_t i = 0; i < 3; ++i) {
        const auto& rec = e.out->writes[i];
        EXPECT_EQ(rec.size(), 5 + plain[i] + 16);
        EXPECT_EQ(rec[0], 0x17);
        EXPECT_EQ(rec[1], 0x03);
        EXPECT_EQ(rec[2], 0x03);
        EXPECT_EQ(size_t{rec[3]} << 8 | rec[4], plain[i] + 16);
      }
      // The counter: record k is sealed under nonce 00..0k.
      auto check = *AEAD::New(Str("send"), kUnitedKey, aes);
      // A separate AEAD with explicit nonces shows which counter value sealed each record, with
      // the five header bytes as additional data. rec is a copy because Open overwrites it in
      // place.
      for (uint8_t k = 1; k <= 3; ++k) {
        auto rec = e.out->writes[k - 1];
        Nonce n{};
        n[11] = k;
        auto o = check->Open(rec.data() + 5, &n, std::span<const uint8_t>(rec).subspan(5),
                             std::span<const uint8_t>(rec).first(5));
        EXPECT_TRUE(o) << "record " << int{k};
      }
      // With 777-byte reads, a full record takes eleven calls, ten of 777 and one of 422, and
      // fetching it takes several network reads of up to 1000 bytes.
      e.in->Feed(e.out->written);
      // Reads of every size, over a connection that hands out 1000 bytes a call.
      auto got = co_await ReadAll(*e.reader, data.size(), 777);
      EXPECT_EQ(got, data);
    });
  }
}

TEST(RecordLayer, ShortReadsAreServedFromTheOpenedRecord) {
  RunCo([&]() -> Task<void> {
    auto e = MakeEnds(co_await boost::asio::this_coro::executor, true, false);
    const auto data = Pattern(100);
    CO_ASSERT(co_await e.writer->Write(data));
    e.in->Feed(e.out->written);
    uint8_t small[10];
    auto r = co_await e.reader->Read(small);
    CO_ASSERT(r && *r == 10);
    // Taken once the whole record has been fetched. The other 90 bytes come as 64 and 26 from the
    // buffer, so this count must not move.
    const size_t reads = e.in->reads;
    std::vector<uint8_t> got(small, small + 10);
    while (got.size() < 100) {
      uint8_t rest[64];
      auto n = co_await e.reader->Read(rest);
      CO_ASSERT(n);
      got.insert(got.end(), rest, rest + *n);
    }
    EXPECT_EQ(e.in->reads, reads) << "the rest came from the network";
    EXPECT_EQ(got, data);
    // The peer's end: EOF, not an error of its own.
    auto end = co_await e.reader->Read(small);
    // The stream ends between records, before any header byte, so ReadFull reports plain EOF.
    CO_ASSERT(!end);
    EXPECT_TRUE(Is(end.error(), net::ErrEOF()));
  });
}

TEST(RecordLayer, DamagedRecordsAreNeverDelivered) {
  RunCo([&]() -> Task<void> {
    // The record is 5 + 100 + 16 = 121 bytes with length 0x0074. Flipping 0x40 at offset 3 gives
    // 16500, still a valid length, so the data runs out; at offset 4 it gives 52, and the
    // shortened record fails to open. Offsets 5 and 60 hit the ciphertext, 120 the last tag byte.
    for (size_t at : {size_t{3}, size_t{4}, size_t{5}, size_t{60}, size_t{120}}) {
      auto e = MakeEnds(co_await boost::asio::this_coro::executor, true, false);
      CO_ASSERT(co_await e.writer->Write(Pattern(100)));
      auto wire = e.out->written;
      wire[at] ^= 0x40;
      e.in->Feed(wire);
      uint8_t buf[200];
      auto r = co_await e.reader->Read(buf);
      EXPECT_FALSE(r) << "damage at " << at;
    }
    // A record cut short ends with "unexpected EOF".
    auto e = MakeEnds(co_await boost::asio::this_coro::executor, true, false);
    CO_ASSERT(co_await e.writer->Write(Pattern(100)));
    // 50 bytes hold the header and 45 of the 116 bytes it announces.
    e.in->Feed(std::span<const uint8_t>(e.out->written).first(50));
    uint8_t buf[200];
    auto r = co_await e.reader->Read(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error(), ErrUnexpectedEOF());
  });
}

TEST(RecordLayer, HeaderTable) {
  struct Case {
    std::vector<uint8_t> h;
    size_t length;
    const char* err;
  };
  // Both limits are tested from each side: 16 and 17, 17000 and 17001. The length is checked in
  // the failing rows too, since XorConn uses it without looking at the error.
  const Case cases[] = {
      {{0x17, 3, 3, 0x00, 0x10}, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0x00, 0x11}, 17, nullptr},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, nullptr},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{22, 3, 1, 0, 5}, 0, "invalid header: [22 3 1 0 5]"},
      {{0x17, 3, 1, 0, 0x20}, 0, "invalid header: [23 3 1 0 32]"},
  };
  for (const auto& c : cases) {
    const auto d = DecodeHeader(c.h.data());
    EXPECT_EQ(d.length, c.length);
    if (!c.err) {
      EXPECT_FALSE(d.err) << d.err.Text();
      continue;
    }
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err.Text(), c.err);
    EXPECT_TRUE(Is(d.err, ErrInvalidHeader()));
  }
}

// The counter wraps after the maximum nonce; the record after it is sealed under keys derived
// from that record on both sides, and the stream goes on.
TEST(RecordLayer, KeysChangeAfterTheMaximumNonce) {
  RunCo([&]() -> Task<void> {
    auto e = MakeEnds(co_await boost::asio::this_coro::executor, false, false);
    Nonce n = kMaxNonce;
    // One step below the maximum: the first record brings the counter to the maximum, and the
    // second finds it there and triggers the key change. Both ends must start from the same value.
    n[11] = 0xFE;
    e.writer->SendAEADForTest()->SetCounterForTest(n);
    e.reader->PeerAEADForTest()->SetCounterForTest(n);
    AEAD* before = e.writer->SendAEADForTest();
    std::vector<uint8_t> data;
    for (int i = 0; i < 4; ++i) {
      const auto chunk = Pattern(50, static_cast<uint8_t>(i));
      CO_ASSERT(co_await e.writer->Write(chunk));
      data.insert(data.end(), chunk.begin(), chunk.end());
    }
    // The new AEAD is created while the old one still exists, so their addresses are sure to
    // differ.
    EXPECT_NE(e.writer->SendAEADForTest(), before);
    // After ...FF (the second record), a fresh AEAD sealed the third and fourth under 1 and 2.
    EXPECT_EQ(e.writer->SendAEADForTest()->Counter()[11], 2);
    e.in->Feed(e.out->written);
    auto got = co_await ReadAll(*e.reader, data.size(), 50);
    EXPECT_EQ(got, data);
  });
}

TEST(RecordLayer, RandomModeHidesEveryHeader) {
  RunCo([&]() -> Task<void> {
    // Masked, with 3 bytes per read, so a five-byte header arrives as 3 and 2 and must be
    // collected across calls.
    auto e = MakeEnds(co_await boost::asio::this_coro::executor, true, true, 3);
    std::vector<uint8_t> data;
    // 9000 is cut into 8192 + 808, so the five writes make six records, from the smallest possible
    // body to a full one.
    for (size_t n : {1, 100, 9000, 17, 8192}) {
      const auto chunk = Pattern(n, static_cast<uint8_t>(n));
      CO_ASSERT(co_await e.writer->Write(chunk));
      data.insert(data.end(), chunk.begin(), chunk.end());
    }
    const auto& wire = e.out->written;
    size_t headers = 0;
    // Looks for the clear prefix at every offset, not only at record starts. Keys, IV and data are
    // fixed, so a chance match cannot come and go between runs.
    for (size_t i = 0; i + 3 <= wire.size(); ++i) {
      headers += wire[i] == 0x17 && wire[i + 1] == 3 && wire[i + 2] == 3;
    }
    EXPECT_EQ(headers, 0u);
    // Read back through a connection that hands out 3 bytes a call: headers arrive in pieces.
    e.in->Feed(wire);
    auto got = co_await ReadAll(*e.reader, data.size(), 4096);
    EXPECT_EQ(got, data);
  });
}

TEST(RecordLayer, HeaderSplitAcrossWritesIsMaskedAsOne) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const uint8_t iv[16] = {9};
    // XorConn looks only at headers, so the body need not be sealed. The second header starts at
    // offset 25.
    std::vector<uint8_t> rec = {0x17, 3, 3, 0, 20};
    const auto body = Pattern(20);
    rec.insert(rec.end(), body.begin(), body.end());
    rec.insert(rec.end(), {0x17, 3, 3, 0, 17});
    auto whole = std::make_shared<MemConn>(ex);
    XorConn a(whole, *NewCTR(kUnitedKey, iv), nullptr, 0, 0);
    // Write masks a copy, so rec is still clear when the second connection sends it.
    CO_ASSERT(co_await a.Write(rec));
    auto split = std::make_shared<MemConn>(ex);
    XorConn b(split, *NewCTR(kUnitedKey, iv), nullptr, 0, 0);
    // The pieces are bytes 0-2, 2-4, 4-26 and, after the loop, 26-30, each end exclusive. The
    // first header is split 2 + 2 + 1, and the second 1 + 4, its first byte sharing a write with
    // the body.
    for (size_t cut : {size_t{2}, size_t{4}, size_t{26}}) {
      const size_t from = cut == 2 ? 0 : cut == 4 ? 2 : 4;
      CO_ASSERT(co_await b.Write(std::span<const uint8_t>(rec).subspan(from, cut - from)));
    }
    CO_ASSERT(co_await b.Write(std::span<const uint8_t>(rec).subspan(26)));
    EXPECT_EQ(whole->written, split->written);
    // The body passes unmasked; the headers do not.
    EXPECT_TRUE(std::equal(body.begin(), body.end(), whole->written.begin() + 5));
    // Equal outputs alone would also hold if nothing were masked, so both headers are checked for
    // change.
    EXPECT_NE(whole->written[0], 0x17);
    EXPECT_FALSE(whole->written[25] == 0x17 && whole->written[26] == 3);
  });
}

}  // namespace
}  // namespace orvane::transport::vless::encryption
