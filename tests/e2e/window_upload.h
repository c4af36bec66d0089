// What the long-path window tests share: the upload through the proxy, checked whole and faster
// than one stream held at its first receive window (1,572,864 bytes) could carry over a path that
// delays each datagram `delay_ms` each way.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/e2e/tls_site.h"

namespace velora::e2e {

inline void ExpectUploadOutrunsFirstWindow(int proxy_port, const TransferWeb& xfer,
                                           const TempDir& home, int delay_ms, const std::string& hop) {
  const TimedUpload up = UploadThroughProxy(proxy_port, xfer, home);
  EXPECT_EQ(up.digest, Sha256Hex(xfer.up)) << "the upload differs after the " << hop << " hop";
  ASSERT_EQ(up.sent, static_cast<double>(xfer.up.size())) << up.out;
  ASSERT_GT(up.took, 0.0) << up.out;
  const double rate = up.sent / up.took;
  // The most one stream can carry held at its first window, with nothing but the path's delay.
  const double first_window_cap = 1572864.0 / (2 * delay_ms / 1000.0);
  ::testing::Test::RecordProperty("upload_MBps", std::to_string(rate / 1e6));
  std::printf("upload %.1f MB in %.2f s: %.1f MB/s (first-window cap %.1f MB/s)\n", up.sent / 1e6, up.took,
              rate / 1e6, first_window_cap / 1e6);
  EXPECT_GT(rate, first_window_cap) << "the upload stays held at the first stream window";
}

}  // namespace velora::e2e
