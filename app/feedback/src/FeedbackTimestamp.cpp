#include "app/feedback/FeedbackTimestamp.h"

#include <app/session/LumoraSessionCoding.h>

namespace kivo::feedback::FeedbackTimestamp {

std::optional<QDateTime> date(const QString& text) {
    // The service normally sends fractional seconds; try that form first.
    if (auto fractional = session::sessioncoding::internetDateTimeWithFractionalSeconds(text))
        return fractional;
    return session::sessioncoding::internetDateTime(text);
}

} // namespace kivo::feedback::FeedbackTimestamp
