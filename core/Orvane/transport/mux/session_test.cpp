#include "transport/mux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "transport/mux/frame.h"

namespace orvane::transport::mux {
namespace {

using namespace std::chrono_literals;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::Pattern;
using net::nettest::ReadFull;
using net::nettest::RunCo;
using Bytes = std::vector<uint8_t>;

const Wire kWires[] = {Wire::kSmux1, Wire::kSmux2, Wire::kYamux};
const char* Name(Wire w) { return w == Wire::kSmux1 ? "smux1" : w == Wire::kSmux2 ? "smux2" : "yamux"; }

Task<Status> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Reads until EOF; fails on any other error.
Task<Result<Bytes>> ReadAll(net::Conn& c) {
  Bytes out;
  std::array<uint8_t, 4096> b;
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    out.insert(out.end(), b.begin(), b.begin() + *r);
  }
}

// A slow link that cuts every write into small pieces (1..max bytes) and lets the loop run
// between them, and reads at most a few bytes at a time: frames arrive split at every offset.
class ChoppyConn final : public net::ForwardingConn {
 public:
  ChoppyConn(net::ConnPtr c, size_t max_piece, uint32_t seed)
      : net::ForwardingConn(std::move(c)), max_(max_piece), seed_(seed) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      size_t n = std::min(b.size() - done, 1 + Next() % max_);
      auto w = co_await next_->Write(b.subspan(done, n));
      if (!w) co_return Fail(w.error());
      done += n;
      if (Next() % 8 == 0) co_await net::nettest::Sleep(100us);
      else co_await boost::asio::post(next_->GetExecutor(), boost::asio::use_awaitable);
    }
    co_return b.size();
  }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return 0;
    co_return co_await next_->Read(b.first(std::min(b.size(), 1 + Next() % max_)));
  }

 private:
  size_t Next() {
    seed_ = seed_ * 1103515245 + 12345;
    return seed_ >> 8;
  }
  size_t max_;
  uint32_t seed_;
};

struct SessionPair {
  SessionPtr client, server;
};

SessionPair MakePair(net::ConnPtr c, net::ConnPtr s, Wire w, const SessionConfig& cfg = {.clock = orvane::clock::System()}) {
  return {Session::New(std::move(c), w, true, cfg), Session::New(std::move(s), w, false, cfg)};
}

Task<void> CloseBoth(SessionPair& p) {
  (void)p.client->Close();
  (void)p.server->Close();
  (void)co_await p.client->Wait();
  (void)co_await p.server->Wait();
}

// Our client against our server over loopback TCP through a fragmenting, slow link: eight
// streams at once, each sending its own pattern that the server echoes back after the client's
// half-close, so frames of all streams interleave both ways and every byte must land in its own
// stream, in order.
TEST(MuxSession, InterleavedStreamsOverAFragmentingLink) {
  for (Wire w : kWires) {
    SCOPED_TRACE(Name(w));
    RunCo([&]() -> Task<void> {
      auto tcp = co_await net::nettest::LoopbackTcpPair();
      SessionConfig cfg;
      cfg.clock = orvane::clock::System();
      cfg.max_frame_size = 4000;
      auto pair = MakePair(std::make_shared<ChoppyConn>(tcp.client, 700, 1),
                           std::make_shared<ChoppyConn>(tcp.server, 900, 2), w, cfg);
      auto ex = co_await boost::asio::this_coro::executor;
      // Echo server: each accepted stream is read to its end, then answered in full.
      runtime::Spawn(ex, [s = pair.server, ex]() -> Task<void> {
        for (;;) {
          auto st = co_await s->Accept();
          if (!st) co_return;
          runtime::Spawn(ex, [c = *st]() -> Task<void> {
            auto got = co_await ReadAll(*c);
            if (!got) co_return;
            (void)co_await WriteAll(*c, *got);
            co_await net::wrap::CloseWrite(c);
            (void)co_await ReadAll(*c);
            (void)c->Close();
          });
        }
      });
      constexpr int kStreams = 8;
      int done = 0;
      async::Latch all(kStreams);
      for (int i = 0; i < kStreams; ++i) {
        runtime::Spawn(ex, [&, i]() -> Task<void> {
          auto c = co_await pair.client->Open();
          EXPECT_TRUE(c.has_value());
          if (c) {
            auto data = Pattern(60000 + 7919 * i, static_cast<uint8_t>(i));
            EXPECT_TRUE(co_await WriteAll(**c, data));
            co_await net::wrap::CloseWrite(*c);
            auto back = co_await ReadAll(**c);
            EXPECT_TRUE(back.has_value());
            if (back && *back == data) ++done;
            (void)(*c)->Close();
          }
          all.CountDown();
        });
      }
      (void)co_await all.Wait();
      EXPECT_EQ(done, kStreams);
      EXPECT_FALSE(pair.client->IsClosed()) << pair.client->Err().Text();
      co_await CloseBoth(pair);
    });
  }
}

// The client's first frames, byte for byte: open, data, end of the sending direction.
TEST(MuxSession, ClientFramesAreByteExact) {
  struct Case {
    Wire wire;
    Bytes want;
  } cases[] = {
      {Wire::kSmux1, {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,              // SYN 1
                      0x01, 0x02, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 'h', 'i',   // PSH 1 "hi"
                      0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},           // FIN 1
      {Wire::kSmux2, {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                      0x02, 0x02, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 'h', 'i',
                      0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {Wire::kYamux,
       {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,             // WU SYN
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 'h', 'i',   // data
        0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},           // FIN
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Name(tc.wire));
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System());
      auto s = Session::New(a, tc.wire, true, {.clock = orvane::clock::System()});
      auto c = co_await s->Open();
      CO_ASSERT(c.has_value());
      CO_ASSERT(co_await WriteAll(**c, AsBytes("hi")));
      co_await net::wrap::CloseWrite(*c);
      auto got = co_await ReadFull(*b, tc.want.size());
      CO_ASSERT(got.has_value());
      EXPECT_EQ(*got, tc.want);
      (void)s->Close();
      (void)co_await s->Wait();
    });
  }
}

// A large transfer to a slow reader: the receiving session never holds more than the window
// (yamux, smux 2) or its session buffer plus one frame (smux 1), and every byte arrives.
TEST(MuxSession, FlowControlBoundsTheReceiver) {
  for (Wire w : kWires) {
    SCOPED_TRACE(Name(w));
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
      SessionConfig cfg;
      cfg.clock = orvane::clock::System();
      cfg.session_buffer = 512 * 1024;
      auto pair = MakePair(a, b, w, cfg);
      const size_t kTotal = 24u << 20;
      const size_t bound = w == Wire::kSmux1 ? cfg.session_buffer + 65535 : 256 * 1024;
      auto ex = co_await boost::asio::this_coro::executor;
      bool sent = false;
      runtime::Spawn(ex, [&]() -> Task<void> {
        auto c = co_await pair.client->Open();
        if (!c) co_return;
        auto chunk = Pattern(1 << 20, 3);
        for (size_t at = 0; at < kTotal; at += chunk.size()) {
          if (!co_await WriteAll(**c, chunk)) co_return;
        }
        co_await net::wrap::CloseWrite(*c);
        sent = true;
      });
      auto s = co_await pair.server->Accept();
      CO_ASSERT(s.has_value());
      size_t got = 0, max_held = 0, reads = 0;
      bool intact = true;
      const auto want = Pattern(1 << 20, 3);
      std::vector<uint8_t> buf(16 * 1024);
      for (;;) {
        auto r = co_await (*s)->Read(buf);
        if (!r) {
          EXPECT_TRUE(Is(r.error(), net::ErrEOF())) << r.error().Text();
          break;
        }
        for (size_t i = 0; i < *r; ++i) intact &= buf[i] == want[(got + i) % want.size()];
        got += *r;
        max_held = std::max(max_held, pair.server->Buffered());
        if (++reads % 64 == 0) co_await net::nettest::Sleep(200us);
      }
      EXPECT_TRUE(sent);
      EXPECT_TRUE(intact);
      EXPECT_EQ(got, kTotal);
      EXPECT_LE(max_held, bound);
      EXPECT_GT(max_held, 0u);
      co_await CloseBoth(pair);
    });
  }
}

// Half-close both ways: the server reads EOF after the request yet still answers; the client
// reads the answer, then EOF. A stream closed by one side ends the other's reads with EOF.
TEST(MuxSession, HalfCloseAndClose) {
  for (Wire w : kWires) {
    SCOPED_TRACE(Name(w));
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System());
      auto pair = MakePair(a, b, w);
      auto c = co_await pair.client->Open();
      CO_ASSERT(c.has_value());
      CO_ASSERT(co_await WriteAll(**c, AsBytes("request")));
      co_await net::wrap::CloseWrite(*c);
      auto s = co_await pair.server->Accept();
      CO_ASSERT(s.has_value());
      auto req = co_await ReadAll(**s);
      CO_ASSERT(req.has_value());
      EXPECT_EQ(std::string(req->begin(), req->end()), "request");
      CO_ASSERT(co_await WriteAll(**s, AsBytes("answer")));
      // After its own end the client cannot write, but still reads.
      auto late = co_await (*c)->Write(AsBytes("x"));
      EXPECT_FALSE(late.has_value());
      CO_ASSERT((*s)->Close());
      auto ans = co_await ReadAll(**c);
      CO_ASSERT(ans.has_value());
      EXPECT_EQ(std::string(ans->begin(), ans->end()), "answer");
      co_await net::nettest::Settle();
      EXPECT_EQ(pair.client->NumStreams(), 0u);
      CO_ASSERT((*c)->Close());
      co_await net::nettest::Settle();
      EXPECT_EQ(pair.server->NumStreams(), 0u);
      co_await CloseBoth(pair);
    });
  }
}

// Go-away: the peer that said it takes no new streams is not asked for any (yamux: Open fails with
// the go-away error); streams open before go on. On smux, a refused open reads as an ended stream.
TEST(MuxSession, GoAway) {
  for (Wire w : kWires) {
    SCOPED_TRACE(Name(w));
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System());
      auto pair = MakePair(a, b, w);
      auto before = co_await pair.client->Open();
      CO_ASSERT(before.has_value());
      CO_ASSERT(co_await WriteAll(**before, AsBytes("1")));
      auto s = co_await pair.server->Accept();
      CO_ASSERT(s.has_value());
      CO_ASSERT(co_await pair.server->GoAway());
      co_await net::nettest::Settle();
      auto after = co_await pair.client->Open();
      if (w == Wire::kYamux) {
        EXPECT_TRUE(pair.client->RemoteGoneAway());
        CO_ASSERT(!after.has_value());
        EXPECT_EQ(after.error(), ErrRemoteGoAway());
      } else {
        CO_ASSERT(after.has_value());
        auto r = co_await ReadAll(**after);
        CO_ASSERT(r.has_value());  // refused: the stream ends at once
        EXPECT_TRUE(r->empty());
      }
      // The stream opened before still works both ways.
      CO_ASSERT(co_await WriteAll(**s, AsBytes("2")));
      auto one = co_await ReadFull(**s, 1);
      auto two = co_await ReadFull(**before, 1);
      CO_ASSERT(one.has_value() && two.has_value());
      EXPECT_EQ((*one)[0], '1');
      EXPECT_EQ((*two)[0], '2');
      EXPECT_FALSE(pair.client->IsClosed());
      co_await CloseBoth(pair);
    });
  }
}

// A peer that breaks the framing: the session ends with the error, every stream fails with it
// after its buffered bytes, and the carrier is closed (the peer reads EOF; yamux first says
// go-away with the protocol-error code).
TEST(MuxSession, PeerGarbageEndsTheSession) {
  auto sm = [](uint8_t v, uint8_t cmd, uint16_t len, uint32_t id) {
    auto a = smux::Encode({v, cmd, len, id});
    return Bytes(a.begin(), a.end());
  };
  auto ya = [](uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
    auto a = yamux::Encode({0, type, flags, id, len});
    return Bytes(a.begin(), a.end());
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Wire wire;
    Bytes peer;  // what the peer sends after the client opened stream 1
    std::string error;
  } cases[] = {
      {"smux1 version 2 frame", Wire::kSmux1, sm(2, smux::kNop, 0, 0), "invalid protocol"},
      {"smux1 unknown command", Wire::kSmux1, sm(1, 7, 0, 1), "invalid protocol"},
      {"smux1 window update", Wire::kSmux1, cat({sm(1, smux::kUpd, 8, 1), Bytes(8)}), "invalid protocol"},
      {"smux1 open with payload", Wire::kSmux1, cat({sm(1, smux::kSyn, 2, 2), Bytes(2)}), "invalid protocol"},
      {"smux1 text", Wire::kSmux1, cat({sm(1, smux::kPsh, 1, 1), {'!'}, Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}}), "invalid protocol"},
      {"smux1 cut inside a frame", Wire::kSmux1, cat({sm(1, smux::kPsh, 10, 1), Bytes(3)}), "unexpected EOF"},
      {"smux1 cut inside a header", Wire::kSmux1, Bytes{1, 2, 0}, "unexpected EOF"},
      {"smux2 short update", Wire::kSmux2, cat({sm(2, smux::kUpd, 4, 1), Bytes(4)}), "invalid protocol"},
      {"smux2 past the window", Wire::kSmux2,
       [&] {
         Bytes out;
         for (int i = 0; i < 5; ++i) out = cat({out, sm(2, smux::kPsh, 65535, 1), Bytes(65535)});
         return out;
       }(),
       "receive window exceeded"},
      {"yamux version 1", Wire::kYamux, Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "invalid protocol"},
      {"yamux unknown type", Wire::kYamux, ya(9, 0, 1, 0), "invalid protocol"},
      {"yamux data on the session", Wire::kYamux, ya(yamux::kData, 0, 0, 0), "invalid protocol"},
      {"yamux duplicate open", Wire::kYamux, cat({ya(yamux::kWindowUpdate, yamux::kSyn, 2, 0), ya(yamux::kWindowUpdate, yamux::kSyn, 2, 0)}), "invalid protocol"},
      {"yamux past the window", Wire::kYamux, cat({ya(yamux::kData, 0, 1, 256 * 1024 + 1), Bytes(256 * 1024 + 1)}), "receive window exceeded"},
      {"yamux window overflow", Wire::kYamux, ya(yamux::kWindowUpdate, 0, 1, 0xffffffff), "invalid protocol"},
      {"yamux cut inside a frame", Wire::kYamux, cat({ya(yamux::kData, 0, 1, 100), Bytes(50)}), "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System(), 4 << 20);
      auto s = Session::New(a, tc.wire, true, {.clock = orvane::clock::System()});
      auto c = co_await s->Open();
      CO_ASSERT(c.has_value());
      CO_ASSERT(co_await WriteAll(*b, tc.peer));
      if (tc.error == "unexpected EOF") co_await net::wrap::CloseWrite(b);
      auto err = co_await s->Wait();
      EXPECT_EQ(err.Text(), tc.error);
      EXPECT_TRUE(s->IsClosed());
      auto r = co_await ReadAll(**c);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), tc.error);
      auto o = co_await s->Open();
      EXPECT_FALSE(o.has_value());
      if (tc.error == "unexpected EOF") co_return;  // the peer's end is closed already
      // The peer reads what the session had sent, then the end of the carrier.
      auto rest = co_await ReadAll(*b);
      CO_ASSERT(rest.has_value());
      if (tc.wire == Wire::kYamux) {
        auto ga = ya(yamux::kGoAway, 0, 0, yamux::kGoAwayProtocolError);
        CO_ASSERT(rest->size() >= ga.size());
        EXPECT_EQ(Bytes(rest->end() - static_cast<long>(ga.size()), rest->end()), ga);
      }
    });
  }
}

// A yamux reset ends the stream at once with "stream reset"; the session goes on.
TEST(MuxSession, YamuxReset) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System());
    auto s = Session::New(a, Wire::kYamux, true, {.clock = orvane::clock::System()});
    auto c = co_await s->Open();
    CO_ASSERT(c.has_value());
    auto rst = yamux::Encode({0, yamux::kWindowUpdate, yamux::kRst, 1, 0});
    CO_ASSERT(co_await WriteAll(*b, rst));
    std::vector<uint8_t> buf(10);
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error(), ErrStreamReset());
    auto w = co_await (*c)->Write(AsBytes("x"));
    EXPECT_FALSE(w.has_value());
    EXPECT_FALSE(s->IsClosed());
    EXPECT_EQ(s->NumStreams(), 0u);
    (void)s->Close();
    (void)co_await s->Wait();
  });
}

// A peer opens and resets a stream, then opens the same id again: the two streams are told
// apart by identity, not by id. Closing the first leaves the second in the session, so the
// second's reader ends when the session does, and the second counts against max_streams (a
// third open past the limit is refused with a reset).
TEST(MuxSession, YamuxReusedIdKeepsTheNewStream) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto cfg = DefaultConfig(Wire::kYamux);
    cfg.clock = orvane::clock::System();
    cfg.max_streams = 2;
    auto s = Session::New(a, Wire::kYamux, false, cfg);
    Bytes to_peer;
    bool peer_done = false;
    runtime::Spawn(ex, [&, b = b]() -> Task<void> {
      auto r = co_await ReadAll(*b);
      if (r) to_peer = *r;
      peer_done = true;
    }, "mux test peer");
    auto frame = [](uint16_t flags, uint32_t id) {
      auto f = yamux::Encode({0, yamux::kWindowUpdate, flags, id, 0});
      return Bytes(f.begin(), f.end());
    };
    std::vector<net::ConnPtr> second;
    int ended = 0;
    for (uint32_t id : {1u, 3u}) {
      CO_ASSERT(co_await WriteAll(*b, frame(yamux::kSyn | yamux::kRst, id)));
      CO_ASSERT(co_await WriteAll(*b, frame(yamux::kSyn, id)));
      auto first = co_await s->Accept();
      CO_ASSERT(first.has_value());
      auto again = co_await s->Accept();
      CO_ASSERT(again.has_value());
      (void)(*first)->Close();
      co_await net::nettest::Settle();
      second.push_back(*again);
      runtime::Spawn(ex, [&ended, c = *again]() -> Task<void> {
        std::array<uint8_t, 16> buf;
        while (co_await c->Read(buf)) {
        }
        ++ended;
      }, "mux test reader");
    }
    EXPECT_EQ(s->NumStreams(), 2u);
    // Past the limit: refused.
    CO_ASSERT(co_await WriteAll(*b, frame(yamux::kSyn, 5)));
    co_await net::nettest::Settle();
    (void)s->Close();
    (void)co_await s->Wait();
    co_await net::nettest::Settle();
    EXPECT_EQ(ended, 2) << "every reader of a second stream ends with the session";
    CO_ASSERT(peer_done);
    bool refused = false;
    for (size_t off = 0; off + yamux::kHeaderSize <= to_peer.size();) {
      auto h = yamux::Decode(std::span<const uint8_t, yamux::kHeaderSize>(
          to_peer.data() + off, yamux::kHeaderSize));
      refused |= h.stream == 5 && (h.flags & yamux::kRst);
      off += yamux::kHeaderSize + (h.type == yamux::kData ? h.length : 0);
    }
    EXPECT_TRUE(refused) << "the third open is refused";
  });
}

// The yamux open time-out on the injected clock: a stream the peer neither accepts nor refuses
// within 5 s ends the session; an acknowledgement (our own server's Accept, or a bare ACK frame)
// or a refusal in time keeps it.
TEST(MuxSession, YamuxOpenTimeout) {
  enum class Peer { kSilent, kAck, kRst, kOurServer };
  for (Peer peer : {Peer::kSilent, Peer::kAck, Peer::kRst, Peer::kOurServer}) {
    SCOPED_TRACE(int(peer));
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto clk = std::make_shared<clock::ManualClock>();
      auto cfg = DefaultConfig(Wire::kYamux);
      EXPECT_EQ(cfg.open_timeout, 5s);
      cfg.clock = clk;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      SessionPair pair;
      if (peer == Peer::kOurServer) {
        pair = MakePair(a, b, Wire::kYamux, cfg);
      } else {
        pair.client = Session::New(a, Wire::kYamux, true, cfg);
      }
      auto c = co_await pair.client->Open();
      CO_ASSERT(c.has_value());
      if (peer == Peer::kOurServer) {
        auto in = co_await pair.server->Accept();
        CO_ASSERT(in.has_value());
      } else if (peer != Peer::kSilent) {
        auto f = yamux::Encode({0, yamux::kWindowUpdate,
                                peer == Peer::kAck ? yamux::kAck : yamux::kRst, 1, 0});
        CO_ASSERT(co_await WriteAll(*b, f));
      }
      co_await net::nettest::Settle();
      clk->Advance(4s);
      co_await net::nettest::Settle();
      EXPECT_FALSE(pair.client->IsClosed());
      clk->Advance(2s);
      co_await net::nettest::Settle();
      if (peer == Peer::kSilent) {
        EXPECT_TRUE(pair.client->IsClosed());
        EXPECT_EQ(pair.client->Err(), ErrOpenTimeout());
      } else {
        EXPECT_FALSE(pair.client->IsClosed()) << pair.client->Err().Text();
      }
      (void)pair.client->Close();
      (void)co_await pair.client->Wait();
      if (pair.server) {
        (void)pair.server->Close();
        (void)co_await pair.server->Wait();
      }
    });
  }
}

// Keep-alive on the injected clock: smux sends a keep-alive frame each interval and gives up on a
// peer silent for the timeout; yamux pings and gives up on a ping left unanswered; a peer that
// answers keeps the session.
TEST(MuxSession, KeepAlive) {
  for (Wire w : {Wire::kSmux1, Wire::kYamux}) {
    SCOPED_TRACE(Name(w));
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto clk = std::make_shared<clock::ManualClock>();
      auto cfg = DefaultConfig(w);
      cfg.clock = clk;
      // A session whose peer answers (our own server) stays up.
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      auto pair = MakePair(a, b, w, cfg);
      // A session whose peer is silent.
      auto [c, d] = net::Pipe(ex, orvane::clock::System());
      auto lonely = Session::New(c, w, true, cfg);
      for (int i = 0; i < 8; ++i) {
        clk->Advance(w == Wire::kYamux ? 30s : 10s);
        co_await net::nettest::Settle();
      }
      EXPECT_TRUE(lonely->IsClosed());
      EXPECT_EQ(lonely->Err(), ErrKeepAliveTimeout());
      EXPECT_FALSE(pair.client->IsClosed()) << pair.client->Err().Text();
      EXPECT_FALSE(pair.server->IsClosed()) << pair.server->Err().Text();
      // The silent peer saw the keep-alive frames.
      auto got = co_await ReadAll(*d);
      CO_ASSERT(got.has_value());
      if (w == Wire::kYamux) {
        auto ping = yamux::Encode({0, yamux::kPing, yamux::kSyn, 0, 1});
        CO_ASSERT(got->size() >= ping.size());
        EXPECT_TRUE(std::equal(ping.begin(), ping.end(), got->begin()));
      } else {
        auto nop = smux::Encode({1, smux::kNop, 0, 0});
        CO_ASSERT(got->size() >= 2 * nop.size());
        EXPECT_TRUE(std::equal(nop.begin(), nop.end(), got->begin()));
      }
      co_await CloseBoth(pair);
    });
  }
}

// Read deadlines work on streams, and a stream read waiting when its session is closed fails.
TEST(MuxSession, DeadlineAndSessionClose) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System());
    auto pair = MakePair(a, b, Wire::kSmux1);
    auto c = co_await pair.client->Open();
    CO_ASSERT(c.has_value());
    CO_ASSERT((*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
    std::vector<uint8_t> buf(4);
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Timeout());
    CO_ASSERT((*c)->SetReadDeadline({}));
    (void)pair.server->Close();
    auto r2 = co_await (*c)->Read(buf);
    CO_ASSERT(!r2.has_value());
    EXPECT_FALSE(r2.error().Timeout());
    co_await CloseBoth(pair);
  });
}

}  // namespace
}  // namespace orvane::transport::mux
