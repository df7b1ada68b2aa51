#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// What a notice that a conversation's parts ask the view for tells, by its
// colour: Plain is the toolkit's dark grey, Info blue, Success green, Warning
// orange, Error red.
namespace NoticeKind {
Q_NAMESPACE
QML_ELEMENT

enum Value { Plain, Info, Success, Warning, Error };
Q_ENUM_NS(Value)
} // namespace NoticeKind
