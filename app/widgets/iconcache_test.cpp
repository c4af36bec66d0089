#include "app/widgets/iconcache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace velora::widgets {
namespace {

// A loopback HTTP server that answers "/ok*" with a small body and anything else with 404.
class IconServer : public QObject {
 public:
  IconServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          buffer_[s] += s->readAll();
          if (!buffer_[s].contains("\r\n\r\n")) return;
          const QByteArray path = buffer_[s].split(' ').value(1);
          ++requests_;
          QByteArray body = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
          QByteArray head =
              path.startsWith("/ok") ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
          if (!path.startsWith("/ok")) body = "no";
          s->write(head + "Content-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
          s->disconnectFromHost();
        });
      }
    });
  }
  QString url(const char* path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  int requests() const { return requests_; }

 private:
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffer_;
  int requests_ = 0;
};

class IconFileCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "iconcache_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  }
  QTemporaryDir dir_;
  QNetworkAccessManager network_;
  IconServer server_;
};

TEST_F(IconFileCacheTest, DownloadsOnceThenServesTheFile) {
  IconFileCache cache(dir_.path() + "/icons", network_);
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
  IconFileCache again(dir_.path() + "/icons", network_);
  again.setDownloadStarted([&](const QString& a) { started << a; });
  QSignalSpy readyAgain(&again, &IconFileCache::ready);
  again.fetch(address);
  ASSERT_TRUE(readyAgain.wait(5000));
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(started.size(), 1);
}

TEST_F(IconFileCacheTest, FailedDownloadsLeaveNoFile) {
  IconFileCache cache(dir_.path() + "/icons", network_);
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
