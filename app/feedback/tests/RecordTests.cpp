/*
 * Exercises the feedback module's value types without a network or a server: photos built from raw
 * bytes, JSON answers decoded into records, ticket titles, failure texts and timestamps. Most
 * tests walk a table of cases, where an empty optional stands for "no failure" or "no value" and
 * the case name or text is attached to the failure message. Small helpers build the byte arrays
 * and the JSON, and decode() turns a decoding error into an empty optional so that accepted and
 * refused input can share one table. The tests keep no shared state, except that the title test
 * installs a translator for the whole application and takes it off again.
 */
#include "app/feedback/FeedbackFailure.h"
#include "app/feedback/FeedbackPhoto.h"
#include "app/feedback/FeedbackRecords.h"
#include "app/feedback/FeedbackTimestamp.h"

#include <app/api/KivoCoding.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include <optional>
#include <string>

namespace kivo::feedback {
namespace {

// Takes ints because a braced list of char refuses a constant such as 0xFF where char is signed;
// the cast then keeps the byte's bit pattern.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (const int value : values)
        out.append(static_cast<char>(value));
    return out;
}

// Zero-fills up to a total length, not by a number of bytes: a 12-byte head padded to 32 gains 20
// zeros. The size must not be smaller than the head.
QByteArray padded(QByteArray head, qsizetype size) {
    head.append(QByteArray(size - head.size(), '\0'));
    return head;
}

TEST(FeedbackPhotoTest, SizeComesFirstThenTheFirstMatchingRowOfTheSniffingTable) {
    struct Case {
        const char* name;
        QByteArray data;
        // Empty when the bytes must be accepted; the two text columns are compared only then.
        std::optional<FeedbackFailure::Case> failure;
        const char* contentType;
        const char* extension;
    };
    using F = FeedbackFailure::Case;
    // Literals containing \0 carry an explicit length, since QByteArray would otherwise stop at
    // the first zero. Some are split in two because a hex escape takes every hex digit after it:
    // "\x80a" would be one escape, not the byte 0x80 and an "a". The 0xD0 row is "P" (0x50) with
    // its high bit set, which must not pass for WEBP. In the "compatible brand only" row "heic"
    // sits at offset 16, while the brand at offset 8 is "isom", and that one decides. The size
    // limit is inclusive and decimal, and the last row would fail on format too, so it shows that
    // size is checked first.
    const Case cases[] = {
        {"jpeg three bytes", bytes({0xFF, 0xD8, 0xFF}), {}, "image/jpeg", "jpg"},
        {"png", bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), {}, "image/png", "png"},
        {"png short one byte", bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}), F::imageFormat, "", ""},
        {"gif four bytes", QByteArray("GIF8"), {}, "image/gif", "gif"},
        {"gif89a", QByteArray("GIF89a\x01\x00", 8), {}, "image/gif", "gif"},
        {"GIF8 then a byte above 0x7F", QByteArray("GIF8\x80" "a", 6), F::imageFormat, "", ""},
        {"gif lower case", QByteArray("gif89a"), F::imageFormat, "", ""},
        {"eleven bytes of nothing known", QByteArray("RIFF\0\0\0\0WEB", 11), F::imageFormat, "", ""},
        {"riff wave", padded(QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16), 32), F::imageFormat, "", ""},
        {"riff webp", padded(QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16), 32), {}, "image/webp", "webp"},
        {"riff WEBP above 0x7F", padded(QByteArray("RIFF\x10\0\0\0WEB\xD0", 12), 32), F::imageFormat, "", ""},
        {"ftyp avif", padded(QByteArray("\0\0\0\x1C" "ftypavif", 12), 32), F::imageFormat, "", ""},
        {"ftyp msf1", padded(QByteArray("\0\0\0\x1C" "ftypmsf1", 12), 32), {}, "image/heif", "heif"},
        {"ftyp mif1", padded(QByteArray("\0\0\0\x1C" "ftypmif1", 12), 32), {}, "image/heif", "heif"},
        {"ftyp heic", padded(QByteArray("\0\0\0\x1C" "ftypheic", 12), 32), {}, "image/heic", "heic"},
        {"ftyp hevx", padded(QByteArray("\0\0\0\x1C" "ftyphevx", 12), 32), {}, "image/heic", "heic"},
        {"ftyp HEIC in capitals", padded(QByteArray("\0\0\0\x1C" "ftypHEIC", 12), 32), F::imageFormat, "", ""},
        {"compatible brand only", padded(QByteArray("\0\0\0\x1C" "ftypisom\0\0\0\0heic", 20), 32), F::imageFormat, "",
         ""},
        {"empty", QByteArray(), F::imageSize, "", ""},
        {"20,000,000 bytes", padded(bytes({0xFF, 0xD8, 0xFF}), 20'000'000), {}, "image/jpeg", "jpg"},
        {"20,000,001 bytes", padded(bytes({0xFF, 0xD8, 0xFF}), 20'000'001), F::imageSize, "", ""},
        {"20,000,001 bytes of nothing known", QByteArray(20'000'001, 'x'), F::imageSize, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure) {
            // Only FeedbackFailure is caught, so another exception type still fails the test.
            // ADD_FAILURE does not return, which lets the remaining rows run.
            try {
                FeedbackPhoto photo(c.data);
                ADD_FAILURE() << "accepted as " << photo.contentType.toStdString();
            } catch (const FeedbackFailure& failure) {
                EXPECT_EQ(failure.failureCase(), *c.failure);
            }
            continue;
        }
        const FeedbackPhoto photo(c.data);
        EXPECT_EQ(photo.contentType.toStdString(), c.contentType);
        EXPECT_EQ(photo.data, c.data);
        // These ASSERTs leave the whole test, so after a malformed name the later rows are not
        // checked.
        const QString name = photo.fileName;
        ASSERT_TRUE(name.startsWith(QStringLiteral("feedback-")));
        ASSERT_TRUE(name.endsWith(QStringLiteral(".") + QString::fromLatin1(c.extension)));
        // "feedback-" is 9 characters long and a UUID's text is 36, so this cuts out exactly the
        // part between the prefix and the extension.
        const QString uuid = name.mid(9, 36);
        ASSERT_TRUE(base::Uuid::parse(uuid.toStdString()));
        EXPECT_EQ(uuid, uuid.toUpper());
        EXPECT_NE(uuid.toStdString(), photo.id.toString()) << "the file name has a UUID of its own";
    }
}

// Neither the id nor the name may be derived from the content, or sending the same picture twice
// would produce a clash.
TEST(FeedbackPhotoTest, TwoPhotosOfTheSameBytesDifferInIdAndFileName) {
    const QByteArray data = bytes({0xFF, 0xD8, 0xFF, 0xE0});
    const FeedbackPhoto first(data);
    const FeedbackPhoto second(data);
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first.fileName, second.fileName);
}

// Relies on no translator being installed at this point, so that the lookup falls back to the
// source text.
TEST(FeedbackFailureTest, TextsAreTheEnglishMessagesWithoutATranslation) {
    EXPECT_EQ(FeedbackFailure(FeedbackFailure::Case::imageSize).errorDescription(),
              QStringLiteral("Each image must be 20 MB or smaller."));
    EXPECT_EQ(FeedbackFailure(FeedbackFailure::Case::imageFormat).errorDescription(),
              QStringLiteral("This image format is not supported."));
    EXPECT_EQ(FeedbackFailure(FeedbackFailure::Case::unavailable).errorDescription(),
              QStringLiteral("Couldn't load feedback. Please try again."));
}

// Decoding as the API client does: the cloud decoder over the answer's text.
template <typename T>
std::optional<T> decode(const std::string& text) {
    // Only the decoder's own error becomes an empty result; anything else thrown reaches the test
    // as a failure.
    try {
        return api::KivoCoding::decoder().decode<T>(text);
    } catch (const api::KivoDecodingError&) {
        return std::nullopt;
    }
}

// The extra text goes between two fields, so it must end with its own comma or be empty; passing
// "" drops last_message and keeps the JSON valid.
std::string ticketJson(const std::string& id, const std::string& extra = R"("last_message":"hi",)") {
    // The ordinal is 2^53 + 1, which a double cannot hold: a decoder going through floating point
    // would give 9007199254740992. The trailing "extra" key checks that unknown keys are ignored.
    return R"({"id":")" + id + R"(","ordinal":9007199254740993,"subject":"Other","status":"open",)" + extra +
           R"("unread":true,"created_at":"2025-03-01T10:15:30Z","updated_at":"2025-03-01T10:15:31Z","extra":[1]})";
}

TEST(FeedbackRecordsTest, TicketPagesDecodeByTheRequiredOptionalAndNullRules) {
    const std::string lower = "6f1c2b8a-0d3e-4a5b-9c7d-1e2f3a4b5c6d";
    const std::string upper = "6F1C2B8A-0D3E-4A5B-9C7D-1E2F3A4B5C6E";
    struct Case {
        const char* name;
        std::string json;
        bool decodes;
        std::optional<std::int64_t> cursor;
    };
    // A missing cursor and a null cursor both decode as empty, while has_more must be present and
    // not null. Keys are accepted in snake_case and in camelCase. A non-zero code does not make
    // decoding fail, so callers cannot read success from it. One bad ticket refuses the whole page
    // instead of being skipped.
    const Case cases[] = {
        {"no cursor", R"({"code":0,"data":{"items":[)" + ticketJson(lower) + R"(],"has_more":false}})", true, {}},
        {"null cursor", R"({"code":0,"data":{"items":[],"next_cursor":null,"has_more":true}})", true, {}},
        {"cursor", R"({"code":0,"data":{"items":[],"next_cursor":40,"has_more":true}})", true, 40},
        {"camelCase keys", R"({"code":0,"data":{"items":[],"nextCursor":7,"hasMore":true}})", true, 7},
        {"code 7 is still a success", R"({"code":7,"msg":"odd","data":{"items":[)" + ticketJson(upper) +
                                          R"(],"next_cursor":20,"has_more":true}})",
         true, 20},
        {"no has_more", R"({"code":0,"data":{"items":[],"next_cursor":1}})", false, {}},
        {"null has_more", R"({"code":0,"data":{"items":[],"has_more":null}})", false, {}},
        {"no code", R"({"data":{"items":[],"has_more":false}})", false, {}},
        {"no data", R"({"code":0})", false, {}},
        {"a ticket without last_message fails the page",
         R"({"code":0,"data":{"items":[)" + ticketJson(upper) + "," + ticketJson(lower, "") +
             R"(],"has_more":false}})",
         false, {}},
        {"a ticket with a bad id", R"({"code":0,"data":{"items":[)" + ticketJson("not-a-uuid") +
                                       R"(],"has_more":false}})",
         false, {}},
        {"a cursor as text", R"({"code":0,"data":{"items":[],"next_cursor":"40","has_more":true}})", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = decode<FeedbackEnvelope<FeedbackPage<FeedbackTicket>>>(c.json);
        ASSERT_EQ(page.has_value(), c.decodes);
        if (page) {
            EXPECT_EQ(page->data.nextCursor, c.cursor);
        }
    }

    // The table compares only the cursor, so one page is decoded again to look at the ticket's
    // fields.
    const auto page = decode<FeedbackEnvelope<FeedbackPage<FeedbackTicket>>>(
        R"({"code":7,"data":{"items":[)" + ticketJson(lower) + R"(],"has_more":true}})");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->data.items.size(), 1u);
    const FeedbackTicket& ticket = page->data.items[0];
    // The id was sent in lower case; its text form is upper case.
    EXPECT_EQ(ticket.id.toString(), "6F1C2B8A-0D3E-4A5B-9C7D-1E2F3A4B5C6D");
    EXPECT_EQ(ticket.ordinal, 9007199254740993);
    EXPECT_EQ(ticket.lastMessage, "hi");
    EXPECT_TRUE(ticket.unread);
    EXPECT_EQ(ticket.updatedAt, "2025-03-01T10:15:31Z");
    EXPECT_TRUE(page->data.hasMore);
}

TEST(FeedbackRecordsTest, ThreadsUploadSlotsAndBareValuesDecode) {
    const auto detail = decode<FeedbackEnvelope<FeedbackDetail>>(
        R"({"code":0,"data":{"ticket":)" + ticketJson("6F1C2B8A-0D3E-4A5B-9C7D-1E2F3A4B5C6D") +
        R"(,"messages":{"items":[{"id":"1E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E","sequence":3,"sender":"agent",)"
        R"("message":"Fixed","created_at":"2025-03-01T10:15:30Z","attachments":[{"id":"2E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E"}]}],)"
        R"("next_cursor":3,"has_more":true}}})");
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->data.messages.items.size(), 1u);
    EXPECT_EQ(detail->data.messages.items[0].sequence, 3);
    EXPECT_EQ(detail->data.messages.items[0].attachments.size(), 1u);
    EXPECT_EQ(detail->data.messages.nextCursor, 3);

    // The same message shape as above but without its attachments key; a missing list is an error,
    // not an empty list.
    EXPECT_FALSE(decode<FeedbackEnvelope<FeedbackMessage>>(
        R"({"code":0,"data":{"id":"1E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E","sequence":3,"sender":"agent","message":"x","created_at":"t"}})"))
        << "attachments are required";

    const auto slot = decode<FeedbackEnvelope<Upload>>(
        R"({"code":0,"data":{"id":"1E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E","upload_url":"HTTPS://x.example/a",)"
        R"("uploaded":false,"headers":{"Content-Type":"image/png","x-amz-acl":"private"}}})");
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->data.uploadUrl, "HTTPS://x.example/a") << "the link stays as sent";
    ASSERT_EQ(slot->data.headers.entries.size(), 2u);
    EXPECT_FALSE(decode<FeedbackEnvelope<Upload>>(
        R"({"code":0,"data":{"id":"1E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E","upload_url":"https://x","uploaded":false,"headers":{"a":1}}})"))
        << "header values are strings";

    // The envelope's data may be a bare string instead of an object, but not null.
    const auto uploadID = decode<FeedbackEnvelope<base::Uuid>>(R"({"code":0,"data":"1e2f3a4b-5c6d-4a5b-9c7d-6f1c2b8a0d3e"})");
    ASSERT_TRUE(uploadID);
    EXPECT_EQ(uploadID->data.toString(), "1E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E");
    EXPECT_FALSE(decode<FeedbackEnvelope<base::Uuid>>(R"({"code":0,"data":null})"));

    // Two optionals are nested here: the outer one says that decoding succeeded, the inner one
    // that the answer was null and held no envelope.
    const auto read = decode<std::optional<FeedbackEnvelope<bool>>>("null");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
}

FeedbackTicket withSubject(const std::string& subject) {
    FeedbackTicket ticket;
    ticket.subject = subject;
    return ticket;
}

TEST(FeedbackTicketTest, TitlesLocaliseOnlyWholeTopicParts) {
    // A translation of two topics and the legacy text, to see which parts are looked up.
    class Topics final : public QTranslator {
    public:
        QString translate(const char* context, const char* source, const char*, int) const override {
            // A null string tells Qt that there is no translation, and it then uses the source
            // text.
            if (QByteArray(context) != "Feedback")
                return {};
            const QByteArray text(source);
            if (text == "Slow translation")
                return QStringLiteral("Langsam");
            if (text == "Other")
                return QStringLiteral("Anderes");
            if (text == "Pricing doesn't work for me")
                return QStringLiteral("Preis");
            // Present as a trap: "Fast" has a translation here but must stay as it is in a title,
            // so a lookup of every part would show up in the "Fast, Other" row.
            if (text == "Fast")
                return QStringLiteral("never looked up");
            return {};
        }
        // QTranslator calls itself empty when no file was loaded; this one answers from code
        // instead.
        bool isEmpty() const override { return false; }
    } topics;
    QCoreApplication::installTranslator(&topics);
    struct Case {
        const char* subject;
        const char* title;
    };
    // Parts are separated by a comma and a space, so "Slow translation,Other" is one unknown part
    // and stays whole. Matching is case-sensitive, and empty parts survive: ", Other, " splits
    // into "", "Other" and "", and is joined again with both separators in place.
    const Case cases[] = {
        {"Slow translation, Other", "Langsam, Anderes"},
        {"Slow translation,Other", "Slow translation,Other"},
        {"Pricing doesn't work for me, the yearly plan", "Preis, the yearly plan"},
        {"Fast, Other", "Fast, Anderes"},
        {"Difficult to use", "Difficult to use"},
        {"other", "other"},
        {"", ""},
        {", Other, ", ", Anderes, "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withSubject(c.subject).title().toStdString(), c.title) << c.subject;
    // The translator applies to the whole application, so it comes off before the last check,
    // which expects the same subject untranslated.
    QCoreApplication::removeTranslator(&topics);
    EXPECT_EQ(withSubject("Slow translation, Other").title(), QStringLiteral("Slow translation, Other"));
}

TEST(FeedbackTimestampTest, OnlyInternetDateTimesParse) {
    struct Case {
        const char* text;
        std::optional<qint64> msecs;
    };
    const qint64 base = QDateTime(QDate(2025, 3, 1), QTime(10, 15, 30), Qt::UTC).toMSecsSinceEpoch();
    // Offsets are converted to UTC: 10:15:30.5 at -01:00 is 11:15:30.5 UTC, hence 500 ms plus one
    // hour. Seconds, the "T" and a zone are required, and February 30 is refused, not rolled over
    // into March.
    const Case cases[] = {
        {"2025-03-01T10:15:30.123Z", base + 123},
        {"2025-03-01T10:15:30Z", base},
        {"2025-03-01T12:15:30+02:00", base},
        {"2025-03-01T10:15:30.5-01:00", base + 500 + 3'600'000},
        {"2025-03-01", std::nullopt},
        {"2025-03-01T10:15:30", std::nullopt},
        {"2025-03-01 10:15:30Z", std::nullopt},
        {"2025-03-01T10:15Z", std::nullopt},
        {"2025-13-01T10:15:30Z", std::nullopt},
        {"2025-02-30T10:15:30Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = FeedbackTimestamp::date(QString::fromLatin1(c.text));
        // Once both sides agree on having a value, a parsed date implies an expected one, so the
        // dereference below is valid.
        ASSERT_EQ(parsed.has_value(), c.msecs.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->toMSecsSinceEpoch(), *c.msecs) << c.text;
        }
    }
}

} // namespace
} // namespace kivo::feedback
