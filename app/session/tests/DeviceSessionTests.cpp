/*
 * Checks how a session list answer is decoded and how one session is named on screen. The decoding
 * tests start from one valid JSON item, change it by text replacement, wrap it in the answer's
 * envelope and hand the bytes to the page decoder, so each broken case differs from a working one
 * in a single place. The naming tests skip JSON: they fill a session value directly and compare
 * the application, device and system labels. Most tests are tables whose rows are the
 * specification, and a failure prints the row's input.
 */
#include "app/session/HttpError.h"
#include "app/session/LumoraDeviceSession.h"
#include "app/session/LumoraSessionCoding.h"

#include <gtest/gtest.h>

using namespace kivo::session;

namespace {

// The valid item that the other bodies are cut from. Its exact spacing matters, because the tests
// search for pieces such as a key, a colon, one space and the value. One UUID is in lower case and
// the other in upper case, and neither an app version nor an auth time is present.
const char* const sessionJson = R"({
  "session_uuid": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "device_uuid": "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
  "client_id": "kivo-macos",
  "device_name": null,
  "device_type": "desktop",
  "os_name": "macOS",
  "os_version": "14.5",
  "last_seen_at": "2025-01-31T08:15:00Z",
  "is_current": true
})";

// The item text goes into the array as it is, so two items joined by a comma give a list of two.
// The second argument holds the members that follow the array; its separating comma is added here.
QByteArray envelopeWith(const std::string& item, const std::string& rest = R"("has_more": false)") {
    return QByteArray::fromStdString(R"({"code": 0, "msg": "ok", "data": {"items": [)" + item + "], " + rest + "}}");
}

// Changes the first occurrence only. If the piece is not found, the expectation reports it and the
// replace call then throws out_of_range, so a test cannot go on with an unchanged body and pass
// for the wrong reason.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Sets just the fields that the label methods are tested on; the others keep their defaults.
LumoraDeviceSession session(std::optional<QString> name, QString type = "desktop",
                            std::optional<QString> os = std::nullopt, QString client = "kivo-macos") {
    LumoraDeviceSession value;
    value.deviceName = std::move(name);
    value.deviceType = std::move(type);
    value.osName = std::move(os);
    value.clientId = std::move(client);
    return value;
}

} // namespace

// Underscores at either end stay, while a run of them between words disappears and the next word
// gets a capital and lower-case rest: "__two__words__" becomes "__twoWords__" and "last_ID"
// becomes "lastId". The first word keeps its case, as "Upper_case" shows, and a key with no inner
// underscore is left alone.
TEST(SessionCoding, ConvertsSnakeCaseKeysToCamelCase) {
    const struct {
        const char* key;
        const char* camel;
    } cases[] = {
        {"session_uuid", "sessionUuid"},   {"last_ID", "lastId"},          {"current_session_uuid", "currentSessionUuid"},
        {"items", "items"},                {"hasMore", "hasMore"},         {"_private_key_", "_privateKey_"},
        {"__two__words__", "__twoWords__"}, {"a__b", "aB"},                {"_", "_"},
        {"", ""},                          {"trailing_", "trailing_"},     {"Upper_case", "UpperCase"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessioncoding::camelCaseKey(c.key), c.camel) << c.key;
}

// Accepted texts need seconds, a capital T, and either a capital Z or an offset with a colon.
// Fractions are cut to milliseconds, so .123456 gives 123 and .2 gives 200. Offsets are applied:
// 10:15 at +02:00 is 08:15 UTC. Impossible days, hour 24 and surrounding spaces are refused.
TEST(SessionCoding, ReadsOnlyWholeInternetDateTimes) {
    const QDateTime base(QDate(2025, 1, 31), QTime(8, 15), Qt::UTC);
    const struct {
        const char* text;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"2025-01-31T08:15:00Z", base},
        {"2025-01-31T08:15:00.250Z", base.addMSecs(250)},
        {"2025-01-31T08:15:00.2Z", base.addMSecs(200)},
        {"2025-01-31T08:15:00.123456Z", base.addMSecs(123)},
        {"2025-01-31T10:15:00+02:00", base},
        {"2025-01-31T06:15:00.5-02:00", base.addMSecs(500)},
        {"31.01.2025", std::nullopt},
        {"2025-01-31", std::nullopt},
        {"2025-01-31T08:15Z", std::nullopt},
        {"2025-01-31T08:15:00", std::nullopt},
        {"2025-01-31 08:15:00Z", std::nullopt},
        {"2025-01-31t08:15:00z", std::nullopt},
        {"2025-01-31T08:15:00.Z", std::nullopt},
        {"2025-01-31T08:15:00+0200", std::nullopt},
        {"2025-02-30T08:15:00Z", std::nullopt},
        {"2025-01-31T24:00:00Z", std::nullopt},
        {" 2025-01-31T08:15:00Z", std::nullopt},
        {"2025-01-31T08:15:00Z ", std::nullopt},
        {"2025-W05-5T08:15:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = sessioncoding::date(QString::fromUtf8(c.text));
        // Stops the test on a mismatch, so that the expected value is known to exist when it is
        // dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed) {
            // QDateTime compares instants, so a value parsed with an offset may equal the UTC one.
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        }
    }
    // Each of the two underlying parsers takes one form only: the first refuses a fraction and the
    // second demands one.
    EXPECT_FALSE(sessioncoding::internetDateTime(u"2025-01-31T08:15:00.250Z"));
    EXPECT_FALSE(sessioncoding::internetDateTimeWithFractionalSeconds(u"2025-01-31T08:15:00Z"));
}

TEST(SessionPage, DecodesTheListAnswer) {
    // The second item takes the other branch of each optional field: a name instead of null, a
    // fraction in the date, an auth time, and a key the decoder does not know, which must be
    // ignored.
    const std::string second = replaced(
        replaced(replaced(sessionJson, R"("device_name": null)", R"("device_name": "Work laptop")"),
                 R"("last_seen_at": "2025-01-31T08:15:00Z")",
                 R"("last_seen_at": "2025-01-31T08:15:00.250Z", "auth_time": "2024-12-01T00:00:00Z")"),
        R"("is_current": true)", R"("is_current": false, "extra": [1, 2])");
    const auto page = LumoraSessionPage::decodeEnvelope(envelopeWith(
        std::string(sessionJson) + "," + second,
        R"("last_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "has_more": true, "current_session_uuid": null)"));
    // An assertion, because the items are indexed right after it.
    ASSERT_EQ(page.items.size(), 2);
    const auto& first = page.items[0];
    // UUIDs print in upper case whatever case the JSON used.
    EXPECT_EQ(first.sessionUuid.toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(first.deviceUuid.toString(), "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
    EXPECT_EQ(first.clientId, "kivo-macos");
    // A null member and an absent one, like the app version below, both end as an empty optional.
    EXPECT_EQ(first.deviceName, std::nullopt);
    EXPECT_EQ(first.osName, "macOS");
    EXPECT_EQ(first.appVersion, std::nullopt);
    EXPECT_EQ(first.lastSeenAt, QDateTime(QDate(2025, 1, 31), QTime(8, 15), Qt::UTC));
    EXPECT_EQ(first.authTime, std::nullopt);
    EXPECT_TRUE(first.isCurrent);
    EXPECT_EQ(page.items[1].deviceName, "Work laptop");
    EXPECT_EQ(page.items[1].lastSeenAt.time().msec(), 250);
    EXPECT_EQ(page.items[1].authTime, QDateTime(QDate(2024, 12, 1), QTime(0, 0), Qt::UTC));
    EXPECT_FALSE(page.items[1].isCurrent);
    EXPECT_EQ(page.lastId->toString(), "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(page.currentSessionUuid, std::nullopt);
}

// The code tells the kinds of failure apart: an absent key, a null where a value is required, a
// value of another JSON type, and text that cannot be read as JSON or as a UUID.
TEST(SessionPage, RefusesAnswersOfTheWrongShape) {
    const struct {
        const char* label;
        QByteArray body;
        const char* code;
    } cases[] = {
        {"empty body (204)", QByteArray(), "data_corrupted"},
        {"not JSON", "<html>", "data_corrupted"},
        {"no data", R"({"code": 0})", "key_not_found"},
        {"data not an object", R"({"data": []})", "type_mismatch"},
        {"no has_more", R"({"data": {"items": []}})", "key_not_found"},
        {"item without is_current", envelopeWith(replaced(sessionJson, R"("is_current")", R"("is_currently")")),
         "key_not_found"},
        {"is_current null", envelopeWith(replaced(sessionJson, R"("is_current": true)", R"("is_current": null)")),
         "value_not_found"},
        {"client_id a number", envelopeWith(replaced(sessionJson, R"("kivo-macos")", "7")), "type_mismatch"},
        {"session_uuid not a UUID",
         envelopeWith(replaced(sessionJson, "0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b")), "data_corrupted"},
    };
    for (const auto& c : cases) {
        try {
            LumoraSessionPage::decodeEnvelope(c.body);
            ADD_FAILURE() << c.label << " decoded";
        } catch (const LumoraDecodingError& error) {
            EXPECT_EQ(error.code(), c.code) << c.label;
        }
    }
}

// A bad date is reported as an HttpError, unlike a bad UUID, which is a decoding error. Callers
// that catch only one of the two types would miss the other.
TEST(SessionPage, ADateInAnotherFormFailsWithCannotParseResponse) {
    for (const char* date : {"31.01.2025", "2025-01-31T08:15:00"}) {
        const auto body = envelopeWith(replaced(sessionJson, "2025-01-31T08:15:00Z", date));
        try {
            LumoraSessionPage::decodeEnvelope(body);
            ADD_FAILURE() << date << " decoded";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.errorCode(), HttpError::Code::cannotParseResponse) << date;
        }
    }
}

// The match is case-sensitive and whole; an unknown or empty id gets the general name.
TEST(DeviceSessionNames, ApplicationNameByExactClientId) {
    const struct {
        const char* client;
        const char* name;
    } cases[] = {
        {"kivo-ios", "Quorvia Video Translator"},
        {"kivo-android", "Quorvia Video Translator"},
        {"kivo-macos", "Quorvia Video Translator"},
        {"KIVO-MACOS", "Quorvia"},
        {"quorvia-voice-ios", "Quorvia Voice Translator"},
        {"quorvia-voice-android", "Quorvia Voice Translator"},
        {"web", "Quorvia"},
        {"", "Quorvia"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session(std::nullopt, "desktop", std::nullopt, c.client).applicationName(), c.name) << c.client;
}

// The session's own trimmed name comes first, then the trimmed fallback, then a name made from
// type and system. Blank texts and exact product names are passed over, but a product name in
// other letter case is kept.
TEST(DeviceSessionNames, DeviceLabelSkipsBlankAndProductNames) {
    const struct {
        std::optional<QString> name;
        std::optional<QString> fallback;
        QString type;
        std::optional<QString> os;
        QString label;
    } cases[] = {
        {"  Anna's Mac  ", std::nullopt, "desktop", "macOS", "Anna's Mac"},
        {" Quorvia ", std::nullopt, "desktop", "macOS", "Mac"},
        {"quorvia", std::nullopt, "desktop", "macOS", "quorvia"},
        {"Kivo", std::nullopt, "phone", "iOS", "iPhone"},
        {"Video Translator by Quorvia", std::nullopt, "tablet", "iOS", "iPad"},
        {"Quorvia Voice", std::nullopt, "desktop", std::nullopt, "Device"},
        {"Voice Translator by Quorvia", "\tOffice PC\n", "desktop", "Windows", "Office PC"},
        {"\n ", "  ", "desktop", "Linux", "Device"},
        {std::nullopt, "Given", "phone", "iOS", "Given"},
        {std::nullopt, std::nullopt, "tablet", "Android", "Device"},
        {std::nullopt, std::nullopt, "tablet", " iOS", "Device"}, // the system is compared untrimmed
        {std::nullopt, std::nullopt, "phone", "ios", "Device"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session(c.name, c.type, c.os).deviceLabel(c.fallback), c.label)
            << c.name.value_or("<none>").toStdString();
}

// A version that starts with the system name and a space loses that prefix, in any letter case: "
// Android " with "android  14 " gives "Android 14". Arguments that are given replace the session's
// fields, even an empty one, which leaves the version alone.
TEST(DeviceSessionNames, SystemLabelDoesNotRepeatTheName) {
    const struct {
        std::optional<QString> osName;
        std::optional<QString> osVersion;
        std::optional<QString> name;
        std::optional<QString> version;
        std::optional<QString> label;
    } cases[] = {
        {"iOS", "iOS 17.2", std::nullopt, std::nullopt, "iOS 17.2"},
        {"macOS", "14.5", std::nullopt, std::nullopt, "macOS 14.5"},
        {std::nullopt, "  ", std::nullopt, std::nullopt, std::nullopt},
        {" Android ", "android  14 ", std::nullopt, std::nullopt, "Android 14"},
        {"iOS", "iOS", std::nullopt, std::nullopt, "iOS iOS"},   // no space after the name: kept
        {"iOS", "iOS ", std::nullopt, std::nullopt, "iOS iOS"},  // trimmed first, so nothing to strip
        {"macOS", std::nullopt, std::nullopt, std::nullopt, "macOS"},
        {std::nullopt, "17.2", std::nullopt, std::nullopt, "17.2"},
        {"iOS", "17.2", "Linux", "6.1.0", "Linux 6.1.0"},
        {"iOS", "17.2", "", std::nullopt, "17.2"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = session(std::nullopt, "desktop", c.osName);
        value.osVersion = c.osVersion;
        EXPECT_EQ(value.systemLabel(c.name, c.version), c.label)
            << c.osName.value_or("-").toStdString() << " / " << c.osVersion.value_or("-").toStdString();
    }
}
