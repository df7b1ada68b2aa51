#pragma once

#include <QString>

#include <optional>

// The directories below the storage root, made on first use.
class StorageDirectory
{
public:
    // root + "/" + name, created with its parents when missing (logged); none
    // when it cannot be made.
    static std::optional<QString> ensure(const QString &root, const QString &name);
    static QString path(const QString &root, const QString &name);
};
