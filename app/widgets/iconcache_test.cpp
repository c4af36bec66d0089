#include "app/widgets/iconcache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <vector>

namespace velora::widgets {
namespace {

// A loopback HTTP proxy standing in for the web: every request reaches it, whatever host it names
// (the cache's network goes through it; the names are resolved by the fixture's lookup). "/ok*"
// gets a small picture, "/big" a body one byte over the bound (announced), "/bigstream" the same
// without a length, "/drip" the start of a body that never ends, "/to-local", "/to-local-name" and
// "/to-public" a redirect, anything else 404.
class IconServer : public QObject {
 public:
  IconServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          buffer_[s] += s->readAll();
          if (!buffer_[s].contains("\r\n\r\n")) return;
          QByteArray target = buffer_[s].split(' ').value(1);
          buffer_[s].clear();
          // A proxy is asked for the whole address: keep its path.
          if (target.startsWith("http://")) target = target.mid(target.indexOf('/', 7));
          ++requests_;
          paths_ << QString::fromLatin1(target);
          QByteArray head = "HTTP/1.1 200 OK\r\n";
          QByteArray body = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
          bool announce = true;
          if (target == "/drip") {
            // One byte of a thousand, and the rest never comes.
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nx");
            return;
          }
          if (target == "/big" || target == "/bigstream") {
            body = QByteArray(IconFileCache::kMaxBytes + 1, 'x');
            announce = target == "/big";
          } else if (target == "/to-local") {
            head = "HTTP/1.1 302 Found\r\nLocation: " + url("/ok/local.svg", "127.0.0.1").toUtf8() +
                   "\r\n";
            body.clear();
          } else if (target == "/to-local-name") {
            head = "HTTP/1.1 302 Found\r\nLocation: " +
                   url("/ok/named.svg", "loop.velora.test").toUtf8() + "\r\n";
            body.clear();
          } else if (target == "/to-public") {
            head = "HTTP/1.1 302 Found\r\nLocation: " + url("/ok/moved.svg").toUtf8() + "\r\n";
            body.clear();
          } else if (!target.startsWith("/ok")) {
            head = "HTTP/1.1 404 Not Found\r\n";
            body = "no";
          }
          if (announce) head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
          s->write(head + "Connection: close\r\n\r\n" + body);
          s->disconnectFromHost();
        });
      }
    });
  }
  QNetworkProxy proxy() const {
    return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", server_.serverPort());
  }
  QString url(const char* path, const char* host = "icons.velora.test") const {
    return QStringLiteral("http://%1%2").arg(QLatin1String(host), QLatin1String(path));
  }
  int requests() const { return requests_; }
  QStringList paths() const { return paths_; }

 private:
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffer_;
  int requests_ = 0;
  QStringList paths_;
};

class IconFileCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "iconcache_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  }
  void SetUp() override { network_.setProxy(server_.proxy()); }
  // The resolver given to the caches: a name of `answers_` resolves to its addresses after a turn
  // of the event loop, a name of `silent_` never answers (its callback waits in `pending_`), any
  // other name does not resolve. Every name asked is kept in `looked_`.
  IconFileCache::Lookup lookup() {
    return [this](const QString& host, QObject* context, IconFileCache::LookupDone done) {
      looked_ << host;
      if (silent_.contains(host)) {
        pending_.push_back(std::move(done));
        return;
      }
      QTimer::singleShot(0, context, [a = answers_.value(host), done] { done(a); });
    };
  }
  QHash<QString, QList<QHostAddress>> answers_{
      {"icons.velora.test", {QHostAddress("203.0.113.7"), QHostAddress("2001:db8::7")}},
      {"loop.velora.test", {QHostAddress("127.0.0.1")}},
  };
  QStringList silent_;
  std::vector<IconFileCache::LookupDone> pending_;
  QStringList looked_;
  QTemporaryDir dir_;
  QNetworkAccessManager network_;
  common::ManualClock clock_;
  IconServer server_;
};

TEST_F(IconFileCacheTest, DownloadsOnceThenServesTheFile) {
  IconFileCache cache(dir_.path() + "/icons", network_, clock_);
  cache.setLookup(lookup());
  QStringList started;
  cache.setDownloadStarted([&](const QString& a) { started << a; });
  QSignalSpy ready(&cache, &IconFileCache::ready);
  const QString address = server_.url("/ok/group.svg");

  cache.fetch(address);
  cache.fetch(address);  // asked again while downloading: still one download
  ASSERT_TRUE(ready.wait(5000));
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(started, QStringList{address});
  const QString file = ready.at(0).at(1).toString();
  EXPECT_EQ(file, cache.fileFor(address));
  EXPECT_TRUE(file.endsWith(".svg"));
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().startsWith("<svg"));

  // A second cache on the same folder (the next run) answers from the file, without the network.
  IconFileCache again(dir_.path() + "/icons", network_, clock_);
  again.setDownloadStarted([&](const QString& a) { started << a; });
  QSignalSpy readyAgain(&again, &IconFileCache::ready);
  again.fetch(address);
  ASSERT_TRUE(readyAgain.wait(5000));
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(started.size(), 1);
}

TEST_F(IconFileCacheTest, FailedDownloadsLeaveNoFile) {
  IconFileCache cache(dir_.path() + "/icons", network_, clock_);
  cache.setLookup(lookup());
  QSignalSpy failed(&cache, &IconFileCache::failed);
  const QString missing = server_.url("/missing.png");
  cache.fetch(missing);
  ASSERT_TRUE(failed.wait(5000));
  EXPECT_FALSE(QFile::exists(cache.fileFor(missing)));
  // Not a web address: failed without any request.
  cache.fetch(QStringLiteral("file:///etc/passwd"));
  ASSERT_TRUE(failed.wait(5000));
  EXPECT_EQ(server_.requests(), 1);
  // Empty addresses are ignored.
  cache.fetch(QString());
  EXPECT_EQ(failed.size(), 2);
}

// Groups and their icons come from a provider: an icon address of this machine or its networks,
// in any spelling, fails without a request, and so does a redirect there; a body over the bound
// fails whether its length was announced or not.
TEST_F(IconFileCacheTest, LocalAddressesAndOversizedBodiesAreNeverFetched) {
  IconFileCache cache(dir_.path() + "/icons", network_, clock_);
  cache.setLookup(lookup());
  QSignalSpy failed(&cache, &IconFileCache::failed);
  QSignalSpy ready(&cache, &IconFileCache::ready);
  const QString local[] = {
      "http://127.0.0.1/ok/a.svg",     "http://127.9.9.9/ok",         "http://[::1]/ok",
      "http://[::ffff:127.0.0.1]/ok",  "http://localhost/ok",         "http://a.localhost/ok",
      "http://10.1.2.3/ok",            "http://172.16.0.1/ok",        "http://192.168.1.1/ok",
      "http://169.254.169.254/ok",     "http://100.64.0.1/ok",        "http://0.0.0.0/ok",
      "http://[fe80::1]/ok",           "http://[fd00::1]/ok",         "http://[::]/ok",
      "http://printer/ok",             "http://nas.local/ok",         "http://router.lan/ok",
      "http://2130706433/ok",          "http://0x7f000001/ok",        "http://127.1/ok",
      "https://198.18.0.1/ok",
  };
  for (const QString& address : local) {
    SCOPED_TRACE(address.toStdString());
    const qsizetype before = failed.size();
    cache.fetch(address);
    ASSERT_TRUE(failed.size() > before || failed.wait(5000));
    EXPECT_EQ(failed.last().at(0).toString(), address);
  }
  EXPECT_EQ(server_.requests(), 0);

  const struct Row {
    const char* path;
    bool fetched;
    QStringList asked;  // what reached the web
  } rows[] = {
      {"/to-local", false, {"/to-local"}},
      {"/to-local-name", false, {"/to-local-name"}},
      {"/to-public", true, {"/to-public", "/ok/moved.svg"}},
      {"/big", false, {"/big"}},
      {"/bigstream", false, {"/bigstream"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const int before = server_.requests();
    const QString address = server_.url(row.path);
    QSignalSpy& outcome = row.fetched ? ready : failed;
    const qsizetype count = outcome.size();
    cache.fetch(address);
    ASSERT_TRUE(outcome.size() > count || outcome.wait(10000));
    EXPECT_EQ(outcome.last().at(0).toString(), address);
    EXPECT_EQ(server_.paths().mid(before), row.asked);
    EXPECT_EQ(QFile::exists(cache.fileFor(address)), row.fetched);
  }

  // A body that never ends fails once the transfer's time is up.
  const QString drip = server_.url("/drip");
  const qsizetype before = failed.size();
  cache.fetch(drip);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_.paths().contains("/drip"); }, 10000));
  clock_.advance(IconFileCache::kTransferLimit);
  ASSERT_TRUE(failed.size() > before || failed.wait(10000));
  EXPECT_EQ(failed.last().at(0).toString(), drip);
  EXPECT_FALSE(QFile::exists(cache.fileFor(drip)));
}

// A public-looking name is fetched only when every address it resolves to is public: a name of
// this machine or its networks (IPv4-mapped IPv6 counting as its IPv4), a mix of public and
// private answers, and a name that does not resolve all fail without a request; the engine's
// fake-IP answer is fetched.
TEST_F(IconFileCacheTest, NamesResolvingToThisMachineOrItsNetworksAreNeverFetched) {
  IconFileCache cache(dir_.path() + "/icons", network_, clock_);
  cache.setLookup(lookup());
  QStringList started;
  cache.setDownloadStarted([&](const QString& a) { started << a; });
  QSignalSpy failed(&cache, &IconFileCache::failed);
  QSignalSpy ready(&cache, &IconFileCache::ready);
  const struct Row {
    const char* host;
    QList<QHostAddress> addresses;  // none: the name does not resolve
    bool fetched;
  } rows[] = {
      {"pub.velora.test", {QHostAddress("203.0.113.9")}, true},
      {"loop.velora.test", {QHostAddress("127.0.0.1")}, false},
      {"lan.velora.test", {QHostAddress("10.0.0.5")}, false},
      {"six.velora.test", {QHostAddress("::1")}, false},
      {"mapped.velora.test", {QHostAddress("::ffff:192.168.1.1")}, false},
      {"mixed.velora.test", {QHostAddress("203.0.113.8"), QHostAddress("192.168.1.20")}, false},
      {"mixed6.velora.test", {QHostAddress("2001:db8::5"), QHostAddress("fe80::1")}, false},
      {"gone.velora.test", {}, false},
      // The engine's fake-IP answer (TUN mode): the engine carries the connection to the name.
      {"tun.velora.test", {QHostAddress("198.18.0.7")}, true},
  };
  QStringList hosts;
  QStringList fetched;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    if (!row.addresses.isEmpty()) answers_.insert(row.host, row.addresses);
    hosts << row.host;
    const QString address = server_.url("/ok/icon.svg", row.host);
    if (row.fetched) fetched << address;
    QSignalSpy& outcome = row.fetched ? ready : failed;
    const qsizetype count = outcome.size();
    cache.fetch(address);
    ASSERT_TRUE(outcome.size() > count || outcome.wait(10000));
    EXPECT_EQ(outcome.last().at(0).toString(), address);
    EXPECT_EQ(QFile::exists(cache.fileFor(address)), row.fetched);
  }
  EXPECT_EQ(looked_, hosts);
  EXPECT_EQ(started, fetched);
  EXPECT_EQ(server_.paths(), QStringList(fetched.size(), "/ok/icon.svg"));
}

// A lookup that never answers fails the fetch when the transfer's time is up; its answer, coming
// late or after the cache is gone, starts nothing.
TEST_F(IconFileCacheTest, ALookupThatNeverAnswersFailsInTime) {
  silent_ << "slow.velora.test";
  const QString slow = server_.url("/ok/slow.svg", "slow.velora.test");
  QStringList started;
  {
    IconFileCache cache(dir_.path() + "/icons", network_, clock_);
    cache.setLookup(lookup());
    cache.setDownloadStarted([&](const QString& a) { started << a; });
    QSignalSpy failed(&cache, &IconFileCache::failed);
    cache.fetch(slow);
    QCoreApplication::processEvents();
    EXPECT_EQ(failed.size(), 0);
    clock_.advance(IconFileCache::kTransferLimit);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.last().at(0).toString(), slow);

    // Asked again: a new lookup. The first one's late answer belongs to the expired fetch.
    cache.fetch(slow);
    ASSERT_EQ(pending_.size(), 2u);
    pending_[0]({QHostAddress("203.0.113.7")});
    EXPECT_TRUE(started.isEmpty());
    pending_[1]({QHostAddress("192.168.0.9")});
    ASSERT_EQ(failed.size(), 2);
    EXPECT_TRUE(started.isEmpty());

    cache.fetch(slow);  // left waiting when the cache goes
    ASSERT_EQ(pending_.size(), 3u);
  }
  pending_[2]({QHostAddress("203.0.113.7")});
  EXPECT_TRUE(started.isEmpty());

  // The web saw none of it: a later fetch is the first request that reaches it.
  IconFileCache cache(dir_.path() + "/icons", network_, clock_);
  cache.setLookup(lookup());
  QSignalSpy ready(&cache, &IconFileCache::ready);
  cache.fetch(server_.url("/ok/after.svg"));
  ASSERT_TRUE(ready.wait(10000));
  EXPECT_EQ(server_.paths(), QStringList{"/ok/after.svg"});
}

TEST(IconDataTest, OnlyDecodableDataUrlsArePictures) {
  IconData data;
  // A 1x1 PNG.
  const QString png = QStringLiteral(
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
      "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  EXPECT_TRUE(data.decodes(png));
  EXPECT_FALSE(data.decodes(QStringLiteral("data:image/png;base64,@@@")));
  EXPECT_FALSE(data.decodes(QStringLiteral("https://example.invalid/icon.png")));
  IconDataProvider provider;
  QSize size;
  QImage image = provider.requestImage(
      data.source(png).mid(QStringLiteral("image://velora-icon/").size()), &size, QSize());
  EXPECT_EQ(size, QSize(1, 1));
  EXPECT_FALSE(image.isNull());
}

}  // namespace
}  // namespace velora::widgets
