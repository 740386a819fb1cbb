#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace kivo::feedback::FeedbackTimestamp {

// The service's time strings: an internet date-time ("2025-03-01T10:15:30.123Z", or without the
// fraction, or with an offset); none for anything else, a bare date included. Results are in UTC.
std::optional<QDateTime> date(const QString& text);

} // namespace kivo::feedback::FeedbackTimestamp
