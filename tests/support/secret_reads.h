#pragma once

#include "platform/secret_store.h"

#include <QtTest>

// A read's outcome and secret, compared in one step.
inline void verifyRead(const SecretStore::Read &read, SecretStore::Outcome outcome, const QString &secret = {})
{
    QCOMPARE(read.outcome, outcome);
    QCOMPARE(read.secret, secret);
}
