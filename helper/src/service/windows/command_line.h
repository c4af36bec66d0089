// VeloraHelper's command line: service mode, install and uninstall.
#pragma once

#include <functional>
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

// The binary path as the service registration holds it: unchanged, or, when it holds a blank, a
// tab, a line feed, a vertical tab or a double quote, quoted with the Windows command-line rules.
std::string quote_binary_path(std::string_view path);

// The console report of an error chain: "Error: <top>", then, when there are causes, an empty
// line, "Caused by:" and one line per cause. Every line ends with a line feed.
std::string format_error_report(const Error& err);

// A failed call of the service manager under a step's text: step, "IO error in winapi call", the
// operating system's error.
Error service_manager_failure(std::string step, Error os_error);

// The registration that install writes.
svc::ServiceConfig helper_service_config(std::string binary_path);
svc::FailureActions helper_failure_actions();

struct CommandContext {
  svc::ServiceManagerConnector* connector = nullptr;
  svc::Clock* clock = nullptr;
  // The full path of the running executable.
  std::function<Result<std::string>()> executable_path;
  // Service mode: hands the process to the service manager; returns the process exit code.
  std::function<Result<int>()> run_service;
};

Status install_service(CommandContext& ctx);
Status uninstall_service(svc::ServiceManager& manager, svc::Clock& clock);
Status wait_service_deleted(svc::ServiceManager& manager, svc::Clock& clock);
Status uninstall_command(CommandContext& ctx);

// The entry: `args` are the arguments after the program's name. Returns the exit code and writes
// a failure report to `err`.
int run_helper_main(const std::vector<std::string>& args, CommandContext& ctx, std::ostream& err);

}  // namespace velora::helper
