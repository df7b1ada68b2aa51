/*
 * Builds quoted header parameters and text parts, both from UTF-8 bytes.
 */
#include "net/multipart_form.h"

namespace MultipartForm {

QByteArray quotedParameter(const QString &value)
{
    QByteArray escaped = value.toUtf8();
    // A percent sign already in the value stays as it is.
    escaped.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + escaped + '"';
}

QHttpPart textPart(const QByteArray &name, const QString &value)
{
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=\"" + name + '"');
    part.setBody(value.toUtf8());
    return part;
}

} // namespace MultipartForm
