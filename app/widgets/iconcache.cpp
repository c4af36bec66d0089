#include "app/widgets/iconcache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QSaveFile>
#include <QTimer>

#include "app/models/icon.h"

namespace velora::widgets {

IconFileCache::IconFileCache(QString folder, QNetworkAccessManager& network, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), network_(network) {}

QString IconFileCache::fileFor(const QString& address) const {
  QString name = QString::fromLatin1(
      QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha256).toHex());
  if (address.endsWith(QStringLiteral(".svg"))) name += QStringLiteral(".svg");
  return QDir(folder_).filePath(name);
}

void IconFileCache::fetch(const QString& address) {
  if (address.isEmpty()) return;
  const QString file = fileFor(address);
  if (QFileInfo::exists(file)) {
    QTimer::singleShot(0, this, [this, address, file] { emit ready(address, file); });
    return;
  }
  if (running_.contains(address)) return;
  QUrl url(address);
  if (!url.isValid() ||
      (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
    QTimer::singleShot(0, this, [this, address] { emit failed(address); });
    return;
  }
  if (downloadStarted_) downloadStarted_(address);
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = network_.get(request);
  running_.insert(address, reply);
  connect(reply, &QNetworkReply::finished, this,
          [this, address, reply] { finished(address, reply); });
}

void IconFileCache::finished(const QString& address, QNetworkReply* reply) {
  running_.remove(address);
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
    emit failed(address);
    return;
  }
  const QByteArray body = reply->readAll();
  QDir().mkpath(folder_);
  // Written whole or not at all, so a reader never sees half an icon.
  QSaveFile out(fileFor(address));
  if (body.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(body) != body.size() ||
      !out.commit()) {
    emit failed(address);
    return;
  }
  emit ready(address, fileFor(address));
}

namespace {
constexpr const char* kProperty = "veloraIconFileCache";
}

void IconFetch::install(QObject* engine, IconFileCache* cache) {
  engine->setProperty(kProperty, QVariant::fromValue<QObject*>(cache));
}

void IconFetch::componentComplete() {
  complete_ = true;
  if (QQmlEngine* engine = qmlEngine(this)) {
    cache_ = qobject_cast<IconFileCache*>(engine->property(kProperty).value<QObject*>());
  }
  start();
}

void IconFetch::setAddress(const QString& a) {
  if (a == address_) return;
  address_ = a;
  emit addressChanged();
  if (!file_.isEmpty()) {
    file_ = QUrl();
    emit fileChanged();
  }
  if (complete_) start();
}

void IconFetch::start() {
  disconnect(readyConnection_);
  if (!cache_ || address_.isEmpty()) return;
  readyConnection_ = connect(cache_, &IconFileCache::ready, this,
                             [this](const QString& address, const QString& file) {
                               if (address != address_) return;
                               file_ = QUrl::fromLocalFile(file);
                               emit fileChanged();
                             });
  cache_->fetch(address_);
}

QImage IconDataProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QString text = QUrl::fromPercentEncoding(id.toUtf8());
  auto bytes = models::iconCache().decodeIcon(text.toStdString());
  QImage image;
  if (bytes) image.loadFromData(QByteArray::fromStdString(*bytes));
  if (!image.isNull() && requestedSize.isValid()) {
    image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  if (size) *size = image.size();
  return image;
}

bool IconData::decodes(const QString& text) const {
  return models::iconCache().decodeIcon(text.toStdString()).has_value();
}

QString IconData::source(const QString& text) const {
  return QStringLiteral("image://velora-icon/") +
         QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace velora::widgets
