#pragma once

// A fake service run as a process of its own, so a benchmark's two sides both reach it from another
// process: the benchmark program starts itself again with --serve, and the two talk in lines. The served
// side first says what a client needs (addresses, credentials, certificates), one line each, then answers
// every command line on stdin with one line. (Header-only: bench/support is shared code, not a benchmark.)

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace kivo::bench {

// One line to the benchmark, at once.
inline void sayLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Answers each command line on stdin with `answer`'s line until stdin closes; runs the event loop, so the
// service keeps serving meanwhile.
inline int serveLines(const std::function<std::string(const std::string& command)>& answer) {
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[65536];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            sayLine(answer(command));
        }
    });
    return QCoreApplication::exec();
}

// A TLS configuration that trusts the certificate `pem` alone.
inline QSslConfiguration trusting(const QByteArray& pem) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

// The benchmark's end: this program again, as `--serve arguments...`; ended when this goes.
class ServedProcess {
public:
    explicit ServedProcess(const QStringList& arguments = {}) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--serve")} + arguments);
        if (!process_.waitForStarted())
            throw std::runtime_error("the service's process did not start");
    }
    ~ServedProcess() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10'000))
            process_.kill();
    }
    ServedProcess(const ServedProcess&) = delete;
    ServedProcess& operator=(const ServedProcess&) = delete;

    // The next line the service said.
    std::string line() {
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(120'000))
                throw std::runtime_error("the service's process stopped answering");
        }
        return process_.readLine().trimmed().toStdString();
    }
    // A line the service said as base64, decoded.
    QByteArray base64Line() { return QByteArray::fromBase64(QByteArray::fromStdString(line())); }

    std::string ask(const std::string& command) {
        process_.write(QByteArray::fromStdString(command + "\n"));
        return line();
    }

private:
    QProcess process_;
};

} // namespace kivo::bench
