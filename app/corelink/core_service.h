// The composition root of the application's link to the core (one per run) and the typed facade
// the rest of the application calls. A call that gets no answer in time gives its documented
// default, or fails with no_response where a text answer is needed.
#pragma once

#include <QDir>
#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/launchers.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/native_bridge.h"
#include "app/corelink/desktop/rpc.h"
#include "app/corelink/events.h"
#include "app/models/core_records.h"

namespace velora::app {

struct SetupParams {
  std::map<std::string, std::string> selectedMap;
  std::string testUrl;
  json::value toJson() const;
};

// A QObject only as the context of its connections; it has no signals of its own.
class CoreService : public QObject {
 public:
  struct Options {
    QString pipeName;  // default: windowsPipeName()
    QString corePath;  // default: VeloraCore beside the program
    // Required: the program's root owns them.
    HelperClient* helper = nullptr;
    NativeBridge* bridge = nullptr;
    CoreEventManager* events = nullptr;
    Clock* clock = nullptr;
  };
  explicit CoreService(Options options);
  ~CoreService() override;

  Future<CoreLifecycleResult> start() { return lifecycle_->start(); }
  Future<CoreLifecycleResult> stop() { return lifecycle_->stop(); }
  Future<CoreLifecycleResult> restart() { return lifecycle_->restart(); }
  // Once; later calls share the first result.
  Future<void> close();

  QCoro::Task<std::optional<json::value>> invokeMethod(CoreMethod method,
                                                       std::optional<json::value> arguments = {},
                                                       std::optional<Duration> limit = {},
                                                       ResultKind kind = ResultKind::any);
  DesktopCoreLifecycle& lifecycle() { return *lifecycle_; }

 private:
  QCoro::Task<void> doClose();

  Options options_;
  std::shared_ptr<DirectCoreLauncher> direct_;
  std::shared_ptr<HelperLauncher> helperLauncher_;
  std::shared_ptr<HelperLauncherResolver> resolver_;
  std::unique_ptr<DesktopCoreLifecycle> lifecycle_;
  std::unique_ptr<CoreRpcClient> rpc_;
  QMetaObject::Connection failures_;
  std::optional<Future<void>> closing_;
};

// The geographic databases the engine reads from its home directory, in the order they are set up.
inline constexpr const char* kGeoFiles[] = {"GEOIP.orvanedb", "GEOIP.dat", "GEOSITE.dat",
                                            "ASN.mmdb"};
// Copies each geographic database that the home directory lacks from the application's packaged
// assets (assetDir); files already there are left alone. A build that packages no copy of a file
// leaves it to the engine, which downloads it when a rule needs it. False, after the error line,
// when a copy fails.
bool initGeo(const QString& homeDir, const QString& assetDir);
// The folder of the packaged geographic databases: "assets/data" beside the program.
QString packagedGeoDir();

// The typed operations of the core that the application calls.
class CoreController {
 public:
  static constexpr Duration kDelayCallLimit = std::chrono::seconds(30);
  explicit CoreController(CoreService& service) : service_(service) {}

  // Creates the home directory when missing, sets up the geographic databases (initGeo), then
  // initBrannoc; false when the databases could not be set up or the core did not answer.
  QCoro::Task<bool> init(QString homeDir, int version);
  QCoro::Task<bool> isInit();
  QCoro::Task<std::string> validateConfig(std::string path);
  // The profile's configuration as the core parsed it, its rule list under "rules"; fails with
  // empty_result when the core gives no answer.
  QCoro::Task<json::object> getConfig(QString profilePath);
  // The engine settings that change without a new configuration ("" when applied).
  QCoro::Task<std::string> updateConfig(json::value params);
  QCoro::Task<std::string> setupConfig(SetupParams params);
  QCoro::Task<std::string> changeProxy(std::string groupName, std::string proxyName);
  QCoro::Task<models::Traffic> getTraffic(bool onlyProxy);
  QCoro::Task<std::optional<Delay>> getDelay(std::string testUrl, std::string proxyName);
  QCoro::Task<bool> startListener();
  QCoro::Task<bool> stopListener();
  QCoro::Task<models::Traffic> getTotalTraffic(bool onlyProxy);
  QCoro::Task<void> closeConnections();
  QCoro::Task<void> resetConnections();
  QCoro::Task<std::string> updateExternalProvider(std::string name);
  QCoro::Task<std::string> sideLoadExternalProvider(std::string data, std::string name);
  // Not waited for: a failure is only logged.
  void resetTraffic();
  void startLog();
  // Log forwarding is off in a core that has just started, so with no running core there is
  // nothing to stop and nothing is sent (a call would only wait for a core that never comes).
  // Whether the call was sent.
  bool stopLog();

 private:
  QCoro::Task<std::string> invokeMessage(CoreMethod method, std::optional<json::value> args);
  QCoro::Task<models::Traffic> traffic(CoreMethod method, bool onlyProxy);
  void fireAndForget(CoreMethod method);
  CoreService& service_;
};

}  // namespace velora::app
