/*
 * Drives the openssl tool to build two self-signed CAs, one EC server key and four server
 * certificates for it in a temporary folder. make() has to run first, since sign() needs the keys,
 * requests, configuration, index and serial it lays down. Its steps are joined with &&, so the
 * first failure stops the rest. key() reads the server key back afterwards.
 */
#include "support/test_certificates.h"

#include <QFile>
#include <QProcess>

bool TestCertificates::make()
{
    const bool made = openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Test CA" })
        && openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            path("other-ca.key"), "-out", path("other-ca.pem"), "-days", "2", "-subj", "/CN=Other CA" })
        && openssl({ "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path("server.key") })
        && openssl({ "req", "-new", "-key", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1" })
        && openssl(
            { "req", "-new", "-key", path("server.key"), "-out", path("other.csr"), "-subj", "/CN=other.example" });
    if (!made)
        return false;
    // unique_subject = no lets one subject be signed again, as good.pem, untrusted.pem and
    // expired.pem share server.csr. The [loopback] and [other] sections hold the subject
    // alternative names that sign() picks by section name.
    const QByteArray config = "[ca]\ndefault_ca = test\n[test]\ndatabase = " + path("index.txt").toUtf8()
        + "\nnew_certs_dir = " + m_dir.path().toUtf8() + "\nserial = " + path("serial").toUtf8()
        + "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n"
          "[loopback]\nsubjectAltName = IP:127.0.0.1\n[other]\nsubjectAltName = DNS:other.example\n";
    return write("ca.cnf", config) && write("index.txt", {}) && write("serial", "01\n")
        && sign("good.pem", "ca", "server", "loopback", { "-days", "2" })
        && sign("untrusted.pem", "other-ca", "server", "loopback", { "-days", "2" })
        && sign("other-host.pem", "ca", "other", "other", { "-days", "2" })
        && sign("expired.pem", "ca", "server", "loopback",
            { "-startdate", "20200101000000Z", "-enddate", "20200201000000Z" });
}

QSslKey TestCertificates::key() const
{
    QFile file(path("server.key"));
    // A null key tells the caller that the file could not be opened.
    return file.open(QIODevice::ReadOnly) ? QSslKey(&file, QSsl::Ec) : QSslKey();
}

bool TestCertificates::write(const QString &name, const QByteArray &bytes) const
{
    QFile file(path(name));
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool TestCertificates::sign(
    const QString &out, const QString &ca, const QString &csr, const QString &extensions, const QStringList &validity)
{
    // -batch keeps openssl from asking for a confirmation that no one would give.
    return openssl(
        QStringList { "ca", "-batch", "-notext", "-config", path("ca.cnf"), "-cert", path(ca + ".pem"), "-keyfile",
            path(ca + ".key"), "-extensions", extensions, "-in", path(csr + ".csr"), "-out", path(out) }
        + validity);
}

bool TestCertificates::openssl(const QStringList &arguments)
{
    QProcess process;
    // openssl reports errors on standard error, so both channels are merged for the warning below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning("openssl %s: %s", qPrintable(arguments.first()), process.readAll().constData());
        return false;
    }
    return true;
}
