/*
 * Checks the path from a failed launch to the blocked-launch text, and the mapping of the
 * control's stored values. A table of failures, built as the launchers and the lifecycle would
 * raise them, runs through the three query functions while a substituted reader supplies the
 * control state.
 */
#include "app/corelink/desktop/launch_policy.h"

#include <gtest/gtest.h>

#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/launchers.h"
#include "app/corelink/desktop/lifecycle.h"

namespace velora::app {
namespace {

// Puts a cause inside a start_failed failure with no session or lease, the shape in which the
// lifecycle passes on a launcher's exception.
std::exception_ptr wrapped(std::exception_ptr cause) {
  return std::make_exception_ptr(DesktopCoreFailure("start_failed", DesktopCorePhase::starting, 3,
                                                    nullptr, nullptr, std::nullopt, cause));
}

TEST(BlockedLaunch, OsErrorOfEveryKindOfLaunchAndTheTextItGives) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    SmartAppControlState state;
    std::optional<int> osError;
    std::optional<BlockedLaunchText> text;
  };
  // Uses the one helper code whose details and message are searched for a number.
  const auto helper = [](std::string message, std::optional<json::value> details) {
    return std::make_exception_ptr(
        HelperException("processLaunchFailed", std::move(message), std::move(details)));
  };
  // The double-wrapped case proves that unwrapping repeats. The internalError case has 1260 in its
  // message yet expects nothing, because its code rules the number out.
  const Case cases[] = {
      {"direct 1260, control off",
       wrapped(std::make_exception_ptr(ProcessException("VeloraCore.exe", "refused", 1260))),
       SmartAppControlState::off, 1260, BlockedLaunchText{"coreBlockedByPolicyTip", 1260}},
      {"helper osError 577, evaluation", helper("blocked", json::object{{"osError", 577}}),
       SmartAppControlState::evaluation, 577,
       BlockedLaunchText{"coreBlockedBySmartAppControlTip", std::nullopt}},
      {"helper message suffix 225",
       helper("Core launch failed: Operation did not complete (os error 225)", std::nullopt),
       SmartAppControlState::unknown, 225, BlockedLaunchText{"coreBlockedByPolicyTip", 225}},
      {"access denied is no policy block",
       wrapped(wrapped(std::make_exception_ptr(ProcessException("VeloraCore.exe", "denied", 5)))),
       SmartAppControlState::on, 5, std::nullopt},
      {"other helper codes carry no number",
       std::make_exception_ptr(HelperException("internalError", "os error 1260")),
       SmartAppControlState::on, std::nullopt, std::nullopt},
      {"a process error without a number",
       std::make_exception_ptr(ProcessException("VeloraCore.exe", "?", 0)),
       SmartAppControlState::on, std::nullopt, std::nullopt},
  };
  // The reader is shared by the whole process, so it is copied here and put back after the loop.
  auto saved = smartAppControlStateReader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is copied into the lambda, so the reader does not depend on the loop variable.
    smartAppControlStateReader() = [s = c.state] { return s; };
    EXPECT_EQ(launchOsError(c.failure), c.osError);
    // A case expects text exactly when its number is a policy block, so the text column serves for
    // this check too.
    EXPECT_EQ(isPolicyBlockedLaunch(c.failure), c.text.has_value());
    EXPECT_EQ(blockedLaunchText(c.failure), c.text);
  }
  // EXPECT checks do not leave the test on a mismatch, so the loop still gets here.
  smartAppControlStateReader() = saved;
}

TEST(BlockedLaunch, SmartAppControlValues) {
  EXPECT_EQ(smartAppControlStateFromValue(0), SmartAppControlState::off);
  EXPECT_EQ(smartAppControlStateFromValue(1), SmartAppControlState::on);
  EXPECT_EQ(smartAppControlStateFromValue(2), SmartAppControlState::evaluation);
  // The first value past the known ones must read as unknown, like a missing value.
  EXPECT_EQ(smartAppControlStateFromValue(3), SmartAppControlState::unknown);
  EXPECT_EQ(smartAppControlStateFromValue(std::nullopt), SmartAppControlState::unknown);
  EXPECT_EQ(readSmartAppControlState(), SmartAppControlState::unknown);
}

}  // namespace
}  // namespace velora::app
