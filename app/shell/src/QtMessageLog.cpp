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
    if (root.isEmpty() || root == QLatin1String("/"))
        return text;
    const auto isQuote = [](QChar c) { return c == u'\'' || c == u'"' || c == u'`'; };
    const auto endsName = [&](QChar c) { return c.isSpace() || isQuote(c) || c == u'<' || c == u'>'; };
    QString scrubbed;
    qsizetype from = 0;
    for (qsizetype at = text.indexOf(root); at >= 0; at = text.indexOf(root, from)) {
        qsizetype end = at + root.size();
        if (end < text.size() && text[end] != u'/' && !endsName(text[end])) {
            // "/home/ann" does not take "/home/annabel".
            scrubbed += QStringView(text).mid(from, end - from);
            from = end;
            continue;
        }
        if (end < text.size() && text[end] == u'/') {
            // Names below the home folder may hold spaces: a quoted path ends at its closing quote, and an
            // unquoted one can end only where its line does.
            const qsizetype lineEnd = [&] {
                const qsizetype found = text.indexOf(u'\n', end);
                return found < 0 ? text.size() : found;
            }();
            const QChar opening = at > 0 ? text[at - 1] : QChar();
            const qsizetype closing = isQuote(opening) ? text.indexOf(opening, end) : -1;
            end = closing >= 0 && closing < lineEnd ? closing : lineEnd;
        }
        scrubbed += QStringView(text).mid(from, at - from);
        scrubbed += QStringLiteral("<path>");
        from = end;
    }
    scrubbed += QStringView(text).mid(from);
    return scrubbed;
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
