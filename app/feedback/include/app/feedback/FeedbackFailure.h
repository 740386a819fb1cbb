#pragma once

#include <base/Error.h>

#include <QString>

namespace kivo::feedback {

// The feedback feature's own failures. The text is the English message looked up in the "Feedback"
// translation context (the English text when there is no translation).
class FeedbackFailure : public base::Error {
public:
    enum class Case { imageSize, imageFormat, unavailable };

    explicit FeedbackFailure(Case failureCase);

    Case failureCase() const noexcept { return case_; }
    QString errorDescription() const;

    static const char* englishText(Case failureCase) noexcept;

    friend bool operator==(const FeedbackFailure& a, const FeedbackFailure& b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

// Texts of failures the feedback feature reports that are not a FeedbackFailure.
namespace FeedbackTexts {
inline constexpr const char* loadFailed = "Couldn't load feedback. Please try again.";
inline constexpr const char* submitFailed = "Couldn't submit. Please try again.";
// `english` in the "Feedback" translation context.
QString localized(const char* english);
} // namespace FeedbackTexts

} // namespace kivo::feedback
