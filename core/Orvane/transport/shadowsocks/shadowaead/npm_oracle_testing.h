// Runs the npm oracle of tests/npm/block-aead (installed by scripts/setup.sh) over a batch of
// request lines and returns its answer lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::transport::shadowsocks::shadowaead::testing {

// An empty value is written as "-", so that it still shows as a field in a request line.
inline std::string HexOf(std::span<const uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s.empty() ? "-" : s;
}

// Byte i is i * m + a modulo 256, the same on every run.
inline std::vector<uint8_t> PatternBytes(size_t n, int m, int a) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * m + a) & 255);
  return b;
}

// The answers, one per request; empty (with a test failure) when the oracle cannot run.
inline std::vector<std::string> RunNpmOracle(const std::vector<std::string>& requests) {
  const char* src = std::getenv("VELORA_SOURCE_DIR");
  const std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "tests/npm/block-aead";
  if (!std::filesystem::exists(dir / "node_modules")) {
    ADD_FAILURE() << "the npm oracle is not installed in " << dir << " (run scripts/setup.sh)";
    return {};
  }
  // The process id keeps test programs running at the same time from sharing a file.
  const std::filesystem::path in = std::filesystem::temp_directory_path() /
                                   ("aead-oracle-" + std::to_string(::getpid()) + ".txt");
  {
    // The enclosing braces close the stream, so all requests are on disk before node reads them.
    std::ofstream f(in);
    for (const auto& r : requests) f << r << "\n";
  }
  // popen in mode "r" gives a pipe in one direction only, so the requests go in through the file.
  const std::string cmd = "node " + (dir / "aead.js").string() + " < " + in.string();
  std::vector<std::string> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
      // A line counts once its newline arrives; a last line cut short is dropped and shows up in
      // the size check below.
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    // pclose waits for the command to end and returns its exit status.
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  std::filesystem::remove(in);
  EXPECT_EQ(out.size(), requests.size()) << cmd;
  return out;
}

}  // namespace orvane::transport::shadowsocks::shadowaead::testing
