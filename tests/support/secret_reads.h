#pragma once

#include "platform/secret_store.h"

#include <QCoroTask>
#include <QtTest>

#include <memory>
#include <optional>

// A read's outcome and secret, compared in one step.
inline void verifyRead(const SecretStore::Read &read, SecretStore::Outcome outcome, const QString &secret = {})
{
    QCOMPARE(read.outcome, outcome);
    QCOMPARE(read.secret, secret);
}

// A question's answer, held apart from the test's frame, which a late answer
// may outlive; empty until it comes. A test waits for it as a condition, so
// one that never comes fails the test instead of hanging it.
template<typename T> std::shared_ptr<std::optional<T>> answerOf(QCoro::Task<T> asked)
{
    const auto into = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> question, std::shared_ptr<std::optional<T>> answer) -> QCoro::Task<> {
        answer->emplace(co_await std::move(question));
    }(std::move(asked), into);
    return into;
}
