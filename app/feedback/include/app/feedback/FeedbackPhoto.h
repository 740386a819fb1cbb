#pragma once

#include <base/Uuid.h>

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kivo::feedback {

// An image chosen for the next message. Made only from bytes that pass the size and format checks.
struct FeedbackPhoto {
    static constexpr std::int64_t maximumBytes = 20'000'000;

    base::Uuid id;       // also the upload's idempotency key
    QByteArray data;     // the file's bytes, unchanged
    QString contentType; // found by sniffing the first bytes
    QString fileName;    // "feedback-<UUID>.<extension>", from a UUID other than `id`

    // Throws FeedbackFailure imageSize (empty or over maximumBytes) or imageFormat (not JPEG, PNG, GIF,
    // WebP, HEIC or HEIF).
    explicit FeedbackPhoto(QByteArray bytes);
};

} // namespace kivo::feedback
