/*
 * Measures how far the local clock is from an NTP server and stores the result in a shared Offset.
 * TimeService keeps the current Service and replaces it under a mutex. A Service runs Loop as a
 * spawned task, which calls Update once per interval; Update tries Exchange up to three times, and
 * each exchange sends a Request and has ReadReply check and evaluate the answer. Stop only signals
 * the task, which holds its own reference to the Service and ends by itself.
 */
#include "ntp/service/service.h"

#include <time.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/bytes/endian.h"
#include "common/gofmt/gofmt.h"
#include "common/netip/hostport.h"
#include "common/netip/netaddr.h"
#include "common/runtime/runtime.h"
#include "log/log.h"
#include "ntp/ntp.h"

namespace orvane::ntp {

namespace asio = boost::asio;

namespace {

// Seconds between the NTP era (1900) and the Unix epoch.
constexpr int64_t kEraOffset = 2'208'988'800;

std::string LocalTimeText(clock::WallTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  // The longest usual result, such as "2024-05-01 10:00:00 +0200", takes 25 characters, well
  // within the buffer.
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

}  // namespace

// The upper 32 bits hold seconds since 1900, the lower 32 a binary fraction of a second. Half a
// second after the Unix epoch gives 2208988800 and 0x80000000.
uint64_t ToNtpTime(clock::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000 + kEraOffset;
  int64_t frac_ns = ns % 1'000'000'000;
  uint64_t frac = (static_cast<unsigned __int128>(frac_ns) << 32) / 1'000'000'000;
  return (static_cast<uint64_t>(secs) << 32) | frac;
}

// Both conversions round the fraction down, so a round trip can lose a nanosecond: 1 ns becomes
// fraction 4, which comes back as 0.
clock::WallTime FromNtpTime(uint64_t v) {
  int64_t secs = static_cast<int64_t>(v >> 32) - kEraOffset;
  uint64_t frac_ns = (static_cast<unsigned __int128>(v & 0xffffffffu) * 1'000'000'000) >> 32;
  auto d = std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns);
  return clock::WallTime(std::chrono::duration_cast<clock::WallTime::duration>(d));
}

// ReadReply repeats the ToNtpTime(t1) conversion to recognise the answer, so it must be given the
// very same t1.
std::array<uint8_t, 48> Request(clock::WallTime t1) {
  std::array<uint8_t, 48> b{};
  b[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  bytes::StoreBE64(b.data() + 40,
                   ToNtpTime(t1));  // transmit timestamp, echoed as the answer's origin
  return b;
}

Result<Measurement> ReadReply(std::span<const uint8_t> reply, clock::WallTime t1,
                              clock::WallTime t4) {
  // Comes first because the reads below use fixed positions up to byte 47.
  if (reply.size() < 48) return Fail(Error::New("ntp: short answer"));
  // The first byte packs leap (2 bits), version (3) and mode (3): 0x24 is leap 0, version 4, mode
  // 4. The version is not checked.
  uint8_t mode = reply[0] & 7;
  uint8_t leap = reply[0] >> 6;
  if (mode != 4 && mode != 5) return Fail(Errorf("ntp: answer in mode %d", mode));
  if (leap == 3) return Fail(Error::New("ntp: server clock not synchronised"));
  if (reply[1] == 0) return Fail(Error::New("ntp: kiss-of-death answer"));
  // The origin must echo our transmit time, or the answer is not to this request.
  if (bytes::LoadBE64(reply.data() + 24) != ToNtpTime(t1))
    return Fail(Error::New("ntp: answer to another request"));
  uint64_t rx = bytes::LoadBE64(reply.data() + 32), tx = bytes::LoadBE64(reply.data() + 40);
  if (tx == 0) return Fail(Error::New("ntp: answer without a transmit time"));
  auto t2 = FromNtpTime(rx), t3 = FromNtpTime(tx);
  // Averaging the two differences cancels the network delay if both directions take equally long.
  // With t1=100.0, t2=105.1, t3=105.2 and t4=100.3 the differences are 5.1 and 4.9, so the offset
  // is 5.0 s.
  auto offset = ((t2 - t1) + (t3 - t4)) / 2;
  return Measurement{t3, std::chrono::duration_cast<std::chrono::nanoseconds>(offset)};
}

// A server named by host: the system resolver, first answer.
asio::awaitable<Result<netip::AddrPort>> ResolveServer(const netip::Destination& server) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  // Named locals only inside the co_await: g++ 12 mishandles temporaries there.
  const std::string port = std::to_string(server.port);
  boost::system::error_code ec;
  // With this token a failed lookup lands in ec instead of being thrown, so it can be returned as
  // a Result.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto results = co_await resolver.async_resolve(server.fqdn, port, token);
  if (ec || results.empty()) {
    std::string why = "no address";
    if (ec) why = ec.message();
    co_return Fail(Errorf("lookup %s: %s", server.fqdn, why));
  }
  auto ep = results.begin()->endpoint();
  auto a = netip::ParseAddr(ep.address().to_string());
  if (!a) co_return Fail(a.error());
  co_return netip::AddrPortFrom(*a, ep.port());
}

// One request and its answer; the caller bounds it with the exchange's deadline.
asio::awaitable<Result<Measurement>> ExchangeOnce(context::Context ctx, net::DialerPtr dialer,
                                                  netip::Destination server,
                                                  clock::ClockPtr clock) {
  netip::AddrPort raddr;
  if (!server.IsFqdn()) {
    raddr = netip::AddrPortFrom(server.addr, server.port);
  } else {
    auto resolved = co_await ResolveServer(server);
    if (!resolved) co_return Fail(resolved.error());
    raddr = *resolved;
  }
  auto pc = co_await dialer->ListenPacket(ctx, "udp", "", raddr);
  if (!pc) co_return Fail(pc.error());
  auto conn = *pc;
  // Taken after the lookup and the opening of the socket, so that their duration doesn't count as
  // network delay.
  auto t1 = clock->WallNow();
  auto req = Request(t1);
  auto to = netip::UDPAddrFrom(raddr);
  auto w = co_await conn->WriteTo(req, *to);
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  std::vector<uint8_t> buf(512);
  // The loop has no limit of its own; if no packet from the server arrives, the deadline set by
  // Exchange has to end it.
  while (true) {
    auto r = co_await conn->ReadFrom(buf);
    if (!r) {
      (void)conn->Close();
      co_return Fail(r.error());
    }
    // Only the server's own answer counts.
    std::optional<netip::AddrPort> from;
    if (r->addr) from = r->addr->GetAddrPort();
    // Unmap lets an IPv4 address match its IPv6-mapped form, which a dual-stack socket may report.
    // Packets from elsewhere are skipped, but the first one from the server's address and port
    // ends the exchange, even if ReadReply then refuses it.
    if (!from || from->addr().Unmap() != raddr.addr().Unmap() || from->port() != raddr.port()) {
      continue;
    }
    // Read before closing and parsing, since any delay here would shift the offset by half its
    // length.
    auto t4 = clock->WallNow();
    (void)conn->Close();
    co_return ReadReply(std::span(buf).first(r->n), t1, t4);
  }
}

asio::awaitable<Result<Measurement>> Exchange(const context::Context& ctx,
                                              const net::DialerPtr& dialer,
                                              const netip::Destination& server,
                                              const clock::ClockPtr& clock,
                                              std::chrono::seconds timeout) {
  // One timeout covers the name lookup, opening the socket, sending and waiting for the answer
  // together.
  auto [tctx, cancel] = context::WithTimeout(ctx, timeout);
  auto task = ExchangeOnce(tctx, dialer, server, clock);
  auto got = co_await context::Run(tctx, std::move(task));
  cancel();
  co_return got;
}

Status SetSystemTime(clock::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Splits the time into whole seconds and the remaining nanoseconds: 1.5 s becomes {1,
  // 500000000}. The system refuses the call to a process without the privilege to set the clock.
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::system_category()),
                                std::string("clock_settime: ") + std::strerror(errno)));
  }
  return Ok();
}

// The flag is read from opt_ because o has already been moved from.
Service::Service(ServiceOptions o) : opt_(std::move(o)), sync_system_time_(opt_.write_to_system) {
  opt_.clock = clock::Require(opt_.clock, "ntp service");
  // Update and Loop use the offset without a null check, so one is made when the caller gave none.
  if (!opt_.offset) opt_.offset = std::make_shared<Offset>();
  auto [ctx, cancel] = context::WithCancel(context::WithClock(context::Background(), opt_.clock));
  ctx_ = ctx;
  cancel_ = cancel;
}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is %t", sync_system_time_);
  // The task's reference keeps the Service alive until Loop returns, even if TimeService has let
  // go of it. This needs a Service owned by a shared_ptr, as ReCreate makes it.
  auto self = shared_from_this();
  runtime::Spawn(
      opt_.executor, [self]() -> asio::awaitable<void> { return self->Loop(); }, "ntp service");
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  // A service stopped before is stopped again (the line above), but its task is already ending
  // or gone, and its executor may be gone too.
  if (stopped_->exchange(true)) return;
  // stopped_ is already set here, so once the cancelled exchange returns, Loop sees the flag and
  // leaves.
  cancel_();
  // The ticker lives on the service's executor; it is cancelled there.
  asio::post(opt_.executor, [self = shared_from_this()] {
    // ticker_ is still null if Loop hasn't begun; Loop then finds stopped_ set and does no update.
    if (self->ticker_) self->ticker_->Cancel();
  });
}

asio::awaitable<Status> Service::Update() {
  Error last;
  // Attempts follow one another without a pause, and only the last error is reported. A stop
  // during an attempt counts as Ok, so Loop logs no failure for it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto m = co_await Exchange(ctx_, opt_.dialer, opt_.server, opt_.clock, opt_.timeout);
    if (!m) {
      if (ctx_.IsDone()) co_return Ok();
      last = m.error();
      continue;
    }
    auto off = m->offset;
    if (off.count() > 0) {
      log::Infoln("System clock is behind NTP time by %s", gofmt::FormatDuration(off));
    } else if (off.count() < 0) {
      log::Infoln("System clock is ahead of NTP time by %s", gofmt::FormatDuration(-off));
    }
    // Replaces the previous offset rather than adding to it. This suits an opt_.clock without the
    // correction: a clock already corrected by this offset would measure about 0 and so erase it.
    opt_.offset->Set(off);
    if (sync_system_time_) {
      if (auto s = opt_.set_system_time(m->server_time); !s) {
        log::Errorln("Write time to system: %s", s.error().Text());
        // One failed write ends further attempts for this Service, while the offset is still
        // updated each round. A Service made later starts from its own write_to_system option.
        sync_system_time_ = false;
      } else {
        log::Infoln("Sync system time success: %s", LocalTimeText(m->server_time));
      }
    }
    co_return Ok();
  }
  co_return Fail(last);
}

asio::awaitable<void> Service::Loop() {
  ticker_ = opt_.clock->NewTimer(opt_.executor);
  auto next = opt_.clock->Now();
  while (!stopped_->load()) {
    auto st = co_await Update();
    if (!st) log::Warnln("Sync time failed: %s", st.error().Text());
    // Stop may have come during Update, and its cancel may have run before any wait began, so the
    // flag is checked again before waiting.
    if (stopped_->load()) break;
    // Counting from the previous target keeps the rhythm steady: with a 30 minute interval and a
    // 20 second update, the next one is due at 30:00, not 30:20. A failed update waits for the
    // same target.
    next += opt_.interval;
    auto waited = co_await ticker_->Wait(next);
    if (!waited) break;  // cancelled by Stop
  }
  ticker_->Cancel();
  opt_.offset->Set(std::chrono::nanoseconds(0));
}

// A colon is taken to mean an IPv6 address, which needs brackets before a port. The server must
// therefore come without brackets or a port of its own.
std::string ServerAddress(const std::string& server, int64_t port) {
  if (server.find(':') != std::string::npos) return "[" + server + "]:" + std::to_string(port);
  return server + ":" + std::to_string(port);
}

TimeService::~TimeService() {
  std::lock_guard lk(mu_);
  if (service_) service_->Stop();
}

Status TimeService::ReCreate(const std::string& address, int64_t interval_minutes,
                             net::DialerPtr dialer, bool write_to_system,
                             asio::any_io_executor executor) {
  std::lock_guard lk(mu_);
  // The old service stops before the new settings are checked, so an address that fails to parse
  // leaves none running. An empty address or an interval of 0 or less is the way to switch the
  // service off, and returns Ok.
  if (service_) service_->Stop();
  if (address.empty() || interval_minutes <= 0) return Ok();
  auto dest = netip::Destination::Parse(address);
  if (!dest) return Fail(dest.error());
  ServiceOptions o;
  // Successive services share this one Offset, so clocks built on it need not be replaced.
  o.offset = offset_;
  o.server = *dest;
  o.interval = std::chrono::minutes(interval_minutes);
  o.dialer = std::move(dialer);
  o.write_to_system = write_to_system;
  o.clock = clock_;
  o.executor = std::move(executor);
  o.set_system_time = writer_;
  service_ = std::make_shared<Service>(std::move(o));
  service_->Start();
  return Ok();
}

}  // namespace orvane::ntp
