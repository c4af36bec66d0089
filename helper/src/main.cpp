// VeloraHelper: the service that starts a verified VeloraCore on the application's behalf.
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/service/linux/command_line.h"
#include "helper/src/service/linux/service_main.h"
#include "platform/service/systemd.h"

namespace velora::helper {
// The digest of the core this build accepts, written by the build.
extern const char kBuiltCoreSha256[];
}  // namespace velora::helper

int main(int argc, char** argv) {
  using namespace velora::helper;
  namespace svc = velora::platform::service;

  std::vector<std::string> args(argv + 1, argv + argc);
  // The program is the one place that picks the system clock; every part is given it.
  const orvane::clock::ClockPtr clock = orvane::clock::System();
  HelperConfig config;
  config.core.expected_sha256 = kBuiltCoreSha256;
  config.core.clock = clock;
  // Tests run the real program on a port of their own, so that a helper installed on the machine
  // (which holds the fixed port) does not stand in their way. The service never sets it.
  if (const char* port = std::getenv("VELORA_HELPER_PORT")) {
    const std::string_view text(port);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
      std::cerr << "VELORA_HELPER_PORT is not a port: " << text << "\n";
      return 2;
    }
    config.port = static_cast<uint16_t>(value);
  }
  // The users served beside root, as install recorded them in the service's registration.
  if (const char* users = std::getenv(std::string(kServedUsersVariable).c_str())) {
    auto parsed = parse_served_users(users);
    if (!parsed) {
      std::cerr << kServedUsersVariable << " is not a list of user ids: " << users << "\n";
      return 2;
    }
    config.served_users = std::move(*parsed);
  }

  svc::SystemdServiceManager manager;
  svc::SystemdDispatcher dispatcher;
  svc::ProgramClock waits(clock);
  CommandContext ctx;
  ctx.connector = &manager;
  ctx.clock = &waits;
  ctx.executable_path = []() -> Result<std::string> {
    auto exe = current_executable();
    if (!exe) return orvane::Fail(exe.error());
    return exe->string();
  };
  // pkexec and sudo name the user who asked them for root; the variables are theirs to set, as
  // no one else can start this program as root.
  ctx.invoking_user = []() -> std::optional<uint32_t> {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
      const char* value = std::getenv(name);
      if (!value || !*value) continue;
      auto users = parse_served_users(value);
      if (users && users->size() == 1) return users->front();
    }
    return std::nullopt;
  };
  ctx.run_service = [&]() -> Result<int> {
    auto st = dispatcher.Run(kServiceName, [&] {
      // A failed run shows in the Stopped report (its exit code and reason) and, for the journal,
      // on standard error.
      if (auto run = service_main(dispatcher, config); !run) {
        std::cerr << format_error_report(run.error());
        std::cerr.flush();
      }
    });
    if (!st) return orvane::Fail(st.error());
    // On Linux the exit code of the service process is what the service manager records.
    return static_cast<int>(dispatcher.StoppedExitCode());
  };
  return run_helper_main(args, ctx, std::cerr);
}
