#pragma once

#include <QImage>
#include <QString>

// Pictures of codes made with ZXing's writer, black on white with a margin,
// as a camera might see them held up in front of it.
namespace BarcodeImages {

QImage qrCode(const QString &text, int size = 240);
// A linear Code 128 barcode, which a QR-only scanner must not read.
QImage code128(const QString &text);
// A picture with no code: colour bars, for page previews.
QImage testPattern(const QSize &size);

} // namespace BarcodeImages
