#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Certificates made with the openssl tool: a CA and server certificates it signs.
// make() writes, in a folder of its own: "good.pem" (for 127.0.0.1, signed by
// the CA), "untrusted.pem" (by another CA), "other-host.pem" (for another
// name) and "expired.pem"; all share key().
class TestCertificates
{
public:
    bool make();

    QSslCertificate ca() const { return certificate("ca.pem"); }
    QSslCertificate certificate(const QString &name) const { return QSslCertificate::fromPath(path(name)).value(0); }
    QSslKey key() const;

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    bool write(const QString &name, const QByteArray &bytes) const;
    // Signs the request `csr` (its subject is the name) with the CA `ca`.
    bool sign(const QString &out, const QString &ca, const QString &csr, const QString &extensions,
        const QStringList &validity);
    static bool openssl(const QStringList &arguments);

    QTemporaryDir m_dir;
};
