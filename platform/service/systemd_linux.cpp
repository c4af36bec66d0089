#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "platform/service/systemd.h"
#include "platform/spawn/spawn.h"


namespace velora::platform::service {

namespace {

namespace fs = std::filesystem;

Status WriteFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return orvane::Fail(ErrnoError(errno ? errno : EIO));
  f << text;
  f.close();
  if (!f) return orvane::Fail(ErrnoError(EIO));
  return orvane::Ok();
}

class SystemdCtl {
 public:
  SystemdCtl(fs::path unit_dir, std::string systemctl)
      : unit_dir_(std::move(unit_dir)), systemctl_(std::move(systemctl)) {}

  Result<std::string> Run(std::vector<std::string> args) {
    args.insert(args.begin(), systemctl_);
    auto r = platform::RunProgram(args);
    if (!r) return orvane::Fail(r.error());
    if (r->code != 0) return orvane::Fail(ErrnoError(EIO));
    return r->output;
  }
  Result<std::string> Show(const std::string& unit, const std::string& prop) {
    return Run({"show", "-p", prop, "--value", unit});
  }
  std::string Unit(std::string_view name) const { return std::string(name) + ".service"; }
  fs::path UnitPath(std::string_view name) const { return unit_dir_ / Unit(name); }
  fs::path DropInPath(std::string_view name) const {
    return unit_dir_ / (Unit(name) + ".d") / "recovery.conf";
  }

 private:
  fs::path unit_dir_;
  std::string systemctl_;
};

class SystemdService final : public Service {
 public:
  SystemdService(std::shared_ptr<SystemdCtl> ctl, std::string name)
      : ctl_(std::move(ctl)), name_(std::move(name)) {}

  Status Start() override {
    auto state = QueryState();
    if (!state) return orvane::Fail(state.error());
    if (*state != kStopped) return orvane::Fail(SystemError(kErrorServiceAlreadyRunning));
    auto r = ctl_->Run({"start", "--no-block", ctl_->Unit(name_)});
    if (!r) return orvane::Fail(r.error());
    return orvane::Ok();
  }

  Result<uint32_t> QueryState() override {
    auto load = ctl_->Show(ctl_->Unit(name_), "LoadState");
    if (!load) return orvane::Fail(load.error());
    auto active = ctl_->Show(ctl_->Unit(name_), "ActiveState");
    if (!active) return orvane::Fail(active.error());
    if (*load == "not-found" && (*active == "inactive" || *active == "failed")) {
      return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    }
    return StateFromActiveState(*active);
  }

  Result<uint32_t> Control(uint32_t control) override {
    auto state = QueryState();
    if (!state) return state;
    if (control != kControlStop) return orvane::Fail(SystemError(kErrorCallNotImplemented));
    if (*state == kStopped) return orvane::Fail(SystemError(kErrorServiceNotActive));
    if (*state == kStartPending) return orvane::Fail(SystemError(kErrorServiceCannotAcceptCtrl));
    auto r = ctl_->Run({"stop", "--no-block", ctl_->Unit(name_)});
    if (!r) return orvane::Fail(r.error());
    return QueryState();
  }

  Status Delete() override {
    std::error_code ec;
    if (!fs::exists(ctl_->UnitPath(name_), ec)) {
      return orvane::Fail(SystemError(kErrorServiceMarkedForDelete));
    }
    (void)ctl_->Run({"disable", ctl_->Unit(name_)});
    fs::remove(ctl_->UnitPath(name_), ec);
    if (ec) return orvane::Fail(ErrnoError(ec.value()));
    fs::remove_all(ctl_->DropInPath(name_).parent_path(), ec);
    auto r = ctl_->Run({"daemon-reload"});
    if (!r) return orvane::Fail(r.error());
    return orvane::Ok();
  }

  Status SetFailureActions(const FailureActions& actions) override {
    if (auto st = WriteFile(ctl_->DropInPath(name_), SystemdRecoveryDropIn(actions)); !st) {
      return st;
    }
    auto r = ctl_->Run({"daemon-reload"});
    if (!r) return orvane::Fail(r.error());
    return orvane::Ok();
  }

  Result<std::vector<std::string>> QueryEnvironment() override {
    // systemd prints the settings separated by blanks; those with a blank of their own in
    // quotes, which ours never have.
    auto text = ctl_->Show(ctl_->Unit(name_), "Environment");
    if (!text) return orvane::Fail(text.error());
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text->size()) {
      size_t end = text->find_first_of(" \n", i);
      if (end == std::string::npos) end = text->size();
      if (end > i) out.push_back(text->substr(i, end - i));
      i = end + 1;
    }
    return out;
  }

 private:
  std::shared_ptr<SystemdCtl> ctl_;
  std::string name_;
};

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(std::shared_ptr<SystemdCtl> ctl) : ctl_(std::move(ctl)) {}

  Result<ServicePtr> OpenService(std::string_view name, uint32_t access) override {
    auto load = ctl_->Show(ctl_->Unit(name), "LoadState");
    if (!load) return orvane::Fail(load.error());
    if (*load == "not-found") {
      // A unit whose file is gone but which still runs is on its way out.
      auto active = ctl_->Show(ctl_->Unit(name), "ActiveState");
      if (active && *active != "inactive" && *active != "failed") {
        return orvane::Fail(SystemError(kErrorServiceMarkedForDelete));
      }
      return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    }
    return std::make_unique<SystemdService>(ctl_, std::string(name));
  }

  Result<ServicePtr> CreateService(const ServiceConfig& config, uint32_t access) override {
    if (auto st = WriteFile(ctl_->UnitPath(config.name), SystemdUnitFile(config)); !st) {
      return orvane::Fail(st.error());
    }
    if (auto r = ctl_->Run({"daemon-reload"}); !r) return orvane::Fail(r.error());
    if (config.start_type == kAutoStart) {
      if (auto r = ctl_->Run({"enable", ctl_->Unit(config.name)}); !r) {
        return orvane::Fail(r.error());
      }
    }
    return std::make_unique<SystemdService>(ctl_, config.name);
  }

 private:
  std::shared_ptr<SystemdCtl> ctl_;
};

// The file that a binary path of a registration names: the path is in the Windows command-line
// form, so a quoted one loses its quotes and their escaping (the doubled backslashes before a
// double quote or the closing quote, and the backslash before each double quote).
std::string UnquotedBinaryPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '"' || path.back() != '"') return std::string(path);
  std::string out;
  size_t backslashes = 0;
  for (char c : path.substr(1, path.size() - 2)) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes / 2 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes / 2, '\\');
  return out;
}

}  // namespace

std::string SystemdQuote(std::string_view word) {
  std::string out;
  bool quote = word.empty() || word.find_first_of(" \t\n\v\"'\\") != std::string_view::npos;
  if (quote) out.push_back('"');
  for (char c : word) {
    if (quote && (c == '"' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    if (quote && c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

std::string SystemdUnitFile(const ServiceConfig& config) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + config.display_name + "\n";
  text += "\n[Service]\n";
  // The helper reports its own readiness and stop through sd_notify.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  for (const auto& setting : config.environment) {
    text += "Environment=" + SystemdQuote(setting) + "\n";
  }
  text += "ExecStart=" + SystemdQuote(UnquotedBinaryPath(config.binary_path)) + "\n";
  // SIGTERM goes to the helper alone so that it can stop its core in order; whatever is left of
  // the service's processes afterwards is killed.
  text += "KillMode=mixed\n";
  if (config.start_type == kAutoStart) {
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
  }
  return text;
}

std::string SystemdRecoveryDropIn(const FailureActions& actions) {
  size_t restarts = 0;
  while (restarts < actions.actions.size() && actions.actions[restarts].type == kActionRestart) {
    ++restarts;
  }
  std::string text = "[Unit]\n";
  if (restarts > 0 && restarts == actions.actions.size()) {
    // The last action repeats for every later failure, so restarts never run out.
    text += "StartLimitIntervalSec=0\n";
  } else {
    text += fmt::format("StartLimitIntervalSec={}s\n", actions.reset_period_s);
    text += fmt::format("StartLimitBurst={}\n", restarts + 1);
  }
  text += "\n[Service]\n";
  if (restarts == 0) {
    text += "Restart=no\n";
  } else {
    // Only an end without a Stopped report counts as a failure (a crash, a kill, a time-out);
    // a run that reported Stopped with a non-zero exit code is not restarted.
    text += "Restart=on-abnormal\n";
    text += fmt::format("RestartSec={}ms\n", actions.actions[0].delay_ms);
  }
  return text;
}

uint32_t StateFromActiveState(std::string_view s) {
  if (s == "active" || s == "reloading") return kRunning;
  if (s == "activating") return kStartPending;
  if (s == "deactivating") return kStopPending;
  if (s == "inactive" || s == "failed") return kStopped;
  return 0;
}

std::string NotifyMessage(const ServiceStatus& status) {
  std::string msg;
  switch (status.state) {
    case kRunning:
      msg = "READY=1\n";
      break;
    case kStopPending:
      msg = "STOPPING=1\n";
      break;
    default:
      break;
  }
  msg += fmt::format("STATUS={}", StateName(status.state));
  if (!status.reason.empty()) {
    // One line: the message ends its fields at a line feed.
    std::string reason = status.reason;
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    msg += ": " + reason;
  }
  if (status.wait_hint_ms > 0) {
    msg += fmt::format("\nEXTEND_TIMEOUT_USEC={}", uint64_t{status.wait_hint_ms} * 1000);
  }
  if (status.state == kStopped) msg += fmt::format("\nEXIT_STATUS={}", status.exit_code);
  return msg;
}

Result<ServiceManagerPtr> SystemdServiceManager::Open(uint32_t access) {
  if (sd_booted() <= 0) return orvane::Fail(ErrnoError(ENOTCONN));
  if ((access & kManagerCreateService) && ::geteuid() != 0) {
    return orvane::Fail(ErrnoError(EACCES));
  }
  return std::make_unique<SystemdManager>(std::make_shared<SystemdCtl>(unit_dir_, systemctl_));
}

class SystemdDispatcher::Reporter final : public StatusReporter {
 public:
  explicit Reporter(SystemdDispatcher& d) : d_(d) {}
  Status SetStatus(const ServiceStatus& status) override {
    int r = sd_notify(0, NotifyMessage(status).c_str());
    if (r < 0) return orvane::Fail(ErrnoError(-r));
    if (r == 0) return orvane::Fail(SystemError(kErrorFailedServiceControllerConnect));
    if (status.state == kStopped) d_.stopped_exit_code_.store(status.exit_code);
    return orvane::Ok();
  }

 private:
  SystemdDispatcher& d_;
};

Status SystemdDispatcher::Run(std::string_view name, std::function<void()> service_main) {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (!sock || !*sock) return orvane::Fail(SystemError(kErrorFailedServiceControllerConnect));

  // Controls arrive as signals; block them in every thread so that only this one takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return orvane::Fail(ErrnoError(rc));
  }
  std::atomic<bool> done{false};
  std::thread main_thread([&] {
    service_main();
    done.store(true);
  });
  timespec tick{0, 20'000'000};
  while (!done.load()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig != SIGTERM && sig != SIGINT) continue;
    ControlHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (!handler) continue;
    handler(kControlStop);
    // After a stop the handler lets go of its context.
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }
  main_thread.join();
  {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }
  return orvane::Ok();
}

Result<StatusReporter*> SystemdDispatcher::RegisterControlHandler(std::string_view name,
                                                                  ControlHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  if (!reporter_) reporter_ = std::make_unique<Reporter>(*this);
  return reporter_.get();
}

}  // namespace velora::platform::service
