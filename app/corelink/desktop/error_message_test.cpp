// The message shown for a failure: never the debug form that what() gives the log.
#include "app/corelink/desktop/error_message.h"

#include <gtest/gtest.h>

#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/rpc.h"

namespace velora::app {
namespace {

TEST(ErrorMessageTest, TheMessageWithoutTheDebugForm) {
  // Used by two rows, once as the failure itself and once as the cause of a failed start; both
  // have to show the same text, with neither the code nor the details.
  const auto request = std::make_exception_ptr(CoreMethodException(
      "request_error", "Get \"https://sub.example/p\": unexpected EOF",
      json::value(json::object{{"providerName", "p"}})));
  struct Case {
    const char* name;
    std::exception_ptr failure;
    // The complete text expected, not a part of it, so a leaked code such as start_failed would
    // fail the row as well.
    std::string shown;
  } cases[] = {
      {"core call", request, "Get \"https://sub.example/p\": unexpected EOF"},
      {"helper", std::make_exception_ptr(HelperException("transportError", "Helper start request failed",
                                                         json::value("refused"))),
       "Helper start request failed"},
      {"start with a cause",
       std::make_exception_ptr(DesktopCoreFailure("start_failed", DesktopCorePhase::starting, 1,
                                                  nullptr, nullptr, std::nullopt, request)),
       "Get \"https://sub.example/p\": unexpected EOF"},
      {"start without a cause",
       std::make_exception_ptr(
           DesktopCoreFailure("start_failed", DesktopCorePhase::starting, 1, nullptr, nullptr)),
       "The proxy component could not be started"},
      {"plain", std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
      {"none", nullptr, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = errorMessage(c.failure);
    EXPECT_EQ(shown, c.shown) << c.name;
    // HelperException, for one, starts its what() with "HelperException(", which contains the
    // searched text; the check names the mistake directly when a debug form slips through.
    EXPECT_EQ(shown.find("Exception("), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace velora::app
