// Why a start of the core failed when an application-control policy refused to run it: the
// operating system's error number dug out of a failed launch (direct, through the helper, or
// wrapped in a lifecycle failure), whether that number means a policy block, and the state of the
// system's reputation-based application control.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace velora::app {

enum class SmartAppControlState { off, on, evaluation, unknown };
std::string smartAppControlStateText(SmartAppControlState s);  // "SmartAppControlState.on"

// The error numbers that mean a launch was blocked by policy: 225, 577, 1260.
bool isPolicyBlockError(int osError);

std::optional<int> launchOsError(const std::exception_ptr& failure);
bool isPolicyBlockedLaunch(const std::exception_ptr& failure);

// The state from the policy's registry value (none when missing): 0 off, 1 on, 2 evaluation.
SmartAppControlState smartAppControlStateFromValue(std::optional<long long> value);
// Reads the value through the platform; this platform has no such policy, so it reads unknown.
SmartAppControlState readSmartAppControlState();
// Replaceable for tests; by default readSmartAppControlState.
std::function<SmartAppControlState()>& smartAppControlStateReader();

// The blocked-launch text the error-text function shows: the message key and, for the policy
// text, the error number. Nothing when the failure is not a policy block.
struct BlockedLaunchText {
  std::string messageKey;  // coreBlockedBySmartAppControlTip or coreBlockedByPolicyTip
  std::optional<int> osError;
  bool operator==(const BlockedLaunchText&) const = default;
};
std::optional<BlockedLaunchText> blockedLaunchText(const std::exception_ptr& failure);

}  // namespace velora::app
