#include "app/config/desktop/request.h"

#include <QMetaEnum>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>

#include "app/common/common.h"
#include "app/config/paths.h"
#include "app/models/codec.h"

namespace velora::app {

namespace {
// The failure kind of a reply. Qt's own error text quotes the whole address, tokens included.
std::string failureKind(const QNetworkReply* reply) {
  const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
  return name ? name : "NetworkError " + std::to_string(reply->error());
}

std::optional<int> replyStatus(const QNetworkReply* reply) {
  const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!v.isValid()) return std::nullopt;
  return v.toInt();
}

// A reply's failure in the client's own terms; an answer outside 2xx is a bad response.
HttpException replyFailure(const QNetworkReply* reply) {
  using K = HttpException::Kind;
  const auto status = replyStatus(reply);
  const std::string url = manager::redactUri(reply->url().toString().toStdString());
  if (status && (*status < 200 || *status > 299)) return {K::badResponse, status, url};
  switch (reply->error()) {
    case QNetworkReply::OperationCanceledError:
      return {K::cancel, status, url};
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
      return {K::connectionTimeout, status, url};
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
      return {K::connectionError, status, url};
    default:
      return {K::unknown, status, url};
  }
}
}  // namespace

const char* httpExceptionKindName(HttpException::Kind k) {
  switch (k) {
    case HttpException::Kind::connectionError:
      return "connection error";
    case HttpException::Kind::connectionTimeout:
      return "connection timeout";
    case HttpException::Kind::badResponse:
      return "bad response";
    case HttpException::Kind::cancel:
      return "request cancelled";
    case HttpException::Kind::unknown:
      break;
  }
  return "unknown error";
}

HttpException::HttpException(Kind kind, std::optional<int> status, std::string redactedUrl)
    : std::runtime_error(std::string(httpExceptionKindName(kind)) +
                         (status ? ", HTTP " + std::to_string(*status) : std::string()) + " (" +
                         redactedUrl + ")"),
      kind_(kind),
      status_(status) {}

std::string HttpException::compact() const {
  std::string out = httpExceptionKindName(kind_);
  if (status_) out += ", HTTP " + std::to_string(*status_);
  return out;
}

QList<QNetworkProxy> PolicyProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
  if (!state_) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  const std::string directive =
      manager::findProxyForState(state_(), query.url().toString().toStdString());
  if (directive.rfind("PROXY ", 0) != 0) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  std::string target = directive.substr(6);
  QString user;
  QString password;
  if (auto at = target.rfind('@'); at != std::string::npos) {
    std::string cred = target.substr(0, at);
    target = target.substr(at + 1);
    auto colon = cred.find(':');
    user = QString::fromStdString(cred.substr(0, colon));
    if (colon != std::string::npos) password = QString::fromStdString(cred.substr(colon + 1));
  }
  auto colon = target.rfind(':');
  const QString host = QString::fromStdString(target.substr(0, colon));
  const auto port = static_cast<quint16>(std::stoi(target.substr(colon + 1)));
  return {QNetworkProxy(QNetworkProxy::HttpProxy, host, port, user, password)};
}

void CancelToken::cancel() {
  if (s_->cancelled) return;
  s_->cancelled = true;
  auto callbacks = std::move(s_->callbacks);
  s_->callbacks.clear();
  for (auto& fn : callbacks) fn();
}

void CancelToken::onCancel(std::function<void()> fn) {
  if (s_->cancelled) {
    fn();
    return;
  }
  s_->callbacks.push_back(std::move(fn));
}

std::vector<IpEndpoint> defaultIpEndpoints() {
  return {
      {"https://ip1.velora.invalid/", &models::ipInfoFromIpCountryCodeJson},
      {"https://ip2.velora.invalid/", &models::ipInfoFromIpCcJson},
      {"https://ip3.velora.invalid/json", &models::ipInfoFromIpCountryCodeJson},
      {"https://ip4.velora.invalid/json", &models::ipInfoFromIpCcJson},
      {"http://ip5.velora.invalid/json", &models::ipInfoFromQueryJson},
      {"https://ip6.velora.invalid/geoip", &models::ipInfoFromIpCountryCodeJson},
      {"https://ip7.velora.invalid/json", &models::ipInfoFromIpCountryJson},
  };
}

orvane::Result<models::IpInfo> readIpInfo(const IpEndpoint& e, const QByteArray& body) {
  auto v = models::parseJson(std::string_view(body.constData(), static_cast<size_t>(body.size())));
  if (!v) return orvane::Fail(orvane::Error::New("invalid json"));
  return e.read(*v);
}

Request::Request(Options options)
    : options_(std::move(options)),
      clock_(common::requireClock(options_.clock, "Request")),
      plain_(std::make_unique<QNetworkAccessManager>()),
      download_(std::make_unique<QNetworkAccessManager>()) {
  plain_->setProxyFactory(new PolicyProxyFactory(options_.policy));
  download_->setProxyFactory(new PolicyProxyFactory(options_.policy));
  for (QNetworkAccessManager* m : {plain_.get(), download_.get()}) {
    QObject::connect(m, &QNetworkAccessManager::sslErrors,
                     [this](QNetworkReply* reply, const QList<QSslError>& errors) {
                       onSslErrors(reply, errors);
                     });
  }
}

void Request::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
  const bool check = options_.checkCertificate ? options_.checkCertificate() : true;
  QString issuer;
  for (const QSslError& e : errors) {
    if (!e.certificate().isNull()) {
      issuer = e.certificate().issuerDisplayName();
      break;
    }
  }
  const QUrl url = reply->url();
  const int port = url.port(url.scheme() == "https" ? 443 : 80);
  if (manager::allowBadCertificate(check, issuer.toStdString(), url.host().toStdString(), port)) {
    reply->ignoreSslErrors(errors);
  }
}

Request::Options Request::fromSettings(const providers::SettingsContainers& settings,
                                       std::function<bool()> isStart,
                                       std::function<bool()> suspended, std::string packageUa) {
  Options o;
  const auto* s = &settings;
  o.policy = [s, isStart = std::move(isStart), suspended = std::move(suspended)] {
    manager::HttpPolicyState state;
    state.isStart = isStart && isStart();
    state.suspended = suspended && suspended();
    state.mixedPort = s->patchBrannocConfig.get().mixedPort;
    state.credentials = models::credentials(s->networkSetting.get().authentication);
    return state;
  };
  o.userAgent = [s, packageUa = std::move(packageUa)] {
    return manager::downloadUserAgent(s->patchBrannocConfig.get().globalUa, packageUa);
  };
  o.checkCertificate = [s] { return s->appSetting.get().checkCertificate; };
  return o;
}

QCoro::Task<FileResponse> Request::getFileResponseForUrl(QString url) {
  QNetworkRequest req{QUrl(url)};
  const std::string agent = options_.userAgent ? options_.userAgent() : std::string();
  if (!agent.empty())
    req.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(agent));
  QNetworkReply* reply = download_->get(req);
  // A provider's server decides how much it sends and how slowly: the body is bounded as the
  // core's own fetcher bounds it, and the whole transfer in time.
  enum Outcome { kFinished, kTooLarge, kTimedOut, kGone };
  Completer<int> finished;
  // The reply goes with this object's network manager: the download then fails without touching
  // either again (the clock may be gone by the time it resumes).
  QObject::connect(reply, &QObject::destroyed, [finished]() mutable { finished.complete(kGone); });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [finished]() mutable { finished.complete(kFinished); });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [finished](qint64 received, qint64 total) mutable {
                     if (received > kMaxDownloadBytes || total > kMaxDownloadBytes) {
                       finished.complete(kTooLarge);
                     }
                   });
  // Progress reports are spaced out; what has arrived so far is always at hand.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, finished]() mutable {
    if (reply->bytesAvailable() > kMaxDownloadBytes) finished.complete(kTooLarge);
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, finished]() mutable {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kMaxDownloadBytes) finished.complete(kTooLarge);
  });
  TimerHandle deadline = startTimer(clock_, kDownloadLimit,
                                    [finished]() mutable { finished.complete(kTimedOut); });
  const int outcome = co_await finished.future();
  if (outcome == kGone) throw HttpException(HttpException::Kind::cancel, std::nullopt, "");
  deadline.cancel();
  reply->deleteLater();
  if (outcome != kFinished) {
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    const auto status = replyStatus(reply);
    reply->abort();
    const std::string where = manager::redactUri(reply->url().toString().toStdString());
    if (outcome == kTooLarge) {
      common::log("download of " + where + " exceeds " + std::to_string(kMaxDownloadBytes) +
                      " bytes",
                  common::LogLevel::warning);
      throw HttpException(HttpException::Kind::badResponse, status, where);
    }
    throw HttpException(HttpException::Kind::connectionTimeout, status, where);
  }
  const auto status = replyStatus(reply);
  if (reply->error() != QNetworkReply::NoError || !status || *status < 200 || *status > 299) {
    throw replyFailure(reply);
  }
  FileResponse out;
  out.body = reply->readAll();
  if (out.body.size() > kMaxDownloadBytes) {
    throw HttpException(HttpException::Kind::badResponse, status,
                        manager::redactUri(reply->url().toString().toStdString()));
  }
  if (reply->hasRawHeader("content-disposition")) {
    out.contentDisposition = reply->rawHeader("content-disposition").toStdString();
  }
  if (reply->hasRawHeader("subscription-userinfo")) {
    out.subscriptionUserinfo = reply->rawHeader("subscription-userinfo").toStdString();
  }
  co_return out;
}

Future<IpCheckResult> Request::checkIp(CancelToken token) {
  struct Check {
    Completer<IpCheckResult> slot;
    size_t failures = 0;
    size_t endpoints = 0;
    void fail() {
      if (++failures >= endpoints) slot.complete(IpCheckResult{});
    }
  };
  auto check = std::make_shared<Check>();
  check->endpoints = options_.endpoints.size();
  if (check->endpoints == 0) check->slot.complete(IpCheckResult{});
  for (const auto& endpoint : options_.endpoints) {
    QNetworkRequest req{QUrl(endpoint.url)};
    req.setHeader(QNetworkRequest::UserAgentHeader, QString(kPlainUserAgent));
    QNetworkReply* reply = plain_->get(req);
    // Each endpoint counts once: its answer, its failure or the end of its wait.
    auto counted = std::make_shared<bool>(false);
    auto timer =
        std::make_shared<TimerHandle>(startTimer(clock_, kIpCheckLimit, [check, counted, endpoint] {
          if (*counted) return;
          *counted = true;
          common::log("checkIp error time-out of " + manager::redactUri(endpoint.url.toStdString()),
                      common::LogLevel::warning);
          check->fail();
        }));
    // The answer is bounded, announced or not.
    auto tooLarge = std::make_shared<bool>(false);
    auto bound = [reply, tooLarge](qint64 size) {
      if (size > kMaxIpAnswerBytes && !*tooLarge) {
        *tooLarge = true;
        reply->abort();
      }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, bound] {
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid()) bound(length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, bound] { bound(reply->bytesAvailable()); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [=]() mutable {
      reply->deleteLater();
      timer->cancel();
      if (*counted) return;
      *counted = true;
      if (*tooLarge) {
        common::log("checkIp error answer over " + std::to_string(kMaxIpAnswerBytes) +
                        " bytes from " + manager::redactUri(endpoint.url.toStdString()),
                    common::LogLevel::warning);
        check->fail();
        return;
      }
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply->error() == QNetworkReply::OperationCanceledError && token.isCancelled()) {
        ++check->failures;
        check->slot.complete(IpCheckResult{true, std::nullopt});
        return;
      }
      if (reply->error() == QNetworkReply::NoError) {
        const QByteArray body = reply->readAll();
        if (status != 200 || body.isEmpty()) {
          common::log("checkIp data empty");
          check->fail();
          return;
        }
        auto info = readIpInfo(endpoint, body);
        if (info) {
          check->slot.complete(IpCheckResult{false, *info});
          return;
        }
        common::log("checkIp error " + info.error().Text(), common::LogLevel::warning);
        check->fail();
        return;
      }
      common::log("checkIp error " + failureKind(reply) + " from " +
                      manager::redactUri(endpoint.url.toStdString()),
                  common::LogLevel::warning);
      check->fail();
    });
    // Registered after the finished handler: a token cancelled already aborts at once, and the
    // abort's finished signal must find its handler.
    QPointer<QNetworkReply> guard(reply);
    token.onCancel([guard] {
      if (guard) guard->abort();
    });
  }
  // The first result ends the check: the requests still running are aborted.
  auto f = check->slot.future();
  f.onComplete([token]() mutable { token.cancel(); });
  return f;
}

}  // namespace velora::app
