// The payment QR image of an order: the PNG the order brings as a data address, else a QR code
// that we draw of the order's payment address, else the picture the provider ships with the
// application; and writing it to a file the user chose.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVariantMap>

namespace velora::ui {

// Pixels per module and modules of quiet zone around the code (the standard asks for 4).
inline constexpr int kQrModulePixels = 8;
inline constexpr int kQrQuietModules = 4;

// The QR code of a text, black modules on white with the quiet zone; a null image when the text
// cannot be encoded (empty or too long for a code).
QImage renderQr(const QString& text);

// The PNG bytes of the QR the order itself brings in "paymentQr": a PNG data address decoded, any
// other text (but a data address of another kind) drawn as a QR code of that text; empty when it
// brings none (or a broken picture).
QByteArray orderQrBytes(const QVariantMap& order);

// The PNG bytes of the order's payment QR (see above), or empty when there is none. `asset` is the
// provider's picture (may be empty). A payment address is drawn only when the system may open it.
QByteArray paymentQrBytes(const QVariantMap& order, const QByteArray& asset);

// Writes the bytes to the file; false when nothing was written completely.
bool saveQrBytes(const QString& path, const QByteArray& bytes);

}  // namespace velora::ui
