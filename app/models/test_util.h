// Helpers shared by the tests of the data layer.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/common.h"

namespace velora::testing {

inline std::string sourceDir() {
  // CTest names the source tree and runs tests from it.
  if (const char* d = std::getenv("VELORA_SOURCE_DIR")) return d;
  return ".";
}

inline std::string readFixture(const std::string& name) {
  std::ifstream in(sourceDir() + "/tests/fixtures/appdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects the application log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    prev_ = common::setLogSink([this](std::string_view line, common::LogLevel level) {
      lines_.emplace_back(line);
      levels_.push_back(level);
    });
  }
  ~LogCapture() { common::setLogSink(prev_); }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<common::LogLevel>& levels() const { return levels_; }

 private:
  common::LogSink prev_;
  std::vector<std::string> lines_;
  std::vector<common::LogLevel> levels_;
};

}  // namespace velora::testing
