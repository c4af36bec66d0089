// A python web server of a test whose /sum answers the SHA-256 (hex) of the download it serves.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/e2e/listener/listener_e2e.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {

// Writes script to home/web.py and runs it with a free port; once it listens, url is its address
// and want_down the digest its /sum reports (64 hex digits). Call under ASSERT_NO_FATAL_FAILURE.
inline void StartSumWeb(const TempDir& home, const char* script, std::optional<Child>& server,
                        std::string& url, std::string& want_down) {
  WriteFile(home / "web.py", script);
  const int web = FreePort();
  server.emplace(std::vector<std::string>{"python3", home / "web.py", std::to_string(web)});
  ASSERT_TRUE(WaitListening(*server, {web}));
  url = "http://127.0.0.1:" + std::to_string(web);
  want_down = listen::Shell("curl -sS --max-time 20 " + url + "/sum").out;
  while (!want_down.empty() && (want_down.back() == '\n' || want_down.back() == ' '))
    want_down.pop_back();
  ASSERT_EQ(want_down.size(), 64u) << want_down;
}

}  // namespace velora::e2e
