/*
 * Checks the stream wrappers over in-memory pipes, and BindPacketConn over a real UDP socket. Most
 * tests build a pipe, wrap its raw end, and run one coroutine through RunOn that writes at the
 * peer end and reads through the wrapper. Results go into locals captured by reference and are
 * checked after RunOn returns. As one coroutine does both sides in turn, the pipe has to accept
 * each write before anything reads it.
 */
#include "common/net/wrap/conns.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/pipe.h"
#include "common/net/udp.h"

namespace orvane::net::wrap {
namespace {

namespace asio = boost::asio;

// run_for returns as soon as the work is done, and after five seconds at the latest. A coroutine
// that hangs therefore shows up as failed expectations instead of blocking the test run.
void RunOn(asio::io_context& ioc, std::function<Task<void>()> f) {
  asio::co_spawn(ioc, f, asio::detached);
  ioc.run_for(std::chrono::seconds(5));
}

std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  // Values wrap at 256, so Seq(4096) repeats 0 to 255 sixteen times, and Seq(10, 200) gives 200 to
  // 209.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

// A failed read ends the loop, so the result can be shorter than n. It can also be longer, because
// the last read may return up to chunk bytes whatever is still wanted.
Task<std::vector<uint8_t>> ReadN(ConnPtr c, size_t n, size_t chunk) {
  std::vector<uint8_t> out, buf(chunk);
  while (out.size() < n) {
    auto k = co_await c->Read(buf);
    if (!k) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*k));
  }
  co_return out;
}

TEST(BufferedConn, BufferGrowth) {
  asio::io_context ioc;
  auto peer_raw = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& peer = std::get<0>(peer_raw);
  auto& raw = std::get<1>(peer_raw);
  auto bc = BufferedConn::New(raw);
  EXPECT_EQ(BufferedConn::New(bc), bc);
  auto data = Seq(4096);
  std::vector<uint8_t> after_prepend, after_append;
  size_t size_after_prepend = 0, size_after_append = 0;
  RunOn(ioc, [&]() -> Task<void> {
    (void)co_await peer->Write(data);
    (void)co_await bc->Peek(4096);  // a full buffer
    // Consuming four bytes leaves r_ at 4, too little room in front for the ten bytes prepended
    // next.
    uint8_t four[4];
    (void)co_await bc->Read(four);
    auto ten = Seq(10, 200);
    // 10 new and 4092 unread bytes make 4102, which exceeds 4096, so the buffer grows to the next
    // power of two, 8192.
    bc->PrependData(ten);
    size_after_prepend = bc->Size();
    after_prepend = co_await ReadN(bc, 10 + 4092, 1000);
    // 4000 unread, then 3000 appended.
    auto more = Seq(4000, 1);
    // The preceding reads left r_ and w_ at 4102, so these 4000 bytes still fit behind them and
    // end at 8102.
    bc->AppendData(more);
    auto extra = Seq(3000, 7);
    // Only 90 bytes are free at the end, but 7000 fit in 8192, so this takes the sliding branch
    // and the size must not change.
    bc->AppendData(extra);
    size_after_append = bc->Size();
    after_append = co_await ReadN(bc, 7000, 999);
  });
  EXPECT_EQ(size_after_prepend, 8192u);
  std::vector<uint8_t> want = Seq(10, 200);
  want.insert(want.end(), data.begin() + 4, data.end());
  EXPECT_EQ(after_prepend, want);
  EXPECT_EQ(size_after_append, 8192u);
  std::vector<uint8_t> want2 = Seq(4000, 1);
  auto e = Seq(3000, 7);
  want2.insert(want2.end(), e.begin(), e.end());
  EXPECT_EQ(after_append, want2);
  // After the reads r_ is large enough for the byte to go in front in place. That branch must
  // clear the remembered last byte as well.
  bc->PrependData(Seq(1));
  EXPECT_FALSE(bc->UnreadByte());  // refused after a prepend
}

TEST(BufferedConn, ReadCachedHandsOverThenBypasses) {
  asio::io_context ioc;
  auto peer_raw = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& peer = std::get<0>(peer_raw);
  auto& raw = std::get<1>(peer_raw);
  auto bc = BufferedConn::New(raw);
  std::optional<std::vector<uint8_t>> cached, none;
  std::vector<uint8_t> later;
  // These start as the opposite of what is expected, as does released, so a coroutine that stops
  // early cannot pass by accident.
  bool replaceable_before = true, replaceable_after = false;
  size_t released = 1;
  RunOn(ioc, [&]() -> Task<void> {
    std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    (void)co_await peer->Write(hello);
    (void)co_await bc->Peek(2);
    replaceable_before = bc->ReaderReplaceable();
    // All five bytes come back though two were peeked, since Fill asks for as much as the buffer
    // can take.
    cached = bc->ReadCached();
    // Nothing is left to hand over, so this call is the one that drops the reader and frees the
    // buffer.
    none = bc->ReadCached();
    replaceable_after = bc->ReaderReplaceable();
    released = bc->Size();
    std::vector<uint8_t> w = {'w'};
    (void)co_await peer->Write(w);
    later = co_await ReadN(bc, 1, 16);
  });
  EXPECT_FALSE(replaceable_before);
  ASSERT_TRUE(cached);
  EXPECT_EQ(std::string(cached->begin(), cached->end()), "hello");
  EXPECT_FALSE(none);
  EXPECT_TRUE(replaceable_after);
  EXPECT_EQ(released, 0u) << "a dropped reader gives its buffer back";
  EXPECT_EQ(later, std::vector<uint8_t>{'w'});
}

TEST(CachedConn, HeldBytesFirst) {
  asio::io_context ioc;
  auto peer_raw = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& peer = std::get<0>(peer_raw);
  auto& raw = std::get<1>(peer_raw);
  auto cc = std::make_shared<CachedConn>(raw, std::vector<uint8_t>{1, 2, 3, 4, 5});
  std::vector<size_t> sizes;
  bool replaceable_mid = true;
  RunOn(ioc, [&]() -> Task<void> {
    std::vector<uint8_t> nine = {9};
    (void)co_await peer->Write(nine);
    uint8_t b[3];
    for (int i = 0; i < 3; ++i) {
      auto n = co_await cc->Read(b);
      sizes.push_back(n ? *n : 0);
      // Taken after the first read, with three of five held bytes gone: bypassing the wrapper now
      // would lose the other two.
      if (i == 0) replaceable_mid = cc->ReaderReplaceable();
    }
  });
  // The second read returns the two remaining held bytes without adding the waiting 9, which
  // arrives alone in the third.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 2, 1}));
  EXPECT_FALSE(replaceable_mid);
  EXPECT_TRUE(cc->ReaderReplaceable());
}

// The buffer path serves the held bytes first as well, then reads on.
TEST(CachedConn, ReadBufferServesHeldBytesFirst) {
  asio::io_context ioc;
  auto peer_raw = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& peer = std::get<0>(peer_raw);
  auto& raw = std::get<1>(peer_raw);
  auto cc = std::make_shared<CachedConn>(raw, std::vector<uint8_t>{1, 2, 3});
  std::vector<uint8_t> got;
  RunOn(ioc, [&]() -> Task<void> {
    std::vector<uint8_t> nine = {9};
    (void)co_await peer->Write(nine);
    while (got.size() < 4) {
      // A fresh buffer on each pass means Bytes() holds just that pass's data, so appending it
      // repeats nothing.
      buf::Buffer b = buf::NewPacket();
      if (!co_await cc->ReadBuffer(b)) co_return;
      got.insert(got.end(), b.Bytes().begin(), b.Bytes().end());
    }
  });
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 9}));
}

TEST(EarlyConn, FailedAnswerFailsEveryRead) {
  asio::io_context ioc;
  auto [peer, raw] = Pipe(ioc.get_executor(), orvane::clock::System());
  int runs = 0;
  // The captures live in the function stored inside ec, which therefore has to outlive any run of
  // this coroutine.
  auto ec = std::make_shared<EarlyConn>(raw, [&]() -> Task<Status> {
    ++runs;
    co_return Fail("bad answer");
  });
  std::vector<std::string> out;
  bool need_before = false, need_after = true;
  RunOn(ioc, [&]() -> Task<void> {
    // Asking through a RefConn shows that the query looks down the chain and not just at the
    // outermost wrapper.
    need_before = NeedHandshake(std::make_shared<RefConn>(ec, nullptr));
    std::vector<uint8_t> req = {'r'};
    // The write goes through although the answer will be bad, because only reads wait for
    // Response.
    auto w = co_await ec->Write(req);
    out.push_back(w ? "wrote" : w.error().Text());
    uint8_t b[4];
    for (int i = 0; i < 2; ++i) {
      auto r = co_await ec->Read(b);
      out.push_back(r ? "read" : r.error().Text());
    }
    need_after = NeedHandshake(ec);
  });
  EXPECT_TRUE(need_before);
  EXPECT_FALSE(need_after);
  EXPECT_EQ(out, (std::vector<std::string>{"wrote", "bad answer", "bad answer"}));
  // Two reads but one run: the second gets the stored error.
  EXPECT_EQ(runs, 1);
  // A failed answer must keep the wrapper in the read path, or a caller could go around it and
  // miss the error.
  EXPECT_FALSE(ec->ReaderReplaceable());
}

TEST(Wrappers, FindUpstreamAndBindPacketConn) {
  asio::io_context ioc;
  auto [peer, raw] = Pipe(ioc.get_executor(), orvane::clock::System());
  auto inner = std::make_shared<CachedConn>(raw, std::vector<uint8_t>{7});
  // With no held bytes the outer wrapper counts as replaceable, while the inner one still holds a
  // byte and does not.
  auto outer = std::make_shared<CachedConn>(inner, std::vector<uint8_t>{});
  // The outermost one is of the type but fails the test: the search goes on inside.
  auto found = FindUpstream<CachedConn>(
      outer, [](const CachedConn& c) { return !c.ReaderReplaceable(); });
  EXPECT_EQ(found, inner);
  // No link of the chain is a BufferedConn, so the walk runs to its end and yields null.
  EXPECT_EQ(FindUpstream<BufferedConn>(outer), nullptr);

  class NoAddr final : public ForwardingPacketConn {
   public:
    using ForwardingPacketConn::ForwardingPacketConn;
    // A null local address forces BindPacketConn onto its fallback, which the bound socket's real
    // address would otherwise hide.
    NetAddrPtr LocalAddr() const override { return nullptr; }
  };
  auto udp = UDPConn::Listen(ioc.get_executor(), netip::MustParseAddrPort(std::string("127.0.0.1:0")), orvane::clock::System());
  ASSERT_TRUE(udp);
  BindPacketConn bp(std::make_shared<NoAddr>(*udp), netip::UDPAddrFrom(netip::MustParseAddrPort(std::string("127.0.0.1:9"))));
  EXPECT_EQ(bp.LocalAddr()->String(), "0.0.0.0:0");
}

}  // namespace
}  // namespace orvane::net::wrap
