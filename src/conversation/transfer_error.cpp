#include "conversation/transfer_error.h"

QString TransferError::text() const
{
    switch (m_kind) {
    case Kind::Timeout:
        return QStringLiteral("timeout: no data received");
    case Kind::Network:
        return QStringLiteral("network error: connection failed");
    case Kind::HttpStatus:
        return QStringLiteral("Exception: 下载失败: HTTP ") + QString::number(m_status);
    case Kind::Storage:
        return QStringLiteral("storage error: file not written");
    case Kind::Cancelled:
        return QStringLiteral("cancelled");
    case Kind::UnsupportedAddress:
        return QStringLiteral("unsupported address");
    case Kind::WrongBody:
        // Retried like a broken connection: a proxy's page or a cut answer may pass.
        return QStringLiteral("network error: body does not match the file");
    case Kind::Stuck:
        return QStringLiteral("下载超时，已自动清理");
    }
    return {};
}
