// Test-only options of the dialer tests: the parts every dial requires, test-sized.
#pragma once

#include <memory>
#include <vector>

#include "component/dialer/dialer.h"

namespace orvane::component::dialer::testing {

// The system clock and fresh dial settings, then more (a later option wins, so a test's own
// clock or settings replace these).
inline std::vector<Option> WithTestParts(std::vector<Option> more = {}) {
  std::vector<Option> o = {WithClock(clock::System()), WithSettings(std::make_shared<Settings>())};
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

}  // namespace orvane::component::dialer::testing
