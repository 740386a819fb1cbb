#pragma once

// Qt's own messages (warnings of its plugins, of QDesktopServices, of the network layer) never go to the
// terminal as Qt wrote them: they can carry a presigned address with its signature or a path in the user's
// home. The handler writes warnings and worse to stderr with every address and home path taken out, and
// hands each message's kind to a sink (the diagnostics, once the services are loaded).

#include <QString>
#include <QtGlobal>

#include <functional>

namespace kivo::shell {

class QtMessageLog {
public:
    using Sink = std::function<void(QtMsgType type)>;

    // Installs the handler for the whole process.
    static void install();
    // Where each message's kind goes from now on; none: nowhere.
    static void setSink(Sink sink);

    // The text with every address replaced by "<address>" and every path inside `home` by "<path>", whole:
    // a quoted path up to its closing quote, an unquoted one (which may hold spaces) up to the end of its line.
    static QString scrub(const QString& message, const QString& home);
    // What the handler writes to stderr for `type` (nothing for debug and info messages).
    static QString consoleLine(QtMsgType type, const QString& message, const QString& home);
};

} // namespace kivo::shell
