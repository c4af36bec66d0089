// Test support: MaxMind DB fixtures written by Debian's MaxMind DB writer (through
// tests/fixtures/rules/make_mmdb.pl) and answers read back with mmdblookup.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "component/geodata/router/geotest.h"

namespace orvane::component::mmdb::mmdbtest {

inline void Make(const std::string& out, const std::string& layout) {
  std::string cmd = "perl " + geodata::geotest::SourceDir() +
                    "/tests/fixtures/rules/make_mmdb.pl '" + out + "' " + layout;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The texts (and unsigned numbers) mmdblookup prints for ip at path, in order; empty when the
// address has no record.
inline std::vector<std::string> Lookup(const std::string& file, const std::string& ip,
                                       const std::string& path = "") {
  std::string out = Run("mmdblookup --file '" + file + "' --ip " + ip + " " + path + " 2>&1");
  std::vector<std::string> values;
  if (out.find("Could not find") != std::string::npos) return values;
  static const std::regex value(
      R"re("((?:[^"\\]|\\.)*)" <utf8_string>|(\d+) <uint(?:16|32|64)>)re");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), value); it != std::sregex_iterator();
       ++it) {
    values.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return values;
}

}  // namespace orvane::component::mmdb::mmdbtest
