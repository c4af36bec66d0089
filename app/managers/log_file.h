// The program's log in a file of its data folder, where a user can find it and send it to
// support: every line the program logs, stamped with the local time, appended as it comes. When
// the file reaches its size limit it becomes "<name>.1" (the older ones move up, the oldest goes)
// and a new file starts, so the log never takes more than (keep + 1) times the limit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace velora::shell {

class RotatingLogFile {
 public:
  static constexpr int64_t kDefaultLimit = 2 * 1024 * 1024;
  static constexpr int kDefaultKeep = 3;
  // path: the log file; its folder is made when missing. The file is only for its owner.
  explicit RotatingLogFile(std::string path, int64_t limit = kDefaultLimit,
                           int keep = kDefaultKeep);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // One line (a newline is added); from any thread. False when the file cannot be written.
  bool write(std::string_view line);
  const std::string& path() const { return path_; }

 private:
  bool openLocked();
  void rotateLocked();

  std::string path_;
  int64_t limit_;
  int keep_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace velora::shell
