/*
 * Sets out the JSON coding rules: keys change between camel case and snake case, dates must be
 * full internet date-times, and values must match the member's type. Small structs whose members()
 * pairs names with fields serve as the records to encode and decode. A decoding error must name
 * the failing member without quoting the value, since that value may be secret.
 */
#include "app/api/KivoCoding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kivo::api {
namespace {

using namespace std::chrono;

// A run of capitals is one word, but its last capital starts the next word when a lower-case
// letter follows: streamURLValue splits into stream, URL and Value. Digits start no word, so
// sha256 stays whole. loginID and loginId both give login_id, so the original spelling cannot
// always be recovered.
TEST(KivoCodingKeys, ToSnakeCase) {
    struct Case {
        const char* name;
        const char* snake;
    };
    for (const Case& c : {
             Case{"loginID", "login_id"},
             Case{"loginId", "login_id"},
             Case{"runGeneration", "run_generation"},
             Case{"accessToken", "access_token"},
             Case{"URLValue", "url_value"},
             Case{"streamURLValue", "stream_url_value"},
             Case{"id", "id"},
             Case{"sha256", "sha256"},
             Case{"isPro", "is_pro"},
             Case{"ID", "id"},
             Case{"", ""},
         })
        EXPECT_EQ(KivoCoding::toSnakeCase(c.name), c.snake) << c.name;
}

TEST(KivoCodingKeys, FromSnakeCase) {
    struct Case {
        const char* key;
        const char* camel;
    };
    // Only underscores between words separate them, and a doubled one counts once, so a__b gives
    // aB. LOGIN_ID does have such an underscore, so its words are lowercased before joining,
    // whereas loginID keeps its capitals.
    for (const Case& c : {
             Case{"login_id", "loginId"},
             Case{"run_generation", "runGeneration"},
             Case{"user_identifier", "userIdentifier"},
             Case{"LOGIN_ID", "loginId"},
             Case{"partNumber", "partNumber"}, // no underscore: unchanged, so camelCase keys pass
             Case{"loginID", "loginID"},
             Case{"_login_id_", "_loginId_"},   // edge underscores stay
             Case{"__refresh_token", "__refreshToken"},
             Case{"_private", "_private"},
             Case{"a__b", "aB"},
             Case{"___", "___"},
             Case{"", ""},
         })
        EXPECT_EQ(KivoCoding::fromSnakeCase(c.key), c.camel) << c.key;
}

TEST(KivoCodingKeys, ConvertsKeysAtEveryDepthButNotValues) {
    // The value snake_value is shaped like a key, so a conversion that also touched strings would
    // show up here. The innermost key sits inside an array, which the conversion must walk through
    // as well.
    const Json wire = Json::parse(R"({"outer_key":{"inner_key":[{"deep_key":"snake_value"}]}})");
    const Json camel = KivoCoding::keysFromSnakeCase(wire);
    EXPECT_EQ(camel, Json::parse(R"({"outerKey":{"innerKey":[{"deepKey":"snake_value"}]}})"));
    // The round trip is exact because none of these keys holds a run of capitals.
    EXPECT_EQ(KivoCoding::keysToSnakeCase(camel), wire);
}

struct TokenPair {
    std::string refreshToken;
    std::string accessToken;
    std::optional<std::string> loginID;
    // refreshToken is listed first, so the expected output, with access_token in front, proves
    // that the order comes from sorting and not from this list.
    static constexpr auto members() {
        return std::tuple{Member{"refreshToken", &TokenPair::refreshToken},
                          Member{"accessToken", &TokenPair::accessToken}, Member{"loginID", &TokenPair::loginID}};
    }
};

TEST(KivoCodingEncoder, WritesSnakeKeysSortedAndLeavesAbsentOptionalsOut) {
    const auto encoder = KivoCoding::encoder();
    EXPECT_EQ(encoder.text(TokenPair{"r", "a", std::nullopt}), R"({"access_token":"a","refresh_token":"r"})");
    EXPECT_EQ(encoder.text(TokenPair{"r", "a", "L"}), R"({"access_token":"a","login_id":"L","refresh_token":"r"})");
    // The plain coder keeps member names.
    EXPECT_EQ(PlainCoding::encode(TokenPair{"r", "a", "L"}).dump(),
              R"({"accessToken":"a","loginID":"L","refreshToken":"r"})");
}

TEST(KivoCodingEncoder, RefusesNonFiniteNumbers) {
    struct Number {
        double value = 0;
        static constexpr auto members() { return std::tuple{Member{"value", &Number::value}}; }
    };
    // JSON has no way to write infinity, so encoding must fail rather than send something else in
    // its place.
    EXPECT_THROW((void)KivoCoding::encoder().text(Number{std::numeric_limits<double>::infinity()}),
                 KivoEncodingError);
}

// Builds the expected instant without the parser under test. sys_days counts from 1970-01-01, so
// earlier times are negative: 1969-12-31 23:59:59 is one second before zero.
system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(KivoCodingDate, ReadsInternetDateTimesOnly) {
    EXPECT_EQ(KivoCoding::date("2024-05-01T12:00:00Z"), utc(2024, 5, 1, 12, 0, 0));
    // An offset ahead of UTC is subtracted, so 12:00 at +02:00 is 10:00 UTC; below, -01:30 moves
    // 12:00 forward to 13:30.
    EXPECT_EQ(KivoCoding::date("2024-05-01T12:00:00.250+02:00"), utc(2024, 5, 1, 10, 0, 0) + milliseconds(250));
    EXPECT_EQ(KivoCoding::date("2024-05-01T12:00:00-01:30"), utc(2024, 5, 1, 13, 30, 0));
    // The fraction is a decimal part of a second, so .5 means 500 milliseconds, not 5. The day
    // exists because 2024 is a leap year.
    EXPECT_EQ(KivoCoding::date("2024-02-29T23:59:59.5Z"), utc(2024, 2, 29, 23, 59, 59) + milliseconds(500));
    EXPECT_EQ(KivoCoding::date("1969-12-31T23:59:59Z"), utc(1969, 12, 31, 23, 59, 59));

    // Among the refused texts, 2023 has no 29 February, hour 24 is out of range, a decimal point
    // needs digits after it, and an offset needs both hours and minutes.
    for (const char* bad : {"2024-05-01", "2024-05-01 12:00:00", "2024-05-01T12:00:00", "2024-05-01T12:00Z",
                            "2024-05-01T12:00:00.Z", "2024-13-01T12:00:00Z", "2023-02-29T12:00:00Z",
                            "2024-05-01T24:00:00Z", "2024-05-01T12:00:00Zjunk", "2024-05-01t12:00:00z", "", "soon",
                            "2024-05-01T12:00:00+2"})
        EXPECT_FALSE(KivoCoding::date(bad).has_value()) << bad;
}

struct Nested {
    std::int64_t partSize = 0;
    std::optional<bool> flag;
    static constexpr auto members() {
        return std::tuple{Member{"partSize", &Nested::partSize}, Member{"flag", &Nested::flag}};
    }
};
struct Outer {
    std::string name;
    std::vector<Nested> items;
    static constexpr auto members() {
        return std::tuple{Member{"name", &Outer::name}, Member{"items", &Outer::items}};
    }
};

TEST(KivoCodingDecoder, ReadsSnakeAndCamelKeysAndNamesTheFailingMember) {
    const auto decoder = KivoCoding::decoder();
    // The first item uses the snake key and the second the camel one, and both must fill partSize.
    // The key extra matches no member and is ignored.
    const auto outer =
        decoder.decode<Outer>(R"({"name":"n","items":[{"part_size":5},{"partSize":6,"flag":true}],"extra":1})");
    ASSERT_EQ(outer.items.size(), 2u);
    EXPECT_EQ(outer.items[0].partSize, 5);
    EXPECT_FALSE(outer.items[0].flag);
    EXPECT_EQ(outer.items[1].partSize, 6);
    EXPECT_EQ(outer.items[1].flag, true);

    // The bad value sits inside an array item, and the message must contain the member name
    // partSize although the input says part_size. A try block is used instead of EXPECT_THROW
    // because the code and the text are both inspected.
    try {
        (void)decoder.decode<Outer>(R"({"name":"n","items":[{"part_size":"secret-value"}]})");
        ADD_FAILURE();
    } catch (const KivoDecodingError& error) {
        EXPECT_EQ(error.code(), "type_mismatch");
        const std::string message = error.what();
        EXPECT_NE(message.find("partSize"), std::string::npos);
        EXPECT_EQ(message.find("secret-value"), std::string::npos); // values never reach the text
    }
    // Integers: whole numbers written with a fraction pass, others and out-of-range ones do not.
    EXPECT_EQ(decoder.decode<Nested>(R"({"part_size":7.0})").partSize, 7);
    EXPECT_THROW((void)decoder.decode<Nested>(R"({"part_size":7.5})"), KivoDecodingError);
    // This is 2^64 - 1, which fits an unsigned 64-bit integer but not the signed partSize; an
    // unchecked cast would turn it into -1.
    EXPECT_THROW((void)decoder.decode<Nested>(R"({"part_size":18446744073709551615})"), KivoDecodingError);
    // The number 1 does not pass for true, and the member being optional does not turn the
    // mismatch into an absent value.
    EXPECT_THROW((void)decoder.decode<Nested>(R"({"part_size":1,"flag":1})"), KivoDecodingError);
}

} // namespace
} // namespace kivo::api
