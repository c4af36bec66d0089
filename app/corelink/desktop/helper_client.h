// The application's one client of the helper service's HTTP API on the loopback address: whether
// the helper is ready to run the core of this installation, starting and stopping the core through
// it, and making it ready by an elevated installation. The helper is always reached directly.
#pragma once

#include <QNetworkAccessManager>
#include <QString>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/corelink/desktop/async.h"
#include "app/corelink/desktop/launchers.h"

namespace velora::app {

namespace json = boost::json;

class HelperException : public std::runtime_error {
 public:
  HelperException(std::string code, std::string message,
                  std::optional<json::value> details = std::nullopt);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<json::value>& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  std::optional<json::value> details_;
};

struct HelperStartResponse {
  std::string sessionId;
  qint64 pid = 0;
};

struct HelperStopResponse {
  bool stopped = false;
};

enum class AuthorizeCode { none, success, error };

// The elevation request of this platform: runs "<helper> install" through the system's
// authorisation prompt (pkexec), detached; true when the prompt was launched.
QCoro::Task<bool> launchElevatedHelperInstall(QString helperPath);

// True when the text is 32 characters of 0-9 and a-f.
bool isCoreSessionId(std::string_view s);

class HelperClient {
 public:
  static constexpr quint16 kDefaultPort = 47890;
  static constexpr Duration kConnectLimit = std::chrono::milliseconds(300);
  static constexpr Duration kReceiveLimit = std::chrono::seconds(2);
  static constexpr Duration kStartReceiveLimit = std::chrono::seconds(15);
  // The helper's replies are a path or a small JSON record; a reply beyond this fails (whoever
  // serves the port while no helper runs could otherwise fill the program's memory).
  static constexpr qint64 kMaxReplyBytes = 64 * 1024;
  static constexpr Duration kStopReceiveLimit = std::chrono::seconds(6);
  static constexpr const char* kProtocolHeader = "x-pondel-helper-protocol";
  static constexpr const char* kProtocolVersion = "6";

  struct Options {
    quint16 port = kDefaultPort;
    // The helper executable this installation ships (default: VeloraHelper beside the program).
    std::function<QString()> helperPath;
    // The bundled core digest, empty when missing (default: the manifest beside the program).
    std::function<std::string()> coreSha256;
    Clock* clock = nullptr;
  };

  explicit HelperClient(Options options);
  ~HelperClient();

  QCoro::Task<HelperReadiness> readiness(bool logFailures = true,
                                         std::optional<Duration> limit = std::nullopt);
  QCoro::Task<HelperStartResponse> start(QString address, std::string sessionId);
  QCoro::Task<HelperStopResponse> stop(std::string sessionId);

  // Makes the helper ready: none when it already is, success after an installation that came up,
  // error otherwise. `elevate` starts the elevated installation and tells whether it launched;
  // `notify` shows an error notice by its message key.
  QCoro::Task<AuthorizeCode> registerHelperService(
      std::function<QCoro::Task<bool>()> elevate,
      std::function<void(const std::string& messageKey)> notify = {});
  // At most 6 pings within 6 seconds.
  QCoro::Task<bool> waitForHelperService();
  // The helper executable that the readiness check expects and the installation runs.
  QString helperPath() const { return options_.helperPath(); }

  // Helper executable paths compared by Windows path rules (case and slash insensitive).
  static bool sameHelperPath(const QString& a, const QString& b);

 private:
  struct Reply;
  class RequestFailure;
  QCoro::Task<Reply> request(QByteArray verb, QString path, QByteArray body, Duration receive,
                             bool acceptEveryStatus, std::optional<Future<void>> cancel = {});
  std::string digest();

  Options options_;
  Clock& clock_;
  std::unique_ptr<QNetworkAccessManager> nam_;
  std::string cachedDigest_;
  // A ping may outlive the client (the program's end with one in flight): false once it is gone,
  // so what resumes afterwards touches neither this object nor its clock.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velora::app
