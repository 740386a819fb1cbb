/*
 * Pairs a failure case with a fixed code string for the base error and an English sentence that
 * also serves as the translation key. The translation is looked up when the description is asked
 * for, not when the error is thrown.
 */
#include "app/feedback/FeedbackFailure.h"

#include <QCoreApplication>

namespace kivo::feedback {

namespace {

const char* codeOf(FeedbackFailure::Case failureCase) {
    switch (failureCase) {
    case FeedbackFailure::Case::imageSize:
        return "image_size";
    case FeedbackFailure::Case::imageFormat:
        return "image_format";
    case FeedbackFailure::Case::unavailable:
        break;
    }
    return "unavailable";
}

} // namespace

FeedbackFailure::FeedbackFailure(Case failureCase)
    : base::Error(codeOf(failureCase), englishText(failureCase)), case_(failureCase) {}

// These literals are lookup keys in the "Feedback" context, so rewording one here separates it
// from its existing translations.
const char* FeedbackFailure::englishText(Case failureCase) noexcept {
    switch (failureCase) {
    case Case::imageSize:
        return QT_TRANSLATE_NOOP("Feedback", "Each image must be 20 MB or smaller.");
    case Case::imageFormat:
        return QT_TRANSLATE_NOOP("Feedback", "This image format is not supported.");
    case Case::unavailable:
        break;
    }
    return FeedbackTexts::loadFailed;
}

QString FeedbackFailure::errorDescription() const { return FeedbackTexts::localized(englishText(case_)); }

QString FeedbackTexts::localized(const char* english) { return QCoreApplication::translate("Feedback", english); }

} // namespace kivo::feedback
