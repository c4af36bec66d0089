// The pipe session of the core: one connection to the application, one writer at a time.
//
// Every frame to the application goes through Send, which holds the send lock for the whole
// frame so that frames never interleave. A frame is either written whole or the connection is
// given up: once its first byte is out, a write time-out moves the deadline on by ten seconds
// and the write goes on, for as long as the pipe stays open.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/gofmt/gofmt.h"
#include "core/host/frame.h"

namespace velora::core {

using platform::PipeConnPtr;

class Session {
 public:
  // Where the session's texts go: standard error, and the engine log's error level.
  struct Sinks {
    std::function<void(std::string_view)> stderr_line;  // text without the line feed
    std::function<void(std::string_view)> engine_error;
  };
  // Called with each decoded frame payload, on the reading thread; must not block.
  using FrameHandler = std::function<void(std::string payload)>;

  // Write deadlines are set on `clock`, the clock the pipe connections read them on.
  Session(orvane::clock::ClockPtr clock, Sinks sinks, bool debug,
          std::chrono::milliseconds write_step = std::chrono::seconds(10));

  // Serves conn until the pipe session is over: reads frames and hands each to on_frame.
  void Serve(PipeConnPtr conn, const FrameHandler& on_frame);

  // Writes one frame to the current connection; failures go to standard error only.
  void Send(std::string_view payload);

  // Logs through the engine log, and to standard error as "[ERROR] ..." in debug mode.
  template <class... Args>
  void LogError(std::string_view format, const Args&... args) {
    LogErrorText(orvane::gofmt::Sprintf(format, args...));
  }
  // Writes "[ERROR] ..." to standard error, only the first of a run of delivery errors.
  template <class... Args>
  void LogDeliveryError(std::string_view format, const Args&... args) {
    if (delivery_error_.exchange(true)) return;
    sinks_.stderr_line("[ERROR] " + orvane::gofmt::Sprintf(format, args...));
  }

  void LogErrorText(const std::string& text);
  // Closes the current connection, which ends Serve.
  void CloseCurrent();

 private:
  const orvane::clock::ClockPtr clock_;
  Sinks sinks_;
  const bool debug_;
  const std::chrono::milliseconds write_step_;
  std::mutex send_mu_;  // taken before conn_mu_
  std::mutex conn_mu_;
  PipeConnPtr conn_;
  std::atomic<bool> delivery_error_{false};
};

}  // namespace velora::core
