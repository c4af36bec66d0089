// The program's listener of the core's pushed events: each event goes through the core manager,
// whose hooks land in the runtime containers (the log and request rings, the delays, the
// providers, the core's status), the actions' debounced refreshes and the status notices.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/actions/core_api.h"
#include "app/corelink/events.h"
#include "app/managers/core_manager.h"
#include "app/providers/containers.h"

namespace velora::ui {

class CoreEvents final : public app::CoreEventListener {
 public:
  struct Hooks {
    std::function<void()> updateGroupsDebounce;
    std::function<bool()> resumed;  // the window is in the foreground
    std::function<void(const std::string& text)> errorNotice;
    std::function<void()> coreLost;  // the proxy is taken down
    std::function<void(const std::string& text)> backgroundNotice;  // the tray's message
    std::function<void(std::function<void()>)> nextFrame;
    std::function<void()> fullSetup;
    std::function<void()> updateConfigDebounce;
    std::function<void()> startLog;
    std::function<void()> stopLog;
    // A geo-data update started or ended (the geo-resource action); may throw for an unknown
    // resource, which is logged.
    std::function<void(const app::GeoUpdate&)> geoUpdate;
  };

  CoreEvents(common::Debouncer& debouncer, common::Throttler& throttler,
             providers::RuntimeContainers& runtime, actions::CoreApi& core, Hooks hooks);

  void onLog(const models::Log& log) override;
  void onDelay(const app::Delay& delay) override;
  void onRequest(const models::TrackerInfo& info) override;
  void onLoaded(const std::string& providerName) override;
  void onCrash(const std::string& message) override;
  void onGeoUpdate(const app::GeoUpdate& update) override;

  shell::CoreManager& manager() { return *manager_; }

 private:
  providers::RuntimeContainers& runtime_;
  actions::CoreApi& core_;
  // Provider records read from the core, by name, until the manager hands them on.
  std::map<std::string, providers::ExternalProvider> fetched_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<shell::CoreManager> manager_;
  std::function<void(const app::GeoUpdate&)> geoUpdate_;

 public:
  ~CoreEvents() override;
};

}  // namespace velora::ui
