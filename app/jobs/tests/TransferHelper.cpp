// Starts one upload on a transfer session and keeps running until it is killed: the first half of the
// restart test. Arguments: journal folder, session identifier, CA certificate (PEM file), URL, body file,
// task description.

#include "app/jobs/TransferSession.h"

#include <base/Digest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s journal identifier ca.pem url body description\n", argv[0]);
        return 2;
    }
    QFile pem(QString::fromLocal8Bit(argv[3]));
    if (!pem.open(QIODevice::ReadOnly))
        return 2;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(pem.readAll(), QSsl::Pem));

    auto configuration = kivo::jobs::TransferSession::background(QString::fromLocal8Bit(argv[2]), 2);
    configuration.journalFolder = argv[1];
    configuration.tls = tls;
    kivo::jobs::TransferSession session(configuration, nullptr);
    kivo::session::HttpRequest request(QUrl(QString::fromLocal8Bit(argv[4]), QUrl::StrictMode), "PUT");
    request.setHeader("Content-Type", "application/octet-stream");
    auto task = session.uploadTask(request, argv[5]);
    task->taskDescription = QString::fromLocal8Bit(argv[6]);
    task->bodySha256 = base::sha256FileHex(argv[5]);
    session.resume(task);
    std::printf("resumed\n");
    std::fflush(stdout);
    return app.exec();
}
