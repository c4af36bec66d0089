// The application's request/response layer over the pipe: one JSON message per call with a fresh
// identifier, answers matched by identifier, pushed events handed to the event manager, and every
// call bounded in time. A call that gets no answer in time completes with none instead of failing.
#pragma once

#include <QObject>
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/common/common.h"
#include "app/corelink/desktop/async.h"
#include "app/corelink/desktop/transport.h"
#include "app/corelink/events.h"

namespace velora::app {

namespace json = boost::json;

enum class CoreMethod {
  message,
  initBrannoc,
  getIsInit,
  forceGc,
  shutdown,
  validateConfig,
  updateConfig,
  getConfig,
  getProxies,
  changeProxy,
  getTraffic,
  getTotalTraffic,
  resetTraffic,
  asyncTestDelay,
  getConnections,
  closeConnections,
  resetConnections,
  closeConnection,
  getExternalProviders,
  getExternalProvider,
  updateGeoData,
  updateExternalProvider,
  sideLoadExternalProvider,
  startLog,
  stopLog,
  startListener,
  stopListener,
  getMemory,
  crash,
  setupConfig,
  clearEffect,
  updateDns,
};
const char* coreMethodName(CoreMethod m);
std::optional<CoreMethod> coreMethodFromName(std::string_view name);

struct CoreMethodCall {
  std::optional<std::string> id;
  CoreMethod method = CoreMethod::message;
  json::value arguments;

  json::value toJson() const;
  // Fails (std::runtime_error) when the object is not a call.
  static CoreMethodCall fromJson(const json::object& o);
};

struct CoreMethodError {
  std::string code;
  std::string message;
  json::value details;
};

struct CoreMethodResponse {
  std::optional<std::string> id;
  json::value result;
  std::optional<CoreMethodError> error;

  static CoreMethodResponse fromJson(const json::object& o);
};

// The failure of a core call as the application sees it.
class CoreMethodException : public std::runtime_error {
 public:
  CoreMethodException(std::string code, std::string message,
                      std::optional<json::value> details = std::nullopt);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<json::value>& details() const { return details_; }
  bool isCoreUnavailable() const {
    return code_ == "transport_disconnected" || code_ == "transport_error";
  }

 private:
  std::string code_;
  std::string message_;
  std::optional<json::value> details_;
};

// What a call's answer must be; any other kind fails the call with transport_error.
enum class ResultKind { any, boolean, string, object, array };

// debug for a time-out and for an unreachable core, warning for anything else.
common::LogLevel coreFailureLogLevel(const std::exception_ptr& failure);

class CoreRpcClient : public QObject {
  Q_OBJECT
 public:
  static constexpr Duration kDefaultLimit = std::chrono::seconds(180);
  static constexpr Duration kConnectLimit = std::chrono::seconds(10);
  static constexpr Duration kGrace = std::chrono::seconds(30);

  CoreRpcClient(DesktopCoreTransportBinding& binding, CoreEventManager& events, Clock& clock);
  ~CoreRpcClient() override;

  // The answer, or none when the call timed out.
  QCoro::Task<std::optional<json::value>> invoke(CoreMethod method,
                                                 std::optional<json::value> arguments = {},
                                                 std::optional<Duration> limit = {},
                                                 ResultKind kind = ResultKind::any);
  // Closes for good; repeated calls share the first result.
  Future<void> close();
  size_t pendingCalls() const { return pending_.size(); }
  // Calls whose request has been written and that now wait for their answer.
  size_t sentCalls() const { return sent_; }

 private:
  using Slot = Completer<std::optional<json::value>>;
  void onFrame(const QByteArray& payload);
  void onEvent(const DesktopTransportEvent& e);
  void failAll(const CoreMethodException& e);
  void removePending(const std::string& id, const Slot& slot);

  DesktopCoreTransportBinding& binding_;
  CoreEventManager& events_;
  Clock& clock_;
  std::map<std::string, Slot> pending_;
  size_t sent_ = 0;
  uint64_t counter_ = 0;
  Stopwatch lastReply_;
  std::optional<Future<void>> closing_;
  QMetaObject::Connection subs_[2];
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velora::app
