#pragma once

#include "platform/share_sheet.h"

#include <QList>

// Records every request and closes at once, or fails with the given error
// (the platform's own words).
class FakeShareSheet final : public ShareSheet
{
public:
    QString failure;
    QList<ShareRequest> shared;

    QCoro::Task<std::optional<FailureText>> share(ShareRequest request) override
    {
        shared.append(request);
        if (failure.isEmpty())
            co_return std::nullopt;
        co_return FailureText::asIs(failure);
    }
};
