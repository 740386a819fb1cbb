#include "app/shell/QtMessageLog.h"

#include <QDir>
#include <QMessageLogContext>
#include <QRegularExpression>

#include <cstdio>
#include <mutex>

namespace kivo::shell {

namespace {

// The handler's state is never destroyed: threads that end after main (a network thread winding down, say)
// still report through it while the process's statics are being torn down.
std::mutex& sinkLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

QtMessageLog::Sink& currentSink() {
    static auto* sink = new QtMessageLog::Sink;
    return *sink;
}

void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
    {
        std::lock_guard guard(sinkLock());
        if (currentSink())
            currentSink()(type);
    }
    const QString line = QtMessageLog::consoleLine(type, message, QDir::homePath());
    if (!line.isEmpty()) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(line));
        std::fflush(stderr);
    }
}

} // namespace

void QtMessageLog::install() { qInstallMessageHandler(handle); }

void QtMessageLog::setSink(Sink sink) {
    std::lock_guard guard(sinkLock());
    currentSink() = std::move(sink);
}

QString QtMessageLog::scrub(const QString& message, const QString& home) {
    // Any scheme's address, up to the next space or quote: its query may hold a signature, its path ids.
    // Never destroyed, like the handler's state above.
    static const auto* address = new QRegularExpression(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*:\\/\\/[^\\s'\"<>]*"));
    QString text = message;
    text.replace(*address, QStringLiteral("<address>"));
    const QString root = QDir::cleanPath(home);
    if (!root.isEmpty() && root != QLatin1String("/")) {
        // The home folder itself or anything below it; "/home/ann" does not take "/home/annabel".
        const QRegularExpression inHome(QRegularExpression::escape(root) +
                                        QStringLiteral("(?=$|[/\\s'\"<>])(?:/[^\\s'\"<>]*)?"));
        text.replace(inHome, QStringLiteral("<path>"));
    }
    return text;
}

QString QtMessageLog::consoleLine(QtMsgType type, const QString& message, const QString& home) {
    const char* kind = nullptr;
    switch (type) {
    case QtWarningMsg: kind = "warning"; break;
    case QtCriticalMsg: kind = "critical"; break;
    case QtFatalMsg: kind = "fatal"; break;
    case QtDebugMsg:
    case QtInfoMsg: return {};
    }
    return QStringLiteral("kivo: Qt %1: %2").arg(QLatin1String(kind), scrub(message, home));
}

} // namespace kivo::shell
