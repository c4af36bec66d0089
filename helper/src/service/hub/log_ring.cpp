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

namespace {

// Drops the bytes of a character that a cut left incomplete at the end.
void CutToWholeCharacters(std::string& s) {
  size_t i = s.size();
  size_t continuation = 0;
  while (continuation < 3 && i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > continuation + 1) s.resize(i - 1);
}

}  // namespace

void pipe_core_stderr(int fd, LogRing& ring, uint32_t owner) {
  std::string line;
  bool cut = false;  // the line reached its limit and the rest of it is dropped
  // Whether the line may go on: it is valid UTF-8 (then it is in the ring) or the stream stops.
  auto finish = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (cut) CutToWholeCharacters(line);
    if (!IsValidUtf8(line)) return false;
    ring.push_log_line(std::move(line), owner);
    line.clear();
    cut = false;
    return true;
  };
  char buf[8192];
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, a broken pipe or any other read error
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (ok) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      const size_t room = kMaxCoreLogLine - line.size();
      line.append(part.substr(0, room));
      if (part.size() > room) cut = true;
      if (nl == std::string_view::npos) break;
      ok = finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed still counts as a line.
  if (ok && !line.empty()) (void)finish();
  ::close(fd);
}

}  // namespace velora::helper
