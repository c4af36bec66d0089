#include "constant/adapters.h"

#include <cstdio>

#include "common/jsonw/jsonw.h"

namespace orvane::constant {

std::string DelayHistory::MarshalJSON() const {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  auto days = floor<std::chrono::days>(sys_seconds(seconds(secs)));
  year_month_day ymd{days};
  auto tod = seconds(secs) - days.time_since_epoch();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()),
                        int(duration_cast<hours>(tod).count()),
                        int(duration_cast<minutes>(tod).count() % 60), int(tod.count() % 60));
  std::string stamp(buf, n);
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    stamp += fs;
  }
  stamp += 'Z';
  jsonw::Writer w;
  w.BeginObject().Key("time").String(stamp).Key("delay").Uint(delay).EndObject();
  return w.Take();
}

}  // namespace orvane::constant
