#include "transport/shadowsocks/shadowaead/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/udp.h"

namespace orvane::transport::shadowsocks::shadowaead {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::Task;
using net::nettest::ReadFull;
using net::nettest::RunCo;

using net::nettest::Pattern;

CipherPtr Gcm128() {
  Bytes key(16, 3);
  return *AESGCM(key);
}

struct Fixture {
  std::shared_ptr<net::nettest::RecordingConn> wire;  // what the client's wrapper writes
  std::shared_ptr<Conn> client, server;
  net::ConnPtr raw_server;
};

Fixture Make(const asio::any_io_executor& ex, CipherPtr c, size_t capacity = 1 << 20) {
  auto [a, b] = net::Pipe(ex, orvane::clock::System(), capacity);
  Fixture f;
  f.wire = std::make_shared<net::nettest::RecordingConn>(a);
  f.client = std::make_shared<Conn>(f.wire, c);
  f.server = std::make_shared<Conn>(b, c);
  f.raw_server = b;
  return f;
}

using net::nettest::ReadCounter;

// The wire of a write is fixed (salt, then chunks of at most 16,383 bytes); how many lower writes
// carry it is not: three full chunks per write, the salt in front of the first.
TEST(AeadConn, ChunksOfOneWriteLeaveTogether) {
  RunCo([]() -> Task<void> {
    const size_t t = 2 * kTagSize + 2;
    struct Case {
      size_t size;
      std::vector<size_t> writes;
    };
    const Case cases[] = {
        {1, {16 + 1 + t}},
        {40000, {16 + 3 * t + 40000}},
        {3 * kMaxPayload, {16 + 3 * (kMaxPayload + t)}},
        {3 * kMaxPayload + 1, {16 + 3 * (kMaxPayload + t), 1 + t}},
        {100000, {16 + 3 * (kMaxPayload + t), 3 * (kMaxPayload + t), 100000 - 6 * kMaxPayload + t}},
    };
    for (const auto& c : cases) {
      auto f = Make(co_await asio::this_coro::executor, Gcm128());
      auto data = Pattern(c.size);
      auto w = co_await f.client->Write(data);
      CO_ASSERT(w && *w == c.size);
      EXPECT_EQ(f.wire->writes, c.writes) << c.size;
      // The chunk boundaries on the wire: each length field opens to the expected size.
      auto got = co_await ReadFull(*f.server, c.size);
      CO_ASSERT(got);
      EXPECT_EQ(*got, data) << c.size;
    }
  });
}

// One lower read serves every chunk it brought; a small buffer gets the opened payload in
// pieces, a large one as much as it takes across chunk boundaries.
TEST(AeadConn, ReadAheadOpensSeveralChunksPerLowerRead) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto counter = std::make_shared<ReadCounter>(b);
    Conn client(a, Gcm128()), server(counter, Gcm128());
    auto data = Pattern(40000);
    CO_ASSERT(co_await client.Write(data));
    auto small = co_await ReadFull(server, 20000, 1000);
    CO_ASSERT(small);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 20000), *small);
    Bytes big(65536);
    auto r = co_await server.Read(big);
    CO_ASSERT(r);
    EXPECT_EQ(*r, 20000u);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 20000), Bytes(data.begin() + 20000, data.end()));
    // The header of the first chunk alone (nothing was buffered), then the rest at once.
    EXPECT_EQ(counter->reads, 2u);
  });
}

// Hands out a fixed wire in the given pieces: a read gets at most the rest of the current piece
// (a piece is never joined to the next), then EOF. Counts its reads and, when it is a waiter,
// its waits.
class PiecesSource final : public net::ForwardingConn, public net::ReadWaiter {
 public:
  PiecesSource(net::ConnPtr next, Bytes wire, std::vector<size_t> cuts)
      : ForwardingConn(std::move(next)), wire_(std::move(wire)), cuts_(std::move(cuts)) {
    cuts_.push_back(wire_.size());
  }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    ++reads;
    while (piece_ < cuts_.size() && at_ == cuts_[piece_]) ++piece_;
    if (piece_ == cuts_.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min(b.size(), cuts_[piece_] - at_);
    std::copy_n(wire_.begin() + static_cast<std::ptrdiff_t>(at_), n, b.begin());
    at_ += n;
    co_return n;
  }
  Task<void> WaitReadable() override {
    ++waits;
    co_return;
  }
  size_t reads = 0, waits = 0;

 private:
  Bytes wire_;
  std::vector<size_t> cuts_;
  size_t piece_ = 0, at_ = 0;
};

// The same source without the buffer-less wait.
class PlainSource final : public net::ForwardingConn {
 public:
  explicit PlainSource(std::shared_ptr<PiecesSource> s) : ForwardingConn(s), s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return s_->Read(b); }

 private:
  std::shared_ptr<PiecesSource> s_;
};

// How lower reads that end anywhere (inside the salt, a length, a payload, between chunks) and
// caller buffers of any size (smaller than a chunk, exactly one chunk, larger than everything)
// come out of Read. The wire is the salt and chunks of 100, 16,383 and 50 payload bytes; each
// case gives the cuts of the lower reads, the caller's buffer, the sizes the reads return in
// order, and the lower reads taken until the last payload byte was delivered (0: not checked).
TEST(AeadConn, ReadsOpenChunksAcrossLowerReadAndCallerBuffers) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const size_t sizes[] = {100, kMaxPayload, 50};
    Bytes data;
    auto [w, r] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    {
      Conn client(w, Gcm128());
      size_t off = 0;
      const Bytes all = Pattern(100 + kMaxPayload + 50);
      for (size_t n : sizes) {
        CO_ASSERT(co_await client.Write(std::span(all).subspan(off, n)));
        off += n;
      }
      data = all;
    }
    // salt 16 | len 18, 116 | len 18, 16399 | len 18, 66
    const size_t c1 = 16, c2 = c1 + 18 + 116, c3 = c2 + 18 + kMaxPayload + 16;
    const size_t end = c3 + 18 + 66;
    auto wire = co_await ReadFull(*r, end);
    CO_ASSERT(wire);
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < end; ++i) every_byte.push_back(i);
    std::vector<size_t> piecewise(16, 1000);
    piecewise.insert(piecewise.begin(), 100);
    piecewise.push_back(383 + 50);  // the rest of the chunk, then the next one behind it
    struct Case {
      const char* name;
      std::vector<size_t> cuts;
      size_t buffer;
      bool waiter;
      std::vector<size_t> reads;
      size_t lower_reads;
    };
    const Case cases[] = {
        {"all in one lower read", {}, 65536, false, {100 + kMaxPayload + 50}, 2},
        {"cut inside the salt", {7}, 65536, false, {100 + kMaxPayload + 50}, 2},
        {"cut inside a length", {c1 + 10}, 65536, false, {100 + kMaxPayload + 50}, 3},
        {"cut right behind a length", {c2 + 18}, 65536, false, {100, kMaxPayload + 50}, 3},
        {"cuts inside payloads", {c1 + 18 + 50, c2 + 18 + 8000}, 65536, false,
         {100, kMaxPayload + 50}, 4},
        {"cut at a chunk boundary", {c2}, 65536, false, {100, kMaxPayload + 50}, 4},
        {"emptied at a boundary, waiter", {c2}, 65536, true, {100, kMaxPayload + 50}, 3},
        {"every byte its own read", every_byte, 65536, false, {100, kMaxPayload, 50}, 0},
        {"buffer smaller than a chunk", {}, 1000, false, piecewise, 2},
        {"buffer of exactly one chunk", {}, kMaxPayload, false, {100, kMaxPayload, 50}, 2},
        {"buffer one short of a chunk", {}, kMaxPayload - 1, false,
         {100, kMaxPayload - 1, 1 + 50}, 2},
        {"one-byte buffer across a cut", {c2 + 18 + 5}, 1, false, {}, 0},
    };
    for (const auto& c : cases) {
      auto src = std::make_shared<PiecesSource>(r, *wire, c.cuts);
      net::ConnPtr lower = c.waiter ? net::ConnPtr(src) : std::make_shared<PlainSource>(src);
      Conn server(lower, Gcm128());
      Bytes buf(c.buffer), got;
      std::vector<size_t> reads;
      size_t lower_reads = 0;
      Result<size_t> n = 0;
      while ((n = co_await server.Read(buf))) {
        reads.push_back(*n);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (got.size() == data.size()) lower_reads = src->reads;
      }
      EXPECT_TRUE(Is(n.error(), net::ErrEOF())) << c.name << ": " << n.error().Text();
      EXPECT_EQ(got, data) << c.name;
      if (!c.reads.empty()) {
        EXPECT_EQ(reads, c.reads) << c.name;
      } else {
        EXPECT_EQ(reads.size(), data.size()) << c.name;
      }
      if (c.lower_reads) {
        EXPECT_EQ(lower_reads, c.lower_reads) << c.name;
      }
      // The wait without a buffer only follows a lower read that emptied the stream.
      EXPECT_EQ(src->waits, c.waiter ? 2u : 0u) << c.name;
    }
  });
}

TEST(AeadConn, EmptyWriteIsTheEndSignalAndTheStreamGoesOn) {
  RunCo([]() -> Task<void> {
    auto f = Make(co_await asio::this_coro::executor, Gcm128());
    Bytes hello = {'h', 'i'};
    CO_ASSERT(co_await f.client->Write(hello));
    auto z = co_await f.client->Write({});
    CO_ASSERT(z && *z == 0);
    CO_ASSERT(co_await f.client->Write(hello));
    EXPECT_EQ(f.wire->writes, (std::vector<size_t>{16 + 2 + 16 + 2 + 16, 2 + 16, 2 + 16 + 2 + 16}));
    // Everything arrives before the reader asks: the payload before the end signal is delivered
    // first, then the signal, then what came after it.
    Bytes buf(100);
    auto r = co_await f.server->Read(buf);
    CO_ASSERT(r && *r == 2);
    r = co_await f.server->Read(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "zero chunk");
    r = co_await f.server->Read(buf);
    CO_ASSERT(r && *r == 2);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), hello);
  });
}

TEST(AeadConn, NothingWrittenSendsNothingAndEndsAreReported) {
  RunCo([]() -> Task<void> {
    auto f = Make(co_await asio::this_coro::executor, Gcm128());
    Bytes buf(100);
    // The client closes without writing: no salt, the server sees a plain EOF.
    f.client->Close();
    EXPECT_TRUE(f.wire->writes.empty());
    auto r = co_await f.server->Read(buf);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), net::ErrEOF()));

    // Half a salt, then the end: "unexpected EOF".
    auto g = Make(co_await asio::this_coro::executor, Gcm128());
    Bytes half(8, 1);
    CO_ASSERT(co_await g.wire->Write(half));
    g.wire->Close();
    r = co_await g.server->Read(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
  });
}

// A stream cut at a chunk boundary ends cleanly; cut inside a salt, a length or a payload it is
// "unexpected EOF", also when the cut falls right behind a length.
TEST(AeadConn, StreamCutInsideAChunkIsUnexpectedEOF) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    Conn client(a, Gcm128());
    CO_ASSERT(co_await client.Write(Pattern(100)));
    auto wire = co_await ReadFull(*b, 16 + 2 + 16 + 100 + 16);
    CO_ASSERT(wire);
    struct Case {
      size_t cut;
      size_t payload;   // bytes delivered before the end
      const char* end;  // "" for a clean end
    };
    const Case cases[] = {
        {0, 0, ""},
        {8, 0, "unexpected EOF"},
        {16, 0, ""},
        {16 + 10, 0, "unexpected EOF"},
        {16 + 18, 0, "unexpected EOF"},
        {16 + 18 + 50, 0, "unexpected EOF"},
        {wire->size(), 100, ""},
    };
    for (const auto& c : cases) {
      auto [w, r] = net::Pipe(ex, orvane::clock::System());
      if (c.cut) CO_ASSERT(co_await w->Write(std::span(*wire).first(c.cut)));
      w->Close();
      Conn server(r, Gcm128());
      Bytes buf(200);
      size_t got = 0;
      Result<size_t> n = 0;
      while ((n = co_await server.Read(buf))) got += *n;
      EXPECT_EQ(got, c.payload) << c.cut;
      if (*c.end) {
        EXPECT_EQ(n.error().Text(), c.end) << c.cut;
      } else {
        EXPECT_TRUE(Is(n.error(), net::ErrEOF())) << c.cut << ": " << n.error().Text();
      }
    }
  });
}

TEST(AeadConn, ReadFromSourceEndSendsNoChunk) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto f = Make(ex, Gcm128());
    auto [src_w, src_r] = net::Pipe(ex, orvane::clock::System());
    Bytes abc = {'a', 'b', 'c'};
    CO_ASSERT(co_await src_w->Write(abc));
    src_w->Close();
    auto [n, err] = co_await f.client->ReadFrom(*src_r);
    EXPECT_FALSE(err) << err.Text();
    CO_ASSERT_EQ(n, 3u);
    // Salt and one chunk: no extra chunk for the source's end.
    EXPECT_EQ(f.wire->writes, (std::vector<size_t>{16 + 2 + 16 + 3 + 16}));
    f.client->Close();
    // The peer relays exactly "abc" and then sees a clean end, not "zero chunk" or a bad tag.
    auto [sink_w, sink_r] = net::Pipe(ex, orvane::clock::System());
    auto [copied, end] = co_await f.server->WriteTo(*sink_w);
    EXPECT_FALSE(end) << end.Text();
    EXPECT_EQ(copied, 3u);
    auto got = co_await ReadFull(*sink_r, 3);
    CO_ASSERT(got);
    EXPECT_EQ(*got, abc);
  });
}

// Serves the given pieces, one per read, then fails every read with err (the wrapped connection
// only supplies the executor and addresses).
class FailingSource final : public net::ForwardingConn {
 public:
  FailingSource(net::ConnPtr next, std::vector<Bytes> pieces, Error err)
      : ForwardingConn(std::move(next)), pieces_(std::move(pieces)), err_(std::move(err)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (next_piece_ == pieces_.size()) co_return Fail(err_);
    const Bytes& p = pieces_[next_piece_++];
    EXPECT_GE(b.size(), p.size());
    std::copy(p.begin(), p.end(), b.begin());
    co_return p.size();
  }

 private:
  std::vector<Bytes> pieces_;
  size_t next_piece_ = 0;
  Error err_;
};

// A source that gives bytes and then fails: what it gave is sealed and sent before the failure
// is reported with the count, the failure adds no chunk of its own, and the sender can still end
// the stream explicitly.
TEST(AeadConn, ReadFromSourceFailureSendsWhatWasReadFirst) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto f = Make(ex, Gcm128());
    auto [unused, idle] = net::Pipe(ex, orvane::clock::System());
    Bytes first = Pattern(5000), second = {'x', 'y', 'z'};
    const Error reset = Error::New("connection reset by peer");
    FailingSource src(idle, {first, second}, reset);
    auto [n, err] = co_await f.client->ReadFrom(src);
    EXPECT_EQ(n, first.size() + second.size());
    EXPECT_TRUE(Is(err, reset)) << err.Text();
    const size_t t = 2 + 2 * kTagSize;
    EXPECT_EQ(f.wire->writes, (std::vector<size_t>{16 + 5000 + t, 3 + t}));
    // The explicit end signal still goes out after the pump stopped.
    auto z = co_await f.client->Write({});
    CO_ASSERT(z && *z == 0);
    auto [sink_w, sink_r] = net::Pipe(ex, orvane::clock::System());
    auto [copied, end] = co_await f.server->WriteTo(*sink_w);
    EXPECT_EQ(end.Text(), "zero chunk");
    EXPECT_EQ(copied, first.size() + second.size());
    auto got = co_await ReadFull(*sink_r, copied);
    CO_ASSERT(got);
    Bytes want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(*got, want);
  });
}

// An AEAD whose library fails on every seal, as OpenSSL may (an unsupported empty message, a
// broken provider).
class BrokenAead final : public Aead {
 public:
  explicit BrokenAead(Error err) : err_(std::move(err)) {}
  size_t NonceSize() const override { return 12; }
  Result<size_t> Seal(const uint8_t*, std::span<const uint8_t>, uint8_t*,
                      std::span<const uint8_t>) override {
    return Fail(err_);
  }
  Result<size_t> Open(const uint8_t*, std::span<const uint8_t>, uint8_t*,
                      std::span<const uint8_t>) override {
    return Fail(err_);
  }

 private:
  Error err_;
};

// A cipher failure on the sending side is an error of that call, never an exception, and
// nothing reaches the wire (not even the salt that would have led the failed chunk).
TEST(AeadConn, CipherFailureIsAnErrorOfTheCall) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const Error fault = Error::New("cipher: seal failed");
    auto broken = std::make_shared<MetaCipher>(
        Bytes(16, 1), [fault](std::span<const uint8_t>) -> Result<AeadPtr> {
          return AeadPtr(std::make_unique<BrokenAead>(fault));
        });
    auto f = Make(ex, broken);
    auto w = co_await f.client->Write(Pattern(10));
    CO_ASSERT(!w);
    EXPECT_TRUE(Is(w.error(), fault));
    auto z = co_await f.client->Write({});
    CO_ASSERT(!z);
    EXPECT_TRUE(Is(z.error(), fault));
    auto [src_w, src_r] = net::Pipe(ex, orvane::clock::System());
    CO_ASSERT(co_await src_w->Write(Pattern(10)));
    auto [n, err] = co_await f.client->ReadFrom(*src_r);
    EXPECT_TRUE(Is(err, fault));
    EXPECT_EQ(n, 10u);
    EXPECT_TRUE(f.wire->writes.empty());

    auto lo = netip::MustParseAddrPort("127.0.0.1:0");
    auto udp = net::UDPConn::Listen(ex, lo, orvane::clock::System());
    CO_ASSERT(udp);
    PacketConn packets(*udp, broken);
    auto d = co_await packets.WriteTo(Pattern(10), *(*udp)->LocalAddr());
    CO_ASSERT(!d);
    EXPECT_TRUE(Is(d.error(), fault));
  });
}

TEST(AeadConn, TamperedChunkFailsAuthentication) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto client = std::make_shared<Conn>(a, Gcm128());
    CO_ASSERT(co_await client->Write(Pattern(100)));
    // Read the raw wire, flip a payload bit, and replay it into a fresh pipe.
    auto raw = co_await ReadFull(*b, 16 + 2 + 16 + 100 + 16);
    CO_ASSERT(raw);
    (*raw)[16 + 18 + 50] ^= 1;
    auto [c, d] = net::Pipe(ex, orvane::clock::System());
    CO_ASSERT(co_await c->Write(*raw));
    auto server = std::make_shared<Conn>(d, Gcm128());
    Bytes buf(200);
    auto r = co_await server->Read(buf);
    CO_ASSERT(!r);
    EXPECT_TRUE(Is(r.error(), crypto::aead::ErrOpen()));
  });
}

TEST(AeadPacketConn, DatagramsOverLoopbackUdp) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lo = netip::MustParseAddrPort("127.0.0.1:0");
    auto ua = net::UDPConn::Listen(ex, lo, orvane::clock::System());
    auto ub = net::UDPConn::Listen(ex, lo, orvane::clock::System());
    CO_ASSERT(ua && ub);
    auto cipher = *Chacha20Poly1305(Bytes(32, 5));
    auto a = std::make_shared<PacketConn>(*ua, cipher);
    auto b = std::make_shared<PacketConn>(*ub, cipher);
    auto payload = Pattern(1200);
    auto w = co_await a->WriteTo(payload, *(*ub)->LocalAddr());
    CO_ASSERT(w && *w == payload.size());
    Bytes buf(65536);
    auto r = co_await b->ReadFrom(buf);
    CO_ASSERT(r);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->n), payload);
    // A datagram that is too short is refused, and the connection keeps working.
    Bytes junk(20, 1);
    CO_ASSERT(co_await (*ua)->WriteTo(junk, *(*ub)->LocalAddr()));
    auto bad = co_await b->ReadFrom(buf);
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().Text(), "short packet");
    CO_ASSERT(co_await a->WriteTo(payload, *(*ub)->LocalAddr()));
    auto d = co_await b->WaitReadFrom();
    CO_ASSERT(d);
    EXPECT_EQ(Bytes(d->data.Bytes().begin(), d->data.Bytes().end()), payload);
  });
}

}  // namespace
}  // namespace orvane::transport::shadowsocks::shadowaead
