// A test suite whose tests share one folder of certificates (MakeCerts), made once for the suite.
#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/peers.h"

namespace velora::e2e {

class CertSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ok_ = MakeCerts(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static inline TempDir* dir_ = nullptr;
  // Whether the certificates were made (a suite that makes more of its own clears it on failure).
  static inline bool ok_ = false;
};

}  // namespace velora::e2e
