// Round trip against dnspython: it builds a corpus of messages (every record kind the engine
// reads, SVCB/HTTPS parameters, EDNS0 with client subnet, escaped names), we read and write each
// one, and dnspython reads our bytes back and compares them with its own message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dns/msg/msg.h"

namespace orvane::dns {
namespace {

// The Debian interpreter, where the python3-dnspython package lives.
constexpr const char* kPython = "/usr/bin/python3";

std::string Script() {
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/fixtures/dns/dnspython_corpus.py";
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

Bytes FromHex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return b;
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(MsgDnspython, CorpusRoundTrips) {
  int status = 0;
  // g++ 12 checks the inlined std::string append against the short string's local buffer (a
  // false positive: the string has grown to hold what is appended)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  std::string corpus =
      RunCommand(std::string(kPython) + " " + Script() + " generate 600 7", &status);
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  ASSERT_EQ(status, 0) << "the corpus script failed (python3-dnspython installed?)";
  // Per process: the suite also runs from another folder at the same time.
  std::string pairs_path =
      testing::TempDir() + "dns_roundtrip_pairs_" + std::to_string(::getpid()) + ".txt";
  std::ofstream pairs(pairs_path);
  size_t count = 0;
  size_t start = 0;
  while (start < corpus.size()) {
    size_t end = corpus.find('\n', start);
    if (end == std::string::npos) end = corpus.size();
    std::string line = corpus.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    Bytes wire = FromHex(line);
    auto m = Unpack(wire);
    ASSERT_TRUE(m) << "message " << count << ": " << m.error().Text() << "\n" << line;
    auto ours = Pack(*m);
    ASSERT_TRUE(ours) << "message " << count << ": " << ours.error().Text();
    auto again = Unpack(*ours);
    ASSERT_TRUE(again) << "message " << count;
    EXPECT_EQ(*again, *m) << "message " << count;
    pairs << line << ' ' << Hex(*ours) << '\n';
    ++count;
  }
  pairs.close();
  ASSERT_EQ(count, 600u);
  // g++ 12 checks the inlined std::string append against the short string's local buffer (a
  // false positive: the string has grown to hold what is appended)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  std::string report =
      RunCommand(std::string(kPython) + " " + Script() + " check " + pairs_path, &status);
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  EXPECT_EQ(status, 0) << report;
  std::remove(pairs_path.c_str());
}

}  // namespace
}  // namespace orvane::dns
