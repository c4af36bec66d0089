// VeloraHelper's command line: service mode, install and uninstall.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/service/service.h"

namespace velora::helper {

using orvane::Error;
using orvane::Result;
using orvane::Status;
namespace svc = velora::platform::service;

inline constexpr std::string_view kServiceName = "PondelHelperService";
inline constexpr std::string_view kServiceDisplayName = "VeloraHelper";
// The environment setting of the registration that names the users the helper serves beside root:
// decimal user ids separated by commas.
inline constexpr std::string_view kServedUsersVariable = "VELORA_HELPER_USERS";

// The user ids of a served-users value; nothing when it is not a comma-separated list of decimal
// user ids (an empty value is the empty list).
std::optional<std::vector<uint32_t>> parse_served_users(std::string_view text);
// The value for a list of user ids.
std::string format_served_users(const std::vector<uint32_t>& users);

// The binary path as the service registration holds it: unchanged, or, when it holds a blank, a
// tab, a line feed, a vertical tab or a double quote, quoted with the Windows command-line rules.
std::string quote_binary_path(std::string_view path);

// The console report of an error chain: "Error: <top>", then, when there are causes, an empty
// line, "Caused by:" and one line per cause. Every line ends with a line feed.
std::string format_error_report(const Error& err);

// A failed call of the service manager under a step's text: step, "IO error in winapi call", the
// operating system's error.
Error service_manager_failure(std::string step, Error os_error);

// The registration that install writes; `users` are the served users it records.
svc::ServiceConfig helper_service_config(std::string binary_path,
                                         const std::vector<uint32_t>& users = {});
svc::FailureActions helper_failure_actions();

struct CommandContext {
  svc::ServiceManagerConnector* connector = nullptr;
  svc::Clock* clock = nullptr;
  // The full path of the running executable.
  std::function<Result<std::string>()> executable_path;
  // Whether that executable may become a root service; unset: svc::CheckRootOnlyPath.
  std::function<Status(const std::string&)> check_executable;
  // The user on whose behalf install runs as root (the one who ran it through pkexec or sudo);
  // nothing when it was run by root itself.
  std::function<std::optional<uint32_t>()> invoking_user;
  // Service mode: hands the process to the service manager; returns the process exit code.
  std::function<Result<int>()> run_service;
};

Status install_service(CommandContext& ctx);
// With `environment`, the removed registration's environment settings are put there.
Status uninstall_service(svc::ServiceManager& manager, svc::Clock& clock,
                         std::vector<std::string>* environment = nullptr);
Status wait_service_deleted(svc::ServiceManager& manager, svc::Clock& clock);
Status uninstall_command(CommandContext& ctx);

// The entry: `args` are the arguments after the program's name. Returns the exit code and writes
// a failure report to `err`.
int run_helper_main(const std::vector<std::string>& args, CommandContext& ctx, std::ostream& err);

}  // namespace velora::helper
