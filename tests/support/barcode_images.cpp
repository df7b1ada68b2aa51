/*
 * Draws test pictures in memory: the two code functions let ZXing encode the text to a bit matrix
 * and share imageOf() to paint it on a larger white canvas, while testPattern() paints bars and a
 * ramp directly.
 */
#include "support/barcode_images.h"

#include <QPainter>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

namespace {
QImage imageOf(const ZXing::BitMatrix &matrix, QSize canvas)
{
    QImage image(canvas, QImage::Format_RGB32);
    image.fill(Qt::white);
    // Centres the matrix; the canvas must be at least as large, or the offsets turn negative.
    const int left = (canvas.width() - matrix.width()) / 2;
    const int top = (canvas.height() - matrix.height()) / 2;
    for (int y = 0; y < matrix.height(); ++y) {
        for (int x = 0; x < matrix.width(); ++x) {
            if (matrix.get(x, y))
                image.setPixel(left + x, top + y, qRgb(0, 0, 0));
        }
    }
    return image;
}
} // namespace

QImage BarcodeImages::qrCode(const QString &text, int size)
{
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    writer.setEncoding(ZXing::CharacterSet::UTF8).setMargin(4);
    const ZXing::BitMatrix matrix = writer.encode(text.toStdWString(), size, size);
    // With the default size of 240 the canvas is 320 square, so a matrix of 240 starts at (320 -
    // 240) / 2 = 40.
    return imageOf(matrix, QSize(size + 80, size + 80));
}

QImage BarcodeImages::code128(const QString &text)
{
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::Code128);
    writer.setMargin(10);
    const ZXing::BitMatrix matrix = writer.encode(text.toStdWString(), 360, 120);
    return imageOf(matrix, QSize(440, 200));
}

QImage BarcodeImages::testPattern(const QSize &size)
{
    // The pixels start uninitialised, so bars and ramp must cover the whole height between them.
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    const QList<QColor> bars { QColor(192, 192, 192), QColor(192, 192, 0), QColor(0, 192, 192), QColor(0, 192, 0),
        QColor(192, 0, 192), QColor(192, 0, 0), QColor(0, 0, 192) };
    const qreal barWidth = qreal(size.width()) / bars.size();
    // The extra pixel closes gaps at fractional edges, as with 640 / 7 = 91.4; the next bar paints
    // over it.
    for (int i = 0; i < bars.size(); ++i)
        painter.fillRect(QRectF(i * barWidth, 0, barWidth + 1, size.height() * 0.75), bars[i]);
    QLinearGradient ramp(0, 0, size.width(), 0);
    ramp.setColorAt(0, Qt::black);
    ramp.setColorAt(1, Qt::white);
    painter.fillRect(QRectF(0, size.height() * 0.75, size.width(), size.height() * 0.25), ramp);
    return image;
}
