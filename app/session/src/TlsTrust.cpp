/*
 * Adds the certificates from the file named by SSL_CERT_FILE to the default TLS configuration,
 * once per process.
 */
#include "app/session/TlsTrust.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <mutex>

namespace kivo::session {

void trustCertificateFileFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        const QString file = qEnvironmentVariable("SSL_CERT_FILE");
        if (file.isEmpty())
            return;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // The default is replaced only if certificates were added. FixedString keeps "*" in a path
        // literal.
        if (configuration.addCaCertificates(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString))
            QSslConfiguration::setDefaultConfiguration(configuration);
    });
}

} // namespace kivo::session
