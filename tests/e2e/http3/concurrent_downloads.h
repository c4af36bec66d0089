// Ten downloads at once of a few MiB of random bytes through a core's mixed port, each checked
// by its SHA-256: the relays run on several workers while the proxy's QUIC connection reads on
// its own. Shared by the core tests of the QUIC-based proxies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {

struct DownloadFigures {
  int whole = 0;   // downloads whose digest is the blob's
  int total = 0;   // downloads counted
  std::string sizes;  // the byte count of each download, in the order they ended
  double seconds = 0;
};

// A blob of `size` random bytes (the same on every run) written as dir/blob.bin; returns it.
inline std::string WriteBlob(const TempDir& dir, size_t size) {
  std::mt19937_64 rng(20261229);
  std::string blob(size, '\0');
  for (auto& ch : blob) ch = static_cast<char>(rng());
  WriteFile(dir / "blob.bin", blob);
  return blob;
}

// `count` curl downloads at once of http://127.0.0.1:web_port/blob.bin through the HTTP proxy
// on 127.0.0.1:mixed, saved in `into`; each is compared with `want` (the blob's SHA-256 in hex).
inline DownloadFigures ConcurrentDownloads(int mixed, int web_port, const std::string& want,
                                           const TempDir& into, int count = 10,
                                           int max_secs = 90) {
  const std::string dir = into.path.string();
  const std::string cmd = "cd " + dir + " && for i in $(seq " + std::to_string(count) +
                          "); do curl -s -m " + std::to_string(max_secs) +
                          " -x http://127.0.0.1:" + std::to_string(mixed) +
                          " -o got.$i http://127.0.0.1:" + std::to_string(web_port) +
                          "/blob.bin & done; wait; for i in $(seq " + std::to_string(count) +
                          "); do if [ -f got.$i ]; then echo $(stat -c %s got.$i) "
                          "$(sha256sum < got.$i | cut -c1-64); else echo 0 none; fi; "
                          "rm -f got.$i; done";
  const auto t0 = std::chrono::steady_clock::now();
  const std::string out = ShellOutput(cmd);
  DownloadFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::istringstream lines(out);
  for (std::string size, digest; lines >> size >> digest; ++f.total) {
    f.whole += digest == want;
    f.sizes += (f.sizes.empty() ? "" : ",") + size;
  }
  return f;
}

// Ten downloads at once of the 3 MiB blob, as above, expected whole; prints the figures under
// `label` and returns them.
inline DownloadFigures ExpectTenWholeDownloads(int mixed, int web_port, const std::string& want,
                                               const TempDir& into, const std::string& label) {
  const DownloadFigures f = ConcurrentDownloads(mixed, web_port, want, into);
  EXPECT_EQ(f.total, 10);
  EXPECT_EQ(f.whole, 10) << "downloads with the right bytes, of " << f.total << "; sizes "
                         << f.sizes << " (want " << (3 << 20) << ")";
  std::cout << label << ": " << f.whole << "/" << f.total << " whole in " << f.seconds << " s\n";
  return f;
}

}  // namespace velora::e2e
