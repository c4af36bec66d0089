// The in-memory ring of the helper's last log lines: the core's error output and the helper's own
// failures. Memory only; it starts empty with every run. Each line belongs to the user whose
// request or core it tells of, and a user reads only their own lines.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace velora::helper {

class LogRing {
 public:
  static constexpr size_t kCapacity = 100;

  // Appends one line of the user `owner`, dropping the oldest while the ring is full.
  void push_log_line(std::string line, uint32_t owner = 0);
  // The lines of `owner`, oldest first.
  std::vector<std::string> lines(uint32_t owner = 0) const;
  // The lines of `owner` joined with a line feed, without a trailing one.
  std::string joined(uint32_t owner = 0) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<uint32_t, std::string>> lines_;
};

// A line of the core's standard error is kept up to this many bytes (cut back to whole
// characters); the rest of a longer line is dropped, so that a stream without line feeds costs no
// more than this.
inline constexpr size_t kMaxCoreLogLine = 16 * 1024;

// Moves the core's standard error into the ring line by line, as lines of `owner`, until end of
// stream, a read error or the first line that is not valid UTF-8; then closes fd.
void pipe_core_stderr(int fd, LogRing& ring, uint32_t owner = 0);

// Whether the bytes are valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace velora::helper
