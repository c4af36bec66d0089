#include "core/host/host.h"

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <sstream>

namespace velora::core {

namespace {

using orvane::gofmt::Sprintf;

std::string StackText() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  std::string s = os.str();
  if (s.size() > 4096) s.resize(4096);
  return s;
}

std::string FaultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

orvane::Status NeedWord(std::optional<std::string>& field, std::initializer_list<const char*> words,
                        const char* what) {
  if (!field) return {};
  std::string lower;
  for (char c : *field) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char* w : words) {
    if (lower == w) {
      field = lower;
      return {};
    }
  }
  return orvane::Fail(orvane::Errorf("invalid %s: %s", what, *field));
}

template <class T>
orvane::Status ReadOpt(const ArgReader& r, std::string_view key, std::optional<T>& out) {
  if (const json::value* v = r.Find(key); !v || v->is_null()) return {};
  T val{};
  if (auto s = r.Read(key, val); !s) return s;
  out = std::move(val);
  return {};
}

orvane::Status DecodeUpdate(const json::value& v, UpdateParams& p) {
  ArgReader r(v);
  if (auto s = r.Object(); !s) return s;
  if (const json::value* tun = r.Find("tun"); tun && !tun->is_null()) {
    ArgReader t(*tun);
    if (auto s = t.Object(); !s) return s;
    TunParams tp;
    orvane::Status s = t.Read("enable", tp.enable);
    if (s) s = ReadOpt(t, "device", tp.device);
    if (s) s = ReadOpt(t, "stack", tp.stack);
    if (s) s = ReadOpt(t, "dns-hijack", tp.dns_hijack);
    if (s) s = ReadOpt(t, "auto-route", tp.auto_route);
    if (s) s = ReadOpt(t, "route-address", tp.route_address);
    if (s) s = NeedWord(tp.stack, {"gvisor", "system", "mixed"}, "tun stack");
    if (!s) return s;
    p.tun = std::move(tp);
  }
  orvane::Status s = ReadOpt(r, "allow-lan", p.allow_lan);
  if (s) s = ReadOpt(r, "mixed-port", p.mixed_port);
  if (s) s = ReadOpt(r, "find-process-mode", p.find_process_mode);
  if (s) s = ReadOpt(r, "mode", p.mode);
  if (s) s = ReadOpt(r, "log-level", p.log_level);
  if (s) s = ReadOpt(r, "ipv6", p.ipv6);
  if (s) s = ReadOpt(r, "tcp-concurrent", p.tcp_concurrent);
  if (s) s = ReadOpt(r, "external-controller", p.external_controller);
  if (s) s = ReadOpt(r, "unified-delay", p.unified_delay);
  if (s) s = ReadOpt(r, "authentication", p.authentication);
  if (s) s = ReadOpt(r, "geo-auto-update", p.geo_auto_update);
  if (s) s = ReadOpt(r, "geo-update-interval", p.geo_update_interval);
  if (s) s = NeedWord(p.find_process_mode, {"always", "strict", "off"}, "find-process-mode");
  if (s) s = NeedWord(p.mode, {"global", "rule", "direct"}, "mode");
  if (s) s = NeedWord(p.log_level, {"debug", "info", "warning", "error", "silent"}, "log-level");
  return s;
}

}  // namespace

CoreHost::CoreHost(Engine& engine, Session& session, EventQueues& events,
                   std::function<void(int)> exit_process)
    : engine_(engine), session_(session), events_(events), exit_process_(std::move(exit_process)) {
  BuildTable();
}

CoreHost::~CoreHost() {
  StopLog();
  Drain();
}

bool CoreHost::Spawn(std::function<void()> task) {
  {
    std::lock_guard lk(tasks_mu_);
    ++running_tasks_;
  }
  auto finished = [this] {
    std::lock_guard lk(tasks_mu_);
    if (--running_tasks_ == 0) tasks_cv_.notify_all();
  };
  try {
    start_thread_([task = std::move(task), finished] {
      task();
      finished();
    });
  } catch (const std::exception& e) {
    // The task never runs: it must not stay counted, or the drain would wait for it forever.
    finished();
    session_.LogError("cannot start a task: %v", std::string(e.what()));
    return false;
  }
  return true;
}

void CoreHost::Drain() {
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [this] { return running_tasks_ == 0; });
}

void CoreHost::OnFrame(std::string payload) {
  auto call = DecodeMethodCall(payload);
  if (!call) {
    session_.LogError("server unmarshal error: %v (data: %q)", call.error(), payload);
    return;
  }
  Response response(call->id, [this](std::string bytes) { session_.Send(bytes); });
  if (!Spawn([this, call = std::move(*call), response] { HandleMethodCall(call, response); })) {
    response.Failure(codes::kInternalError, "cannot start a task");
  }
}

void CoreHost::HandleMethodCall(const MethodCall& call, const Response& response) {
  if (call.method == "crash") {
    std::fputs("handle invoke crash\n", stderr);
    exit_process_(2);
    return;
  }
  try {
    auto it = table_.find(call.method);
    if (it == table_.end()) {
      response.NotImplemented(call.method);
      return;
    }
    it->second(call, response);
  } catch (...) {
    std::string fault = FaultText(std::current_exception());
    session_.LogError("panic in handleMethodCall(%s): %v\n%s", call.method, fault, StackText());
    response.Failure(codes::kInternalError, Sprintf("internal panic: %v", fault));
  }
}

template <class T>
bool CoreHost::DecodeArguments(const MethodCall& call, const Response& response, T& target,
                               const std::function<orvane::Status(const json::value&, T&)>& decode) {
  Error err;
  if (!call.arguments || call.arguments->is_null()) {
    err = Error::New("missing arguments");
  } else if (auto s = decode(*call.arguments, target); !s) {
    err = s.error();
  }
  if (!err) return true;
  response.Failure(codes::kInvalidArguments,
                   Sprintf("invalid arguments for %s: %v", call.method, err));
  return false;
}

void CoreHost::SafeGo(const Response& response, std::function<void()> work) {
  bool started = Spawn([this, response, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      std::string fault = FaultText(std::current_exception());
      session_.LogError("panic in async handler: %v\n%s", fault, StackText());
      response.Failure(codes::kInternalError, Sprintf("internal panic: %v", fault));
    }
  });
  if (!started) response.Failure(codes::kInternalError, "cannot start a task");
}

bool CoreHost::SafeGoDetached(std::string name, std::function<void()> work) {
  return Spawn([this, name = std::move(name), work = std::move(work)] {
    try {
      work();
    } catch (...) {
      session_.LogError("panic in %s: %v\n%s", name, FaultText(std::current_exception()),
                        StackText());
    }
  });
}

void CoreHost::BuildTable() {
  using S = orvane::Status;
  auto no_args = [](std::function<json::value()> f) {
    return [f](const MethodCall&, const Response& r) { r.Success(f()); };
  };
  auto string_arg = [this](std::function<void(const std::string&, const Response&)> f) {
    return [this, f](const MethodCall& c, const Response& r) {
      std::string arg;
      if (!DecodeArguments<std::string>(c, r, arg, [](const json::value& v, std::string& out) -> S {
            auto s = ArgString(v);
            if (!s) return orvane::Fail(s.error());
            out = *s;
            return {};
          }))
        return;
      f(arg, r);
    };
  };
  auto bool_arg = [this](std::function<void(bool, const Response&)> f) {
    return [this, f](const MethodCall& c, const Response& r) {
      bool arg = false;
      if (!DecodeArguments<bool>(c, r, arg, [](const json::value& v, bool& out) -> S {
            auto b = ArgBool(v);
            if (!b) return orvane::Fail(b.error());
            out = *b;
            return {};
          }))
        return;
      f(arg, r);
    };
  };

  table_["initBrannoc"] = [this](const MethodCall& c, const Response& r) {
    InitParams p;
    if (!DecodeArguments<InitParams>(c, r, p, [](const json::value& v, InitParams& out) -> S {
          ArgReader a(v);
          S s = a.Object();
          if (s) s = a.Read("home-dir", out.home_dir);
          if (s) s = a.Read("version", out.version);
          return s;
        }))
      return;
    {
      std::lock_guard lk(config_mu_);
      engine_.SetHomeDir(p.home_dir);
      initialized_.store(true);
    }
    r.Success(true);
  };
  table_["getIsInit"] = no_args([this] { return json::value(initialized_.load()); });
  table_["forceGc"] = no_args([this] {
    engine_.ForceGC();
    return json::value(true);
  });
  table_["shutdown"] = no_args([this] {
    HandleShutdown();
    return json::value(true);
  });
  table_["validateConfig"] = string_arg([this](const std::string& path, const Response& r) {
    r.Success(json::value(engine_.ValidateConfig(path)));
  });
  table_["updateConfig"] = [this](const MethodCall& c, const Response& r) {
    UpdateParams p;
    if (!DecodeArguments<UpdateParams>(c, r, p, DecodeUpdate)) return;
    std::string result;
    {
      std::lock_guard lk(config_mu_);
      result = engine_.UpdateConfig(p);
    }
    r.Success(json::value(result));
  };
  table_["setupConfig"] = [this](const MethodCall& c, const Response& r) {
    SetupParams p;
    p.test_url = kDefaultTestURL;
    if (!DecodeArguments<SetupParams>(c, r, p, [](const json::value& v, SetupParams& out) -> S {
          ArgReader a(v);
          S s = a.Object();
          if (s) s = a.Read("selected-map", out.selected_map);
          if (s) s = a.Read("test-url", out.test_url);
          return s;
        }))
      return;
    if (!initialized_.load()) {
      r.Success(json::value("not initialized"));
      return;
    }
    std::string result;
    {
      std::lock_guard lk(config_mu_);
      test_url_ = p.test_url;
      std::lock_guard sel(selection_mu_);
      result = engine_.SetupConfig(p);
    }
    r.Success(json::value(result));
  };
  table_["getConfig"] = string_arg([this](const std::string& path, const Response& r) {
    auto cfg = engine_.GetConfig(path);
    if (!cfg) {
      r.Failure(codes::kCoreError, cfg.error().Text());
      return;
    }
    r.Success(std::move(*cfg));
  });
  table_["getProxies"] = no_args([this] { return engine_.Proxies(); });
  table_["changeProxy"] = [this](const MethodCall& c, const Response& r) {
    std::pair<std::string, std::string> p;
    if (!DecodeArguments<std::pair<std::string, std::string>>(
            c, r, p, [](const json::value& v, std::pair<std::string, std::string>& out) -> S {
              ArgReader a(v);
              S s = a.Object();
              if (s) s = a.Read("group-name", out.first);
              if (s) s = a.Read("proxy-name", out.second);
              return s;
            }))
      return;
    SafeGo(r, [this, p, r] {
      std::lock_guard sel(selection_mu_);
      r.Success(json::value(engine_.ChangeProxy(p.first, p.second)));
    });
  };
  table_["getTraffic"] = bool_arg([this](bool proxied, const Response& r) {
    r.Success(engine_.Traffic(proxied, false));
  });
  table_["getTotalTraffic"] = bool_arg([this](bool proxied, const Response& r) {
    r.Success(engine_.Traffic(proxied, true));
  });
  table_["resetTraffic"] = no_args([this] {
    engine_.ResetTraffic();
    return json::value(true);
  });
  table_["asyncTestDelay"] = [this](const MethodCall& c, const Response& r) {
    struct Params {
      std::string proxy, url;
      int64_t timeout = 0;
    } p;
    if (!DecodeArguments<Params>(c, r, p, [](const json::value& v, Params& out) -> S {
          ArgReader a(v);
          S s = a.Object();
          if (s) s = a.Read("proxy-name", out.proxy);
          if (s) s = a.Read("test-url", out.url);
          if (s) s = a.Read("timeout", out.timeout);
          return s;
        }))
      return;
    SafeGo(r, [this, p, r] {
      std::string url = p.url;
      if (url.empty()) {
        std::lock_guard lk(config_mu_);
        url = test_url_;
      }
      if (url.empty()) url = kDefaultTestURL;
      json::object delay;
      delay["url"] = url;
      delay["name"] = p.proxy;
      delay["value"] = -1;
      auto limit = std::chrono::milliseconds(p.timeout > 0 ? p.timeout : 5000);
      {
        std::unique_lock lk(slot_mu_);
        if (!slot_cv_.wait_for(lk, limit, [this] { return free_slots_ > 0; })) {
          r.Success(nullptr);
          return;
        }
        --free_slots_;
      }
      auto release = [this] {
        {
          std::lock_guard lk(slot_mu_);
          ++free_slots_;
        }
        slot_cv_.notify_one();
      };
      std::optional<int64_t> ms;
      try {
        ms = engine_.TestDelay(p.proxy, url, limit);
      } catch (...) {
        release();
        throw;
      }
      release();
      if (!ms) {
        ReportMissingDelayTestProxy(p.proxy);
      } else if (*ms > 0) {
        delay["value"] = *ms;
      }
      r.Success(std::move(delay));
    });
  };
  table_["getConnections"] = no_args([this] { return engine_.Connections(); });
  table_["closeConnections"] = no_args([this] {
    engine_.CloseConnections();
    return json::value(true);
  });
  table_["resetConnections"] = no_args([this] {
    engine_.ResetConnections();
    return json::value(true);
  });
  table_["closeConnection"] = string_arg([this](const std::string& id, const Response& r) {
    r.Success(json::value(engine_.CloseConnection(id)));
  });
  table_["getExternalProviders"] = no_args([this] { return engine_.ExternalProviders(); });
  table_["getExternalProvider"] = string_arg([this](const std::string& name, const Response& r) {
    r.Success(engine_.ExternalProvider(name));
  });
  table_["updateExternalProvider"] = string_arg([this](const std::string& name, const Response& r) {
    SafeGo(r, [this, name, r] {
      ProviderUpdate(name, r, [this, name] { return engine_.UpdateProvider(name); });
    });
  });
  table_["sideLoadExternalProvider"] = [this](const MethodCall& c, const Response& r) {
    std::pair<std::string, std::string> p;
    if (!DecodeArguments<std::pair<std::string, std::string>>(
            c, r, p, [](const json::value& v, std::pair<std::string, std::string>& out) -> S {
              ArgReader a(v);
              S s = a.Object();
              if (s) s = a.Read("providerName", out.first);
              if (s) s = a.Read("data", out.second);
              return s;
            }))
      return;
    SafeGo(r, [this, p, r] {
      ProviderUpdate(p.first, r, [this, p] { return engine_.SideLoadProvider(p.first, p.second); });
    });
  };
  table_["updateGeoData"] = string_arg([this](const std::string& kind, const Response& r) {
    if (kind != "MMDB" && kind != "ASN" && kind != "GEOIP" && kind != "GEOSITE") {
      session_.LogError("updateGeoData: unknown geo resource %q", kind);
      r.Success(json::value("unknown geo resource: " + kind));
      return;
    }
    if (!ClaimUpdate("geo:" + kind)) {
      r.Success(json::value("geo update already in progress: " + kind));
      return;
    }
    bool started = SafeGoDetached("updateGeoData(" + kind + ")", [this, kind] {
      struct Release {
        CoreHost* h;
        std::string key;
        ~Release() { h->ReleaseUpdate(key); }
      } release{this, "geo:" + kind};
      if (Error err = engine_.UpdateGeoData(kind))
        session_.LogError("updateGeoData(%s) error: %v", kind, err);
    });
    if (!started) {
      ReleaseUpdate("geo:" + kind);
      r.Success(json::value("cannot start a task"));
      return;
    }
    r.Success(json::value(""));
  });
  table_["startLog"] = no_args([this] {
    StartLog();
    return json::value(true);
  });
  table_["stopLog"] = no_args([this] {
    StopLog();
    return json::value(true);
  });
  table_["startListener"] = no_args([this] {
    std::lock_guard lk(config_mu_);
    listeners_started_.store(true);
    engine_.StartListeners();
    engine_.ResetConnections();
    return json::value(true);
  });
  table_["stopListener"] = no_args([this] {
    std::lock_guard lk(config_mu_);
    listeners_started_.store(false);
    engine_.StopListeners();
    engine_.ResetConnections();
    return json::value(true);
  });
  table_["getMemory"] = [this](const MethodCall&, const Response& r) {
    SafeGo(r, [this, r] { r.Success(json::value(engine_.Memory())); });
  };
  table_["clearEffect"] = [this](const MethodCall& c, const Response& r) {
    int64_t id = 0;
    if (!DecodeArguments<int64_t>(c, r, id, [](const json::value& v, int64_t& out) -> S {
          auto n = ArgInt64(v);
          if (!n) return orvane::Fail(n.error());
          out = *n;
          return {};
        }))
      return;
    SafeGo(r, [this, id, r] {
      if (!initialized_.load()) {
        r.Success(json::value("not initialized"));
        return;
      }
      r.Success(json::value(engine_.ClearEffect(id)));
    });
  };
}

void CoreHost::HandleShutdown() {
  StopLog();
  {
    std::lock_guard lk(config_mu_);
    listeners_started_.store(false);
    engine_.StopListeners();
    engine_.Shutdown();
    initialized_.store(false);
  }
  engine_.ForceGC();
}

void CoreHost::ReleaseOnExit(std::chrono::milliseconds limit) {
  if (!initialized_.load()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([this, done] {
    HandleShutdown();
    done->set_value();
  }).detach();
  if (fut.wait_for(limit) != std::future_status::ready)
    std::fputs("[ERROR] core cleanup did not finish before exit\n", stderr);
}

void CoreHost::StartLog() {
  std::shared_ptr<LogSubscription> sub;
  {
    std::lock_guard lk(log_mu_);
    if (log_sub_) log_sub_->Close();
    log_sub_ = engine_.SubscribeLog();
    sub = log_sub_;
  }
  // Without its reader the subscription would hold the log fan-out back.
  if (!Spawn([this, sub] { LogTask(sub); })) sub->Close();
}

void CoreHost::StopLog() {
  std::lock_guard lk(log_mu_);
  if (log_sub_) log_sub_->Close();
  log_sub_.reset();
}

void CoreHost::LogTask(std::shared_ptr<LogSubscription> sub) {
  while (auto ev = sub->Next()) {
    if (static_cast<int>(ev->level) < static_cast<int>(engine_.CurrentLogLevel())) continue;
    json::object data;
    data["LogLevel"] = LogLevelWord(ev->level);
    data["Payload"] = std::move(ev->payload);
    events_.Push(Message{"log", json::value(std::move(data))});
  }
  std::lock_guard lk(log_mu_);
  if (log_sub_ == sub) log_sub_.reset();
}

bool CoreHost::ClaimUpdate(const std::string& key) {
  std::lock_guard lk(claim_mu_);
  return updating_.insert(key).second;
}

void CoreHost::ReleaseUpdate(const std::string& key) {
  std::lock_guard lk(claim_mu_);
  updating_.erase(key);
  hook_claims_.erase(key);
}

void CoreHost::ProviderUpdate(const std::string& name, const Response& r,
                              const std::function<std::optional<Error>()>& update) {
  json::object details;
  details["providerName"] = name;
  std::string key = "provider:" + name;
  if (!engine_.HasExternalProvider(name)) {
    r.Failure(codes::kProviderNotFound, "external provider does not exist", details);
    return;
  }
  if (!ClaimUpdate(key)) {
    r.Failure(codes::kProviderUpdating, "external provider is updating", details);
    return;
  }
  std::optional<Error> result;
  try {
    result = update();
  } catch (...) {
    ReleaseUpdate(key);
    throw;
  }
  ReleaseUpdate(key);
  if (!result) {
    r.Failure(codes::kProviderNotFound, "external provider does not exist", details);
    return;
  }
  if (!*result) {
    r.Success(json::value(""));
    return;
  }
  const std::string& text = result->Text();
  const char* code = codes::kProviderUpdateError;
  if (text.size() > 3 && text[3] == ' ' && std::isdigit(static_cast<unsigned char>(text[0])) &&
      std::isdigit(static_cast<unsigned char>(text[1])) &&
      std::isdigit(static_cast<unsigned char>(text[2]))) {
    int status = std::stoi(text.substr(0, 3));
    if (status >= 100 && status <= 599) code = codes::kRequestBadResponse;
  } else if (result->Timeout() || result->Code()) {
    code = codes::kRequestError;
  }
  r.Failure(code, text, details);
}

void CoreHost::ReportMissingDelayTestProxy(const std::string& name) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t last = missing_report_ns_.load();
  if (last != 0 && now - last < 1'000'000'000) return;
  if (missing_report_ns_.compare_exchange_strong(last, now))
    session_.LogError("delay test: %q is not part of the applied config", name);
}

void CoreHost::OnDelay(const std::string& url, const std::string& name, uint16_t delay_ms) {
  json::object d;
  d["url"] = url;
  d["name"] = name;
  d["value"] = delay_ms == 0 ? -1 : static_cast<int>(delay_ms);
  events_.Push(Message{"delay", json::value(std::move(d))});
}

void CoreHost::OnProviderLoaded(const std::string& name) {
  events_.Push(Message{"loaded", json::value(name)});
}

void CoreHost::OnGeoUpdate(const std::string& kind, bool updating, bool skipped, const Error& err) {
  std::string key = "geo:" + kind;
  {
    std::lock_guard lk(claim_mu_);
    if (updating) {
      if (updating_.insert(key).second) hook_claims_.insert(key);
    } else if (hook_claims_.erase(key)) {
      updating_.erase(key);
    }
  }
  json::object s;
  s["type"] = kind;
  s["updating"] = updating;
  if (skipped) s["skipped"] = true;
  if (err) s["error"] = err.Text();
  events_.Push(Message{"geoUpdate", json::value(std::move(s))});
}

void CoreHost::OnConnection(std::function<json::value()> tracker_info) {
  events_.Push(Message{"request", std::move(tracker_info)});
}

}  // namespace velora::core
