// The NTP service: a task that asks a server for the time at once and then every interval
// (SNTP, RFC 5905 client mode, version 4, over UDP through a given dialer), stores the measured
// offset in its engine's Offset, and may write the server time to the system clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/net/dialer.h"
#include "common/netip/destination.h"
#include "ntp/ntp.h"

namespace orvane::ntp {

struct Measurement {
  clock::WallTime server_time;        // the server's transmit time
  std::chrono::nanoseconds offset{};  // ((T2 - T1) + (T3 - T4)) / 2
};

// One SNTP exchange with `server` through `dialer`; T1 and T4 are read from `clock`. Fails when
// no valid answer arrives within `timeout`.
boost::asio::awaitable<Result<Measurement>> Exchange(const context::Context& ctx,
                                                     const net::DialerPtr& dialer,
                                                     const netip::Destination& server,
                                                     const clock::ClockPtr& clock,
                                                     std::chrono::seconds timeout);

// The request and the reading of an answer, for the exchange and its tests.
std::array<uint8_t, 48> Request(clock::WallTime t1);
Result<Measurement> ReadReply(std::span<const uint8_t> reply, clock::WallTime t1,
                              clock::WallTime t4);
// NTP timestamp (seconds since 1900 in the high 32 bits, fraction in the low 32).
uint64_t ToNtpTime(clock::WallTime t);
clock::WallTime FromNtpTime(uint64_t v);

// Writes the system clock; the default uses clock_settime and needs the right to set the time.
using SystemTimeWriter = std::function<Status(clock::WallTime)>;
Status SetSystemTime(clock::WallTime t);

struct ServiceOptions {
  // Where the measured offset goes (required).
  OffsetPtr offset;
  netip::Destination server;
  std::chrono::minutes interval{30};
  net::DialerPtr dialer;
  bool write_to_system = false;
  // What the exchanges read T1 and T4 from: the system's time, not the corrected one.
  clock::ClockPtr clock;  // required
  boost::asio::any_io_executor executor;
  SystemTimeWriter set_system_time = SetSystemTime;
  std::chrono::seconds timeout{5};
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceOptions o);
  void Start();
  // Cancels the task; it ends at its next wait and then sets the offset back to 0.
  void Stop();

 private:
  boost::asio::awaitable<void> Loop();
  boost::asio::awaitable<Status> Update();

  ServiceOptions opt_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  bool sync_system_time_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<clock::Timer> ticker_;
};
using ServicePtr = std::shared_ptr<Service>;

// The time service of one engine: at most one Service, replaced by each apply, writing the
// engine's offset. It measures with clock, the uncorrected one (a clock carrying the offset
// would measure the offset away).
class TimeService {
 public:
  TimeService(OffsetPtr offset, clock::ClockPtr clock, SystemTimeWriter writer = SetSystemTime)
      : offset_(std::move(offset)), clock_(std::move(clock)), writer_(std::move(writer)) {}
  ~TimeService();
  TimeService(const TimeService&) = delete;
  TimeService& operator=(const TimeService&) = delete;

  // Stops the current service (also one stopped before) and, when the address is not empty and
  // the interval is above 0, starts a new one. The address is "host:port" (an IPv6 host
  // bracketed).
  Status ReCreate(const std::string& address, int64_t interval_minutes, net::DialerPtr dialer,
                  bool write_to_system, boost::asio::any_io_executor executor);

 private:
  const OffsetPtr offset_;
  const clock::ClockPtr clock_;
  const SystemTimeWriter writer_;
  std::mutex mu_;
  ServicePtr service_;
};
using TimeServicePtr = std::shared_ptr<TimeService>;

// "host:port" of the ntp section: an IPv6 literal is bracketed.
std::string ServerAddress(const std::string& server, int64_t port);

}  // namespace orvane::ntp
