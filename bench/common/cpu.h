// CPU time as the benchmarks measure it: this process, another process (a peer program), one
// thread, or the thread of one event loop (read on that loop's own thread).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "common/runtime/runtime.h"

namespace benchcpu {

// This process's CPU time (user and system), in seconds.
inline double Self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Another process's user and system CPU time from /proc, in seconds; 0 when it is gone.
inline std::pair<double, double> ProcessUserSystem(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');  // the name in parentheses may hold spaces
  if (close == std::string::npos || close + 2 > s.size()) return {0, 0};
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double tick = double(::sysconf(_SC_CLK_TCK));
  return {double(utime) / tick, double(stime) / tick};
}

// Another process's CPU time (user and system), in seconds; 0 when it is gone.
inline double Process(pid_t pid) {
  const auto [user, system] = ProcessUserSystem(pid);
  return user + system;
}

// The calling thread's CPU time, in seconds.
inline double Thread() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The CPU time of the thread that runs loop.
inline double Loop(orvane::runtime::EventLoop& loop) {
  std::promise<double> p;
  boost::asio::post(loop.GetExecutor(), [&p] { p.set_value(Thread()); });
  return p.get_future().get();
}

}  // namespace benchcpu
