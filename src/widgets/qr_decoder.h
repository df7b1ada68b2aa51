#pragma once

#include <QStringList>
#include <QVideoFrame>

// Reading barcodes out of pictures with ZXing. Safe to call on any thread.
namespace QrDecoder {

enum class Formats { QrOnly, All };

// The texts of the codes found, in ZXing's order; empty when there are none.
// Frames in packed RGB or YUV layouts are read in place; others give none.
QStringList decode(const QVideoFrame &frame, Formats formats);

} // namespace QrDecoder
