/*
 * Represents a failed request as a code and an HTTP status, and derives from them a translated
 * message for the user and a restricted code for diagnostics. The code is looked up in a table of
 * English texts, which are translated when a message is needed. Codes missing from the table get a
 * general message, and codes missing from loggedCodes are recorded as "request_failed".
 */
#include "app/api/KivoFailure.h"

#include <QCoreApplication>

#include <array>
#include <string_view>
#include <utility>

namespace kivo::api {

namespace {

// QT_TRANSLATE_NOOP merely marks the text for the translation tools and leaves it in English. The
// context "KivoFailure" has to match the one passed to translate() in translated().
constexpr const char* defaultMessage = QT_TRANSLATE_NOOP("KivoFailure", "The request could not be completed. Please try again.");

struct CodeMessage {
    std::string_view code;
    const char* message;
};

// The lookup takes the first entry with an equal code, so each code should appear once. A code
// added without an entry still works and shows the general message.
constexpr std::array messages{
    CodeMessage{"invalid_subtitles", QT_TRANSLATE_NOOP("KivoFailure", "Add subtitles before exporting.")},
    CodeMessage{"pro_required",
                QT_TRANSLATE_NOOP("KivoFailure", "This needs a Pro membership. Upgrade your account to continue.")},
    CodeMessage{"kivo_access_unavailable",
                QT_TRANSLATE_NOOP("KivoFailure", "Translation is temporarily unavailable. Please try again later.")},
    CodeMessage{"kivo_quota_exhausted",
                QT_TRANSLATE_NOOP("KivoFailure", "There is not enough translation time for this video.")},
    CodeMessage{"sign_in_required", QT_TRANSLATE_NOOP("KivoFailure", "Please sign in again.")},
    CodeMessage{"account_changed", QT_TRANSLATE_NOOP("KivoFailure", "Please sign in again.")},
    CodeMessage{"upload_expired", QT_TRANSLATE_NOOP("KivoFailure", "The upload expired. Please try again.")},
    CodeMessage{"result_expired",
                QT_TRANSLATE_NOOP("KivoFailure", "The cloud result has expired. You can generate subtitles again.")},
    CodeMessage{"job_cancelled",
                QT_TRANSLATE_NOOP("KivoFailure", "The task was cancelled. Any completed subtitles remain available.")},
    CodeMessage{"invalid_media", QT_TRANSLATE_NOOP("KivoFailure", "This video could not be read.")},
    CodeMessage{"captions_unavailable",
                QT_TRANSLATE_NOOP("KivoFailure", "This page has no readable subtitles. Try audio translation instead.")},
    CodeMessage{"browser_start_timeout", QT_TRANSLATE_NOOP("KivoFailure", "Translation did not start. Please try again.")},
    CodeMessage{"browser_session_active",
                QT_TRANSLATE_NOOP("KivoFailure", "A browser translation is already active on your account.")},
    CodeMessage{"configuration_missing", QT_TRANSLATE_NOOP("KivoFailure", "This service is not configured yet.")},
    CodeMessage{"subtitle_edit_conflict",
                QT_TRANSLATE_NOOP("KivoFailure", "Subtitles changed elsewhere. Reopen the editor to continue.")},
    CodeMessage{"storage_failed", QT_TRANSLATE_NOOP("KivoFailure", "Your changes could not be saved.")},
    CodeMessage{"rate_limited",
                QT_TRANSLATE_NOOP("KivoFailure", "Too many requests right now. Please wait a moment and try again.")},
    // Made by the application when the cloud answers that it has no such job any more.
    CodeMessage{"job_not_found",
                QT_TRANSLATE_NOOP("KivoFailure", "The cloud no longer has this subtitle task. You can create subtitles again.")},
};

// Codes can come from a server's answer, so diagnostics use just these fixed texts. The size is
// written out and must change together with the list.
constexpr std::array<diagnostics::StaticText, 8> loggedCodes{
    "pro_required",   "kivo_quota_exhausted", "sign_in_required", "account_changed",
    "upload_expired", "invalid_media",        "storage_failed",   "configuration_missing",
};

QString translated(const char* english) {
    // Without an application object there is no translator installed; the English text stands.
    if (!QCoreApplication::instance())
        return QString::fromUtf8(english);
    return QCoreApplication::translate("KivoFailure", english);
}

} // namespace

namespace {

// A refusal for too many requests reads as one whatever code the server gave it.
const char* messageFor(const std::string& code, int status) noexcept {
    // The status outranks the code for the wording alone: a 429 with the code "pro_required" shows
    // the text about too many requests, while code() still returns "pro_required".
    return KivoFailure::englishMessage(status == 429 ? std::string("rate_limited") : code);
}

} // namespace

// The code is copied and not moved into the base class, because the second argument reads it too
// and the order in which arguments are evaluated is not fixed. The message stored here is in the
// language active at construction.
KivoFailure::KivoFailure(std::string code, int status)
    : base::Error(code, translated(messageFor(code, status)).toStdString()), status_(status) {}

// Translates anew at each call, so the text follows a language change made after the failure was
// created.
QString KivoFailure::userMessage() const { return translated(messageFor(code(), status_)); }

// Lists the codes that have a text of their own, in table order.
std::vector<std::string> KivoFailure::messageCodes() {
    std::vector<std::string> codes;
    for (const CodeMessage& entry : messages)
        codes.emplace_back(entry.code);
    return codes;
}

diagnostics::StaticText KivoFailure::diagnosticCode() const noexcept { return diagnosticCodeFor(code()); }

// Returns a pointer to a string literal, which stays valid for the whole run and needs no release.
const char* KivoFailure::englishMessage(const std::string& code) noexcept {
    for (const CodeMessage& entry : messages)
        if (entry.code == code)
            return entry.message;
    return defaultMessage;
}

// Returns the listed constant and not the caller's string, so text received from outside does not
// reach the diagnostics: "rate_limited", which is not listed, comes back as "request_failed".
diagnostics::StaticText KivoFailure::diagnosticCodeFor(const std::string& code) noexcept {
    for (const diagnostics::StaticText& logged : loggedCodes)
        if (logged.view() == code)
            return logged;
    return "request_failed";
}

} // namespace kivo::api
