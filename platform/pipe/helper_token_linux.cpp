/*
 * Works out where a user's helper token lies from the port and the user id, and reads it back.
 * ReadHelperToken hands on a text only if IsHelperToken accepts it, so callers get a well-formed
 * token or an empty string.
 */
#include "platform/pipe/helper_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "common/bytes/hex.h"
#include "common/strings/strings.h"

namespace velora::platform {

uint16_t HelperPortFromEnvironment() {
  const char* env = std::getenv("VELORA_HELPER_PORT");
  if (!env) return 47890;
  const std::string_view text(env);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number from 1 to 65535: "80x", "0" and "65536" all give 0, not the
  // default port.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return 0;
  }
  return static_cast<uint16_t>(value);
}

std::filesystem::path HelperTokenFolder(uint16_t port) {
  return std::filesystem::path("/run/velora-helper") / std::to_string(port);
}

std::filesystem::path HelperTokenFile(const std::filesystem::path& folder, uint32_t uid) {
  return folder / std::to_string(uid);
}

bool IsHelperToken(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return orvane::bytes::IsHexDigit(c) && orvane::strings::ToLower(c) == c;
         });
}

std::string ReadHelperToken(uint16_t port, uint32_t uid) {
  const auto path = HelperTokenFile(HelperTokenFolder(port), uid);
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  // One byte more than a token, so that a longer file shows: 64 characters and a newline make 65
  // bytes and are refused.
  char buf[65];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error both stop here; what was read so far must still pass
    // the check below.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  const std::string_view text(buf, got);
  return IsHelperToken(text) ? std::string(text) : std::string();
}

}  // namespace velora::platform
