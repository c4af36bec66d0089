// Test-only parts of the executor tests: a scratch folder, and every part an executor is built
// with, test-sized.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "component/dialer/dialer.h"
#include "hub/executor/executor.h"
#include "tunnel/statistic/statistic.h"
#include "component/dialer/dialer_testing.h"
#include "dns/dns_testing.h"

namespace orvane::hub::executor::testing {

struct ScratchDir {
  std::filesystem::path dir;
  ScratchDir() {
    char tmpl[] = "/tmp/executor-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = (dir / name).string();
    std::ofstream(p) << text;
    return p;
  }
};

// Keeps the general settings of the last apply.
class LastGeneral final : public config::LiveGeneral {
 public:
  config::General Get() const override {
    std::lock_guard lk(mu_);
    return last_;
  }
  void Update(const config::General& g, bool) override {
    std::lock_guard lk(mu_);
    last_ = g;
  }

 private:
  mutable std::mutex mu_;
  config::General last_;
};

// Every part an executor is built with, test-sized: one worker, a tunnel, a DNS subsystem over a
// front of its own, an empty trust pool, a time service that is never given a server, a cache
// file and the home directory in a scratch folder, and a dashboard fetch that fails.
struct TestEngine {
  ScratchDir home;
  runtime::WorkerPool workers{1};
  tunnel::statistic::Manager stats;
  tunnel::TunnelPtr tunnel =
      tunnel::NewTunnel({.workers = &workers, .clock = clock::System(), .stats = &stats});
  dns::ResolverFrontPtr front = std::make_shared<dns::ResolverFront>(
      std::make_shared<dns::Resolver>(dns::Resolver::Parts{.clock = clock::System()}),
      dns::testing::FrontOptions());
  dns::server::Subsystem dns{{.front = front, .env = {.clock = clock::System()}}};
  std::shared_ptr<component::profile::cachefile::CacheFile> cache_file =
      std::make_shared<component::profile::cachefile::CacheFile>(
          component::profile::cachefile::CacheFile::Options{
              .path = (home.dir / "cache.db").string(), .clock = clock::System()});
  std::shared_ptr<component::http::Settings> http = std::make_shared<component::http::Settings>();

  ~TestEngine() {
    tunnel->Close();
    workers.Stop();
  }

  Deps Parts() {
    return Deps{
        .tunnel = tunnel.get(),
        .dns = &dns,
        .resolver = front,
        .auth = listener::auth::NewStore(),
        .live = std::make_shared<LastGeneral>(),
        .provider_executor = [this] { return boost::asio::any_io_executor(workers.Next()); },
        .clock = clock::System(),
        .ntp_dialer = std::make_shared<component::dialer::Dialer>(
            component::dialer::NewDialer(component::dialer::testing::WithTestParts())),
        .ntp_executor = [this] { return boost::asio::any_io_executor(workers.Next()); },
        .dialer_tracker = std::make_shared<tunnel::statistic::DialerTracker>(&stats),
        .cache = [file = cache_file] { return file; },
        .trust = std::make_shared<component::ca::TrustStore>(),
        .time = std::make_shared<ntp::TimeService>(std::make_shared<ntp::Offset>(),
                                                   clock::System()),
        .quic = std::make_shared<QuicSwitches>(),
        .http = http,
        .ui_fetch = [](const std::string& url,
                       const component::updater::FetchOptions&) -> Result<component::http::Response> {
          return Fail(Errorf("no dashboard download in this test: %s", url));
        },
        .home_dir = [dir = home.dir.string()] { return dir; },
    };
  }
};

}  // namespace orvane::hub::executor::testing
