#include "app/widgets/iconcache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QQmlEngine>
#include <QSaveFile>
#include <QTimer>
#include <algorithm>

#include "app/models/icon.h"

namespace velora::widgets {

namespace {

bool inV4(quint32 a, quint32 net, int bits) {
  const quint32 mask = bits == 0 ? 0 : ~quint32{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

// Addresses of this machine, of its networks and of nobody: never fetched on a provider's word.
bool isLocalAddress(const QHostAddress& address) {
  bool v4 = false;
  const quint32 a = address.toIPv4Address(&v4);  // IPv4, or IPv4 mapped into IPv6
  if (v4) {
    static constexpr struct {
      quint32 net;
      int bits;
    } kLocal[] = {{0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
                  {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 24}, {0xC0A80000, 16},
                  {0xC6120000, 15}, {0xE0000000, 4},  {0xF0000000, 4}};
    for (const auto& r : kLocal) {
      if (inV4(a, r.net, r.bits)) return true;
    }
    return false;
  }
  return address.isLoopback() || address.isLinkLocal() || address.isSiteLocal() ||
         address.isUniqueLocalUnicast() || address.isMulticast() ||
         address == QHostAddress::AnyIPv6 || address.protocol() != QAbstractSocket::IPv6Protocol;
}

// An answer from the engine's fake-IP range (198.18.0.0/15, a block no public host has): with
// the proxy's DNS in front of the system's (TUN), a name is answered with such an address and a
// connection to it is carried by the engine to the name itself, so it is no local address. A
// literal in that range stays refused.
bool isFakeIpAnswer(const QHostAddress& address) {
  bool v4 = false;
  const quint32 a = address.toIPv4Address(&v4);
  return v4 && inV4(a, 0xC6120000, 15);
}

// Whether an icon address may be fetched: a web address of a public host. Names that only mean
// something on this machine or its network (no dot, "localhost", the local suffixes) count as
// local; so does a numeric host that is not a public address.
bool isPublicWebAddress(const QUrl& url) {
  if (!url.isValid() ||
      (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
    return false;
  }
  const QString host = url.host().toLower();
  if (host.isEmpty()) return false;
  QHostAddress literal;
  if (literal.setAddress(host)) return !isLocalAddress(literal);
  QString name = host;
  if (name.endsWith('.')) name.chop(1);
  if (!name.contains('.')) return false;
  for (const char* suffix : {".localhost", ".local", ".lan", ".internal", ".home.arpa",
                             ".localdomain"}) {
    if (name.endsWith(QLatin1String(suffix))) return false;
  }
  // A last label of digits (or a hexadecimal number) is an address in another spelling.
  const QString last = name.section('.', -1);
  bool numeric = false;
  last.toULongLong(&numeric, 0);
  return !numeric;
}

}  // namespace

IconFileCache::IconFileCache(QString folder, QNetworkAccessManager& network,
                             common::Clock& clock, QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      network_(network),
      clock_(clock),
      lookup_([](const QString& host, QObject* context, LookupDone done) {
        QHostInfo::lookupHost(host, context, [done = std::move(done)](const QHostInfo& info) {
          done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
        });
      }) {}

IconFileCache::~IconFileCache() {
  for (auto& job : jobs_) job.deadline.cancel();
}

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
  if (jobs_.contains(address)) return;
  const QUrl url(address);
  if (!isPublicWebAddress(url)) {
    QTimer::singleShot(0, this, [this, address] { emit failed(address); });
    return;
  }
  const quint64 serial = ++serial_;
  Job& job = jobs_[address];
  job.serial = serial;
  // The whole fetch is timed, the host's lookup included: a resolver that never answers fails it.
  job.deadline = common::startTimer(clock_, kTransferLimit,
                                    [this, address, serial] { expire(address, serial); });
  checkHost(url, [this, address, url, serial](bool allowed) {
    const auto it = jobs_.constFind(address);
    if (it == jobs_.cend() || it->serial != serial || it->reply) return;
    if (allowed) {
      request(address, url);
    } else {
      jobs_.take(address).deadline.cancel();
      emit failed(address);
    }
  });
}

// The name is checked on what the system's resolver answers now. Some room is left: the HTTP stack
// looks the name up again when it connects, so a name whose answer changes between the two
// lookups (a short-lived record) can still lead to another address; and through a proxy the proxy
// resolves the name itself. Pinning the connection to the checked address would close that, at the
// price of carrying the name by hand through TLS, the Host header and redirects.
void IconFileCache::checkHost(const QUrl& url, std::function<void(bool allowed)> then) {
  const QString host = url.host();
  if (QHostAddress literal; literal.setAddress(host)) {
    then(true);  // an address literal was judged with the address itself
    return;
  }
  QPointer<IconFileCache> self(this);
  lookup_(host, this, [self, then = std::move(then)](const QList<QHostAddress>& addresses) {
    if (!self) return;
    then(!addresses.isEmpty() &&
         std::none_of(addresses.begin(), addresses.end(), [](const QHostAddress& a) {
           return isLocalAddress(a) && !isFakeIpAnswer(a);
         }));
  });
}

void IconFileCache::request(const QString& address, const QUrl& url) {
  if (downloadStarted_) downloadStarted_(address);
  QNetworkRequest request(url);
  // Every redirect is looked at: it may neither leave HTTPS nor point at a local address, and its
  // name is looked up like the first one.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(kTransferLimit.count()));
  QNetworkReply* reply = network_.get(request);
  jobs_[address].reply = reply;
  connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& next) {
    const bool downgrade = reply->url().scheme() == QLatin1String("https") &&
                           next.scheme() != QLatin1String("https");
    if (downgrade || !isPublicWebAddress(next)) {
      reply->abort();
      return;
    }
    checkHost(next, [r = QPointer<QNetworkReply>(reply)](bool allowed) {
      if (!r || r->isFinished()) return;
      if (allowed) {
        emit r->redirectAllowed();
      } else {
        r->abort();
      }
    });
  });
  // The body is bounded, announced or not, and so is the whole transfer in time.
  auto tooLarge = [reply](qint64 received, qint64 total) {
    if (received > kMaxBytes || total > kMaxBytes) reply->abort();
  };
  connect(reply, &QNetworkReply::downloadProgress, reply, tooLarge);
  // Progress reports are spaced out; what has arrived so far is always at hand.
  connect(reply, &QNetworkReply::readyRead, reply,
          [reply, tooLarge] { tooLarge(reply->bytesAvailable(), 0); });
  connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) tooLarge(0, length.toLongLong());
  });
  connect(reply, &QNetworkReply::finished, this,
          [this, address, reply] { finished(address, reply); });
}

void IconFileCache::expire(const QString& address, quint64 serial) {
  const auto it = jobs_.constFind(address);
  if (it == jobs_.cend() || it->serial != serial) return;
  if (QNetworkReply* reply = it->reply) {
    reply->abort();  // finished() reports it
    return;
  }
  jobs_.remove(address);
  emit failed(address);
}

void IconFileCache::finished(const QString& address, QNetworkReply* reply) {
  jobs_.take(address).deadline.cancel();
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
    emit failed(address);
    return;
  }
  const QByteArray body = reply->readAll();
  if (body.size() > kMaxBytes) {
    emit failed(address);
    return;
  }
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
