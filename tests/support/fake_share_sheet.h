#pragma once

#include "platform/share_sheet.h"

#include <QList>

// Records every request and closes at once, or fails with the given error.
class FakeShareSheet final : public ShareSheet
{
public:
    QString failure;
    QList<ShareRequest> shared;

    QCoro::Task<QString> share(ShareRequest request) override
    {
        shared.append(request);
        co_return failure;
    }
};
