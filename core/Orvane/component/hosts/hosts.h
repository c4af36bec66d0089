// The operating system's hosts file, read so that the names listed there resolve without DNS
// traffic (when the configuration's use-system-hosts is on).
//
// The parsed file stays in memory. A lookup looks at the file again only when the last look is
// more than 5 seconds old, and parses it again only when its modification time or size changed.
// Time comes from the injected clock, so tests move it by hand.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"

namespace orvane::component::hosts {

// The path of the system's hosts file: on Windows the system directory's "/Drivers/etc/hosts",
// elsewhere (and when the system directory is unknown) "/etc/hosts".
std::string DefaultPath();

class SystemHosts {
 public:
  SystemHosts(std::string path, clock::ClockPtr clock);

  struct Result {
    std::vector<std::string> addrs;  // address texts in file order; empty when not listed
    std::string canonical_name;      // key form of the first name of the line that listed it
  };
  Result LookupStaticHost(std::string_view host);

  const std::string& Path() const { return path_; }

 private:
  struct Entry {
    std::vector<std::string> addrs;
    std::string canonical;
  };
  void ReadHosts();

  const std::string path_;
  const clock::ClockPtr clock_;
  // One lock over the reading and every lookup: the file is small and lookups are rare next to
  // the DNS cache hits.
  std::mutex mu_;
  clock::TimePoint expire_{};
  bool read_once_ = false;
  std::string read_path_;
  std::map<std::string, Entry, std::less<>> by_name_;
  int64_t mtime_ns_ = 0;
  int64_t size_ = 0;
};

// The key form of a name: ASCII letters lowered, then absolute (a name with a dot that does not
// end with one gets a trailing dot).
std::string KeyForm(std::string_view name);

}  // namespace orvane::component::hosts
