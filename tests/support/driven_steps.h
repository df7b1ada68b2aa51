#pragma once

#include "support/driven_instance.h"

#include <QtTest>

// Steps through the window of a driven instance that several tests take.
namespace DrivenSteps {
// Generous: sanitizer builds of the whole application share a busy machine.
inline constexpr int kStepWait = 60000;

// Waits until the item can take a click, and clicks it once.
inline bool clickOnceReady(DrivenInstance &instance, const QString &objectName)
{
    return QTest::qWaitFor([&] { return instance.click(objectName); }, kStepWait);
}

// Registers the device from the first-run page and accepts the terms the home
// window asks for. A failure fails the calling test function.
inline void registerAndAcceptTerms(DrivenInstance &instance)
{
    QVERIFY(clickOnceReady(instance, "registerButton"));
    // Clicks wait until the dialog stands still: its entrance moves it.
    QTRY_VERIFY_WITH_TIMEOUT(instance.value("termsAgreementDialog", "opened").toBool(), kStepWait);
    QVERIFY(instance.click("agreeCheckBox"));
    QVERIFY(clickOnceReady(instance, "agreeButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!instance.shown("agreeButton"), kStepWait);
    // Its modal cover takes the clicks until the dialog has gone altogether.
    QTRY_VERIFY_WITH_TIMEOUT(!instance.value("termsAgreementDialog", "visible").toBool(), kStepWait);
    QVERIFY(instance.shown("homeScreen"));
}

// Types the text into the field once it has the focus, and waits until the field shows it.
inline void typeInto(DrivenInstance &instance, const QString &field, const QString &text)
{
    QTRY_VERIFY_WITH_TIMEOUT(instance.focus(field), kStepWait);
    QVERIFY(instance.type(text));
    QTRY_COMPARE_WITH_TIMEOUT(instance.value(field, "text").toString(), text, kStepWait);
}

// Creates a group through the home window's dialog and waits for its
// conversation. A failure fails the calling test function.
inline void createGroup(DrivenInstance &instance, const QString &name)
{
    QVERIFY(clickOnceReady(instance, "createGroupButton"));
    QTRY_VERIFY_WITH_TIMEOUT(instance.value("createGroupDialog", "opened").toBool(), kStepWait);
    typeInto(instance, "groupNameField", name);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(instance.click("createGroupConfirmButton"));
    QTRY_VERIFY_WITH_TIMEOUT(instance.shown("messageInput"), kStepWait);
}
} // namespace DrivenSteps
