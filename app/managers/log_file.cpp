#include "app/managers/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace velora::shell {

RotatingLogFile::RotatingLogFile(std::string path, int64_t limit, int keep)
    : path_(std::move(path)), limit_(limit), keep_(keep) {}

RotatingLogFile::~RotatingLogFile() {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
}

bool RotatingLogFile::openLocked() {
  if (file_) return true;
  std::error_code ec;
  const std::filesystem::path p(path_);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    ::close(fd);
    return false;
  }
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return true;
}

void RotatingLogFile::rotateLocked() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  std::filesystem::remove(path_ + "." + std::to_string(keep_), ec);
  for (int i = keep_ - 1; i >= 1; --i) {
    std::filesystem::rename(path_ + "." + std::to_string(i), path_ + "." + std::to_string(i + 1),
                            ec);
  }
  if (keep_ > 0) {
    std::filesystem::rename(path_, path_ + ".1", ec);
  } else {
    std::filesystem::remove(path_, ec);
  }
  size_ = 0;
}

bool RotatingLogFile::write(std::string_view line) {
  char stamp[32] = {0};
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::lock_guard lock(mu_);
  const int64_t length = static_cast<int64_t>(std::string_view(stamp).size() + line.size() + 1);
  if (size_ > 0 && size_ + length > limit_) rotateLocked();
  if (!openLocked()) return false;
  const bool ok = std::fputs(stamp, file_) >= 0 &&
                  std::fwrite(line.data(), 1, line.size(), file_) == line.size() &&
                  std::fputc('\n', file_) != EOF && std::fflush(file_) == 0;
  size_ += length;
  return ok;
}

}  // namespace velora::shell
