// The in-memory ring of the helper's last log lines: the core's error output and the helper's own
// failures. Memory only; it starts empty with every run.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace velora::helper {

class LogRing {
 public:
  static constexpr size_t kCapacity = 100;

  // Appends one line, dropping the oldest while the ring is full.
  void push_log_line(std::string line);
  // Every line, oldest first.
  std::vector<std::string> lines() const;
  // The lines joined with a line feed, without a trailing one.
  std::string joined() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// Moves the core's standard error into the ring line by line until end of stream, a read error or
// the first line that is not valid UTF-8; then closes fd.
void pipe_core_stderr(int fd, LogRing& ring);

// Whether the bytes are valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace velora::helper
