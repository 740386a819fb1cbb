#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <string>
#include <vector>

namespace kivo::test {

// A self-signed TLS identity for 127.0.0.1 and localhost, made at run time (an EC P-256 key, valid from an
// hour ago for two days). Nothing is written to disk and nothing trusts it unless a test says so.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    QByteArray certificatePem;
    QByteArray keyPem;

    // Throws std::runtime_error when OpenSSL cannot make the key or the certificate.
    static TestCertificate make();
    // The same, also valid for the host names `extraHosts` (a stand-in for a remote host reached on loopback).
    static TestCertificate make(const std::vector<std::string>& extraHosts);

    // A client configuration that trusts this certificate and nothing else (no system roots).
    QSslConfiguration clientConfiguration() const;
    // The server side: this certificate and key, no client certificate asked for.
    QSslConfiguration serverConfiguration() const;
};

} // namespace kivo::test
