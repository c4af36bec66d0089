#include "helper/src/service/linux/command_line.h"

#include <algorithm>
#include <charconv>

namespace velora::helper {

namespace {

using namespace std::chrono_literals;
constexpr auto kWaitLimit = 10s;
constexpr auto kPollPause = 100ms;

Error InvalidState(uint32_t state) {
  return Error::New(fmt::format("invalid service state: {}", state));
}

bool ValidState(uint32_t state) { return !svc::StateName(state).empty(); }

std::optional<uint32_t> Code(const Error& e) { return svc::SystemErrorNumber(e); }

}  // namespace

std::string quote_binary_path(std::string_view path) {
  if (!path.empty() && path.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(path);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : path) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string format_error_report(const Error& err) {
  std::string out = "Error: " + err.Text() + "\n";
  std::vector<std::string> causes;
  for (const Error* e = &err; !e->Unwrap().empty();) {
    e = &e->Unwrap().front();
    causes.push_back(e->Text());
  }
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + causes[0] + "\n";
  } else {
    for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

Error service_manager_failure(std::string step, Error os_error) {
  return Error::Wrap(std::move(step), Error::Wrap("IO error in winapi call", std::move(os_error)));
}

std::optional<std::vector<uint32_t>> parse_served_users(std::string_view text) {
  std::vector<uint32_t> users;
  if (text.empty()) return users;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), uid);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (std::find(users.begin(), users.end(), uid) == users.end()) users.push_back(uid);
    if (comma == std::string_view::npos) return users;
    text.remove_prefix(comma + 1);
  }
}

std::string format_served_users(const std::vector<uint32_t>& users) {
  std::string out;
  for (uint32_t uid : users) out += (out.empty() ? "" : ",") + std::to_string(uid);
  return out;
}

svc::ServiceConfig helper_service_config(std::string binary_path,
                                         const std::vector<uint32_t>& users) {
  svc::ServiceConfig c;
  c.name = std::string(kServiceName);
  c.display_name = std::string(kServiceDisplayName);
  c.service_type = svc::kServiceOwnProcess;
  c.start_type = svc::kAutoStart;
  c.error_control = svc::kErrorControlNormal;
  c.binary_path = std::move(binary_path);
  if (!users.empty()) {
    std::string setting(kServedUsersVariable);
    setting.push_back('=');
    setting += format_served_users(users);
    c.environment.push_back(std::move(setting));
  }
  return c;
}

svc::FailureActions helper_failure_actions() {
  svc::FailureActions a;
  a.reset_period_s = 86400;
  a.actions.assign(3, svc::FailureAction{svc::kActionRestart, 5000});
  return a;
}

Status wait_service_deleted(svc::ServiceManager& manager, svc::Clock& clock) {
  const auto begin = clock.Now();
  for (;;) {
    auto s = manager.OpenService(kServiceName, svc::kServiceQueryStatus);
    if (!s) {
      auto code = Code(s.error());
      if (code == svc::kErrorServiceDoesNotExist) return orvane::Ok();
      if (code != svc::kErrorServiceMarkedForDelete) {
        return orvane::Fail(service_manager_failure("check helper service deletion", s.error()));
      }
    }
    s = Result<svc::ServicePtr>();  // closes the handle
    if (clock.Now() - begin >= kWaitLimit) {
      return orvane::Fail("timed out waiting for helper service deletion");
    }
    clock.Sleep(kPollPause);
  }
}

Status uninstall_service(svc::ServiceManager& manager, svc::Clock& clock,
                         std::vector<std::string>* environment) {
  auto opened = manager.OpenService(
      kServiceName, svc::kServiceDelete | svc::kServiceStop | svc::kServiceQueryStatus);
  if (!opened) {
    auto code = Code(opened.error());
    if (code == svc::kErrorServiceDoesNotExist) return orvane::Ok();
    if (code == svc::kErrorServiceMarkedForDelete) return wait_service_deleted(manager, clock);
    return orvane::Fail(service_manager_failure("open existing helper service", opened.error()));
  }
  svc::ServicePtr service = std::move(*opened);
  if (environment) {
    // What cannot be read is not kept: the new registration then serves fewer users, not more.
    if (auto env = service->QueryEnvironment(); env) *environment = std::move(*env);
  }
  const auto begin = clock.Now();
  for (;;) {
    auto state = service->QueryState();
    if (!state) {
      return orvane::Fail(
          service_manager_failure("query helper service before stopping", state.error()));
    }
    if (!ValidState(*state)) {
      return orvane::Fail(
          Error::Wrap("query helper service before stopping", InvalidState(*state)));
    }
    if (*state == svc::kStopped) break;
    if (*state != svc::kStopPending) {
      auto sent = service->Control(svc::kControlStop);
      if (!sent) {
        auto code = Code(sent.error());
        if (code == svc::kErrorServiceNotActive) break;
        if (code != svc::kErrorServiceCannotAcceptCtrl) {
          return orvane::Fail(service_manager_failure("stop helper service", sent.error()));
        }
      } else if (!ValidState(*sent)) {
        return orvane::Fail(Error::Wrap("stop helper service", InvalidState(*sent)));
      }
    }
    if (clock.Now() - begin >= kWaitLimit) {
      return orvane::Fail(fmt::format("timed out waiting for helper service to stop from {}",
                                      svc::StateName(*state)));
    }
    clock.Sleep(kPollPause);
  }
  if (auto del = service->Delete(); !del) {
    auto code = Code(del.error());
    if (code != svc::kErrorServiceDoesNotExist && code != svc::kErrorServiceMarkedForDelete) {
      return orvane::Fail(service_manager_failure("delete helper service", del.error()));
    }
  }
  service.reset();
  return wait_service_deleted(manager, clock);
}

Status install_service(CommandContext& ctx) {
  auto manager = ctx.connector->Open(svc::kManagerConnect | svc::kManagerCreateService);
  if (!manager) {
    return orvane::Fail(service_manager_failure("open Windows service manager", manager.error()));
  }
  // The service runs as root whatever file it names: a file that someone else can change (or
  // replace, through a folder of theirs) would run their code as root. Checked before anything
  // changes, so a refused install leaves the installed service as it was.
  auto exe = ctx.executable_path();
  if (!exe) return orvane::Fail(Error::Wrap("resolve helper executable path", exe.error()));
  if (auto st = ctx.check_executable ? ctx.check_executable(*exe) : svc::CheckRootOnlyPath(*exe);
      !st) {
    return orvane::Fail(Error::Wrap(
        "refusing to register a helper that users other than root can change (install Velora "
        "in a folder that only root can write, such as /opt)",
        st.error()));
  }
  std::vector<std::string> old_environment;
  if (auto st = uninstall_service(**manager, *ctx.clock, &old_environment); !st) return st;
  // The users served before stay served; the one who ran this install is added.
  std::vector<uint32_t> users;
  std::string prefix(kServedUsersVariable);
  prefix.push_back('=');
  for (const auto& setting : old_environment) {
    if (!setting.starts_with(prefix)) continue;
    if (auto old = parse_served_users(std::string_view(setting).substr(prefix.size()))) {
      users = std::move(*old);
    }
  }
  if (auto uid = ctx.invoking_user ? ctx.invoking_user() : std::nullopt;
      uid && *uid != 0 && std::find(users.begin(), users.end(), *uid) == users.end()) {
    users.push_back(*uid);
  }
  auto created = (*manager)->CreateService(
      helper_service_config(quote_binary_path(*exe), users),
      svc::kServiceStart | svc::kServiceQueryStatus | svc::kServiceChangeConfig);
  if (!created) {
    return orvane::Fail(service_manager_failure("create helper service", created.error()));
  }
  svc::ServicePtr service = std::move(*created);
  if (auto st = service->SetFailureActions(helper_failure_actions()); !st) {
    return orvane::Fail(service_manager_failure("configure helper service recovery", st.error()));
  }
  if (auto st = service->Start(); !st && Code(st.error()) != svc::kErrorServiceAlreadyRunning) {
    return orvane::Fail(service_manager_failure("start helper service", st.error()));
  }
  const auto begin = ctx.clock->Now();
  for (;;) {
    auto state = service->QueryState();
    if (!state) {
      return orvane::Fail(
          service_manager_failure("query helper service after starting", state.error()));
    }
    if (!ValidState(*state)) {
      return orvane::Fail(Error::Wrap("query helper service after starting", InvalidState(*state)));
    }
    if (*state == svc::kRunning) return orvane::Ok();
    if (*state == svc::kStopped) return orvane::Fail("helper service stopped during startup");
    if (ctx.clock->Now() - begin >= kWaitLimit) {
      return orvane::Fail(fmt::format("timed out waiting for helper service to run from {}",
                                      svc::StateName(*state)));
    }
    ctx.clock->Sleep(kPollPause);
  }
}

Status uninstall_command(CommandContext& ctx) {
  auto manager = ctx.connector->Open(svc::kManagerConnect);
  if (!manager) {
    return orvane::Fail(service_manager_failure("open Windows service manager", manager.error()));
  }
  return uninstall_service(**manager, *ctx.clock);
}

int run_helper_main(const std::vector<std::string>& args, CommandContext& ctx, std::ostream& err) {
  Status result;
  int code = 0;
  if (args.empty()) {
    auto r = ctx.run_service();
    if (!r) {
      result = orvane::Fail(Error::Wrap("IO error in winapi call", r.error()));
    } else {
      code = *r;
    }
  } else if (args[0] != "install" && args[0] != "uninstall") {
    result = orvane::Fail("unknown helper command: " + args[0]);
  } else if (args.size() > 1) {
    result = orvane::Fail("helper accepts at most one command");
  } else if (args[0] == "install") {
    result = install_service(ctx);
  } else {
    result = uninstall_command(ctx);
  }
  if (!result) {
    err << format_error_report(result.error());
    err.flush();
    return 1;
  }
  return code;
}

}  // namespace velora::helper
