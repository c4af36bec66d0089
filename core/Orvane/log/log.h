// The engine's log.
//
// Every call publishes its message as an Event to the subscribers, whatever its level, and prints
// it on standard output when its level is at or above the current level. Publishing never waits:
// the event goes into a bounded queue (4096 events) that the fan-out thread drains, and when that
// queue is full the event is dropped and counted (DroppedEvents); the stream then carries, before
// the next event it delivers, the warning "[Log] <n> log events were dropped: a reader fell
// behind". The fan-out thread waits while any subscriber's 200-entry buffer is full, so a
// subscriber that stops reading makes the queue fill and later events drop, but never slows a
// log call. Subscribers read on threads of their
// own and keep reading until UnSubscribe returns.
//
// A call that nobody would see (no subscriber, level filtered out) returns before formatting.
//
//   log::Infoln("[DNS] resolve %s error: %s", host, err);
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/gofmt/gofmt.h"
#include "common/observable/observable.h"
#include "log/level.h"

namespace orvane::log {

// One published message: its level and its formatted text (no trailing line break).
struct Event {
  LogLevel level = LogLevel::kInfo;
  std::string payload;

  // Type is the word of the event's level.
  std::string_view Type() const { return String(level); }
  // ToJson gives {"LogLevel":"info","Payload":"..."}.
  boost::json::value ToJson() const;
};

using Subscription = observable::Subscription<Event>;

// SetLevel sets the printing threshold; Level reads it (the forwarders filter by it too).
void SetLevel(LogLevel level);
LogLevel Level();

// Subscribe starts a subscription to every future event; UnSubscribe ends it (its buffer closes,
// and the reader sees the end once it has read what was left). Unknown subscriptions are ignored.
Subscription Subscribe();
void UnSubscribe(const Subscription& sub);
// How many published events were dropped so far because the fan-out's queue was full.
uint64_t DroppedEvents();

namespace detail {
inline std::atomic<int64_t> g_level{static_cast<int64_t>(LogLevel::kInfo)};
inline std::atomic<const observable::Observable<Event>*> g_observable{nullptr};

inline bool Wanted(LogLevel level, bool* print, bool* publish) {
  *print = static_cast<int64_t>(level) >= g_level.load(std::memory_order_relaxed);
  const auto* obs = g_observable.load(std::memory_order_acquire);
  *publish = obs != nullptr && obs->HasSubscribers();
  return *print || *publish;
}

// Publishes and prints an already formatted message.
void Emit(LogLevel level, std::string message, bool print, bool publish);
// Prints at the text logger's fatal level and ends the process with exit status 1.
[[noreturn]] void Fatal(const std::string& message);
// Writes one line through the text logger ("debug", "info", "warning", "error", "fatal").
void Print(std::string_view level_word, std::string_view message);

template <class... Args>
inline void Logln(LogLevel level, std::string_view format, const Args&... args) {
  bool print, publish;
  if (!Wanted(level, &print, &publish)) return;
  Emit(level, gofmt::Sprintf(format, args...), print, publish);
}

// LogText logs a message that is already a text (it is not formatted again).
inline void LogText(LogLevel level, std::string message) {
  bool print, publish;
  if (!Wanted(level, &print, &publish)) return;
  Emit(level, std::move(message), print, publish);
}
}  // namespace detail

template <class... Args>
void Debugln(std::string_view format, const Args&... args) {
  detail::Logln(LogLevel::kDebug, format, args...);
}
template <class... Args>
void Infoln(std::string_view format, const Args&... args) {
  detail::Logln(LogLevel::kInfo, format, args...);
}
template <class... Args>
void Warnln(std::string_view format, const Args&... args) {
  detail::Logln(LogLevel::kWarning, format, args...);
}
template <class... Args>
void Errorln(std::string_view format, const Args&... args) {
  detail::Logln(LogLevel::kError, format, args...);
}
// Fatalln prints the message at fatal level, whatever the current level, publishes no event and
// ends the process with exit status 1.
template <class... Args>
[[noreturn]] void Fatalln(std::string_view format, const Args&... args) {
  detail::Fatal(gofmt::Sprintf(format, args...));
}

// Loggers for libraries that log with a list of values instead of a format: the values are joined
// as Go's default printing joins operands (a space between two operands when neither is a text)
// and logged unchanged. SingInfoToDebugLogger demotes informational messages to debug.
class SingLogger {
 public:
  template <class... A>
  void Trace(const A&... a) const {
    detail::LogText(LogLevel::kDebug, Join(a...));
  }
  template <class... A>
  void Debug(const A&... a) const {
    detail::LogText(LogLevel::kDebug, Join(a...));
  }
  template <class... A>
  void Info(const A&... a) const {
    detail::LogText(info_level_, Join(a...));
  }
  template <class... A>
  void Warn(const A&... a) const {
    detail::LogText(LogLevel::kWarning, Join(a...));
  }
  template <class... A>
  void Error(const A&... a) const {
    detail::LogText(LogLevel::kError, Join(a...));
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    detail::Fatal(Join(a...));
  }
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const {
    detail::Fatal(Join(a...));
  }

  template <class... A>
  static std::string Join(const A&... a) {
    std::string out;
    bool prev_text = false;
    bool first = true;
    (Append(out, a, first, prev_text), ...);
    return out;
  }

 protected:
  explicit constexpr SingLogger(LogLevel info_level) : info_level_(info_level) {}

 public:
  constexpr SingLogger() = default;

 private:
  template <class T>
  static void Append(std::string& out, const T& v, bool& first, bool& prev_text) {
    using D = std::decay_t<T>;
    constexpr bool kText = std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                           std::is_same_v<D, const char*> || std::is_same_v<D, char*>;
    if (!first && !prev_text && !kText) out += ' ';
    out += gofmt::Sprintf("%v", v);
    first = false;
    prev_text = kText;
  }

  LogLevel info_level_ = LogLevel::kInfo;
};

class SingInfoToDebugLogger : public SingLogger {
 public:
  constexpr SingInfoToDebugLogger() : SingLogger(LogLevel::kDebug) {}
};

inline constexpr SingLogger kSingLogger{};
inline constexpr SingInfoToDebugLogger kSingInfoToDebugLogger{};

}  // namespace orvane::log
