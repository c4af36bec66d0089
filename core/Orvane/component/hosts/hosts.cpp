#include "component/hosts/hosts.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/netip/netip.h"

namespace orvane::component::hosts {

namespace {

constexpr auto kRecheck = std::chrono::seconds(5);
constexpr size_t kLineBuffer = 65536;

std::string AbsDomainName(std::string s) {
  if (s.find('.') != std::string::npos && s.back() != '.') s.push_back('.');
  return s;
}

std::vector<std::string_view> SplitAtBytes(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(seps, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Reads lines through a fixed buffer; a line longer than the buffer ends the reading.
class LineReader {
 public:
  explicit LineReader(FILE* f) : f_(f), buf_(kLineBuffer) {}
  bool ReadLine(std::string& line) {
    for (;;) {
      for (size_t i = start_; i < end_; ++i) {
        if (buf_[i] == '\n') {
          line.assign(buf_.data() + start_, i - start_);
          start_ = i + 1;
          return true;
        }
      }
      if (eof_) {
        if (start_ == end_) return false;
        line.assign(buf_.data() + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      // Move what is left to the front and fill the rest.
      if (start_ > 0) {
        std::copy(buf_.begin() + start_, buf_.begin() + end_, buf_.begin());
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) return false;  // a line longer than the buffer
      size_t n = std::fread(buf_.data() + end_, 1, buf_.size() - end_, f_);
      end_ += n;
      if (n == 0) eof_ = true;
    }
  }

 private:
  FILE* f_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

std::string DefaultPath() {
#ifdef _WIN32
  char dir[260];
  unsigned n = GetSystemDirectoryA(dir, sizeof dir);
  if (n > 0 && n < sizeof dir) return std::string(dir, n) + "/Drivers/etc/hosts";
#endif
  return "/etc/hosts";
}

std::string KeyForm(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return AbsDomainName(std::move(s));
}

SystemHosts::SystemHosts(std::string path, clock::ClockPtr clock)
    : path_(std::move(path)), clock_(clock::Require(std::move(clock), "system hosts")) {}

void SystemHosts::ReadHosts() {
  const auto now = clock_->Now();
  if (read_once_ && now < expire_ && read_path_ == path_ && !by_name_.empty()) return;
  struct stat st {};
  const bool stat_ok = ::stat(path_.c_str(), &st) == 0;
  int64_t mtime = 0, size = 0;
  if (stat_ok) {
    mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    size = static_cast<int64_t>(st.st_size);
    if (read_once_ && read_path_ == path_ && mtime == mtime_ns_ && size == size_) {
      expire_ = now + kRecheck;
      return;
    }
  }
  std::map<std::string, Entry, std::less<>> fresh;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_.c_str(), "rb"), &std::fclose);
  if (!f) {
    // A missing or unreadable file is an empty table; anything else keeps the old one for now.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    LineReader reader(f.get());
    std::string line;
    while (reader.ReadLine(line)) {
      std::string_view l = line;
      if (auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
      auto fields = SplitAtBytes(l, " \t\r\n");
      if (fields.size() < 2) continue;
      auto ip = netip::ParseAddr(fields[0]);
      if (!ip) continue;
      const std::string addr = ip->String();
      const std::string canonical = KeyForm(fields[1]);
      for (size_t i = 1; i < fields.size(); ++i) {
        std::string key = KeyForm(fields[i]);
        auto it = fresh.find(key);
        if (it != fresh.end()) {
          it->second.addrs.push_back(addr);
        } else {
          fresh.emplace(std::move(key), Entry{{addr}, canonical});
        }
      }
    }
  }
  expire_ = now + kRecheck;
  read_once_ = true;
  read_path_ = path_;
  by_name_ = std::move(fresh);
  mtime_ns_ = stat_ok ? mtime : 0;
  size_ = stat_ok ? size : 0;
}

SystemHosts::Result SystemHosts::LookupStaticHost(std::string_view host) {
  std::lock_guard lk(mu_);
  ReadHosts();
  if (by_name_.empty()) return {};
  auto it = by_name_.find(KeyForm(host));
  if (it == by_name_.end()) return {};
  return {it->second.addrs, it->second.canonical};
}

}  // namespace orvane::component::hosts
