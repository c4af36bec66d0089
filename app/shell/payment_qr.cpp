#include "app/shell/payment_qr.h"

#include <qrencode.h>

#include <QBuffer>
#include <QSaveFile>
#include <memory>

#include "app/screens/payment.h"

namespace velora::ui {

namespace {
constexpr char kPngDataPrefix[] = "data:image/png;base64,";

QByteArray pngOf(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (image.isNull() || !image.save(&buffer, "PNG")) return {};
  return png;
}
}  // namespace

QImage renderQr(const QString& text) {
  if (text.isEmpty()) return {};
  const QByteArray utf8 = text.toUtf8();
  // Medium error correction: a phone still reads a code shown on a dim or scaled screen.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return {};
  const int n = code->width;
  const int side = (n + 2 * kQrQuietModules) * kQrModulePixels;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The lowest bit of each module's byte says dark.
      if (!(code->data[y * n + x] & 1)) continue;
      const int px = (x + kQrQuietModules) * kQrModulePixels;
      const int py = (y + kQrQuietModules) * kQrModulePixels;
      for (int dy = 0; dy < kQrModulePixels; ++dy) {
        uchar* line = image.scanLine(py + dy);
        std::fill(line + px, line + px + kQrModulePixels, uchar(0));
      }
    }
  }
  return image;
}

QByteArray orderQrBytes(const QVariantMap& order) {
  const QString qr = order.value(QStringLiteral("paymentQr")).toString();
  if (qr.isEmpty()) return {};
  if (qr.startsWith(QLatin1String(kPngDataPrefix))) {
    const auto decoded = QByteArray::fromBase64Encoding(
        qr.mid(int(sizeof kPngDataPrefix) - 1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QImage check;
    if (decoded && check.loadFromData(*decoded, "PNG")) return *decoded;
    return {};
  }
  // A picture of another kind is no text to scan.
  if (qr.startsWith(QLatin1String("data:"))) return {};
  // The text the payment app scans (a payment address or code of the monitored service).
  return pngOf(renderQr(qr));
}

QByteArray paymentQrBytes(const QVariantMap& order, const QByteArray& asset) {
  if (QByteArray own = orderQrBytes(order); !own.isEmpty()) return own;
  const QString url = order.value(QStringLiteral("paymentUrl")).toString();
  if (!url.isEmpty() && screens::openablePaymentUrl(url.toStdString())) {
    QByteArray png = pngOf(renderQr(url));
    if (!png.isEmpty()) return png;
  }
  // The provider's picture may come in another format; what is shown and saved is PNG.
  QImage picture;
  if (asset.isEmpty() || !picture.loadFromData(asset)) return {};
  return pngOf(picture);
}

bool saveQrBytes(const QString& path, const QByteArray& bytes) {
  if (path.isEmpty() || bytes.isEmpty()) return false;
  // Written beside the target and renamed: a failed save leaves no half file under the name.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  if (f.write(bytes) != bytes.size()) {
    f.cancelWriting();
    return false;
  }
  return f.commit();
}

}  // namespace velora::ui
