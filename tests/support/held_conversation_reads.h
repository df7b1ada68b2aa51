#pragma once

#include "storage/local_storage_service.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <QCoroFuture>

// The storage service with every reading of a conversation's document held
// back until release(): a test looks at what a screen shows, and at what
// writers do, while a long conversation is being read.
class HeldConversationReads : public LocalStorageService
{
public:
    using LocalStorageService::LocalStorageService;
    ~HeldConversationReads() override { release(); }

    void release()
    {
        if (!m_gate.future().isFinished())
            m_gate.finish();
    }
    // Openers waiting at the gate, in all.
    int held() const { return m_held; }

    QCoro::Task<std::shared_ptr<ConversationDocument>> openConversation(QString conversationId) override
    {
        if (!m_gate.future().isFinished() && !openedConversation(conversationId)) {
            ++m_held;
            QPointer<LocalStorageService> self(this);
            QFuture<void> gate = m_gate.future();
            co_await gate;
            if (!self)
                co_return std::shared_ptr<ConversationDocument>();
        }
        co_return co_await LocalStorageService::openConversation(std::move(conversationId));
    }

private:
    QPromise<void> m_gate = [] {
        QPromise<void> promise;
        promise.start();
        return promise;
    }();
    int m_held = 0;
};
