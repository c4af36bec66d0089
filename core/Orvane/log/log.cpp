#include "log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

namespace orvane::log {
namespace {

// How many published events may wait for the fan-out. Room for a burst of a few thousand lines
// (thousands of connections opening at once each log one) while a forwarder catches up; beyond
// that, events are dropped and counted rather than making a logger wait.
constexpr size_t kPublishQueue = 4096;

// The log's process-wide state. It is made on first use and never torn down: its fan-out thread
// runs until the process ends, so that no exit path waits for it.
struct State {
  observable::Mailbox<Event> queue{kPublishQueue};
  // Read by the fan-out thread only: the dropped count already reported, and the event that
  // waits behind a report.
  uint64_t reported = 0;
  std::optional<Event> behind_report;
  observable::Observable<Event> events{[this] { return Next(); }};

  // The next event for the subscribers. When events were dropped since the last one, a warning
  // that says how many goes first, so a reader sees the gap in the stream.
  std::optional<Event> Next() {
    if (behind_report) return std::exchange(behind_report, std::nullopt);
    auto ev = queue.Take();
    if (!ev) return ev;
    const uint64_t dropped = queue.Dropped();
    if (dropped == reported) return ev;
    const uint64_t lost = dropped - reported;
    reported = dropped;
    behind_report = std::move(ev);
    return Event{LogLevel::kWarning,
                 gofmt::Sprintf("[Log] %d log events were dropped: a reader fell behind", lost)};
  }
};

State& GetState() {
  static State* state = [] {
    auto* s = new State();
    detail::g_observable.store(&s->events, std::memory_order_release);
    return s;
  }();
  return *state;
}

// Full timestamp with nanoseconds and the local zone: 2024-05-01T10:00:00.123456789+02:00.
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ns.count() / 1'000'000'000);
  const long frac = static_cast<long>(ns.count() % 1'000'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    zone = fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

boost::json::value Event::ToJson() const {
  boost::json::object o;
  o["LogLevel"] = String(level);
  o["Payload"] = payload;
  return o;
}

void SetLevel(LogLevel level) {
  detail::g_level.store(static_cast<int64_t>(level), std::memory_order_relaxed);
}

LogLevel Level() { return static_cast<LogLevel>(detail::g_level.load(std::memory_order_relaxed)); }

Subscription Subscribe() {
  // The log's observable never closes, so subscribing cannot fail.
  return GetState().events.Subscribe().value();
}

void UnSubscribe(const Subscription& sub) { GetState().events.UnSubscribe(sub); }

uint64_t DroppedEvents() { return GetState().queue.Dropped(); }

namespace detail {

void Emit(LogLevel level, std::string message, bool print, bool publish) {
  if (publish) {
    (void)GetState().queue.TrySend(Event{level, print ? message : std::move(message)});
  }
  if (print && level < LogLevel::kSilent) Print(String(level), message);
}

void Print(std::string_view level_word, std::string_view message) {
  // One write per line, so lines from many threads never interleave.
  std::string line =
      fmt::format("time=\"{}\" level={} msg={}\n", Timestamp(), level_word, gofmt::Quote(message));
  WriteAll(STDOUT_FILENO, line);
}

void Fatal(const std::string& message) {
  Print("fatal", message);
  // No static destructors: other threads may still be running engine code.
  std::_Exit(1);
}

}  // namespace detail
}  // namespace orvane::log
