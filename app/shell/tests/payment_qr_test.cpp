// The payment QR of an order: which picture is shown (the order's own PNG, a code of the payment
// address, the provider's picture, or none), the drawn code module by module against the
// encoder's matrix, and saving it.
#include "app/shell/payment_qr.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

namespace {

using velora::ui::kQrModulePixels;
using velora::ui::kQrQuietModules;

// Encodes into memory through a QBuffer, which has to be open for writing before QImage::save can
// use it. The result is a whole PNG file, so tests can compare it byte for byte.
QByteArray png(const QImage& image) {
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  image.save(&b, "PNG");
  return out;
}

QImage solid(int side, QColor c) {
  QImage i(side, side, QImage::Format_RGB32);
  i.fill(c);
  return i;
}

// Each row pairs an order with the provider's picture and names the outcome expected of
// paymentQrBytes. Rows with several candidates show which one wins: a row with paymentQr,
// paymentUrl and a picture must still give the order's own code.
TEST(PaymentQrTest, WhichPictureAnOrderShows) {
  const QByteArray own = png(solid(5, Qt::red));
  const QString ownData = "data:image/png;base64," + QString::fromLatin1(own.toBase64());
  // The provider's picture is blue and 7 by 7 while the order's own is red and 5 by 5, so size and
  // colour tell them apart.
  QByteArray jpeg;
  {
    QBuffer b(&jpeg);
    b.open(QIODevice::WriteOnly);
    solid(7, Qt::blue).save(&b, "JPG");
  }
  // own means the bytes pass through unchanged; drawn and drawnQr mean a code rendered from
  // paymentUrl and from paymentQr; asset means the provider's picture.
  enum class Shows { own, drawn, drawnQr, asset, nothing };
  struct Case {
    const char* name;
    QVariantMap order;
    QByteArray asset;
    Shows shows;
  } cases[] = {
      {"the order's own PNG first",
       {{"paymentQr", ownData}, {"paymentUrl", "https://pay.example/o/1"}},
       jpeg,
       Shows::own},
      {"a code of an https address",
       {{"paymentUrl", "https://pay.example/o/1"}},
       jpeg,
       Shows::drawn},
      {"a code of the payment app's address",
       {{"paymentUrl", "alipays://platformapi/startapp?x=1"}},
       {},
       Shows::drawn},
      {"an address the system may not open is not drawn",
       {{"paymentUrl", "javascript:alert(1)"}},
       jpeg,
       Shows::asset},
      {"plain http is not drawn", {{"paymentUrl", "http://pay.example/o/1"}}, {}, Shows::nothing},
      {"a data address that is not PNG",
       {{"paymentQr", "data:image/svg+xml;base64,PHN2Zz4="}},
       jpeg,
       Shows::asset},
      {"a broken PNG data address",
       {{"paymentQr", "data:image/png;base64,!!!"}},
       {},
       Shows::nothing},
      // Any other text the service sends for the code (a monitored payment's code) is drawn.
      {"a code of the order's own text",
       {{"paymentQr", "wxp://f2f0-order-7"}, {"paymentUrl", "https://pay.example/o/1"}},
       jpeg,
       Shows::drawnQr},
      {"the provider's picture, as PNG", {}, jpeg, Shows::asset},
      {"nothing at all", {}, {}, Shows::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray bytes = velora::ui::paymentQrBytes(c.order, c.asset);
    QImage shown;
    // Naming the format makes the decoder accept PNG only, so an asset row passes only if the JPEG
    // was encoded again as PNG.
    if (c.shows != Shows::nothing) { ASSERT_TRUE(shown.loadFromData(bytes, "PNG")); }
    switch (c.shows) {
      case Shows::own:
        EXPECT_EQ(bytes, own);
        break;
      case Shows::drawn:
        // QImage equality also compares the pixel format, and a picture read back from PNG need
        // not have the one it was drawn in, hence the conversion.
        EXPECT_EQ(shown.convertToFormat(QImage::Format_Grayscale8),
                  velora::ui::renderQr(c.order.value("paymentUrl").toString()));
        break;
      case Shows::drawnQr:
        EXPECT_EQ(shown.convertToFormat(QImage::Format_Grayscale8),
                  velora::ui::renderQr(c.order.value("paymentQr").toString()));
        // For such an order the chooser has to return the same bytes as orderQrBytes, which is not
        // given the provider's picture.
        EXPECT_EQ(velora::ui::orderQrBytes(c.order), bytes);
        break;
      case Shows::asset:
        EXPECT_EQ(shown.size(), QSize(7, 7));
        // JPEG is lossy, so the centre pixel is held to a range instead of to exact blue.
        EXPECT_LT(qRed(shown.pixel(3, 3)), 60);
        EXPECT_GT(qBlue(shown.pixel(3, 3)), 190);
        break;
      case Shows::nothing:
        EXPECT_TRUE(bytes.isEmpty());
        break;
    }
  }
}

TEST(PaymentQrTest, TheDrawnCodeIsTheEncodersMatrixWithAQuietZone) {
  const QString address = "https://pay.example/order/ORD-20261218-0001?amount=1990";
  const QImage image = velora::ui::renderQr(address);
  const QByteArray utf8 = address.toUtf8();
  // Version 0 lets the library take the smallest code that fits. The 55 bytes of this address need
  // version 4 at level M, so n is 33.
  QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M);
  ASSERT_NE(code, nullptr);
  const int n = code->width;
  ASSERT_EQ(image.width(), (n + 2 * kQrQuietModules) * kQrModulePixels);
  ASSERT_EQ(image.height(), image.width());
  int dark = 0;
  for (int my = -kQrQuietModules; my < n + kQrQuietModules; ++my) {
    for (int mx = -kQrQuietModules; mx < n + kQrQuietModules; ++mx) {
      const bool inside = mx >= 0 && my >= 0 && mx < n && my < n;
      // The modules are stored row by row, and the lowest bit of each is the dark one. The range
      // test comes first so that quiet zone coordinates never index the matrix.
      const bool want = inside && (code->data[my * n + mx] & 1);
      // Every pixel of the module has the module's colour.
      for (int py : {0, kQrModulePixels - 1}) {
        for (int px : {0, kQrModulePixels - 1}) {
          // Samples the module's four corner pixels. At mx = -kQrQuietModules the module offset is
          // 0, so the walk starts at the picture's left edge.
          const int x = (mx + kQrQuietModules) * kQrModulePixels + px;
          const int y = (my + kQrQuietModules) * kQrModulePixels + py;
          ASSERT_EQ(qGray(image.pixel(x, y)), want ? 0 : 255) << mx << "," << my;
        }
      }
      dark += want;
    }
  }
  QRcode_free(code);
  EXPECT_GT(dark, n);  // a real code, not an empty square
  EXPECT_TRUE(velora::ui::renderQr("").isNull());
  EXPECT_TRUE(velora::ui::renderQr(QString(8000, 'x')).isNull());  // beyond any code's room
}

TEST(PaymentQrTest, SavingWritesTheBytesOrFails) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray bytes = png(velora::ui::renderQr("https://pay.example/o/2"));
  const QString path = dir.filePath("qr.png");
  ASSERT_TRUE(velora::ui::saveQrBytes(path, bytes));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), bytes);
  // A missing folder is not created; the save fails.
  EXPECT_FALSE(velora::ui::saveQrBytes(dir.filePath("missing/dir/qr.png"), bytes));
  // Empty bytes are refused before a file is made, so no empty file is left behind.
  EXPECT_FALSE(velora::ui::saveQrBytes(dir.filePath("empty.png"), {}));
  EXPECT_FALSE(QFile::exists(dir.filePath("empty.png")));
  EXPECT_FALSE(velora::ui::saveQrBytes({}, bytes));
}

}  // namespace
