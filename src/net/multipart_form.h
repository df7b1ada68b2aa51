#pragma once

#include <QByteArray>
#include <QHttpPart>
#include <QString>

// Parts of a multipart form upload.
namespace MultipartForm {

// A quoted parameter of a part header: '"', CR and LF are written as %22, %0D
// and %0A, as browsers do, so an outside name cannot end the header.
QByteArray quotedParameter(const QString &value);

// A text field.
QHttpPart textPart(const QByteArray &name, const QString &value);

} // namespace MultipartForm
