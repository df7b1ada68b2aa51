#pragma once

#include <QByteArray>
#include <QString>

// The whole of a file, read and written as tests set up and check stored data.

// The file's bytes; empty when it cannot be read.
QByteArray readFile(const QString &path);
// Writes the bytes as the whole file, making its folder first, and answers its
// path; a write that fails fails the test.
QString writeFile(const QString &path, const QByteArray &bytes);
