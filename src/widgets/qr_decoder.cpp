#include "widgets/qr_decoder.h"

#include <optional>

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

namespace {
ZXing::DecodeHints hintsFor(QrDecoder::Formats formats)
{
    ZXing::DecodeHints hints;
    hints.setFormats(formats == QrDecoder::Formats::QrOnly ? ZXing::BarcodeFormat::QRCode : ZXing::BarcodeFormat::Any);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    return hints;
}

QStringList read(const ZXing::ImageView &view, QrDecoder::Formats formats)
{
    QStringList texts;
    for (const ZXing::Result &result : ZXing::ReadBarcodes(view, hintsFor(formats))) {
        if (result.isValid())
            texts.append(QString::fromStdString(result.text()));
    }
    return texts;
}

// How ZXing reads the first plane of a frame: the luminance of planar YUV,
// every second byte of packed YUV, or the colour channels of packed RGB.
struct PlaneLayout
{
    ZXing::ImageFormat format;
    int offset = 0; // of the first pixel's byte
    int pixelStride = 0; // 0: the format's own
};

std::optional<PlaneLayout> layoutOf(QVideoFrameFormat::PixelFormat format)
{
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_NV12:
    case F::Format_NV21:
    case F::Format_YUV420P:
    case F::Format_YUV422P:
    case F::Format_YV12:
    case F::Format_IMC1:
    case F::Format_IMC2:
    case F::Format_IMC3:
    case F::Format_IMC4:
    case F::Format_Y8:
        return PlaneLayout { ZXing::ImageFormat::Lum };
    case F::Format_YUYV:
        return PlaneLayout { ZXing::ImageFormat::Lum, 0, 2 };
    case F::Format_UYVY:
        return PlaneLayout { ZXing::ImageFormat::Lum, 1, 2 };
    case F::Format_BGRA8888:
    case F::Format_BGRA8888_Premultiplied:
    case F::Format_BGRX8888:
        return PlaneLayout { ZXing::ImageFormat::BGRX };
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return PlaneLayout { ZXing::ImageFormat::RGBX };
    case F::Format_ARGB8888:
    case F::Format_ARGB8888_Premultiplied:
    case F::Format_XRGB8888:
        return PlaneLayout { ZXing::ImageFormat::XRGB };
    case F::Format_ABGR8888:
    case F::Format_XBGR8888:
        return PlaneLayout { ZXing::ImageFormat::XBGR };
    default:
        return std::nullopt;
    }
}
} // namespace

QStringList QrDecoder::decode(const QVideoFrame &frame, Formats formats)
{
    // Frames are read in place: no conversion to an image, which needs the
    // GUI's rendering and is slow for every frame of a camera.
    const std::optional<PlaneLayout> layout = layoutOf(frame.pixelFormat());
    if (!frame.isValid() || !layout)
        return {};
    QVideoFrame mapped(frame);
    if (!mapped.map(QVideoFrame::ReadOnly))
        return {};
    const QStringList texts = read(ZXing::ImageView(mapped.bits(0) + layout->offset, mapped.width(), mapped.height(),
                                       layout->format, mapped.bytesPerLine(0), layout->pixelStride),
        formats);
    mapped.unmap();
    return texts;
}
