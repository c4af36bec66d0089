/*
 * Turns the memory lines of a Linux process status file into byte counts. Get reads the whole file
 * under the configured root and hands its text to ParseProcStatus, which walks it line by line and
 * lets FieldKB pick out three keys. The parser opens no files and keeps no state between calls, so
 * it can be given text directly.
 */
#include "platform/procmem/procmem.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velora::platform {

namespace {

// "VmRSS:	  1234 kB" -> bytes.
bool FieldKB(std::string_view line, std::string_view key, uint64_t* out) {
  if (line.substr(0, key.size()) != key) return false;
  std::string_view rest = line.substr(key.size());
  size_t i = rest.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  rest = rest.substr(i);
  uint64_t v = 0;
  // Parsing ends at the first non-digit, which leaves the unit unread; *out keeps its old value
  // unless a number was found.
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc()) return false;
  *out = v * 1024;
  return true;
}

class LinuxProcMem final : public ProcMem {
 public:
  explicit LinuxProcMem(std::string root) : root_(std::move(root)) {}
  orvane::Result<ProcessMemory> Get(int32_t pid) override {
    if (pid <= 0) return orvane::Fail(orvane::Error::FromCode(std::make_error_code(std::errc::invalid_argument)));
    std::ifstream f(root_ + "/" + std::to_string(pid) + "/status");
    if (!f) {
      int e = errno ? errno : ENOENT;
      return orvane::Fail(orvane::Error::FromCode(std::error_code(e, std::generic_category())));
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return ParseProcStatus(ss.str());
  }

 private:
  std::string root_;
};

}  // namespace

orvane::Result<ProcessMemory> ParseProcStatus(std::string_view text) {
  ProcessMemory m;
  uint64_t data = 0, stk = 0;
  bool have_rss = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without the npos case nl + 1 would wrap to 0, and a last line with no newline would be
    // parsed forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (FieldKB(line, "VmRSS:", &m.rss)) have_rss = true;
    FieldKB(line, "VmData:", &data);
    FieldKB(line, "VmStk:", &stk);
  }
  // Kernel threads and zombies have no memory lines.
  if (!have_rss) {
    return orvane::Fail(orvane::Error::FromCode(std::make_error_code(std::errc::invalid_argument)));
  }
  // A missing VmData or VmStk line counts as zero; only VmRSS is required.
  m.vms = data + stk;
  return m;
}

std::unique_ptr<ProcMem> NewLinuxProcMem(std::string root) {
  return std::make_unique<LinuxProcMem>(std::move(root));
}

}  // namespace velora::platform
