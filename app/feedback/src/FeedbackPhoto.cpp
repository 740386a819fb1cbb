/*
 * Accepts an image's raw bytes as a feedback photo, or throws a FeedbackFailure. The format is
 * judged from the leading bytes alone, not from a file name, and that result supplies both the
 * content type and the file extension.
 */
#include "app/feedback/FeedbackPhoto.h"

#include "app/feedback/FeedbackFailure.h"

#include <array>
#include <string_view>

namespace kivo::feedback {

namespace {

struct Kind {
    const char* contentType;
    const char* extension;
};

// The bytes [from, from + text's length) are ASCII (none above 0x7F) and equal `text` exactly.
bool asciiAt(const QByteArray& bytes, qsizetype from, std::string_view text) {
    const auto length = static_cast<qsizetype>(text.size());
    if (bytes.size() < from + length)
        return false;
    for (qsizetype i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[from + i]);
        if (byte > 0x7F || byte != static_cast<unsigned char>(text[static_cast<std::size_t>(i)]))
            return false;
    }
    return true;
}

bool startsWithBytes(const QByteArray& bytes, std::initializer_list<unsigned char> prefix) {
    if (bytes.size() < static_cast<qsizetype>(prefix.size()))
        return false;
    qsizetype i = 0;
    for (const unsigned char expected : prefix)
        if (static_cast<unsigned char>(bytes[i++]) != expected)
            return false;
    return true;
}

// True when one of the texts stands at `from`; bytes that end too early simply do not match.
bool anyOfAt(const QByteArray& bytes, qsizetype from, std::initializer_list<std::string_view> texts) {
    for (const std::string_view text : texts)
        if (asciiAt(bytes, from, text))
            return true;
    return false;
}

Kind sniff(const QByteArray& bytes) {
    if (startsWithBytes(bytes, {0xFF, 0xD8, 0xFF}))
        return {"image/jpeg", "jpg"};
    if (startsWithBytes(bytes, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}))
        return {"image/png", "png"};
    // The whole head (up to six bytes) must be ASCII for the GIF test, not only "GIF8".
    const QByteArray head = bytes.left(6);
    // Comparing the head with itself leaves just the ASCII test in asciiAt, since the text part
    // must match.
    if (asciiAt(head, 0, std::string_view(head.constData(), static_cast<std::size_t>(head.size()))) &&
        head.startsWith("GIF8"))
        return {"image/gif", "gif"};
    // The remaining formats are told apart by bytes 8 to 11, so fewer than 12 bytes cannot match.
    if (bytes.size() < 12)
        throw FeedbackFailure(FeedbackFailure::Case::imageFormat);
    if (asciiAt(bytes, 0, "RIFF") && asciiAt(bytes, 8, "WEBP"))
        return {"image/webp", "webp"};
    // The box type sits at offset 4 and the brand at offset 8; an unlisted brand falls through to
    // the throw.
    if (asciiAt(bytes, 4, "ftyp")) {
        if (anyOfAt(bytes, 8, {"heic", "heix", "hevc", "hevx"}))
            return {"image/heic", "heic"};
        if (anyOfAt(bytes, 8, {"mif1", "msf1"}))
            return {"image/heif", "heif"};
    }
    throw FeedbackFailure(FeedbackFailure::Case::imageFormat);
}

} // namespace

FeedbackPhoto::FeedbackPhoto(QByteArray bytes) {
    // Empty input is refused under the same case as oversized input, before any byte is read.
    if (bytes.isEmpty() || bytes.size() > maximumBytes)
        throw FeedbackFailure(FeedbackFailure::Case::imageSize);
    const Kind kind = sniff(bytes);
    id = base::Uuid::random();
    data = std::move(bytes);
    contentType = QString::fromLatin1(kind.contentType);
    // The name gets its own random UUID, separate from `id`.
    fileName = QStringLiteral("feedback-%1.%2")
                   .arg(QString::fromStdString(base::Uuid::random().toString()), QString::fromLatin1(kind.extension));
}

} // namespace kivo::feedback
