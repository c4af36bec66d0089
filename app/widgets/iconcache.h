// The icon file cache: web icons of proxy groups are downloaded once into a folder and served
// from there afterwards; an icon view asks for an address and is told when its file is ready.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>

#include "app/common/clock.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace velora::widgets {

class IconFileCache : public QObject {
  Q_OBJECT
 public:
  // Called with the address when a download starts (the app records it in its icon table).
  using DownloadStarted = std::function<void(const QString& address)>;
  // A host name's addresses: `done` is called once with them (an empty list when the name does
  // not resolve), at once or later; a lookup whose `context` is gone may drop its answer. The
  // default asks the system's resolver (QHostInfo::lookupHost).
  using LookupDone = std::function<void(const QList<QHostAddress>& addresses)>;
  using Lookup = std::function<void(const QString& host, QObject* context, LookupDone done)>;

  // An icon's body beyond this fails its download, and so does a transfer beyond the limit.
  static constexpr qint64 kMaxBytes = qint64{4} << 20;
  static constexpr std::chrono::milliseconds kTransferLimit{30000};

  // Transfers are timed on `clock`.
  IconFileCache(QString folder, QNetworkAccessManager& network, common::Clock& clock,
                QObject* parent = nullptr);
  ~IconFileCache() override;

  void setDownloadStarted(DownloadStarted hook) { downloadStarted_ = std::move(hook); }
  void setLookup(Lookup lookup) { lookup_ = std::move(lookup); }
  // The file that holds the address's icon once downloaded: a SHA-256 of the address, with
  // ".svg" kept for SVG addresses.
  QString fileFor(const QString& address) const;
  // Asks for the address: ready() at once (queued) when its file exists, else after one
  // download however many ask; failed() when the download fails. Empty addresses are ignored.
  // Only web addresses of public hosts are fetched: an address (or a redirect) that names this
  // machine or its networks fails without a request, since groups and their icons come from a
  // provider. A host name is looked up first (and so is each redirect's): any answer that is not
  // a public unicast address, or no answer, fails the fetch. The lookups count in the transfer's
  // time.
  void fetch(const QString& address);

 signals:
  void ready(const QString& address, const QString& file);
  void failed(const QString& address);

 private:
  // An address being fetched: its host is looked up until `reply` is made. `serial` tells a late
  // answer for an earlier fetch of the same address from the current one.
  struct Job {
    quint64 serial = 0;
    QPointer<QNetworkReply> reply;
    common::TimerHandle deadline;
  };
  // Calls `then` with whether the address's host may be reached: a literal was checked with the
  // address, a name by its looked-up addresses.
  void checkHost(const QUrl& url, std::function<void(bool allowed)> then);
  void request(const QString& address, const QUrl& url);
  void expire(const QString& address, quint64 serial);
  void finished(const QString& address, QNetworkReply* reply);
  QString folder_;
  QNetworkAccessManager& network_;
  common::Clock& clock_;
  DownloadStarted downloadStarted_;
  Lookup lookup_;
  QHash<QString, Job> jobs_;
  quint64 serial_ = 0;
};

// QML: `IconFetch { address: ... }` exposes `file` (a file URL, empty until ready) from the
// engine's icon cache. An answer for an earlier address is ignored.
class IconFetch : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
  Q_PROPERTY(QUrl file READ file NOTIFY fileChanged)
  Q_PROPERTY(bool isSvg READ isSvg NOTIFY addressChanged)
 public:
  explicit IconFetch(QObject* parent = nullptr) : QObject(parent) {}
  QString address() const { return address_; }
  void setAddress(const QString& a);
  QUrl file() const { return file_; }
  bool isSvg() const { return address_.endsWith(QStringLiteral(".svg")); }

  void classBegin() override {}
  void componentComplete() override;

  // The cache that IconFetch objects of an engine use.
  static void install(QObject* engine, IconFileCache* cache);

 signals:
  void addressChanged();
  void fileChanged();

 private:
  void start();
  QString address_;
  QUrl file_;
  bool complete_ = false;
  QPointer<IconFileCache> cache_;
  QMetaObject::Connection readyConnection_;
};

// Pictures of inline data-URL icons, decoded through the data layer's icon decoder (which keeps
// the last 64 decoded texts). Image source: "image://velora-icon/" + the percent-encoded text.
class IconDataProvider : public QQuickImageProvider {
 public:
  IconDataProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

class IconData : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  explicit IconData(QObject* parent = nullptr) : QObject(parent) {}
  // Whether the text is a data URL whose bytes decode; anything else is taken as an address.
  Q_INVOKABLE bool decodes(const QString& text) const;
  Q_INVOKABLE QString source(const QString& text) const;
};

}  // namespace velora::widgets
