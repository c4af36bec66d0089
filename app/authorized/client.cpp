#include "app/authorized/client.h"

#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <algorithm>
#include <cstring>

#include "app/config/desktop/request.h"
#include "app/models/codec.h"

#ifndef VELORA_AUTH_API_BASE_URL
#define VELORA_AUTH_API_BASE_URL ""
#endif

namespace velora::authorized {

namespace {
std::string failureKind(QNetworkReply::NetworkError e) {
  const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(e);
  return name ? name : "NetworkError " + std::to_string(e);
}

// A request body that can be read only once. The HTTP/1 layer sends a request again when its
// connection closed before the answer; it must rewind the body to do so, which this one refuses,
// so the reply fails instead (ContentReSendError) and an order is never placed twice.
class OnceBody final : public QIODevice {
 public:
  OnceBody(QByteArray data, QObject* parent) : QIODevice(parent), data_(std::move(data)) {
    open(QIODevice::ReadOnly);
  }
  bool isSequential() const override { return true; }
  bool reset() override { return false; }
  bool seek(qint64) override { return false; }
  qint64 bytesAvailable() const override {
    return (data_.size() - read_) + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* out, qint64 max) override {
    const qint64 n = std::min(max, data_.size() - read_);
    if (n <= 0) return -1;
    std::memcpy(out, data_.constData() + read_, static_cast<size_t>(n));
    read_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 read_ = 0;
};
}  // namespace

QString AuthorizedClient::buildBaseUrl() { return QStringLiteral(VELORA_AUTH_API_BASE_URL); }

AuthorizedClient::AuthorizedClient(Options options)
    : options_(std::move(options)),
      clock_(common::requireClock(options_.clock, "AuthorizedClient")),
      nam_(std::make_unique<QNetworkAccessManager>()) {
  nam_->setProxyFactory(new app::PolicyProxyFactory(options_.policy));
  // Nothing of a session is kept between requests except what the caller sends.
  nam_->setCookieJar(nullptr);
}

struct AuthorizedClient::Pending {
  QPointer<QNetworkReply> reply;
  app::TimerHandle timer;
  bool timedOut = false;
  bool encrypted = false;  // the TLS session stood, so the request went out
  app::Completer<bool> finished;
};

// Every request still on its way ends now: its reply is cut loose and aborted, its limit
// cancelled while the clock still stands, and its sender resumes (on the next turn of the loop)
// to fail without touching this object.
AuthorizedClient::~AuthorizedClient() {
  *alive_ = false;
  for (const auto& p : pending_) {
    p->timer.cancel();
    if (QNetworkReply* reply = p->reply) {
      QObject::disconnect(reply, nullptr, reply, nullptr);
      reply->abort();
      reply->deleteLater();
    }
    p->finished.complete(false);
  }
}

void AuthorizedClient::ensureConfigured() const {
  if (!options_.baseUrl.startsWith(QStringLiteral("https://"))) {
    throw app::StateError("AUTH_API_BASE_URL is not configured");
  }
}

QCoro::Task<AuthorizedClient::Raw> AuthorizedClient::send(Call call) {
  QString base = options_.baseUrl;
  while (base.endsWith('/')) base.chop(1);
  QNetworkRequest req{QUrl(base + QString::fromStdString(call.path))};
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!options_.extraCaCertificates.isEmpty()) {
    auto cas = tls.caCertificates();
    cas.append(options_.extraCaCertificates);
    tls.setCaCertificates(cas);
  }
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  req.setSslConfiguration(tls);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  if (call.sessionToken) {
    req.setRawHeader("Authorization", QByteArray("Bearer ") + call.sessionToken->c_str());
  }
  if (call.deviceId) req.setRawHeader("X-Device-Id", QByteArray(call.deviceId->c_str()));
  if (call.supportToken)
    req.setRawHeader("X-Support-Token", QByteArray(call.supportToken->c_str()));

  QByteArray payload;
  if (call.body) {
    payload = QByteArray::fromStdString(json::serialize(*call.body));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  }
  QNetworkReply* reply = nullptr;
  // A request that changes something may have been carried out when its answer is lost.
  const bool once = call.method != "GET";
  // Every request goes once, on a connection of its own: a kept-alive one that the service
  // closed meanwhile would fail it before it was sent, and it is never sent again.
  auto* own = new QNetworkAccessManager();
  own->setProxyFactory(new app::PolicyProxyFactory(options_.policy));
  own->setCookieJar(nullptr);
  // The length is given so that the body (empty for a read) is read as it is sent, never
  // buffered for a resend.
  req.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
  req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
  auto* body = new OnceBody(payload, own);
  reply = own->sendCustomRequest(req, QByteArray::fromStdString(call.method), body);
  QObject::connect(reply, &QObject::destroyed, own, &QObject::deleteLater);

  // The connect limit runs until the TLS session stands; then the receive limit runs anew on
  // every piece of the answer.
  auto p = std::make_shared<Pending>();
  p->reply = reply;
  pending_.push_back(p);
  auto arm = [this, alive = alive_, p](Duration limit) {
    if (!*alive) return;
    p->timer.cancel();
    p->timer = app::startTimer(clock_, limit, [p] {
      p->timedOut = true;
      if (p->reply) p->reply->abort();
    });
  };
  arm(kConnectLimit);
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [arm, p] {
    p->encrypted = true;
    arm(kReceiveLimit);
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [arm] { arm(kReceiveLimit); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [arm] { arm(kReceiveLimit); });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [p]() mutable { p->finished.complete(true); });

  auto alive = alive_;
  co_await p->finished.future();
  if (!*alive) throw AuthHttpError("account service request abandoned: the client closed");
  p->timer.cancel();
  pending_.remove(p);
  reply->deleteLater();

  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A request that changes something went out and no answer came: it may have been carried out.
  const bool lost = once && p->encrypted && !statusAttr.isValid();
  if (p->timedOut) {
    throw AuthHttpError(lost ? "account service answer lost: timed out"
                             : "account service request timed out",
                        std::nullopt, std::nullopt, lost);
  }
  if (lost) {
    throw AuthHttpError("account service answer lost: " + failureKind(reply->error()),
                        std::nullopt, std::nullopt, true);
  }
  if (!statusAttr.isValid()) {
    // No HTTP answer at all: connection, TLS or proxy failure.
    throw AuthHttpError("account service unreachable: " + failureKind(reply->error()));
  }
  Raw raw;
  raw.status = statusAttr.toInt();
  raw.body = reply->readAll();
  co_return raw;
}

json::object AuthorizedClient::replyObject(int status, std::string_view body,
                                          const std::string& path) {
  std::optional<json::object> object;
  auto parsed = models::parseJson(body);
  if (parsed && parsed->is_object()) object = parsed->get_object();
  if (status >= 500) {
    throw AuthHttpError(
        "account service failed with HTTP " + std::to_string(status) + " on " + path, status,
        std::move(object));
  }
  if (!object) throw AuthFormatError();
  return *object;
}

QCoro::Task<json::object> AuthorizedClient::requestJson(Call call) {
  ensureConfigured();
  const std::string path = call.path;
  auto raw = co_await send(std::move(call));
  co_return replyObject(
      raw.status, std::string_view(raw.body.constData(), static_cast<size_t>(raw.body.size())),
      path);
}

QCoro::Task<std::string> AuthorizedClient::profile(std::string deviceId, std::string sessionToken) {
  ensureConfigured();
  Call call;
  call.path = "/client/profile";
  call.sessionToken = std::move(sessionToken);
  call.deviceId = std::move(deviceId);
  auto raw = co_await send(std::move(call));
  if (raw.status != 200 || raw.body.isEmpty()) throw app::StateError("PROFILE_UNAVAILABLE");
  co_return raw.body.toStdString();
}

}  // namespace velora::authorized
