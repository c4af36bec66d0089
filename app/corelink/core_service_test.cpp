// The core link is handed every part by the program's root: one that is missing is refused when
// the link is built, instead of a process-wide stand-in (a real clock would escape the tests'
// manual clock, a second event manager would deliver to nobody).
#include "app/corelink/core_service.h"

#include <gtest/gtest.h>

#include "app/corelink/desktop/native_bridge.h"

namespace velora::app {
namespace {

TEST(CoreServiceParts, EachMissingPartIsAConstructionError) {
  ManualClock clock;
  HelperClient::Options ho;
  EXPECT_THROW(HelperClient{ho}, std::invalid_argument);
  ho.clock = &clock;
  HelperClient helper(ho);
  LinuxNativeBridge bridge;
  CoreEventManager events;
  const CoreService::Options whole{"p",   "/nonexistent/VeloraCore", &helper, &bridge, &events,
                                   &clock};
  struct Case {
    const char* missing;
    std::function<void(CoreService::Options&)> drop;
  };
  const Case cases[] = {
      {"helper", [](auto& o) { o.helper = nullptr; }},
      {"bridge", [](auto& o) { o.bridge = nullptr; }},
      {"events", [](auto& o) { o.events = nullptr; }},
      {"clock", [](auto& o) { o.clock = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    auto o = whole;
    c.drop(o);
    EXPECT_THROW(CoreService{o}, std::invalid_argument);
  }
  // With every part the link is built (and not started).
  CoreService service(whole);
  EXPECT_EQ(service.lifecycle().state().phase, DesktopCorePhase::idle);
}

}  // namespace
}  // namespace velora::app
