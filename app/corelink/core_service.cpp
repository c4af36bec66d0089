#include "app/corelink/core_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "app/corelink/desktop/error_message.h"

namespace velora::app {

json::value SetupParams::toJson() const {
  json::object selected;
  for (const auto& [group, proxy] : selectedMap) selected[group] = proxy;
  return json::object{{"selected-map", std::move(selected)}, {"test-url", testUrl}};
}

CoreService::CoreService(Options options) : options_(std::move(options)) {
  if (options_.pipeName.isEmpty()) options_.pipeName = windowsPipeName();
  if (options_.corePath.isEmpty()) {
    options_.corePath = QDir(QCoreApplication::applicationDirPath()).filePath("VeloraCore");
  }
  // The parts the program's root owns come in through the options; none is made up here.
  if (!options_.helper || !options_.events || !options_.bridge) {
    throw std::invalid_argument("CoreService was built without its helper, events or bridge");
  }
  Clock& clock = common::requireClock(options_.clock, "CoreService");
  direct_ = std::make_shared<DirectCoreLauncher>(options_.corePath, clock);
  helperLauncher_ = std::make_shared<HelperLauncher>(*options_.helper, isProcessAlive);
  HelperClient* helper = options_.helper;
  resolver_ = std::make_shared<HelperLauncherResolver>(direct_, helperLauncher_,
                                                       [helper] { return helper->readiness(); });
  NativeBridge* bridge = options_.bridge;
  const QString pipe = options_.pipeName;
  lifecycle_ = std::make_unique<DesktopCoreLifecycle>(
      pipe,
      [bridge, pipe, &clock] { return std::make_shared<IPCCoreTransport>(pipe, *bridge, clock); },
      [resolver = resolver_] { return resolver->resolve(); }, clock);
  rpc_ = std::make_unique<CoreRpcClient>(lifecycle_->binding(), *options_.events, clock);
  // An unexpected loss of the running core reaches the user interface as a crash event.
  CoreEventManager* events = options_.events;
  failures_ = connect(lifecycle_.get(), &DesktopCoreLifecycle::failed, this,
                      [events](DesktopCoreFailurePtr f) {
                        std::string text = f->cause() ? errorMessage(f->cause()) : "core done";
                        events->sendEvent(CoreEvent{CoreEventType::crash, json::value(text)});
                      });
}

CoreService::~CoreService() { disconnect(failures_); }

Future<void> CoreService::close() {
  if (!closing_) closing_ = spawn(doClose());
  return *closing_;
}

QCoro::Task<void> CoreService::doClose() {
  std::exception_ptr failure;
  try {
    co_await lifecycle_->close();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await rpc_->close();
  disconnect(failures_);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<json::value>> CoreService::invokeMethod(CoreMethod method,
                                                                  std::optional<json::value> args,
                                                                  std::optional<Duration> limit,
                                                                  ResultKind kind) {
  auto r = co_await rpc_->invoke(method, std::move(args), limit, kind);
  co_return r;
}

QCoro::Task<std::string> CoreController::invokeMessage(CoreMethod method,
                                                       std::optional<json::value> args) {
  auto r =
      co_await service_.invokeMethod(method, std::move(args), std::nullopt, ResultKind::string);
  if (!r) {
    throw CoreMethodException("no_response",
                              std::string("Core did not answer ") + coreMethodName(method));
  }
  co_return std::string(r->get_string());
}

bool initGeo(const QString& homeDir, const QString& assetDir) {
  for (const char* name : kGeoFiles) {
    const QString target = QDir(homeDir).filePath(QString::fromLatin1(name));
    if (QFileInfo::exists(target)) continue;
    const QString source = QDir(assetDir).filePath(QString::fromLatin1(name));
    if (!QFileInfo::exists(source)) continue;
    QFile in(source);
    // Written beside the target and renamed once whole and flushed: an interrupted copy leaves
    // no partial database under the name.
    QSaveFile out(target);
    QString failure;
    if (!in.open(QIODevice::ReadOnly)) {
      failure = source + QStringLiteral(": ") + in.errorString();
    } else if (!out.open(QIODevice::WriteOnly)) {
      failure = target + QStringLiteral(": ") + out.errorString();
    } else {
      while (failure.isEmpty() && !in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
          failure = source + QStringLiteral(": ") + in.errorString();
        } else if (out.write(chunk) != chunk.size()) {
          failure = target + QStringLiteral(": ") + out.errorString();
        }
      }
      if (failure.isEmpty() && !out.commit()) {
        failure = target + QStringLiteral(": ") + out.errorString();
      }
    }
    if (!failure.isEmpty()) {
      common::log("Failed to initialize geo data: " + failure.toStdString(),
                  common::LogLevel::error);
      return false;
    }
  }
  return true;
}

QString packagedGeoDir() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/data"));
}

QCoro::Task<bool> CoreController::init(QString homeDir, int version) {
  QDir().mkpath(homeDir);
  if (!initGeo(homeDir, packagedGeoDir())) co_return false;
  json::object args;
  args["home-dir"] = homeDir.toStdString();
  args["version"] = version;
  auto r = co_await service_.invokeMethod(CoreMethod::initBrannoc, json::value(std::move(args)),
                                          std::nullopt, ResultKind::boolean);
  co_return r ? r->get_bool() : false;
}

QCoro::Task<bool> CoreController::isInit() {
  auto r = co_await service_.invokeMethod(CoreMethod::getIsInit, std::nullopt, std::nullopt,
                                          ResultKind::boolean);
  co_return r ? r->get_bool() : false;
}

QCoro::Task<std::string> CoreController::validateConfig(std::string path) {
  auto r = co_await invokeMessage(CoreMethod::validateConfig, json::value(path));
  co_return r;
}

QCoro::Task<json::object> CoreController::getConfig(QString profilePath) {
  auto r =
      co_await service_.invokeMethod(CoreMethod::getConfig, json::value(profilePath.toStdString()),
                                     std::nullopt, ResultKind::object);
  if (!r || !r->is_object()) {
    throw CoreMethodException("empty_result", "Core returned an empty config result");
  }
  json::object config = r->get_object();
  json::value rules;
  if (auto* rule = config.if_contains("rule")) rules = *rule;
  config.erase("rule");
  config["rules"] = std::move(rules);
  co_return config;
}

QCoro::Task<std::string> CoreController::updateConfig(json::value params) {
  auto r = co_await invokeMessage(CoreMethod::updateConfig, std::move(params));
  co_return r;
}

QCoro::Task<std::string> CoreController::setupConfig(SetupParams params) {
  auto r = co_await invokeMessage(CoreMethod::setupConfig, params.toJson());
  co_return r;
}

QCoro::Task<std::string> CoreController::changeProxy(std::string groupName, std::string proxyName) {
  json::object args;
  args["group-name"] = groupName;
  args["proxy-name"] = proxyName;
  auto r = co_await invokeMessage(CoreMethod::changeProxy, json::value(std::move(args)));
  co_return r;
}

QCoro::Task<models::Traffic> CoreController::traffic(CoreMethod method, bool onlyProxy) {
  auto r = co_await service_.invokeMethod(method, json::value(onlyProxy));
  if (!r) co_return models::Traffic{};
  auto t = models::readRecord<models::Traffic>(*r);
  if (!t) {
    throw CoreMethodException("transport_error",
                              std::string("Unable to send ") + coreMethodName(method) + " to Core",
                              json::value(t.error().Text()));
  }
  co_return *t;
}

QCoro::Task<models::Traffic> CoreController::getTraffic(bool onlyProxy) {
  auto t = co_await traffic(CoreMethod::getTraffic, onlyProxy);
  co_return t;
}

QCoro::Task<models::Traffic> CoreController::getTotalTraffic(bool onlyProxy) {
  auto t = co_await traffic(CoreMethod::getTotalTraffic, onlyProxy);
  co_return t;
}

QCoro::Task<void> CoreController::closeConnections() {
  co_await service_.invokeMethod(CoreMethod::closeConnections);
}

QCoro::Task<void> CoreController::resetConnections() {
  co_await service_.invokeMethod(CoreMethod::resetConnections);
}

QCoro::Task<std::string> CoreController::updateExternalProvider(std::string name) {
  auto r = co_await invokeMessage(CoreMethod::updateExternalProvider, json::value(name));
  co_return r;
}

QCoro::Task<std::string> CoreController::sideLoadExternalProvider(std::string data,
                                                                  std::string name) {
  json::object args;
  args["providerName"] = name;
  args["data"] = data;
  auto r =
      co_await invokeMessage(CoreMethod::sideLoadExternalProvider, json::value(std::move(args)));
  co_return r;
}

void CoreController::fireAndForget(CoreMethod method) {
  auto f = spawn(service_.invokeMethod(method));
  f.onComplete([f, method] {
    if (!f.hasError()) return;
    common::log(
        std::string("Uncaught error of ") + coreMethodName(method) + ": " + errorText(f.error()),
        coreFailureLogLevel(f.error()));
  });
}

void CoreController::resetTraffic() { fireAndForget(CoreMethod::resetTraffic); }
void CoreController::startLog() { fireAndForget(CoreMethod::startLog); }
bool CoreController::stopLog() {
  if (service_.lifecycle().state().phase != DesktopCorePhase::running) return false;
  fireAndForget(CoreMethod::stopLog);
  return true;
}

QCoro::Task<std::optional<Delay>> CoreController::getDelay(std::string testUrl,
                                                           std::string proxyName) {
  json::object args;
  args["proxy-name"] = proxyName;
  args["timeout"] = 8000;
  args["test-url"] = testUrl;
  auto r = co_await service_.invokeMethod(CoreMethod::asyncTestDelay, json::value(std::move(args)),
                                          kDelayCallLimit, ResultKind::object);
  if (!r) co_return std::nullopt;
  co_return Delay::fromJson(*r);
}

QCoro::Task<bool> CoreController::startListener() {
  auto r = co_await service_.invokeMethod(CoreMethod::startListener, std::nullopt, std::nullopt,
                                          ResultKind::boolean);
  co_return r ? r->get_bool() : false;
}

QCoro::Task<bool> CoreController::stopListener() {
  auto r = co_await service_.invokeMethod(CoreMethod::stopListener, std::nullopt, std::nullopt,
                                          ResultKind::boolean);
  co_return r ? r->get_bool() : false;
}

}  // namespace velora::app
