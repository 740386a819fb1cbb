/*
 * Turns an exception into a sentence that can be shown to the user. knownMessage() tries the known
 * failure kinds in order and gives nothing for the rest, and both userMessage() overloads then
 * fall back to the generic sentence. Only the exception_ptr overload also logs the failure it
 * could not put into words.
 */
#include "app/api/UserMessage.h"

#include "app/api/KivoFailure.h"

#include <app/session/HttpError.h>
#include <app/session/LumoraRefreshRequest.h>
#include <app/session/LumoraSessionStorageError.h>
#include <app/session/SessionAnswerRefused.h>
#include <diagnostics/Diagnostics.h>

#include <QCoreApplication>
#include <QRegularExpression>

#include <optional>

namespace kivo::api {

namespace {

constexpr diagnostics::StaticText source{"Kivo/UserMessage"};

QString tr(const char* english) {
    // Without an application object the English text is returned as it is. QT_TRANSLATE_NOOP at
    // the callers only marks a literal for extraction; the lookup happens here, so the context
    // name must be the same in both places.
    if (!QCoreApplication::instance())
        return QString::fromUtf8(english);
    return QCoreApplication::translate("UserMessage", english);
}

QString transportMessage(session::HttpError::Code code) {
    using Code = session::HttpError::Code;
    switch (code) {
    case Code::timedOut:
        return tr(QT_TRANSLATE_NOOP("UserMessage", "The server took too long to answer. Please try again."));
    case Code::notConnectedToInternet:
    case Code::networkConnectionLost:
        return tr(QT_TRANSLATE_NOOP("UserMessage", "The connection was lost. Check your network and try again."));
    default:
        return tr(QT_TRANSLATE_NOOP("UserMessage", "The server could not be reached. Please try again later."));
    }
}

// Logged without the failure's text; only its code when it is one of ours.
void recordUnshown(const std::exception_ptr& error) {
    LUMORA_FAILURE(diagnostics::DiagnosticCategory::app, "ui.failure_not_shown", error, source);
}

} // namespace

QString genericMessage() { return KivoFailure("request_failed").userMessage(); }

// Judges by form alone: "Upload failed." passes, "upload_failed." is refused for its underscore,
// and "Upload failed" is refused because it has no end mark.
bool isUserSentence(const QString& text) {
    static const QRegularExpression identifier(QStringLiteral("\\w_\\w|_\\w|\\w_"));
    static const QRegularExpression url(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://"));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed != text)
        return false;
    if (identifier.match(text).hasMatch() || url.match(text).hasMatch())
        return false;
    if (text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('\\')) || text.contains(QLatin1Char('[')) ||
        text.contains(QLatin1Char('{')) || text.contains(QLatin1String("::")))
        return false;
    const QChar last = text.back();
    // The last two are the ellipsis and the ideographic full stop, so a Chinese or Japanese
    // sentence can pass too.
    return last == QLatin1Char('.') || last == QLatin1Char('?') || last == QLatin1Char('!') ||
           last == QChar(0x2026) || last == QChar(0x3002);
}

// The sentence of a failure of a known kind; none for any other.
std::optional<QString> knownMessage(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const KivoFailure*>(&error))
        return failure->userMessage();
    if (const auto* storage = dynamic_cast<const session::LumoraSessionStorageError*>(&error))
        return storage->userText();
    if (const auto* refresh = dynamic_cast<const session::LumoraRefreshError*>(&error)) {
        // Tested before requiresSignIn(), so a rate-limited refresh does not ask the user to sign
        // in again.
        if (refresh->status == 429)
            return KivoFailure("rate_limited").userMessage();
        if (refresh->requiresSignIn())
            return KivoFailure("sign_in_required").userMessage();
        // transportMessage() has no case for this code, so the default sentence, that the server
        // could not be reached, is used.
        return transportMessage(session::HttpError::Code::badServerResponse);
    }
    if (const auto* refused = dynamic_cast<const session::SessionAnswerRefused*>(&error); refused && refused->status() == 429)
        return KivoFailure("rate_limited").userMessage();
    // A cancelled request gets no transport sentence; it moves on to the typed-error check and may
    // end with no message at all.
    if (const auto code = session::httpErrorCode(error); code && *code != session::HttpError::Code::cancelled)
        return transportMessage(*code);
    // The code base's typed errors carry a fixed sentence; one that does not read as a sentence is not shown.
    if (dynamic_cast<const base::Error*>(&error)) {
        QString text = QString::fromUtf8(error.what());
        if (isUserSentence(text))
            return text;
    }
    return std::nullopt;
}

QString userMessage(const std::exception& error) { return knownMessage(error).value_or(genericMessage()); }

QString userMessage(const std::exception_ptr& error) {
    if (!error)
        return genericMessage();
    // Rethrowing gives access to the stored exception's type. One that is not a std::exception
    // lands in the empty handler and, like one without a known sentence, is logged and answered
    // with the generic text.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        if (std::optional<QString> text = knownMessage(caught))
            return *text;
    } catch (...) {
    }
    recordUnshown(error);
    return genericMessage();
}

} // namespace kivo::api
