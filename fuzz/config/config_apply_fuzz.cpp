// A profile as the engine takes it: the input is written as config.yaml in the engine's home and
// applied the way VeloraCore's setupConfig applies it — the parse with the engine's own parse
// environment (every outbound, group, provider, rule and listener builder), the executor's ordered
// apply (trust, users, proxies, rules, sniffer, DNS, time service, providers), the route and the
// listeners, which are started. One engine takes every input in turn, so each apply also replaces
// what the one before installed, as a reload does.
//
// Nothing an apply reaches leaves this process: the target runs in a user and network namespace
// of its own whose only interface is loopback, so a DNS server, a provider's URL, a time server
// or a proxy's health check finds no route and every listener opens inside the namespace. TUN
// devices are refused (the namespace could make one, but it would only slow every run).
//
// Whatever happens: no fault, no hang, and an apply always returns (a refused profile falls back
// to the built-in default, as the engine does).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../netns.h"
#include "core/root/engine_root.h"
#include "log/log.h"

namespace {

struct Engine {
  std::filesystem::path home;
  std::unique_ptr<velora::core::EngineRoot> root;

  template <class T>
  T OnControl(velora::core::Task<T> task) {
    return boost::asio::co_spawn(root->Runtime().Control().GetExecutor(), std::move(task),
                                 boost::asio::use_future)
        .get();
  }

  Engine() {
    char tmpl[] = "/tmp/velora-config-apply-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    home = tmpl;
    // The engine outlives every static destructor, its home does not outlive the process.
    static std::string to_remove = home.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(to_remove, ec);
    });
    velora::core::EngineRoot::Options o;
    o.workers = 1;
    o.blocking = 1;
    o.clock = orvane::clock::System();
    o.system_dns_fallback = {};
    o.hosts_path = (home / "hosts").string();
    o.tun_factory = [](orvane::listener::config::Tun, orvane::constant::TunnelPtr,
                       orvane::adapter::inbound::Additions)
        -> orvane::Result<orvane::listener::tun::ListenerPtr> {
      return orvane::Fail(orvane::Error::New("no TUN device in this harness"));
    };
    root = std::make_unique<velora::core::EngineRoot>(std::move(o));
    if (!OnControl(root->GetEngine().SetHomeDir(home.string()))) std::abort();
    (void)root->StartListeners();
  }
};

// Kept to the end of the process and never destroyed: the engine's parts refer to statics of
// other files, which are gone by the time a static engine would be.
Engine& TheEngine() {
  fuzzing::RequireIsolated("config_apply");
  static Engine* e = new Engine;
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::Isolate("config_apply");
  orvane::log::SetLevel(orvane::log::LogLevel::kSilent);
  (void)TheEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine& e = TheEngine();
  {
    std::ofstream out(e.home / "config.yaml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  velora::core::SetupParams params;
  params.selected_map = {{"GLOBAL", "DIRECT"}};
  (void)e.OnControl(e.root->GetEngine().SetupConfig(params));
  // The log level is the profile's after an apply: keep the runs quiet.
  orvane::log::SetLevel(orvane::log::LogLevel::kSilent);
  return 0;
}
