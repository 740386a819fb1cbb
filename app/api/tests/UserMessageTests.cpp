// Every failure a page can show reads as a sentence of ours: never a code, an identifier, a URL, a path or
// a library's own text.
#include "app/api/KivoFailure.h"
#include "app/api/UserMessage.h"

#include <app/session/HttpError.h>
#include <app/session/LumoraRefreshRequest.h>
#include <app/session/LumoraSessionStorageError.h>
#include <app/session/SessionAnswerRefused.h>
#include <base/SafeFile.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::api {
namespace {

// One failure to put before the user. Holding it as an exception_ptr lets unrelated types, even a
// thrown int, share one list.
struct Shown {
    // Used only to label the case in the test output.
    std::string name;
    std::exception_ptr error;
    // Text the sentence must not contain (the code, a path, the library's message).
    std::vector<QString> hidden;
};

// Captures what a call really throws, for errors whose text should come from the library itself.
// Returns null when nothing was thrown.
std::exception_ptr caught(const std::function<void()>& failing) {
    try {
        failing();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Builds the cases for the sweep below. The first loop asks KivoFailure for its own codes, so a
// code added there is covered without a change here; the other cases are listed by hand.
std::vector<Shown> everyFailure() {
    std::vector<Shown> cases;
    // Every code with a message of its own, then codes only a server may send, and the statuses that
    // change the message.
    for (const std::string& code : KivoFailure::messageCodes())
        cases.push_back({code, std::make_exception_ptr(KivoFailure(code, 0)), {QString::fromStdString(code)}});
    // Each code is paired with status 500 and is itself the hidden text, so a code nobody has a
    // message for must not leak into the sentence.
    for (const char* code : {"request_failed", "network_failed", "invalid_response", "server_down", "gpu_on_fire",
                             "SESSION_REVOKED", "job_not_found"})
        cases.push_back({std::string(code) + "/500", std::make_exception_ptr(KivoFailure(code, 500)), {code}});
    cases.push_back({"slow_down/429", std::make_exception_ptr(KivoFailure("slow_down", 429)), {"slow_down"}});

    using Storage = session::LumoraSessionStorageError;
    cases.push_back({"storage unavailable", std::make_exception_ptr(Storage::unavailable(-5)),
                     {"session_storage_unavailable"}});
    cases.push_back({"storage corrupt", std::make_exception_ptr(Storage::corrupt()), {"session_storage_corrupt"}});
    cases.push_back({"storage account changed", std::make_exception_ptr(Storage::accountChanged()), {"account_changed"}});

    const session::LumoraRefreshIdentity identity{QStringLiteral("credential"), std::nullopt};
    // The refresh errors differ in status and code but share one identity, and again the code is
    // what must stay hidden.
    for (const auto& [status, code] : std::vector<std::pair<std::int64_t, const char*>>{
             {401, "SESSION_REVOKED"}, {429, "RATE_LIMITED"}, {500, "REFRESH_UNKNOWN_ERROR"}})
        cases.push_back({"refresh " + std::to_string(status),
                         std::make_exception_ptr(session::LumoraRefreshError(status, code, 2.0, identity)),
                         {code}});

    using Code = session::HttpError::Code;
    // No text is hidden for these, so they are only checked for reading as a sentence. The enum's
    // number appears in the case name alone.
    for (Code code : {Code::badURL, Code::timedOut, Code::cannotFindHost, Code::cannotConnectToHost,
                      Code::networkConnectionLost, Code::notConnectedToInternet, Code::badServerResponse,
                      Code::cannotParseResponse, Code::secureConnectionFailed})
        cases.push_back({"transport " + std::to_string(static_cast<int>(code)),
                         std::make_exception_ptr(session::HttpError(code)), {}});

    // Foreign failures: their own texts hold library detail, paths and URLs.
    cases.push_back({"file error", std::make_exception_ptr(base::FileError("file_read_unknown", ENOENT, "/home/a/b.mp4")),
                     {"No such file", "/home"}});
    // The unclosed object makes the parser throw. Its message starts with a bracketed tag naming
    // the library, hence the two hidden texts.
    cases.push_back({"json parse error", caught([] { const auto parsed = nlohmann::json::parse("{broken"); (void)parsed; }), {"json", "["}});
    cases.push_back({"logic error", std::make_exception_ptr(std::logic_error("The library was made without an operation.")),
                     {"library was made"}});
    cases.push_back({"runtime error with a URL",
                     std::make_exception_ptr(std::runtime_error("GET https://a.example/x?sig=secret failed")),
                     {"https", "sig="}});
    // Code and message are the same text here, so the error brings no sentence that could be
    // shown.
    cases.push_back({"base error without a sentence", std::make_exception_ptr(base::Error("odd_code", "odd_code")),
                     {"odd_code"}});
    // C++ can throw any type, and an int has no what(), so the message cannot depend on
    // std::exception.
    cases.push_back({"not an exception", std::make_exception_ptr(42), {}});
    return cases;
}

TEST(UserMessage, EveryFailureAPageCanShowReadsAsOneOfOurSentences) {
    for (const Shown& c : everyFailure()) {
        // Adds the case name to any failure in this pass of the loop; the sentence alone would not
        // tell which error produced it.
        SCOPED_TRACE(c.name);
        const QString text = userMessage(c.error);
        EXPECT_TRUE(isUserSentence(text)) << text.toStdString();
        // The search is case-sensitive, so each hidden text is looked for exactly as it is spelled
        // in its case.
        for (const QString& hidden : c.hidden)
            EXPECT_FALSE(text.contains(hidden)) << text.toStdString();
    }
}

TEST(UserMessage, KnownKindsKeepTheirOwnSentenceAndTheRestShareTheGenericOne) {
    EXPECT_EQ(userMessage(std::make_exception_ptr(KivoFailure("invalid_media", 0))),
              QStringLiteral("This video could not be read."));
    // Status 429 outranks the code: server_down sent with 429 reads as the rate_limited sentence,
    // not as its own.
    EXPECT_EQ(userMessage(std::make_exception_ptr(KivoFailure("server_down", 429))),
              KivoFailure("rate_limited").userMessage());
    // Only the difference from the generic sentence is pinned, which leaves the storage wording
    // free to change.
    EXPECT_NE(userMessage(std::make_exception_ptr(session::LumoraSessionStorageError::unavailable(-5))),
              genericMessage());
    // This error is built from a status alone, and 429 leads to the same sentence as above.
    EXPECT_EQ(userMessage(std::make_exception_ptr(session::SessionAnswerRefused(429))),
              KivoFailure("rate_limited").userMessage());
    EXPECT_EQ(userMessage(std::make_exception_ptr(std::logic_error("internal"))), genericMessage());
    // Rethrowing a null exception_ptr is undefined behaviour, so null has to be answered without a
    // rethrow.
    EXPECT_EQ(userMessage(std::exception_ptr()), genericMessage());
    // A typed error of ours with a fixed sentence shows it.
    EXPECT_EQ(userMessage(std::make_exception_ptr(base::Error("x", "Your changes could not be saved."))),
              QStringLiteral("Your changes could not be saved."));
}

TEST(UserMessage, TheSentenceCheckRefusesCodesPathsAndLibraryText) {
    // A full stop or a question mark may end a sentence, and text without either is refused. The
    // ending is not enough, though: "Failed: _internal." and "std::bad_alloc." both stop properly
    // and are still refused, as is a sentence with a leading space. Empty text is no sentence
    // either.
    const std::pair<const char*, bool> texts[] = {
        {"Please sign in again.", true},
        {"Sign out this device?", true},
        {"session_storage_unavailable", false},
        {"Failed: _internal.", false},
        {"See https://example.com.", false},
        {"Could not open /home/me/video.mp4.", false},
        {"[json.exception.parse_error.101] parse error.", false},
        {"std::bad_alloc.", false},
        {"No full stop", false},
        {"", false},
        {" Leading space.", false},
    };
    for (const auto& [text, sentence] : texts)
        EXPECT_EQ(isUserSentence(QString::fromUtf8(text)), sentence) << text;
}

} // namespace
} // namespace kivo::api
