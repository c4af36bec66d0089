#include "helper/src/service/hub/log_ring.h"

#include <unistd.h>

#include <cerrno>

namespace velora::helper {

void LogRing::push_log_line(std::string line, uint32_t owner) {
  std::lock_guard lock(mu_);
  while (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.emplace_back(owner, std::move(line));
}

std::vector<std::string> LogRing::lines(uint32_t owner) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [who, line] : lines_) {
    if (who == owner) out.push_back(line);
  }
  return out;
}

std::string LogRing::joined(uint32_t owner) const {
  std::lock_guard lock(mu_);
  std::string out;
  bool first = true;
  for (const auto& [who, line] : lines_) {
    if (who != owner) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += line;
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

void pipe_core_stderr(int fd, LogRing& ring, uint32_t owner) {
  std::string pending;
  char buf[8192];
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, a broken pipe or any other read error
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!IsValidUtf8(line)) {
        ok = false;
        break;
      }
      ring.push_log_line(std::move(line), owner);
    }
    pending.erase(0, start);
  }
  // A last line without a line feed still counts as a line.
  if (ok && !pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    if (IsValidUtf8(pending)) ring.push_log_line(std::move(pending), owner);
  }
  ::close(fd);
}

}  // namespace velora::helper
