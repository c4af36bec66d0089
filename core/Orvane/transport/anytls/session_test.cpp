#include <gtest/gtest.h>

#include <atomic>

#include "common/net/io.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/anytls/client.h"
#include "transport/anytls/session.h"

namespace orvane::transport::anytls {
namespace {

namespace asio = boost::asio;
using net::nettest::AsBytes;
using net::nettest::RecordingConn;
using net::nettest::RunCo;
using net::nettest::Settle;
using namespace std::chrono_literals;

std::vector<uint8_t> Frame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  AppendFrame(out, cmd, sid, data);
  return out;
}

template <class... P>
std::vector<uint8_t> Cat(const P&... parts) {
  std::vector<uint8_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

std::vector<uint8_t> Head(uint8_t cmd, uint32_t sid, size_t len) {
  std::vector<uint8_t> zeros(len);
  auto f = Frame(cmd, sid, zeros);
  f.resize(kHeaderSize);
  return f;
}

std::vector<size_t> Sizes(const std::vector<std::vector<uint8_t>>& w) {
  std::vector<size_t> out;
  for (const auto& x : w) out.push_back(x.size());
  return out;
}

std::vector<size_t> WantServerSizes() { return {7 + 3, 70000 + 14, 7, 7}; }
std::vector<uint64_t> Seqs(uint64_t a, uint64_t b, uint64_t c) {
  std::vector<uint64_t> out;
  for (uint64_t x : {a, b, c}) if (x) out.push_back(x);
  return out;
}

// The PAD frame that fills `rest`: its head announces exactly the bytes after it, all zero.
void ExpectPad(std::span<const uint8_t> rest) {
  ASSERT_GE(rest.size(), kHeaderSize);
  EXPECT_EQ(rest[0], kCmdWaste);
  EXPECT_EQ(rest[1] | rest[2] | rest[3] | rest[4], 0);
  EXPECT_EQ((size_t{rest[5]} << 8 | rest[6]), rest.size() - kHeaderSize);
  for (size_t i = kHeaderSize; i < rest.size(); ++i) ASSERT_EQ(rest[i], 0) << i;
}

TEST(AnyTLSClient, PreambleAndFirstCarrierWrite) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<clock::ManualClock>();
    auto pp = net::Pipe(ex, clock, 1 << 20);
    auto near = pp.first, far = pp.second;
    auto rec = std::make_shared<RecordingConn>(near);
    int dials = 0;
    auto client = Client::New(ex, {.password = "pw",
                                   .client_metadata = "meta",
                                   .clock = clock,
                                   .dial_tls = [&]() -> Task<Result<net::ConnPtr>> {
                                     ++dials;
                                     co_return net::ConnPtr(rec);
                                   }});
    auto dest = netip::SocksAddr::Parse("example.org:443");  // an 11-byte name
    auto s = co_await client->CreateProxy(dest);
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(dials, 1);
    EXPECT_EQ(rec->written.size(), 2u);
    if (rec->written.size() == 2) {
      // Packet 0: the hash, 0x00 0x1E and 30 zero bytes.
      auto hash = PasswordSha256("pw");
      std::vector<uint8_t> pre(hash.begin(), hash.end());
      pre.push_back(0x00);
      pre.push_back(0x1E);
      pre.resize(64, 0);
      EXPECT_EQ(rec->written[0], pre);

      // Packet 1: SETTINGS, SYN 1 and PSH 1 with the destination, padded to 100..399 bytes.
      const std::string settings =
          "client=meta\npadding-md5=" + client->Padding()->Load()->Md5() + "\nv=2";
      std::vector<uint8_t> addr = {0x03, 0x0B};
      for (char ch : std::string_view("example.org")) addr.push_back(static_cast<uint8_t>(ch));
      addr.push_back(0x01);
      addr.push_back(0xBB);
      EXPECT_EQ(std::vector<uint8_t>(dest.Bytes().begin(), dest.Bytes().end()), addr);
      auto want = Cat(Frame(kCmdSettings, 0, AsBytes(settings)), Frame(kCmdSYN, 1, {}),
                       Frame(kCmdPSH, 1, addr));
      const auto& got = rec->written[1];
      EXPECT_EQ(want.size(), 96u);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
      if (got.size() != want.size()) {
        // Padded to the drawn size; a draw of 100 to 103 leaves a gap too small for a frame.
        EXPECT_GE(got.size(), 104u);
        EXPECT_LT(got.size(), 400u);
        ExpectPad(std::span(got).subspan(want.size()));
      }
    }
    // A scheme pushed by the server with 0=100-100 gives the next carrier a 134-byte preamble.
    EXPECT_TRUE(UpdatePaddingScheme("stop=8\n0=100-100", *client->Padding()));
    EXPECT_EQ(Preamble(PasswordSha256("pw"), client->Padding()->Load().get()).size(), 134u);
    EXPECT_EQ(Preamble(PasswordSha256("pw"), PaddingFactory::New("stop=1\n0=c,5-5").get()).size(),
              34u);
    (void)client->Close();
    (void)far->Close();
    co_await Settle();
  });
}

// A client session writes one stream's data; every carrier write is recorded. Under the default
// scheme, per packet: the payload of each write and the bounds of each record.
TEST(AnyTLSSession, ShapesPacketsByTheDefaultScheme) {
  struct Record {
    size_t lo, hi;  // size of the write in [lo, hi]
    bool pad_only = false;
  };
  struct Case {
    const char* name;
    uint32_t packet;   // the packet the data write becomes
    size_t payload;    // stream bytes of that write
    std::vector<Record> want;
  } cases[] = {
      // Settings (63 bytes), SYN and a PSH of 9 bytes, 86 in all: one write of the drawn 100..399.
      {"packet 1", 1, 9, {{100, 399}}},
      // 300 bytes: one write of 400..499; the check mark ends the packet.
      {"packet 2, small", 2, 300 - 7, {{400, 499}}},
      // 6000 bytes: 400..499, then four 500..999 records, the rest unshaped in one write.
      {"packet 2, large", 2, 6000 - 7, {{400, 499}, {500, 999}, {500, 999}, {500, 999}, {500, 999}, {1, 6000}}},
      // 8 bytes: not padded (9 - 8 is not more than 7), then a PAD frame of 500..999 zeros.
      {"packet 3", 3, 1, {{8, 8}, {507, 1006, true}}},
      // Packet 8 and later: exactly the frame.
      {"packet 8", 8, 40, {{47, 47}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto clock = std::make_shared<clock::ManualClock>();
      auto pp = net::Pipe(ex, clock, 1 << 20);
    auto near = pp.first, far = pp.second;
      auto rec = std::make_shared<RecordingConn>(near);
      auto padding = std::make_shared<PaddingHolder>();
      UpdatePaddingScheme(DefaultPaddingScheme(), *padding);
      auto sess = Session::New(rec, {.client = true, .padding = padding, .clock = clock});
      sess->Run();
      auto st = co_await sess->OpenStream();
      CO_ASSERT_EQ(st.has_value(), true);
      auto s = *st;
      // The packets before c.packet carry one byte each.
      const uint8_t one = 1;
      for (uint32_t p = 1; p < c.packet; ++p) {
        CO_ASSERT_EQ((co_await s->Write({&one, 1})).has_value(), true);
      }
      const size_t before = rec->written.size();
      std::vector<uint8_t> data(c.payload, 0xAB);
      CO_ASSERT_EQ((co_await s->Write(data)).has_value(), true);
      std::vector<std::vector<uint8_t>> got(rec->written.begin() + static_cast<long>(before),
                                            rec->written.end());
      size_t total = 0;
      for (const auto& w : got) total += w.size();
      // The frame bytes come out whole and in order, padding after them.
      if (c.want.back().pad_only) {
        EXPECT_EQ(total - got.back().size(), c.payload + kHeaderSize);
        ExpectPad(got.back());
      }
      EXPECT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < std::min(got.size(), c.want.size()); ++i) {
        EXPECT_GE(got[i].size(), c.want[i].lo) << i;
        EXPECT_LE(got[i].size(), c.want[i].hi) << i;
      }
      if (c.packet == 2 && c.payload > 1000) {
        EXPECT_EQ(total, c.payload + kHeaderSize);  // nothing padded: the payload filled it
      }
      (void)sess->Close();
      (void)far->Close();
      co_await Settle();
    });
  }
}

TEST(AnyTLSSession, LargeWriteIsOneCarrierWriteAndServerNeverShapes) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<clock::ManualClock>();
    auto pp = net::Pipe(ex, clock, 1 << 20);
    auto near = pp.first, far = pp.second;
    auto rec = std::make_shared<RecordingConn>(near);
    auto padding = std::make_shared<PaddingHolder>();
    UpdatePaddingScheme(DefaultPaddingScheme(), *padding);
    StreamPtr got;
    auto sess = Session::New(rec, {.client = false,
                                   .padding = padding,
                                   .clock = clock,
                                   .on_new_stream = [&](StreamPtr s) -> Task<void> {
                                     got = s;
                                     std::vector<uint8_t> big(70000, 1);
                                     (void)co_await s->Write(big);
                                     (void)co_await s->Write({});
                                   }});
    runtime::Spawn(ex, [sess]() -> Task<void> { co_await sess->Serve(); }, "serve");
    // SYN before SETTINGS draws the alert and ends the session.
    (void)co_await far->Write(Frame(kCmdSYN, 1, {}));
    co_await Settle();
    EXPECT_TRUE(sess->IsClosed());
    CO_ASSERT_EQ(rec->written.size(), 1u);
    EXPECT_EQ(rec->written[0], Frame(kCmdAlert, 0, AsBytes(kNoSettingsAlert)));
    (void)far->Close();

    auto pp2 = net::Pipe(ex, clock, 1 << 20);
    auto n2 = pp2.first, f2 = pp2.second;
    auto rec2 = std::make_shared<RecordingConn>(n2);
    auto s2 = Session::New(rec2, {.client = false,
                                  .padding = padding,
                                  .clock = clock,
                                  .on_new_stream = [&](StreamPtr s) -> Task<void> {
                                    std::vector<uint8_t> big(70000, 1);
                                    (void)co_await s->Write(big);
                                    (void)co_await s->Write({});
                                  }});
    runtime::Spawn(ex, [s2]() -> Task<void> { co_await s2->Serve(); }, "serve");
    const std::string settings = "v=2\npadding-md5=" + padding->Load()->Md5();
    (void)co_await f2->Write(Cat(Frame(kCmdSettings, 0, AsBytes(settings)), Frame(kCmdSYN, 1, {})));
    co_await Settle();
    (void)co_await f2->Write(Frame(kCmdHeartRequest, 9, {}));
    co_await Settle();
    // SERVER_SETTINGS, the 70,000 bytes as two PSH frames in one write (no
    // scheme sent: the digests agree; no padding: a server never shapes).
    EXPECT_EQ(Sizes(rec2->written), WantServerSizes());
    if (rec2->written.size() == 4) {
      EXPECT_EQ(rec2->written[0], Frame(kCmdServerSettings, 0, AsBytes("v=2")));
      EXPECT_EQ(rec2->written[3], Frame(kCmdHeartResponse, 9, {}));
      const auto& w = rec2->written[1];
      EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 7),
                Head(kCmdPSH, 1, 65535));
      EXPECT_EQ(std::vector<uint8_t>(w.begin() + 7 + 65535, w.begin() + 14 + 65535),
                Head(kCmdPSH, 1, 4465));
      EXPECT_EQ(rec2->written[2], Frame(kCmdFIN, 1, {}));  // the handler returned
    }
    (void)s2->Close();
    (void)f2->Close();
    co_await Settle();
  });
}

// Two streams of one session; the reader of stream 1 stops. Stream 3's data still arrives once
// stream 1 held its buffer full for the stall limit: stream 1 is closed with a FIN, and memory
// stays within the stream's buffer meanwhile.
TEST(AnyTLSSession, StalledStreamIsBoundedAndClosed) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<clock::ManualClock>();
    auto pp = net::Pipe(ex, clock, 4 << 20);
    auto near = pp.first, far = pp.second;
    auto rec = std::make_shared<RecordingConn>(near);
    auto padding = std::make_shared<PaddingHolder>();
    UpdatePaddingScheme(DefaultPaddingScheme(), *padding);
    std::map<uint32_t, StreamPtr> streams;
    auto release = std::make_shared<async::Latch>(1);
    auto sess = Session::New(rec, {.client = false,
                                   .padding = padding,
                                   .clock = clock,
                                   .on_new_stream = [&](StreamPtr s) -> Task<void> {
                                     streams[s->Id()] = s;
                                     (void)co_await release->Wait();
                                   },
                                   .stream_buffer = 128 * 1024,
                                   .session_buffer = 1 << 20});
    runtime::Spawn(ex, [sess]() -> Task<void> { co_await sess->Serve(); }, "serve");
    std::vector<uint8_t> wire = Cat(Frame(kCmdSettings, 0, AsBytes("v=1")), Frame(kCmdSYN, 1, {}),
                                     Frame(kCmdSYN, 3, {}));
    std::vector<uint8_t> chunk(60000, 7);
    for (int i = 0; i < 4; ++i) wire = Cat(wire, Frame(kCmdPSH, 1, chunk));
    wire = Cat(wire, Frame(kCmdPSH, 3, AsBytes("hello")), Frame(kCmdFIN, 3, {}));
    (void)co_await far->Write(wire);
    co_await Settle();
    CO_ASSERT_EQ(streams.size(), 2u);
    EXPECT_LE(sess->Buffered(), 128u * 1024);
    EXPECT_EQ(streams[3]->Buffered(), 0u);  // held back behind stream 1
    clock->Advance(9s);
    co_await Settle();
    EXPECT_FALSE(streams[1]->IsClosed());
    clock->Advance(1s);
    co_await Settle();
    EXPECT_TRUE(streams[1]->IsClosed());
    auto r1 = co_await streams[1]->Read(chunk);
    EXPECT_TRUE(!r1 && Is(r1.error(), ErrStreamStalled()));
    // Stream 3 got its data, then the FIN's end.
    std::array<uint8_t, 16> b{};
    auto r3 = co_await streams[3]->Read(b);
    CO_ASSERT_EQ(r3.has_value(), true);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), *r3), "hello");
    auto end = co_await streams[3]->Read(b);
    EXPECT_TRUE(!end && Is(end.error(), net::ErrClosed()));
    release->CountDown();
    bool fin1 = false;
    for (const auto& w : rec->written) fin1 = fin1 || w == Frame(kCmdFIN, 1, {});
    EXPECT_TRUE(fin1);
    (void)sess->Close();
    (void)far->Close();
    co_await Settle();
  });
}

// What a client session does with the server's frames: the version, a pushed scheme, a failed
// stream report, an empty alert, and the 3-second SYNACK watcher of a second stream.
TEST(AnyTLSSession, ClientFollowsTheServer) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<clock::ManualClock>();
    auto pp = net::Pipe(ex, clock, 1 << 20);
    auto near = pp.first, far = pp.second;
    auto rec = std::make_shared<RecordingConn>(near);
    auto padding = std::make_shared<PaddingHolder>();
    UpdatePaddingScheme(DefaultPaddingScheme(), *padding);
    auto sess = Session::New(rec, {.client = true, .padding = padding, .clock = clock});
    sess->Run();
    auto s1 = co_await sess->OpenStream();
    CO_ASSERT_EQ(s1.has_value(), true);
    const uint8_t one = 1;
    CO_ASSERT_EQ((co_await (*s1)->Write({&one, 1})).has_value(), true);
    (void)co_await far->Write(Cat(Frame(kCmdServerSettings, 0, AsBytes("v=2")),
                                  Frame(kCmdUpdatePaddingScheme, 0, AsBytes("stop=8\n0=100-100")),
                                  Frame(kCmdAlert, 0, {}),
                                  Frame(kCmdSYNACK, 1, AsBytes("connection refused"))));
    co_await Settle();
    EXPECT_EQ(sess->PeerVersion(), 2);
    EXPECT_EQ(padding->Load()->RawScheme(), "stop=8\n0=100-100");
    EXPECT_FALSE(sess->IsClosed());  // the empty alert is ignored
    std::array<uint8_t, 8> b{};
    auto r = co_await (*s1)->Read(b);
    CO_ASSERT_EQ(r.has_value(), false);
    EXPECT_EQ(r.error().Text(), "remote: connection refused");
    co_await Settle();
    EXPECT_EQ(rec->written.back(), Frame(kCmdFIN, 1, {}));
    // An invalid scheme leaves the current one.
    (void)co_await far->Write(Frame(kCmdUpdatePaddingScheme, 0, AsBytes("stop=x")));
    co_await Settle();
    EXPECT_EQ(padding->Load()->RawScheme(), "stop=8\n0=100-100");

    // Stream 2 to a version 2 server: without a SYNACK the session ends 3 s later.
    auto s2 = co_await sess->OpenStream();
    CO_ASSERT_EQ(s2.has_value(), true);
    clock->Advance(2900ms);
    co_await Settle();
    EXPECT_FALSE(sess->IsClosed());
    clock->Advance(100ms);
    co_await Settle();
    EXPECT_TRUE(sess->IsClosed());
    auto after = co_await sess->OpenStream();
    EXPECT_TRUE(!after && Is(after.error(), net::ErrClosedPipe()));
    EXPECT_FALSE(sess->Close().has_value());  // a second close fails
    (void)far->Close();
    co_await Settle();
  });
}

// A pool over carriers that the test makes: each dial gives a fresh pipe.
struct PoolFixture {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::vector<net::ConnPtr> fars;
  int dials = 0;
  SessionPoolPtr New(net::Executor ex, int64_t min_idle, bool disable_reuse = false,
                     clock::Duration timeout = 30s) {
    auto padding = std::make_shared<PaddingHolder>();
    UpdatePaddingScheme(DefaultPaddingScheme(), *padding);
    return SessionPool::New(ex, {.dial = [this, ex]() -> Task<Result<net::ConnPtr>> {
                                   ++dials;
                                   auto pp = net::Pipe(ex, clock, 1 << 20);
                                   auto n = pp.first, f = pp.second;
                                   fars.push_back(f);
                                   co_return n;
                                 },
                                 .padding = padding,
                                 .idle_check_interval = 30s,
                                 .idle_timeout = timeout,
                                 .min_idle_session = min_idle,
                                 .disable_reuse = disable_reuse,
                                 .clock = clock});
  }
  void CloseFars() {
    for (auto& f : fars) (void)f->Close();
  }
};

TEST(AnyTLSPool, NewestIdleFirstAndCleanupOnTheManualClock) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    PoolFixture fx;
    auto pool = fx.New(ex, 1);
    std::vector<StreamPtr> s;
    for (int i = 0; i < 3; ++i) {
      auto st = co_await pool->CreateStream();
      CO_ASSERT_EQ(st.has_value(), true);
      s.push_back(*st);
    }
    EXPECT_EQ(fx.dials, 3);
    for (auto& x : s) (void)x->Close();
    co_await Settle();
    EXPECT_EQ(pool->IdleSeqs(), Seqs(3, 2, 1));
    // Taken newest first, no dial.
    std::vector<std::vector<uint64_t>> left;
    s.clear();
    for (int i = 0; i < 3; ++i) {
      auto st = co_await pool->CreateStream();
      CO_ASSERT_EQ(st.has_value(), true);
      left.push_back(pool->IdleSeqs());
      s.push_back(*st);
    }
    EXPECT_EQ(left[0], Seqs(2, 1, 0));
    EXPECT_EQ(left[1], Seqs(1, 0, 0));
    EXPECT_TRUE(left[2].empty());
    EXPECT_EQ(fx.dials, 3);
    // One at a time: closing the stream puts its session back, the next stream reuses it.
    (void)s[0]->Close();
    co_await Settle();
    auto again = co_await pool->CreateStream();
    CO_ASSERT_EQ(again.has_value(), true);
    EXPECT_EQ(fx.dials, 3);
    (void)(*again)->Close();
    for (auto& x : s) (void)x->Close();
    co_await Settle();
    EXPECT_EQ(pool->IdleSeqs(), Seqs(3, 2, 1));

    // 40 s idle, timeout 30 s, one kept: the newest stays (with a new idle period).
    fx.clock->Advance(40s);
    pool->IdleCleanupExpTime(fx.clock->Now() - pool->IdleTimeout());
    co_await Settle();
    EXPECT_EQ(pool->IdleSeqs(), Seqs(3, 0, 0));
    EXPECT_EQ(pool->Sessions(), 1u);
    // The routine does the same on its own every 30 s: after two more periods session 3 is kept
    // again (min 1), as it is the newest.
    fx.clock->Advance(30s);
    co_await Settle();
    fx.clock->Advance(30s);
    co_await Settle();
    EXPECT_EQ(pool->IdleSeqs(), Seqs(3, 0, 0));
    (void)pool->Close();
    co_await Settle();
    EXPECT_EQ(pool->Sessions(), 0u);
    auto closed = co_await pool->CreateStream();
    EXPECT_TRUE(!closed && Is(closed.error(), net::ErrClosedPipe()));
    fx.CloseFars();
    co_await Settle();
  });
}

TEST(AnyTLSPool, MinZeroDisableReuseTimeoutsAndDialErrors) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      PoolFixture fx;
      auto pool = fx.New(ex, 0);
      auto a = co_await pool->CreateStream();
      auto b = co_await pool->CreateStream();
      CO_ASSERT_EQ(a.has_value() && b.has_value(), true);
      (void)(*a)->Close();
      (void)(*b)->Close();
      co_await Settle();
      fx.clock->Advance(31s);
      pool->IdleCleanupExpTime(fx.clock->Now() - 30s);
      co_await Settle();
      EXPECT_TRUE(pool->IdleSeqs().empty());
      EXPECT_EQ(pool->Sessions(), 0u);
      (void)pool->Close();
      fx.CloseFars();
      co_await Settle();
    }
    {
      PoolFixture fx;
      auto pool = fx.New(ex, 0, true);
      for (int i = 0; i < 2; ++i) {
        auto a = co_await pool->CreateStream();
        CO_ASSERT_EQ(a.has_value(), true);
        (void)(*a)->Close();
        co_await Settle();
      }
      EXPECT_EQ(fx.dials, 2);
      EXPECT_EQ(pool->Sessions(), 0u);  // each closed with its stream
      EXPECT_EQ(fx.clock->Sleepers(), 0u);  // no cleanup routine
      (void)pool->Close();
      fx.CloseFars();
      co_await Settle();
    }
    {
      PoolFixture fx;
      auto five = fx.New(ex, 0, false, 5s), six = fx.New(ex, 0, false, 6s);
      EXPECT_EQ(five->IdleTimeout(), clock::Duration(30s));
      EXPECT_EQ(six->IdleTimeout(), clock::Duration(6s));
      (void)five->Close();
      (void)six->Close();
      co_await Settle();
    }
    auto clock = std::make_shared<clock::ManualClock>();
    auto pool = SessionPool::New(ex, {.dial = []() -> Task<Result<net::ConnPtr>> {
                                        co_return Fail(Error::New("dial tcp: refused"));
                                      },
                                      .disable_reuse = true,
                                      .clock = clock});
    auto r = co_await pool->CreateStream();
    CO_ASSERT_EQ(r.has_value(), false);
    EXPECT_EQ(r.error().Text(), "failed to create session: dial tcp: refused");
    (void)pool->Close();
    co_await Settle();
  });
}

// A quiet server stream's readers, each started before what should end it: a wait for readable
// bytes (no buffer held) and a read. Bytes, the peer's FIN, the session's close, a read deadline
// set while they wait and the waiter's cancellation end both; a read deadline still ahead ends
// neither until the clock reaches it (the read then fails with the deadline), and one cleared
// before that never ends the read (the bytes after it do). A watcher (what a
// reader on another executor leaves with the stream) runs once for each of the same events.
TEST(AnyTLSStream, QuietStreamReadersEndOnBytesEndDeadlineOrCancel) {
  enum class Event {
    kBytes,
    kFin,
    kSessionClose,
    kPastDeadline,
    kFutureDeadline,
    kClearedDeadline,
    kCancel
  };
  struct Case {
    const char* name;
    Event event;
  };
  const Case cases[] = {
      {"bytes", Event::kBytes},
      {"peer FIN", Event::kFin},
      {"session closed", Event::kSessionClose},
      {"deadline set in the past", Event::kPastDeadline},
      {"deadline set ahead, then reached", Event::kFutureDeadline},
      {"deadline set ahead, cleared, then bytes", Event::kClearedDeadline},
      {"waits cancelled", Event::kCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto clock = std::make_shared<clock::ManualClock>();
      auto pp = net::Pipe(ex, clock, 1 << 20);
      auto near = pp.first, far = pp.second;
      StreamPtr stream;
      auto release = std::make_shared<async::Latch>(1);
      auto sess = Session::New(near, {.client = false,
                                      .clock = clock,
                                      .on_new_stream = [&](StreamPtr s) -> Task<void> {
                                        stream = s;
                                        (void)co_await release->Wait();
                                      }});
      runtime::Spawn(ex, [sess]() -> Task<void> { co_await sess->Serve(); }, "serve");
      (void)co_await far->Write(Cat(Frame(kCmdSettings, 0, AsBytes("v=2")), Frame(kCmdSYN, 1, {})));
      co_await Settle();
      CO_ASSERT(stream != nullptr);

      asio::cancellation_signal cancel_wait, cancel_read;
      bool waited = false, read_done = false;
      Result<size_t> read = size_t{0};
      std::array<uint8_t, 16> buf{};
      int watched = 0;
      stream->WatchReadable([&] { ++watched; });
      asio::co_spawn(ex, net::nettest::MarkWhenReadable(*stream, waited),
                     asio::bind_cancellation_slot(cancel_wait.slot(), asio::detached));
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            read = co_await stream->Read(buf);
            read_done = true;
          },
          asio::bind_cancellation_slot(cancel_read.slot(), asio::detached));
      co_await Settle();
      EXPECT_FALSE(waited);
      EXPECT_FALSE(read_done);
      EXPECT_EQ(watched, 0);

      switch (c.event) {
        case Event::kBytes:
          (void)co_await far->Write(Frame(kCmdPSH, 1, AsBytes("hi")));
          break;
        case Event::kFin:
          (void)co_await far->Write(Frame(kCmdFIN, 1, {}));
          break;
        case Event::kSessionClose:
          (void)sess->Close();
          break;
        case Event::kPastDeadline:
          (void)stream->SetReadDeadline(clock->Now());
          break;
        case Event::kFutureDeadline:
          (void)stream->SetReadDeadline(clock->Now() + 5s);
          co_await Settle();
          // The read waits on under the deadline; the wait and the watcher end, so that their
          // reader reads under it.
          EXPECT_FALSE(read_done);
          EXPECT_TRUE(waited);
          EXPECT_EQ(watched, 1);
          clock->Advance(4s);
          co_await Settle();
          EXPECT_FALSE(read_done);
          clock->Advance(1s);
          break;
        case Event::kClearedDeadline:
          (void)stream->SetReadDeadline(clock->Now() + 5s);
          co_await Settle();
          (void)stream->SetReadDeadline({});
          clock->Advance(10s);
          co_await Settle();
          EXPECT_FALSE(read_done);
          (void)co_await far->Write(Frame(kCmdPSH, 1, AsBytes("hi")));
          break;
        case Event::kCancel:
          cancel_wait.emit(asio::cancellation_type::terminal);
          cancel_read.emit(asio::cancellation_type::terminal);
          break;
      }
      co_await Settle();
      EXPECT_TRUE(waited);
      CO_ASSERT(read_done);
      const std::string got = read ? "a read of " + std::to_string(*read) : read.error().Text();
      switch (c.event) {
        case Event::kBytes:
        case Event::kClearedDeadline:
          CO_ASSERT_EQ(read.has_value(), true);
          EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *read), "hi");
          break;
        case Event::kFin:
        case Event::kSessionClose:
          EXPECT_TRUE(!read && Is(read.error(), net::ErrClosed())) << got;
          break;
        case Event::kPastDeadline:
        case Event::kFutureDeadline:
          EXPECT_TRUE(!read && Is(read.error(), net::ErrDeadlineExceeded())) << got;
          break;
        case Event::kCancel:
          EXPECT_TRUE(!read && Is(read.error(), net::ErrCanceled())) << got;
          break;
      }
      // The watcher ran once (a cancelled reader's watcher stays until what it watches comes).
      EXPECT_EQ(watched, c.event == Event::kCancel ? 0 : 1);
      // A watcher left now runs at once while the stream is closed or has a deadline; on a stream
      // quiet again (its bytes read) or a reader's cancellation, it waits.
      int again = 0;
      stream->WatchReadable([&] { ++again; });
      const bool quiet = c.event == Event::kBytes || c.event == Event::kClearedDeadline ||
                         c.event == Event::kCancel;
      EXPECT_EQ(again, quiet ? 0 : 1);
      release->CountDown();
      (void)sess->Close();
      (void)far->Close();
      co_await Settle();
    });
  }
}

// Runs ready handlers on this context until done() holds or 10 s of real time pass (the other
// side runs on another thread); whether it held.
template <class F>
Task<bool> SettleUntil(F done) {
  const auto system = clock::System();
  const auto end = system->Now() + 10s;
  while (!done()) {
    if (system->Now() >= end) co_return false;
    co_await Settle();
  }
  co_return true;
}

// A stream handed to a caller on another executor waits for readable bytes from the caller's
// side: the wait ends on the stream's bytes, on a read deadline set through it and on its own
// cancellation, and the stream's next bytes are read after each.
TEST(AnyTLSClient, StreamOnAnotherExecutorWaitsForBytes) {
  runtime::EventLoop loop("anytls client");
  const net::Executor cex = loop.GetExecutor();
  auto clock = std::make_shared<clock::ManualClock>();
  auto pp = net::Pipe(cex, clock, 1 << 20);
  auto near = pp.first, far = pp.second;
  // The server side, on the client's loop: the preamble (64 bytes under the default scheme), then
  // a session whose first stream is kept for the test.
  StreamPtr server_stream;  // set on the client's loop before opened
  std::atomic<bool> opened{false};
  auto release = std::make_shared<async::Latch>(1);
  SessionPtr server;
  runtime::Spawn(cex, [&]() -> Task<void> {
    std::array<uint8_t, 64> pre{};
    if (!co_await net::ReadFull(*far, pre)) co_return;
    server = Session::New(far, {.client = false,
                                .clock = clock,
                                .on_new_stream = [&](StreamPtr s) -> Task<void> {
                                  server_stream = s;
                                  opened.store(true);
                                  (void)co_await release->Wait();
                                }});
    co_await server->Serve();
  }, "server");
  auto client = Client::New(cex, {.password = "pw",
                                  .clock = clock,
                                  .dial_tls = [near]() -> Task<Result<net::ConnPtr>> {
                                    co_return net::ConnPtr(near);
                                  }});
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await client->CreateProxy(netip::SocksAddr::Parse("example.org:443"));
    CO_ASSERT_EQ(r.has_value(), true);
    net::ConnPtr conn = *r;
    auto* waiter = dynamic_cast<net::ReadWaiter*>(conn.get());
    CO_ASSERT(waiter != nullptr);
    // What the client's loop has queued has run.
    auto drain = [&]() -> Task<void> {
      co_await runtime::AwaitOn(cex, Settle());
      co_await Settle();
    };
    auto server_write = [&](std::string_view text) -> Task<void> {
      co_await runtime::AwaitOn(cex, [&]() -> Task<void> {
        (void)co_await server_stream->Write(AsBytes(text));
      }());
    };
    std::array<uint8_t, 16> buf{};
    auto read_text = [&]() -> Task<std::string> {
      auto n = co_await conn->Read(buf);
      co_return n ? std::string(reinterpret_cast<char*>(buf.data()), *n) : n.error().Text();
    };
    CO_ASSERT(co_await SettleUntil([&] { return opened.load(); }));

    // Bytes.
    bool waited = false;
    runtime::Spawn(ex, net::nettest::MarkWhenReadable(*waiter, waited), "wait 1");
    co_await drain();
    EXPECT_FALSE(waited);
    co_await server_write("one");
    EXPECT_TRUE(co_await SettleUntil([&] { return waited; }));
    EXPECT_EQ(co_await read_text(), "one");

    // Cancellation: the wait ends with nothing there; the bytes after it are read as ever.
    waited = false;
    asio::cancellation_signal cancel;
    asio::co_spawn(ex, net::nettest::MarkWhenReadable(*waiter, waited),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await drain();
    EXPECT_FALSE(waited);
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await SettleUntil([&] { return waited; }));
    co_await server_write("two");
    EXPECT_EQ(co_await read_text(), "two");

    // A read deadline set while the caller waits ends the wait; the read then keeps it.
    waited = false;
    runtime::Spawn(ex, net::nettest::MarkWhenReadable(*waiter, waited), "wait 3");
    co_await drain();
    EXPECT_FALSE(waited);
    (void)conn->SetReadDeadline(clock->Now());
    EXPECT_TRUE(co_await SettleUntil([&] { return waited; }));
    auto late = co_await conn->Read(buf);
    EXPECT_TRUE(!late && Is(late.error(), net::ErrDeadlineExceeded()));

    (void)conn->Close();
    co_await runtime::AwaitOn(cex, [&]() -> Task<void> {
      release->CountDown();
      (void)client->Close();
      if (server) (void)server->Close();
      co_await Settle();
    }());
  });
  loop.Stop();
}

}  // namespace
}  // namespace orvane::transport::anytls
