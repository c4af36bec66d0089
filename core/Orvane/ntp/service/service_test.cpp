/*
 * Checks the SNTP arithmetic on packets built by hand, then runs TimeService against a UDP
 * responder on loopback. One ManualClock serves as local time for both the responder and the
 * service, so a measured offset is exactly the responder's skew, and an interval passes when a
 * test advances the clock. The service runs on a runtime worker thread, so the tests follow it
 * through recorded log lines, and spin on the offset where no line proves that it has been stored.
 */
#include "ntp/service/service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/dialer/dialer.h"
#include "log/log_testing.h"
#include "ntp/ntp.h"
#include "component/dialer/dialer_testing.h"

namespace orvane::ntp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Sntp, TimestampsAndOffsets) {
  // The quarter second is exactly 2^30 in the 32-bit fraction, so the round trip below can demand
  // equality.
  clock::WallTime t(std::chrono::seconds(1'800'000'000) + 250ms);
  EXPECT_EQ(FromNtpTime(ToNtpTime(t)), t);
  // A default WallTime is the Unix epoch: 25567 days after 1900, times 86400 seconds.
  EXPECT_EQ(ToNtpTime(clock::WallTime()) >> 32, 2'208'988'800u);

  struct Case {
    std::chrono::nanoseconds skew;   // server time minus ours
    std::chrono::nanoseconds delay;  // the round trip, split evenly
  };
  for (auto c : {Case{1500ms, 20ms}, Case{-250ms, 4ms}, Case{0ns, 0ns}}) {
    clock::WallTime t1 = t;
    clock::WallTime t4 = t1 + c.delay;
    auto req = Request(t1);
    EXPECT_EQ(req[0], 0x23);  // version 4, client mode
    std::array<uint8_t, 48> reply = req;
    reply[0] = 0x24;                                             // version 4, server mode
    reply[1] = 2;                                                // stratum
    // Bytes 40 to 47 of the request carry T1. A server echoes them as the origin timestamp in
    // bytes 24 to 31, which ties the answer to its request.
    std::copy(req.begin() + 40, req.end(), reply.begin() + 24);  // origin
    // With skew 1500ms and delay 20ms the server reads t1 + 1510ms, used as both T2 and T3, and T4
    // is t1 + 20ms. The offset is then (1510 + 1490) / 2 = 1500ms: an evenly split delay cancels
    // out.
    auto server = t1 + c.delay / 2 + c.skew;
    uint64_t ts = ToNtpTime(server);
    for (int i = 0; i < 8; ++i) {
      // Timestamps are big-endian: i = 0 puts the lowest byte at 39 and 47, the ends of the
      // receive and transmit fields.
      reply[32 + 7 - i] = static_cast<uint8_t>(ts >> (8 * i));
      reply[40 + 7 - i] = static_cast<uint8_t>(ts >> (8 * i));
    }
    auto m = ReadReply(reply, t1, t4);
    ASSERT_TRUE(m) << m.error().Text();
    // A timestamp step is about 0.23ns and the offset counts whole nanoseconds, so rounding may
    // cost a little.
    EXPECT_NEAR(static_cast<double>(m->offset.count()), static_cast<double>(c.skew.count()), 2.0);
    EXPECT_LE(std::chrono::abs(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(m->server_time - server)),
              1ns);  // 2^-32 s steps

    auto other = reply;
    // Byte 31 is the last of the origin timestamp; a single differing bit must be enough to refuse
    // the answer.
    other[31] ^= 1;
    EXPECT_EQ(ReadReply(other, t1, t4).error().Text(), "ntp: answer to another request");
    auto kod = reply;
    // Stratum 0 marks a kiss-o'-death packet, which carries no usable time.
    kod[1] = 0;
    EXPECT_FALSE(ReadReply(kod, t1, t4));
    // One byte short of the 48-byte header.
    EXPECT_FALSE(ReadReply(std::span(reply).first(47), t1, t4));
  }
}

TEST(Sntp, ServerAddress) {
  // Without the brackets the colon before the port could not be told from those of the address.
  EXPECT_EQ(ServerAddress("2001:db8::1", 123), "[2001:db8::1]:123");
  EXPECT_EQ(ServerAddress("192.0.2.1", 123), "192.0.2.1:123");
  EXPECT_EQ(ServerAddress("time.test", 1123), "time.test:1123");
}

// A scripted NTP server on loopback that answers with its own idea of the time: the test's manual
// wall time plus a skew.
class Responder {
 public:
  Responder(asio::any_io_executor ex, std::shared_ptr<clock::ManualClock> clock)
      : clock_(std::move(clock)) {
    // Port 0 lets the system pick a free port; Addr() reads back the one chosen.
    auto c = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    EXPECT_TRUE(c);
    conn_ = *c;
    runtime::Spawn(
        ex, [this]() -> asio::awaitable<void> { return Serve(); }, "ntp responder");
  }
  // Closing the connection fails the pending read, and that is how Serve ends.
  ~Responder() { (void)conn_->Close(); }
  netip::AddrPort Addr() const { return conn_->LocalAddrPort(); }
  std::atomic<int64_t> skew_ms{0};
  std::atomic<int> answered{0};

 private:
  asio::awaitable<void> Serve() {
    // The coroutine holds its own reference, so the connection outlives the Responder's while a
    // read is still pending.
    auto conn = conn_;
    std::vector<uint8_t> buf(512);
    while (true) {
      auto r = co_await conn->ReadFrom(buf);
      if (!r) co_return;
      std::array<uint8_t, 48> reply{};
      reply[0] = 0x24;
      reply[1] = 2;
      std::copy(buf.begin() + 40, buf.begin() + 48, reply.begin() + 24);
      // The manual clock stands still during an exchange, so T1 equals T4 and the offset is the
      // skew itself: (1500 + 1500) / 2 for a skew of 1500ms.
      uint64_t ts = ToNtpTime(clock_->WallNow() + std::chrono::milliseconds(skew_ms.load()));
      for (int i = 0; i < 8; ++i) {
        reply[32 + 7 - i] = static_cast<uint8_t>(ts >> (8 * i));
        reply[40 + 7 - i] = static_cast<uint8_t>(ts >> (8 * i));
      }
      // Counted before the send, so a client that has its answer is already included.
      answered++;
      (void)co_await conn->WriteTo(reply, *r->addr);
    }
  }
  std::shared_ptr<clock::ManualClock> clock_;
  std::shared_ptr<net::UDPConn> conn_;
};

TEST(NtpService, MeasuresAtOnceThenEveryIntervalAndResetsOnStop) {
  runtime::Runtime rt{{.workers = 1, .blocking = 1}};
  auto ex = rt.Workers().Next();
  auto clock = std::make_shared<clock::ManualClock>();
  Responder server(ex, clock);
  server.skew_ms = 1500;
  log::testing::LogRecorder rec;

  std::atomic<int> writes{0};
  auto writer = [&](clock::WallTime) -> Status {
    // Every write fails, which lets the test see both the warning and that a later pass makes no
    // second attempt.
    writes++;
    return Fail(Error::New("operation not permitted"));
  };
  auto dialer = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(
      component::dialer::testing::WithTestParts({component::dialer::WithClock(clock)})));
  auto addr = server.Addr().String();
  auto offset = std::make_shared<Offset>();
  TimeService time(offset, clock, writer);
  auto corrected = Corrected(clock, offset);
  ASSERT_TRUE(time.ReCreate(addr, 30, dialer, true, ex));
  ASSERT_TRUE(rec.WaitFor("NTP service start, sync system time is true"));
  if (!rec.WaitFor("System clock is behind NTP time by 1.5s")) {
    for (auto& l : rec.Sync()) ADD_FAILURE() << l;
    FAIL();
  }
  // The offset is read below without a spin, which relies on it being stored before this line is
  // logged.
  ASSERT_TRUE(rec.WaitFor("Write time to system: operation not permitted"));
  EXPECT_EQ(offset->Get(), 1500ms);
  EXPECT_EQ(corrected->WallNow(), clock->WallNow() + 1500ms);
  // The correction touches wall time alone; Now() passes through, so durations measured with it do
  // not jump with the offset.
  EXPECT_EQ(corrected->Now(), clock->Now());

  // The next pass runs one interval later; writing the system time is not tried again.
  server.skew_ms = -250;
  while (clock->Sleepers() == 0) std::this_thread::yield();
  // The spin above comes first because a sleep begun after the advance would wait for another 30
  // minutes, and the second pass would not run.
  clock->Advance(30min);
  ASSERT_TRUE(rec.WaitFor("System clock is ahead of NTP time by 250ms"));
  while (offset->Get() != -250ms) std::this_thread::yield();  // stored right after the line
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(server.answered.load(), 2);

  // Re-created with interval 0: the old service stops, its task resets the offset, none starts.
  ASSERT_TRUE(time.ReCreate(addr, 0, dialer, false, ex));
  ASSERT_TRUE(rec.WaitFor("NTP service stop"));
  while (offset->Get() != 0ns) std::this_thread::yield();
  EXPECT_EQ(corrected->WallNow(), clock->WallNow());
  // Disabled again: the stopped service is stopped once more, nothing starts.
  ASSERT_TRUE(time.ReCreate("", 0, nullptr, false, ex));
  ASSERT_TRUE(rec.WaitFor("NTP service stop"));
  // The first ReCreate did log a start line, so this relies on WaitFor having consumed the lines
  // up to its match. rfind at position 0 is a prefix test.
  for (auto& l : rec.Sync()) EXPECT_NE(l.rfind("NTP service start", 0), 0u) << l;
}

TEST(NtpService, FailedMeasurementsWarnAndKeepTheOffset) {
  runtime::Runtime rt{{.workers = 1, .blocking = 1}};
  auto ex = rt.Workers().Next();
  auto clock = std::make_shared<clock::ManualClock>();
  log::testing::LogRecorder rec;
  // A dialer that fails every dial, as a dialer proxy that names no proxy does.
  struct Gone : net::Dialer {
    asio::awaitable<Result<net::ConnPtr>> DialContext(const context::Context&, const std::string&,
                                                      const netip::Destination&) override {
      co_return Fail(Error::New("proxyName[gone] not found"));
    }
    asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(const context::Context&,
                                                             const std::string&, const std::string&,
                                                             const netip::AddrPort&) override {
      co_return Fail(Error::New("proxyName[gone] not found"));
    }
  };
  auto dialer = std::make_shared<Gone>();
  auto offset = std::make_shared<Offset>();
  TimeService time(offset, clock);
  // The writer was left at its default, which sets the machine's real clock, so write_to_system
  // has to stay false here.
  ASSERT_TRUE(time.ReCreate("127.0.0.1:123", 30, dialer, false, ex));
  // A value other than 0 shows that a failed measurement leaves the offset alone instead of
  // resetting it.
  offset->Set(7ms);
  ASSERT_TRUE(rec.WaitFor("Sync time failed: proxyName[gone] not found"));
  EXPECT_EQ(offset->Get(), 7ms);
  ASSERT_TRUE(time.ReCreate("", 0, nullptr, false, ex));
  while (offset->Get() != 0ns) std::this_thread::yield();
}

}  // namespace
}  // namespace orvane::ntp
