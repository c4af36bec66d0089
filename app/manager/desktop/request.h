// The application's own HTTP clients under the one proxy policy: the download client of profiles
// and the plain client of the IP check, whose question goes to several public services at once
// and takes the first usable answer.
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/desktop/async.h"
#include "app/manager/http_policy.h"
#include "app/models/core_records.h"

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

struct IpEndpoint {
  QString url;
  std::string ipField;
  std::string countryField;
};
// The seven services of the IP check (addresses of our own; deployments set real ones).
std::vector<IpEndpoint> defaultIpEndpoints();

struct IpCheckResult {
  bool cancelled = false;            // the error result "cancelled"
  std::optional<models::IpInfo> ip;  // success with or without an answer
};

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

  struct Options {
    std::function<manager::HttpPolicyState()> policy;  // none: everything goes direct
    std::function<std::string()> userAgent;            // the download client's agent
    std::vector<IpEndpoint> endpoints = defaultIpEndpoints();
    Clock* clock = nullptr;
  };
  explicit Request(Options options);

  // Fails with std::runtime_error (connection, status other than 2xx) naming the redacted address.
  QCoro::Task<FileResponse> getFileResponseForUrl(QString url);
  Future<IpCheckResult> checkIp(CancelToken token);

 private:
  Options options_;
  Clock& clock_;
  std::unique_ptr<QNetworkAccessManager> plain_;
  std::unique_ptr<QNetworkAccessManager> download_;
};

// Reads the address and country fields of one service's reply; "invalid json" otherwise.
orvane::Result<models::IpInfo> readIpInfo(const IpEndpoint& endpoint, const QByteArray& body);

}  // namespace velora::app
