// The application's own HTTP clients under the one proxy policy: the download client of profiles
// and the plain client of the IP check, whose question goes to several public services at once
// and takes the first usable answer.
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QSslError>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config/http_policy.h"
#include "app/corelink/desktop/async.h"
#include "app/models/core_records.h"
#include "app/providers/settings.h"

namespace velora::app {

// The proxy of every request, decided when the request is made.
class PolicyProxyFactory final : public QNetworkProxyFactory {
 public:
  explicit PolicyProxyFactory(std::function<manager::HttpPolicyState()> state)
      : state_(std::move(state)) {}
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

 private:
  std::function<manager::HttpPolicyState()> state_;
};

// A request's cancel token: cancel aborts what is registered and what registers later.
class CancelToken {
 public:
  CancelToken() : s_(std::make_shared<State>()) {}
  void cancel();
  bool isCancelled() const { return s_->cancelled; }
  void onCancel(std::function<void()> fn);

 private:
  struct State {
    bool cancelled = false;
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> s_;
};

// A service of the IP check and the reader of its answer's form.
struct IpEndpoint {
  using Reader = orvane::Result<models::IpInfo> (*)(const boost::json::value&);
  QString url;
  Reader read;
};
// The seven services of the IP check (addresses of our own; deployments set real ones).
std::vector<IpEndpoint> defaultIpEndpoints();

struct IpCheckResult {
  bool cancelled = false;            // the error result "cancelled"
  std::optional<models::IpInfo> ip;  // success with or without an answer
};

// A failure of the application's HTTP clients: what went wrong, the status when an answer came,
// and the address in its loggable form (no user information, no query).
class HttpException : public std::runtime_error {
 public:
  enum class Kind { connectionError, connectionTimeout, badResponse, cancel, unknown };
  HttpException(Kind kind, std::optional<int> status, std::string redactedUrl);
  Kind kind() const { return kind_; }
  std::optional<int> status() const { return status_; }
  // The kind's name, and ", HTTP <status>" when an answer arrived.
  std::string compact() const;

 private:
  Kind kind_;
  std::optional<int> status_;
};
const char* httpExceptionKindName(HttpException::Kind k);

struct FileResponse {
  QByteArray body;
  std::optional<std::string> contentDisposition;
  std::optional<std::string> subscriptionUserinfo;
};

class Request {
 public:
  static constexpr const char* kPlainUserAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";
  static constexpr Duration kIpCheckLimit = std::chrono::seconds(10);
  // An IP service's answer is a small JSON record; a longer one counts as that service failing.
  static constexpr qint64 kMaxIpAnswerBytes = 64 * 1024;
  // A profile download: at most this many bytes of body (the core's own fetcher's bound), and the
  // whole transfer within this time, or the download fails.
  static constexpr qint64 kMaxDownloadBytes = qint64{128} << 20;
  static constexpr Duration kDownloadLimit = std::chrono::seconds(120);

  struct Options {
    std::function<manager::HttpPolicyState()> policy;  // none: everything goes direct
    std::function<std::string()> userAgent;            // the download client's agent
    // checkCertificate of the app settings, read when a certificate is not trusted; none: checked.
    std::function<bool()> checkCertificate;
    std::vector<IpEndpoint> endpoints = defaultIpEndpoints();
    Clock* clock = nullptr;
  };
  explicit Request(Options options);

  // The options that follow the stored settings, read at the moment of each request: the proxy
  // through the local mixed port (with the local credentials) while the proxy runs and is not
  // paused, the user's global agent for downloads unless blank, and the certificate setting.
  static Options fromSettings(const providers::SettingsContainers& settings,
                              std::function<bool()> isStart, std::function<bool()> suspended,
                              std::string packageUa);

  // Fails with HttpException (connection, time-out, status other than 2xx, a body over
  // kMaxDownloadBytes as a bad response, a transfer beyond kDownloadLimit as a time-out).
  QCoro::Task<FileResponse> getFileResponseForUrl(QString url);
  Future<IpCheckResult> checkIp(CancelToken token);
  // The client of the application's other small downloads (group icons): the same proxy rule and
  // certificate handling as every request here.
  QNetworkAccessManager& network() { return *plain_; }

 private:
  void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

  Options options_;
  Clock& clock_;
  std::unique_ptr<QNetworkAccessManager> plain_;
  std::unique_ptr<QNetworkAccessManager> download_;
};

// Reads the address and country fields of one service's reply; "invalid json" otherwise.
orvane::Result<models::IpInfo> readIpInfo(const IpEndpoint& endpoint, const QByteArray& body);

}  // namespace velora::app
